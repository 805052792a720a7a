// The VM process as the commands handle it: started by a double fork, stopped, killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim_commands.h"

namespace sim {

namespace {

char process_state(int pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096))
        return 0;
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

// In the grandchild: standard descriptors on /dev/null, nothing else open, default signals,
// then the VM process.
[[noreturn]] void exec_vm_process(const STATE& st, const MACHINE& m) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    if (close_range(3, ~0U, 0) != 0) {
        long max_fd = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd)
            ::close(int(fd));
    }
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        signal(s, SIG_DFL);
    const char* argv[] = {"VBoxHeadless", "--sim-vm-process",      st.home.c_str(),
                          m.uuid.c_str(), m.settings_path.c_str(), nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
}

}  // namespace

bool owns_process(const MACHINE& m) {
    return m.pid > 0 && process_start_time(m.pid) == m.pid_start && m.pid_start != 0;
}

void wait_until_stopped(int pid) {
    double deadline = monotonic_seconds() + 2;
    while (monotonic_seconds() < deadline) {
        char s = process_state(pid);
        if (s == 'T' || s == 't' || s == 0 || s == 'Z')
            return;
        sleep_for(0.002);
    }
}

void kill_and_wait(MACHINE& m) {
    if (!owns_process(m))
        return;
    kill(m.pid, SIGKILL);
    double deadline = monotonic_seconds() + 5;
    while (monotonic_seconds() < deadline && process_start_time(m.pid) == m.pid_start)
        sleep_for(0.005);
}

void append_vm_log(const STATE& st, const MACHINE& m, const std::string& text) {
    RUNTIME rt;
    read_runtime(st.runtime_path(m.uuid), rt);
    append_file(m.log_path(), vm_log_line(read_plan_settings(st.home), rt.uptime, text));
}

// Double fork: the VM process belongs to nobody, holds none of our descriptors, and the
// caller's pipe reaches end of file when we exit. The middle child reports the grandchild's
// pid through a pipe.
int spawn_vm_process(const STATE& st, const MACHINE& m) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    unique_fd from_child(p[0]), to_parent(p[1]);
    pid_t first = fork();
    if (first < 0)
        return -1;
    if (first == 0) {
        setsid();
        pid_t second = fork();
        if (second == 0)
            exec_vm_process(st, m);
        ssize_t n = write(to_parent.get(), &second, sizeof second);
        _exit(n == sizeof second && second > 0 ? 0 : 1);
    }
    to_parent.reset();
    pid_t child = -1;
    ssize_t n;
    do {
        n = read(from_child.get(), &child, sizeof child);
    } while (n < 0 && errno == EINTR);
    from_child.reset();
    int ws;
    while (waitpid(first, &ws, 0) < 0 && errno == EINTR) {
    }
    return n == sizeof child ? int(child) : -1;
}

void rotate_logs(const MACHINE& m) {
    std::string log = m.log_path();
    for (int i = 3; i >= 1; --i) {
        std::string from = i == 1 ? log : log + "." + std::to_string(i - 1);
        if (file_exists(from))
            rename(from.c_str(), (log + "." + std::to_string(i)).c_str());
    }
}

}  // namespace sim
