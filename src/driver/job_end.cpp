#include "driver/job_end.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "driver/run_state.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"

namespace {

const char* const JOB_END_FILE = "vbox_job_end.txt";
const char* const JOB_END_TEMP = "vbox_job_end.txt.new";

}  // namespace

void record_job_end(const std::string& machine_name, int status) {
    int error = 0;
    if (write_file_atomically(JOB_END_FILE, JOB_END_TEMP,
                              machine_name + "\n" + std::to_string(status) + "\n", false,
                              error) != 0)
        log_line("ERROR: can't write %s: %s", JOB_END_FILE, strerror(error));
}

namespace {

bool completing_earlier = false;

}  // namespace

void completing_earlier_end(bool completing) {
    completing_earlier = completing;
}

void end_after_tear_down(int tear_down_result) {
    if (tear_down_result == 0 || (completing_earlier && tear_down_result != ERR_TOOL_TIMEOUT))
        return;
    log_line("The job ends in the next run, which completes the VM's removal.");
    quarn_exit_temporarily(DRIVER_DEFAULT_EXIT_DELAY,
                           tear_down_result == ERR_TOOL_TIMEOUT
                               ? "VM Hypervisor did not answer while the VM was removed."
                               : "VM Hypervisor did not remove the VM.",
                           false);
}

bool recorded_job_end(const std::string& machine_name, int& status) {
    std::string text;
    if (load_file_string(JOB_END_FILE, text, 4096) != 0)
        return false;
    std::istringstream lines(text);
    std::string name, number;
    if (!std::getline(lines, name) || name != machine_name || !std::getline(lines, number))
        return false;
    char* end = nullptr;
    errno = 0;
    long value = strtol(number.c_str(), &end, 10);
    // Text after the digits, as in "12x", is refused. The range test comes before the cast because
    // long can be wider than int.
    if (number.empty() || *end != '\0' || errno != 0 || value < -2147483647L - 1 ||
        value > 2147483647L)
        return false;
    status = static_cast<int>(value);
    return true;
}
