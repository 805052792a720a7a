#include "util/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int log_line_v(const char* format, va_list args) {
    if (!format)
        return 0;
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (len < 0)
        return 0;

    time_t now = time(nullptr);
    struct tm local;
    char stamp[64];
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[128];
    int prefix_len =
        snprintf(prefix, sizeof prefix, "%s (%d): ", stamp, static_cast<int>(getpid()));

    // The whole line in one write, so lines of the two threads never interleave.
    std::string line(prefix, static_cast<size_t>(prefix_len));
    line.resize(line.size() + static_cast<size_t>(len) + 1);
    vsnprintf(&line[static_cast<size_t>(prefix_len)], static_cast<size_t>(len) + 1, format, args);
    line.back() = '\n';
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    return len;
}

int log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int len = log_line_v(format, args);
    va_end(args);
    return len;
}
