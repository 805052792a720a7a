#include "util/log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
void write_message(const char* text, size_t size) {
    fflush(stderr);  // nothing of stdio's may come after it
    write_whole(STDERR_FILENO, text, size);
}

void write_message(const std::string& text) {
    write_message(text.data(), text.size());
}

void write_prefixed(std::string prefix, const char* format, va_list args) {
    if (format && append_formatted(prefix, format, args))
        write_message(prefix);
}

// "YYYY-MM-DD HH:MM:SS (pid): " into out (NUL-terminated), its length returned. The text is made
// again only when the second or the process changes: the supervision logs a line most seconds.
size_t job_log_prefix(char* out, size_t size) {
    struct PREFIX {
        time_t second = static_cast<time_t>(-1);
        int pid = 0;
        char text[128] = "";
        size_t length = 0;
    };
    static thread_local PREFIX last;
    time_t now = time(nullptr);
    int pid = static_cast<int>(getpid());
    if (now != last.second || pid != last.pid || last.length == 0) {
        struct tm local;
        char stamp[64];
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        int n = snprintf(last.text, sizeof last.text, "%s (%d): ", stamp, pid);
        last.length = n > 0 ? std::min(static_cast<size_t>(n), sizeof last.text - 1) : 0;
        last.second = now;
        last.pid = pid;
    }
    size_t length = std::min(last.length, size - 1);
    memcpy(out, last.text, length);
    out[length] = '\0';
    return length;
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
    // Most lines fit the stack buffer, formatted once; a longer one is formatted again to size.
    char text[2048];
    size_t prefix_length = job_log_prefix(text, sizeof text);
    size_t room = sizeof text - prefix_length - 1;  // one left for the line feed
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text + prefix_length, room, format, copy);
    va_end(copy);
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) < room) {
        text[prefix_length + static_cast<size_t>(n)] = '\n';
        write_message(text, prefix_length + static_cast<size_t>(n) + 1);
        return n;
    }
    std::string line(text, prefix_length);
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
