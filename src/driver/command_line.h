// The options the client (or a user) passes on the command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/run_state.h"
#include "util/handles.h"

// Examines the arguments one position at a time. A value-taking option takes the next argument
// as its value, and the later options are then compared with that value; an option that ends
// the command line without its value is ignored. Unknown arguments are ignored.
void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options);

// The arguments parse_command_line leaves unused, in order: those that match no option, and a
// value-taking option that ends the command line without its value.
std::vector<std::string> ignored_arguments(int argc, const char* const* argv);
// The job log's line for an ignored argument (without the line break).
std::string ignored_argument_line(const std::string& argument);

// A close-on-exec duplicate of standard error when it is a terminal, taken before the job log
// replaces it; empty otherwise.
unique_fd terminal_behind_stderr();
// Logs one line for each ignored argument, and writes it to terminal (when it is one, -1 for
// none) as well, unless standard error is still that terminal.
void report_ignored_arguments(int argc, const char* const* argv, int terminal);

// What a person at a terminal may ask for instead of a job. No client passes these.
enum class INFO_REQUEST { NONE, HELP, VERSION };

// The first "--help", "-h" or "--version" anywhere on the command line, or NONE.
INFO_REQUEST find_info_request(int argc, const char* const* argv);

// Prints the usage or the version (with the build id) to out. 0, or 1 when out failed.
int print_info(INFO_REQUEST request, FILE* out);
