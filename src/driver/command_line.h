// The options the client (or a user) passes on the command line.
#pragma once

#include <cstdio>

#include "driver/run_state.h"

// Examines the arguments one position at a time. A value-taking option takes the next argument
// as its value, and the later options are then compared with that value; an option that ends
// the command line without its value is ignored. Unknown arguments are ignored.
void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options);

// What a person at a terminal may ask for instead of a job. No client passes these.
enum class INFO_REQUEST { NONE, HELP, VERSION };

// The first "--help", "-h" or "--version" anywhere on the command line, or NONE.
INFO_REQUEST find_info_request(int argc, const char* const* argv);

// Prints the usage or the version (with the build id) to out. 0, or 1 when out failed.
int print_info(INFO_REQUEST request, FILE* out);
