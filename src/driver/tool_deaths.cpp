/*
 * Keeps one small count on disk, tied to a VM name, so that it outlives the process. Reading turns
 * every defect, such as a missing file, another VM's name or a malformed number, into 0, so
 * callers need no error path; writing and removing only log their failures.
 */
#include "driver/tool_deaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "util/files.h"
#include "util/log.h"

namespace {

const char* const TOOL_DEATHS_FILE = "vbox_tool_deaths.txt";
const char* const TOOL_DEATHS_TEMP = "vbox_tool_deaths.txt.new";

}  // namespace

int recorded_tool_deaths(const std::string& machine_name) {
    std::string text;
    if (load_file_string(TOOL_DEATHS_FILE, text, 4096) != 0)
        return 0;
    std::istringstream lines(text);
    std::string name, number;
    if (!std::getline(lines, name) || name != machine_name || !std::getline(lines, number))
        return 0;
    char* end = nullptr;
    errno = 0;
    long value = strtol(number.c_str(), &end, 10);
    // strtol alone would read "3x" as 3: the end pointer rejects trailing text, and the upper
    // bound keeps the cast to int exact.
    if (number.empty() || *end != '\0' || errno != 0 || value < 0 || value > 1000000)
        return 0;
    return static_cast<int>(value);
}

void record_tool_deaths(const std::string& machine_name, int count) {
    int error = 0;
    if (write_file_atomically(TOOL_DEATHS_FILE, TOOL_DEATHS_TEMP,
                              machine_name + "\n" + std::to_string(count) + "\n", false,
                              error) != 0)
        log_line("ERROR: can't write %s: %s", TOOL_DEATHS_FILE, strerror(error));
}

void forget_tool_deaths() {
    if (path_exists(TOOL_DEATHS_FILE) && remove_file_retrying(TOOL_DEATHS_FILE) != 0)
        log_line("ERROR: can't remove %s", TOOL_DEATHS_FILE);
}
