#include "util/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "util/errors.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/text.h"

double now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

void sleep_seconds(double seconds) {
    if (!(seconds > 0))  // NaN included: it would never compare as done
        return;
    double end = now_seconds() + seconds - 0.01;
    for (;;) {
        double remaining = end - now_seconds();
        if (!(remaining > 0))
            return;
        if (remaining >= 1) {
            // Bounded so that the conversion stays defined for any duration, even infinity.
            sleep(static_cast<unsigned>(remaining < 86400 ? remaining : 86400));
        } else {
            usleep(static_cast<useconds_t>(static_cast<long>(remaining * 1000000) % 1000000));
        }
    }
}

int kill_process(int pid) {
    if (pid <= 0)
        return ERR_KILL_FAILED;
    return kill(pid, SIGKILL) == 0 ? 0 : ERR_KILL_FAILED;
}

bool process_exists(int pid) {
    return !(kill(pid, 0) != 0 && errno == ESRCH);
}

namespace {

// Reads one unsigned decimal field after blanks; false when there is none.
bool next_number(const char*& p, unsigned long long& value, bool& negative) {
    while (*p == ' ')
        ++p;
    negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
    value = v;
    return true;
}

// Parses a /proc/<pid>/stat line. The command name is taken up to the LAST ')', so a name
// that itself contains ')' still parses. Fields 3 to 39 must all be present.
bool parse_stat_line(const char* line, PROCESS_RECORD& r) {
    static const double ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<double>(t) : 100.0;
    }();
    static const double page_size = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<double>(p) : 4096.0;
    }();

    char* end = nullptr;
    long pid = strtol(line, &end, 10);
    if (end == line || end[0] != ' ' || end[1] != '(')
        return false;
    const char* name = end + 2;
    const char* close = strrchr(name, ')');
    if (!close || close[1] != ' ')
        return false;
    size_t name_len = static_cast<size_t>(close - name);
    if (name_len > sizeof r.command_name - 1)
        name_len = sizeof r.command_name - 1;
    memcpy(r.command_name, name, name_len);
    r.command_name[name_len] = '\0';

    const char* p = close + 2;
    if (*p == '\0' || *p == ' ' || *p == '\n')
        return false;  // state
    ++p;
    unsigned long long field[40] = {};
    bool negative[40] = {};
    for (int i = 4; i <= 39; ++i) {
        if (!next_number(p, field[i], negative[i]))
            return false;
    }
    auto as_int = [&](int i) {
        long long v = static_cast<long long>(field[i]);
        return static_cast<int>(negative[i] ? -v : v);
    };
    r.pid = static_cast<int>(pid);
    r.parent_pid = as_int(4);
    r.page_faults = static_cast<int>(field[10] + field[12]);
    r.user_time = static_cast<double>(field[14]) / ticks;
    r.kernel_time = static_cast<double>(field[15]) / ticks;
    r.low_priority = as_int(18) == 39;
    r.virtual_size = static_cast<double>(field[23]);
    r.resident_size = static_cast<double>(as_int(24) < 0 ? 0 : field[24]) * page_size;
    return true;
}

// Reads /proc/<entry>/stat into buf (at most size - 1 bytes). false when it vanished.
bool read_stat_file(const char* entry, char* buf, size_t size) {
    char path[300];  // d_name may be 255 bytes
    snprintf(path, sizeof path, "/proc/%s/stat", entry);
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    ssize_t n;
    do {
        n = read(fd.get(), buf, size - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return true;
}

// Adds the descendants of rec to total: CPU times summed, memory as a maximum.
void add_descendants(PROCESS_TABLE& table, PROCESS_RECORD& rec, PROCESS_RECORD& total) {
    for (int child_pid : rec.children) {
        auto it = table.find(child_pid);
        if (it == table.end())
            continue;
        PROCESS_RECORD& child = it->second;
        if (child.visited)
            break;
        total.user_time += child.user_time;
        total.kernel_time += child.kernel_time;
        if (child.virtual_size > total.virtual_size)
            total.virtual_size = child.virtual_size;
        if (child.resident_size > total.resident_size)
            total.resident_size = child.resident_size;
        child.visited = true;
        child.platform_owned = true;
        add_descendants(table, child, total);
    }
}

void collect_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.visited)
        return;
    it->second.visited = true;
    for (int child_pid : it->second.children) {
        pids.push_back(child_pid);
        collect_descendants(table, child_pid, pids);
    }
}

void signal_all(const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        if (pid > 0)
            kill(pid, sig);
    }
}

// The record of /proc/<pid>/stat; false when the process is gone or its line unreadable.
bool read_process_record(int pid, PROCESS_RECORD& rec) {
    char entry[16], line[1024];
    snprintf(entry, sizeof entry, "%d", pid);
    return read_stat_file(entry, line, sizeof line) && parse_stat_line(line, rec);
}

