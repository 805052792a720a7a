// The options the client (or a user) passes on the command line.
#pragma once

#include "driver/run_state.h"

// Examines the arguments one position at a time. A value-taking option takes the next argument
// as its value, and the later options are then compared with that value; an option that ends
// the command line without its value is ignored. Unknown arguments are ignored.
void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options);
