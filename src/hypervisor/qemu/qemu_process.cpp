/*
 * Runs command-line tools under a deadline and reads or changes other processes by their pid.
 * run_tool collects the child's output until it closes or time runs out, then waits for the end
 * and turns it into a return code. The process queries go through read_proc_text, which gives an
 * empty text on failure, so a vanished process reads as state 0 and 0 CPU seconds rather than as
 * an error. Nothing is kept between calls, so an answer can be outdated as soon as it is returned.
 */
#include "hypervisor/qemu/qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hypervisor/qemu/deadline.h"
#include "util/child_process.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/handles.h"

namespace {

std::string read_proc_file(int pid, const char* name, size_t limit = 1 << 16) {
    if (pid <= 0)
        return "";
    return read_proc_text("/proc/" + std::to_string(pid) + "/" + name, limit);
}

// The fields of /proc/PID/stat after the command name, which may itself hold ") ".
std::string stat_fields(int pid) {
    std::string text = read_proc_file(pid, "stat");
    // The last ")" ends the name, since only a letter and numbers follow: "12 (a) b) S 1" gives "S
    // 1". The length test keeps substr from throwing on a cut text.
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 > text.size() ? "" : text.substr(paren + 2);
}

}  // namespace

std::string read_proc_text(const std::string& path, size_t limit) {
    std::string text;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return text;
    char chunk[4096];
    ssize_t n;
    while (text.size() < limit && (n = read(fd.get(), chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

int run_tool(const std::vector<std::string>& argv, std::string& output, double timeout_seconds,
             int& exit_status) {
    output.clear();
    exit_status = -1;
    CHILD_PROCESS child;
    SPAWN_OPTIONS options;
    options.capture_output = true;
    // The group lets the kill below reach processes the tool has started, not just the tool.
    options.own_process_group = true;
    // Every message read from the tools is English.
    options.environment = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
    if (child.spawn(argv, options) != 0) {
        output = argv.empty() ? "no program" : "can't run " + argv[0] + ": " + strerror(errno);
        return ERR_EXEC_FAILED;
    }
    // One deadline covers both reading the output and waiting for the end.
    DEADLINE deadline(timeout_seconds);
    bool open = true;
    while (open && !deadline.passed()) {
        pollfd p{child.output_fd(), POLLIN, 0};
        int ready = poll(&p, 1, deadline.poll_milliseconds());
        if (ready < 0 && errno != EINTR)
            break;
        // A timeout or an interrupted poll goes back to the loop's deadline test.
        if (ready <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(child.output_fd(), chunk, sizeof chunk);
        if (n > 0)
            output.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            open = false;
    }
    child.close_output();
    int status = 0;
    // Closed output does not mean the tool has ended, so its end is polled for separately.
    // try_wait comes before the deadline test: a tool that finished just in time is not reported
    // as timed out.
    while (!child.try_wait(status)) {
        if (deadline.passed()) {
            // The negative pid addresses the whole process group.
            kill(-child.pid(), SIGKILL);
            child.wait(status);
            output += "\n(killed after " + std::to_string(static_cast<int>(timeout_seconds)) +
                      " s without an end)";
            return ERR_TIMEOUT;
        }
        usleep(5000);
    }
    if (open) {
        // The output stayed open past the deadline (a descendant holds it), the tool is done.
        output += "\n(output still open after " +
                  std::to_string(static_cast<int>(timeout_seconds)) + " s)";
    }
    // Ended by a signal: exit_status stays -1.
    if (!WIFEXITED(status))
        return ERR_EXEC_FAILED;
    exit_status = WEXITSTATUS(status);
    return exit_status == 0 ? 0 : ERR_EXEC_FAILED;
}

// The NULs are kept because is_our_qemu looks for the pid file's path between two of them, which
// matches a whole argument only.
std::string process_command_line(int pid) {
    return read_proc_file(pid, "cmdline", 1 << 20);
}

char process_state(int pid) {
    std::string fields = stat_fields(pid);
    return fields.empty() ? 0 : fields[0];
}

bool process_running(int pid) {
    char state = process_state(pid);
    // 0 means that no state could be read; X and x mark a dead process.
    return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

bool is_qemu_process(int pid) {
    if (!process_running(pid))
        return false;
    // The kernel cuts this name to 15 characters, so "qemu-system-x86_64" reads "qemu-system-x86";
    // only the first 11 are compared.
    return read_proc_file(pid, "comm").compare(0, 11, "qemu-system") == 0;
}

double process_cpu_seconds(int pid) {
    std::string fields = stat_fields(pid);
    // After the name: state(3) ... utime(14) stime(15), counted from the state as 0.
    const char* p = fields.c_str();
    // Skipping 11 spaces leads from field 3 to field 14, utime; strtod then stops right where
    // stime begins. A text with too few fields gives 0.
    for (int field = 0; field < 11 && *p; ++field) {
        p = strchr(p, ' ');
        if (!p)
            return 0;
        ++p;
    }
    char* end = nullptr;
    double user = strtod(p, &end);
    double system = end ? strtod(end, nullptr) : 0;
    long ticks = sysconf(_SC_CLK_TCK);
    // The kernel counts in clock ticks: at 100 a second, 250 user and 50 system ticks make 3
    // seconds.
    return ticks > 0 ? (user + system) / static_cast<double>(ticks) : 0;
}

int set_threads_priority(int pid, int nice_value) {
    if (pid <= 0)
        return 0;
    int result = 0;
    DIRECTORY_LISTER tasks("/proc/" + std::to_string(pid) + "/task");
    std::string name;
    while (tasks.next_entry(name)) {
        int tid = atoi(name.c_str());
        // atoi turns "." and ".." into 0, which is skipped. A thread that ended since the listing
        // (ESRCH) is no failure, and after a real one the remaining threads are still set.
        if (tid > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) != 0 &&
            errno != ESRCH)
            result = -1;
    }
    return result;
}

int read_pid_file(const std::string& path) {
    std::string text;
    if (load_file_string(path.c_str(), text, 64) != 0)
        return 0;
    char* end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    // Text without leading digits, zero, negative and huge numbers all give 0, which callers take
    // as "no process"; the upper bound keeps the cast within int.
    return end != text.c_str() && pid > 0 && pid < 1L << 30 ? static_cast<int>(pid) : 0;
}