// Appends the pids listed in one children file (blank-separated decimals). false when it
// cannot be opened.
bool read_children_file(const char* path, std::vector<int>& pids) {
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[4096];
    std::string text;
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        long pid = strtol(p, &end, 10);
        if (end == p)
            break;
        if (pid > 0)
            pids.push_back(static_cast<int>(pid));
        p = end;
    }
    return true;
}

// Whether this kernel lists children per thread (it may be built without): looked up once.
bool children_files_available() {
    static const bool available = [] {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/children", getpid());
        return access(path, R_OK) == 0;
    }();
    return available;
}

// The children of pid, ascending (the order a table of all processes holds them in): the
// union of its threads' children files, since a child belongs to the thread that forked it.
std::vector<int> children_of(int pid) {
    std::vector<int> pids;
    char task_dir[64];
    snprintf(task_dir, sizeof task_dir, "/proc/%d/task", pid);
    unique_dir dir(opendir(task_dir));
    if (!dir)
        return pids;
    while (struct dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char path[352];  // d_name may be 255 bytes
        snprintf(path, sizeof path, "%s/%s/children", task_dir, entry->d_name);
        read_children_file(path, pids);  // a thread that just ended has none left
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// As add_descendants, from each process's own entries: the same records in the same order,
// so the sums come out the same to the last bit.
void add_walked_descendants(int pid, std::set<int>& visited, PROCESS_RECORD& total) {
    for (int child_pid : children_of(pid)) {
        PROCESS_RECORD child;
        // A pid reused meanwhile by a process that is not ours would not be linked here.
        if (!read_process_record(child_pid, child) || child.parent_pid != pid)
            continue;
        if (!visited.insert(child_pid).second)
            break;
        total.user_time += child.user_time;
        total.kernel_time += child.kernel_time;
        add_walked_descendants(child_pid, visited, total);
    }
}

// process_tree_cpu_time from the tree's own /proc entries, at a cost that does not grow with
// the number of processes on the host. false when the kernel does not list children.
bool walk_tree_cpu_time(int pid, double& seconds) {
    if (!children_files_available())
        return false;
    seconds = 0;
    PROCESS_RECORD rec;
    if (!read_process_record(pid, rec))
        return true;  // not found
    PROCESS_RECORD total;
    total.user_time += rec.user_time;
    total.kernel_time += rec.kernel_time;
    std::set<int> visited{pid};
    add_walked_descendants(pid, visited, total);
    seconds = total.user_time + total.kernel_time;
    return true;
}

}  // namespace

int procinfo_setup(PROCESS_TABLE& table) {
    unique_dir dir(opendir("/proc"));
    if (!dir) {
        log_text("procinfo_setup(): can't open /proc\n");
        return 0;
    }
    const int self = getpid();
    char line[1024];
    while (struct dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (!read_stat_file(entry->d_name, line, sizeof line))
            continue;
        PROCESS_RECORD rec;
        if (!parse_stat_line(line, rec))
            continue;
        rec.platform_owned = rec.pid == self || strcasestr(rec.command_name, "quarn") != nullptr;
        table.emplace_hint(table.end(), rec.pid, std::move(rec));
    }
    dir.reset();
    for (auto& [pid, rec] : table) {
        auto parent = table.find(rec.parent_pid);
        if (parent != table.end())
            parent->second.children.push_back(pid);
    }
    return 0;
}

double process_tree_cpu_time(int pid) {
    double seconds = 0;
    if (walk_tree_cpu_time(pid, seconds))
        return seconds;
    return process_tree_cpu_time_scanned(pid);
}

double process_tree_cpu_time_scanned(int pid) {
    PROCESS_TABLE table;
    procinfo_setup(table);
    PROCESS_RECORD total;
    auto it = table.find(pid);
    if (it == table.end())
        return 0;
    PROCESS_RECORD& rec = it->second;
    total.user_time += rec.user_time;
    total.kernel_time += rec.kernel_time;
    total.virtual_size += rec.virtual_size;
    total.resident_size += rec.resident_size;
    rec.platform_owned = true;
    rec.visited = true;
    add_descendants(table, rec, total);
    return total.user_time + total.kernel_time;
}

void list_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROCESS_TABLE table;
    procinfo_setup(table);
    collect_descendants(table, pid, pids);
}

void stop_or_continue_descendants(bool resume) {
    std::vector<int> pids;
    list_descendants(getpid(), pids);
    signal_all(pids, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants(int child_pid) {
    std::vector<int> pids;
    list_descendants(getpid(), pids);
    if (child_pid == 0) {
        signal_all(pids, SIGTERM);
        return;
    }
    if (child_pid > 0)
        kill(child_pid, SIGTERM);
    for (int i = 0; i < 10; ++i) {
        bool any_waitable = false;
        for (int pid : pids) {
            int status;
            if (waitpid(pid, &status, WNOHANG) >= 0)
                any_waitable = true;
        }
        if (!any_waitable)
            return;
        sleep_seconds(1);
    }
    signal_all(pids, SIGTERM);
    list_descendants(getpid(), pids);
    signal_all(pids, SIGTERM);
}
