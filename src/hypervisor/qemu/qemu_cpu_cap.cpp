/*
 * Limits a VM's processor time in two independent ways. CGROUP_CPU_CAP looks for a parent cgroup
 * when it has no path yet, keeps the child's path, and on each apply moves the process in before
 * writing the limit. DUTY_CYCLE connects first, then starts a thread that alternates timed waits
 * with QMP stop and cont. Its mutex covers the flags and tuning values and stays locked during
 * those commands, so hold() returns with none in flight. The thread is joined before the
 * connection is closed.
 */
#include "hypervisor/qemu/qemu_cpu_cap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "hypervisor/qemu/json_access.h"
#include "hypervisor/qemu/qemu_process.h"
#include "util/errors.h"
#include "util/files.h"

namespace {

// Applies to each QMP step. A pause or resume takes up to two steps under mutex_, so hold(),
// release() and while_still() may block that long.
constexpr double QMP_TIMEOUT = 2;

// Success is read from the close: short text sits in the stdio buffer until then, so a value the
// kernel refuses shows up only when it is flushed.
bool write_text(const std::string& path, const std::string& text) {
    unique_file f(open_file_retrying(path.c_str(), "w"));
    if (!f)
        return false;
    fputs(text.c_str(), f.get());
    return close_checked(f);
}

bool lists_controller(const std::string& path, const std::string& controller) {
    // A cgroup file, like a /proc one, reports no size.
    std::istringstream words(read_proc_text(path, 4096));
    std::string word;
    while (words >> word) {
        // Whole words are compared, so "cpuset" does not pass for "cpu".
        if (word == controller)
            return true;
    }
    return false;
}

}  // namespace

std::string cgroup2_mount_point(const std::string& mountinfo) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source ...
        size_t dash = line.find(" - ");
        // The optional fields vary in number, so the type is located from the dash. "35 25 0:30 /
        // /sys/fs/cgroup rw - cgroup2 cgroup2 rw" yields its fifth field, /sys/fs/cgroup.
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, dash));
        std::string f[5];
        for (std::string& field : f)
            fields >> field;
        if (!f[4].empty())
            return f[4];
    }
    return "";
}

std::string own_cgroup2_path(const std::string& proc_cgroup) {
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // The v2 entry has hierarchy number 0 and no controller names: "0::/user.slice/a" gives
        // "/user.slice/a".
        if (line.compare(0, 3, "0::") == 0)
            return line.substr(3);
    }
    return "";
}

std::string cpu_max_line(int percent, int cpus, int period_us) {
    if (percent >= 100)
        return "max " + std::to_string(period_us) + "\n";
    // Widened before multiplying, so the product does not overflow an int. 50 % of 2 processors
    // over 100000 gives "100000 100000", one full processor's worth.
    long long quota = static_cast<long long>(period_us) * percent * (cpus > 0 ? cpus : 1) / 100;
    if (quota < 1000)
        quota = 1000;  // the kernel's smallest quota
    return std::to_string(quota) + " " + std::to_string(period_us) + "\n";
}

CGROUP_CPU_CAP::CGROUP_CPU_CAP(std::string mount_point, std::string own_path)
    : mount_point_(std::move(mount_point)), own_path_(std::move(own_path)) {}

CGROUP_CPU_CAP CGROUP_CPU_CAP::for_this_process() {
    return CGROUP_CPU_CAP(cgroup2_mount_point(read_proc_text("/proc/self/mountinfo")),
                          own_cgroup2_path(read_proc_text("/proc/self/cgroup")));
}

int CGROUP_CPU_CAP::apply(int pid, int percent, int cpus, const std::string& name,
                          std::string& why) {
    constexpr int PERIOD_US = 100000;
    // Once a parent is found, name is ignored until remove() clears path_.
    if (path_.empty() && find_parent(name, why) != 0)
        return ERR_NOT_FOUND;
    // Every run has a process of its own: move it in each time.
    if (!write_text(path_ + "/cgroup.procs", std::to_string(pid) + "\n")) {
        why = "can't move the VM process into " + path_;
        return ERR_WRITE_FAILED;
    }
    // path_ stays set when this write fails, so active() is true and remove() still knows the
    // directory.
    if (!write_text(path_ + "/cpu.max", cpu_max_line(percent, cpus, PERIOD_US))) {
        why = "can't write " + path_ + "/cpu.max";
        return ERR_WRITE_FAILED;
    }
    return 0;
}

