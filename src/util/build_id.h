// The build id that the linker wrote into this program (its GNU build-id note), which ties a
// release binary to the debug information kept beside it, so that a crash trace of addresses
// can be decoded later.
#pragma once

#include <cstddef>

// The build id in lower-case hexadecimal into out, always terminated and cut to fit size.
// Returns the length written; 0 when the program carries no build id. Safe in a signal
// handler: it only reads the program's own headers in memory.
size_t program_build_id(char* out, size_t size);

// Writes "Build ID: <hex>, load bias 0x<hex>" and a line break to fd with plain writes (nothing
// without a build id). The load bias is what the loader added to the addresses of the file:
// a trace address minus the bias is the address to look up in the debug file. Safe in a
// signal handler.
void write_build_id_line(int fd);
