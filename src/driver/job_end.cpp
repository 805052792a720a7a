#include "driver/job_end.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "util/files.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/process.h"

namespace {

const char* const JOB_END_FILE = "vbox_job_end.txt";
const char* const JOB_END_TEMP = "vbox_job_end.txt.new";

}  // namespace

void record_job_end(const std::string& machine_name, int status) {
    unique_file f(open_file_retrying(JOB_END_TEMP, "w"));
    bool written = f && fprintf(f.get(), "%s\n%d\n", machine_name.c_str(), status) > 0;
    written = close_checked(f) && written;
    if (written && rename(JOB_END_TEMP, JOB_END_FILE) == 0)
        return;
    log_line("ERROR: can't write %s: %s", JOB_END_FILE, strerror(errno));
    remove(JOB_END_TEMP);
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
    if (number.empty() || *end != '\0' || errno != 0 || value < -2147483647L - 1 ||
        value > 2147483647L)
        return false;
    status = static_cast<int>(value);
    return true;
}
