/*
 * Appends one timestamped entry per call to the trace file, which is opened anew each time.
 */
#include "hypervisor/qemu/qemu_trace.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "util/files.h"

void qemu_trace(const std::string& command, int code, const std::string& output) {
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string entry = std::string(stamp) + " (" + std::to_string(getpid()) +
                        "): \nCommand: " + command + "\nExit Code: " + std::to_string(code) +
                        "\nOutput:\n" + output + "\n";
    unique_file f(open_file_retrying(QEMU_TRACE_FILE, "a"));
    // If the file can't be opened the entry is dropped without a report, and the caller carries
    // on.
    if (f)
        fwrite(entry.data(), 1, entry.size(), f.get());
}
