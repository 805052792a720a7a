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

bool parse_status(const std::string& number, int& status) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || errno != 0 || value < -2147483647L - 1 ||
        value > 2147483647L)
        return false;
    status = static_cast<int>(value);
    return true;
}

}  // namespace

void record_job_end(const JOB_IDENTITY& job, int status) {
    int error = 0;
    std::string text = job.machine + "\n" + std::to_string(status) + "\n" + job.text() + "\n";
    if (write_record_atomically(JOB_END_FILE, text, error) != 0)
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

bool recorded_job_end(const JOB_IDENTITY& job, int& status) {
    std::string text;
    if (load_file_string(JOB_END_FILE, text, 4096) != 0)
        return false;
    std::istringstream lines(text);
    std::string name, number, identity_line;
    JOB_IDENTITY recorded;
    int value = 0;
    bool whole = std::getline(lines, name) && std::getline(lines, number) &&
                 std::getline(lines, identity_line) && recorded.parse(identity_line) &&
                 recorded.machine == name && parse_status(number, value);
    if (whole && names_this_job(recorded, job, true)) {
        status = value;
        return true;
    }
    log_line("%s belongs to another job (%s): it is removed, and this job goes on.", JOB_END_FILE,
             whole ? how_jobs_differ(recorded, job).c_str() : "it names no job");
    forget_job_end();
    return false;
}

void forget_job_end() {
    if (remove_records({JOB_END_FILE}) != 0)
        log_line("ERROR: can't remove %s", JOB_END_FILE);
}
