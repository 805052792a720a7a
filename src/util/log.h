// The one writer of everything the program prints: the job log and every other message go to
// standard error (the slot's "stderr.txt" once diagnostics are set up) through these functions.
//
// Each call writes its whole text with one write, so the messages of the main thread and the
// timer thread never interleave, and a message that the disk cannot take whole (it is full)
// is taken back: the log never holds half a line. The forms differ only in the prefix they put
// in front:
//   log_line             "YYYY-mm-dd HH:MM:SS (pid): " message "\n"   the job log
//   log_runtime_message  "HH:MM:SS (pid): " message                  the client runtime
//   log_library_message  "dd-Mon-YYYY HH:MM:SS: " message            the utility library and
//                                                                    the init-data parser
//   log_text             message                                     fixed texts of their own
//   log_system_error     what ": " system error text "\n"            as perror() writes it
//   log_raw              bytes as given, safe inside a signal handler
// Only log_line adds the line break; the other messages carry their own (one runtime message
// has none).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Returns the length of the message part; a null format writes nothing and returns 0.
int log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
int log_line_v(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The short prefix is local time "%H:%M:%S", a blank and the process id in parentheses with a
// colon, then one blank before the message. When the clock cannot be read, the prefix is the
// name of the step that failed ("time() failed", "localtime() failed", ...).
void log_runtime_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The prefix is the local time formatted "%d-%b-%Y %H:%M:%S", then a colon and a blank.
void log_library_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Uses errno as it is when called.
void log_system_error(const char* what);

// Direct writes on the log's descriptor, without formatting or allocation: for the crash
// handler, and for long texts such as the hypervisor's log dump. errno is left as it was.
void log_raw(const char* data, size_t size);
void log_raw(const char* text);
void log_raw(const std::string& text);
// The log's descriptor, for the system's own writers (the stack trace of a crash).
int log_descriptor();
