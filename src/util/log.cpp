#include "util/log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/process.h"
#include "util/text.h"

namespace {

// A write that the file system cut short (the disk is full) is taken back, so the log holds
// whole messages only. Only when nothing was appended after it meanwhile: a message of the
// other thread is never cut instead. Safe inside a signal handler.
void take_back(int fd, size_t written) {
    struct stat st;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < static_cast<off_t>(written) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != end)
        return;
    off_t start = end - static_cast<off_t>(written);
    if (ftruncate(fd, start) == 0)
        lseek(fd, start, SEEK_SET);
}

// All of it or, when the rest cannot be written, nothing. errno is left as it was.
void write_whole(int fd, const char* data, size_t size) {
    int saved_errno = errno;
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    if (written > 0 && written < size)
        take_back(fd, written);
    errno = saved_errno;
}

// The whole message in one write, so the lines of the two threads never interleave.
void write_message(const std::string& text) {
    fflush(stderr);  // nothing of stdio's may come after it
    write_whole(STDERR_FILENO, text.data(), text.size());
}

void write_prefixed(std::string prefix, const char* format, va_list args) {
    if (format && append_formatted(prefix, format, args))
        write_message(prefix);
}

std::string job_log_prefix() {
    time_t now = time(nullptr);
    struct tm local;
    char stamp[64];
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[128];
    snprintf(prefix, sizeof prefix, "%s (%d): ", stamp, static_cast<int>(getpid()));
    return prefix;
}

// "%H:%M:%S (pid):", or the name of the step that failed.
std::string runtime_prefix() {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        return "time() failed";
    struct tm local;
    if (!localtime_r(&now, &local))
        return "localtime() failed";
    char clock[64];
    if (strftime(clock, sizeof clock, "%H:%M:%S", &local) == 0)
        return "strftime() failed";
    char prefix[256];
    if (snprintf(prefix, sizeof prefix, "%s (%d):", clock, static_cast<int>(getpid())) < 0)
        return "sprintf() failed";
    return prefix;
}

}  // namespace

int log_line_v(const char* format, va_list args) {
    if (!format)
        return 0;
    std::string line = job_log_prefix();
    size_t prefix_length = line.size();
    if (!append_formatted(line, format, args))
        return 0;
    int message_length = static_cast<int>(line.size() - prefix_length);
    line += '\n';
    write_message(line);
    return message_length;
}

int log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int len = log_line_v(format, args);
    va_end(args);
    return len;
}

void log_runtime_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_prefixed(runtime_prefix() + " ", format, args);
    va_end(args);
}

void log_library_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_prefixed(std::string(format_local_time(now_seconds())) + ": ", format, args);
    va_end(args);
}

void log_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_prefixed(std::string(), format, args);
    va_end(args);
}

void log_system_error(const char* what) {
    const char* reason = strerror(errno);
    log_text("%s: %s\n", what, reason);
}

void log_raw(const char* data, size_t size) {
    write_whole(STDERR_FILENO, data, size);
}

void log_raw(const char* text) {
    log_raw(text, strlen(text));
}

void log_raw(const std::string& text) {
    log_raw(text.data(), text.size());
}

int log_descriptor() {
    return STDERR_FILENO;
}
