// Small text helpers shared by the records (fixed character arrays), the log lines and MD5.
#pragma once

#include <cstdarg>
#include <string>

// Copies at most size-1 characters of src into dest and terminates it (size 0: writes nothing).
// Returns strlen(src), so a result of size or more means the text was cut.
unsigned copy_bounded(char* dest, const char* src, unsigned size);

// Appends src to the text in dest, keeping the whole within size bytes including the NUL
// (size 0: writes nothing). Returns strlen(dest) before the call plus strlen(src).
unsigned append_bounded(char* dest, const char* src, unsigned size);

// True for space, tab, newline, vertical tab, form feed and carriage return only; bytes of
// 0x80 and above are never whitespace.
inline bool is_ascii_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// printf into a string: the whole text, however long; empty when the format cannot be rendered.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends the formatted text to out; false, with out unchanged, when it cannot be rendered.
bool append_formatted(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Removes leading and trailing whitespace in place.
void trim_spaces(char* text);
void trim_string(std::string& text);

// "%d-%b-%Y %H:%M:%S" of t in local time, or "---" when t is exactly 0. The text lives in a
// per-thread buffer that the next call overwrites.
const char* format_local_time(double t);

// MD5 digest of length bytes as 32 lower-case hexadecimal digits.
std::string md5_of_block(const unsigned char* data, int length);
