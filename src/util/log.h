// The job log on standard error.
#pragma once

#include <cstdarg>

// Writes "YYYY-mm-dd HH:MM:SS (pid): ", the formatted message and a line break to stderr as
// one write. Returns the length of the message part; a null format writes nothing, returns 0.
int log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
int log_line_v(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
