// The VM log's lines as a real VM process writes them: stamps, line ends, the header up to the
// "Process ID: " line, and the form of the guest's own lines.
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "sim.h"

namespace sim {

namespace {

// Takes one clock reading and uses it for both parts, so the microseconds belong to the second
// printed before them. 5000000 ns becomes ".005000", six digits with leading zeros.
std::string utc_now(const char* format) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char date[64];
    strftime(date, sizeof date, format, &tm);
    char micros[32];
    snprintf(micros, sizeof micros, ".%06ld", ts.tv_nsec / 1000);
    return std::string(date) + micros;
}

std::string format_mb(long mb) {
    char text[64];
    snprintf(text, sizeof text, "%ldMB (%.1fGB)", mb, static_cast<double>(mb) / 1024.0);
    return text;
}

std::string host_ram() {
    long page = sysconf(_SC_PAGESIZE);
    // Dividing 1 MB by the page size first gives pages per MB, 256 for 4096-byte pages, so 2097152
    // pages come out as 8192 MB.
    long total = sysconf(_SC_PHYS_PAGES) / (1048576 / page);
    long avail = sysconf(_SC_AVPHYS_PAGES) / (1048576 / page);
    return format_mb(total) + " total, " + format_mb(avail) + " available";
}

}  // namespace

std::string vm_log_line(const PLAN_SETTINGS& plan, double uptime, const std::string& text) {
    return log_stamp(uptime) + " " + text + (plan.crlf_logs ? "\r\n" : "\n");
}

// Builds the whole header with one uptime value, so its stamped lines carry the same stamp. The
// first line has none before version 6.0.0, while the lines after it are stamped in either case.
std::string vm_log_header(const PLAN_SETTINGS& plan, double uptime, int pid) {
    SIM_VERSION v = simulated_version(plan);
    struct utsname u;
    // When uname fails, u holds nothing usable, so both OS lines say "unknown" instead of reading
    // it.
    bool named = uname(&u) == 0;
    std::string first =
        "VirtualBox VM " + v.number + " r" + v.revision + " linux.amd64 (simulated) release log";
    std::string header = v.at_least(6, 0, 0) ? vm_log_line(plan, uptime, first)
                                             : first + (plan.crlf_logs ? "\r\n" : "\n");
    // The "000Z" after the six digits of utc_now makes nine decimals, nanosecond form at
    // microsecond precision.
    const std::string lines[] = {
        "Log opened " + utc_now("%Y-%m-%dT%H:%M:%S") + "000Z",
        "Build Type: release",
        "OS Product: Linux",
        std::string("OS Release: ") + (named ? u.release : "unknown"),
        std::string("OS Version: ") + (named ? u.version : "unknown"),
        "DMI Product Name: vboxmanage-sim",
        "DMI Product Version: 1.0",
        "Host RAM: " + host_ram(),
        "Executable: /usr/lib/virtualbox/VBoxHeadless",
    };
    for (const std::string& line : lines)
        header += vm_log_line(plan, uptime, line);
    if (!plan.no_pid)
        header += vm_log_line(plan, uptime, "Process ID: " + std::to_string(pid));
    header += vm_log_line(plan, uptime, "Package type: LINUX_64BITS_GENERIC");
    return header;
}

std::string guest_log_text(const SIM_VERSION& version, const std::string& text) {
    // Guest lines carry a clock time of their own from 5.0.0 on; vm_log_line puts the host's
    // uptime stamp before either form.
    if (!version.at_least(5, 0, 0))
        return "Guest Log: " + text;
    return "VMMDev: Guest Log: " + utc_now("%H:%M:%S") + " main     " + text;
}

}  // namespace sim