int CGROUP_CPU_CAP::find_parent(const std::string& name, std::string& why) {
    if (mount_point_.empty() || own_path_.empty()) {
        why = "no cgroup v2 hierarchy";
        return ERR_NOT_FOUND;
    }
    // Our own cgroup, then its parent: a delegated subtree often puts the delegating process
    // one level down.
    std::string own = own_path_ == "/" ? "" : own_path_;
    // "/a/b" gives "/a", and "/a" gives "", the mount point itself. The root path was emptied
    // above to avoid a double slash.
    std::string parent = own.substr(0, own.rfind('/') == std::string::npos ? 0 : own.rfind('/'));
    for (const std::string& candidate : {own, parent}) {
        std::string dir = mount_point_ + candidate;
        if (!lists_controller(dir + "/cgroup.subtree_control", "cpu") || access(dir.c_str(), W_OK))
            continue;
        std::string child = dir + "/" + name;
        // A directory left by an earlier run is reused.
        if (mkdir(child.c_str(), 0755) != 0 && errno != EEXIST)
            continue;
        path_ = child;
        return 0;
    }
    why = "no writable, delegated cgroup whose children get the cpu controller";
    return ERR_NOT_FOUND;
}

// rmdir fails while a process is still inside; the path is forgotten regardless, and the next
// apply() searches again.
void CGROUP_CPU_CAP::remove() {
    if (!path_.empty())
        rmdir(path_.c_str());
    path_.clear();
}

// Destroying a joinable std::thread would terminate the program.
DUTY_CYCLE::~DUTY_CYCLE() {
    stop();
}

int DUTY_CYCLE::start(const std::string& socket, int percent, double period_seconds,
                      std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        percent_ = percent;
        period_ = period_seconds;
        // New values count from the next turn of run(), which reads them at its top. The wake-up
        // does not shorten the current wait, whose condition is quit_.
        if (thread_.joinable() && socket == socket_ && !ended_) {
            wake_.notify_all();
            return 0;
        }
    }
    stop();  // a cycle of an earlier QEMU process, or one that lost its connection
    socket_ = socket;
    int rc = qmp_.connect_unix(socket, QMP_TIMEOUT);
    if (rc == 0)
        rc = qmp_.handshake(QMP_TIMEOUT);
    if (rc) {
        why = qmp_.error_text();
        qmp_.close();
        return rc;
    }
    // Set without the lock: the old thread is joined and the new one not yet started.
    quit_ = false;
    ended_ = false;
    held_ = false;  // a new QEMU process is in no one's hold
    stopped_by_cycle_ = false;
    // The cycle's thread takes no signal: SIGALRM and the client's signals are the main
    // thread's.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, hence blocking before and restoring after.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread(&DUTY_CYCLE::run, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

void DUTY_CYCLE::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a thread about to wait cannot miss the notification.
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
    qmp_.close();
}

// A VM the cycle had paused stays paused, since run() resumes only while stopped_by_cycle_ is set.
void DUTY_CYCLE::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
    // The driver's own stop and cont decide from here on.
    stopped_by_cycle_ = false;
}

void DUTY_CYCLE::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
}

bool DUTY_CYCLE::wait_while_running(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The mutex is released during the wait, which lets hold() and retuning in.
    wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return quit_; });
    return !quit_;
}

// Needs mutex_ held. A VM found in another state is not claimed as the cycle's own, so it is not
// resumed later.
void DUTY_CYCLE::vm_stop_locked() {
    nlohmann::json status;
    if (qmp_.execute("query-status", nlohmann::json::object(), status, QMP_TIMEOUT) != 0 ||
        qemu_json::text(status, "status") != "running")
        return;
    // A stop whose answer came late still stopped the VM: the cont looks before it acts.
    int rc = qmp_.execute("stop", QMP_TIMEOUT);
    if (rc == 0 || rc == ERR_TIMEOUT)
        stopped_by_cycle_ = true;
}

void DUTY_CYCLE::vm_cont_locked() {
    // Only a VM that is still paused as the cycle left it: never one that panicked meanwhile.
    nlohmann::json status;
    if (qmp_.execute("query-status", nlohmann::json::object(), status, QMP_TIMEOUT) == 0 &&
        qemu_json::text(status, "status") == "paused")
        qmp_.execute("cont", QMP_TIMEOUT);
    // Cleared whatever the answers were: one stop is followed by at most one cont.
    stopped_by_cycle_ = false;
}

void DUTY_CYCLE::run() {
    for (;;) {
        double period, on;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            period = period_;
            // With a period of 0.5 and 40 %, the VM runs for 0.2 s and rests for 0.3 s.
            on = period_ * percent_ / 100.0;
        }
        if (!wait_while_running(on))
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!held_ && percent_ < 100)
                vm_stop_locked();
        }
        if (!wait_while_running(period - on))
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_by_cycle_ && !held_)
                vm_cont_locked();
        }
        // No lock here: while this thread lives, it is the one user of qmp_.
        qmp_.take_events();
        if (!qmp_.connected())
            break;  // QEMU is gone
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_by_cycle_ && !held_ && qmp_.connected())
        vm_cont_locked();
    // The thread stays joinable after its loop; this flag makes start() reconnect instead of
    // merely retuning.
    ended_ = true;
}
