#include "util/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "util/errors.h"

extern char** environ;

namespace {

// The children with a process group of their own that are not reaped yet, for a process that
// must end at once (kill_running_child_groups). A child leaves the list before it is reaped, so
// a listed pid is always one of ours.
constexpr int GROUP_SLOTS = 16;
std::atomic<pid_t> child_groups[GROUP_SLOTS];

void list_child_group(pid_t pid) {
    for (std::atomic<pid_t>& slot : child_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            return;
    }
}

void unlist_child_group(pid_t pid) {
    for (std::atomic<pid_t>& slot : child_groups) {
        pid_t listed = pid;
        if (slot.compare_exchange_strong(listed, 0))
            return;
    }
}

// Waits (blocking or not) until the child has ended, without reaping it. 1 ended, 0 running,
// -1 not our child (reaped elsewhere).
int child_ended(pid_t pid, bool block) {
    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof info);
        int r =
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0)
            return info.si_pid == pid ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

// Our environment with the entries of overrides replacing those of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        size_t name_len = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
        bool overridden = false;
        for (const std::string& o : overrides) {
            if (o.size() > name_len && o.compare(0, name_len, *e, name_len) == 0 &&
                o[name_len] == '=') {
                overridden = true;
                break;
            }
        }
        if (!overridden)
            env.emplace_back(*e);
    }
    for (const std::string& o : overrides)
        env.push_back(o);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts)
        p.push_back(&t[0]);
    p.push_back(nullptr);
    return p;
}

// File actions and attributes of posix_spawn, destroyed with their scope.
struct SPAWN_SETUP {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    SPAWN_SETUP(const SPAWN_OPTIONS& options, int output_fd) {
        posix_spawn_file_actions_init(&actions);
        if (options.null_stdin)
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (output_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
            posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
        }
        // The product blocks or handles signals (the 100 ms SIGALRM); none of that is the
        // child's.
        posix_spawnattr_init(&attr);
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options.own_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SPAWN_SETUP() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SPAWN_SETUP(const SPAWN_SETUP&) = delete;
    SPAWN_SETUP& operator=(const SPAWN_SETUP&) = delete;
};

// Not the wall clock: a host that sleeps through a child's run must not count that as its time.
double monotonic_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// How long a child killed with SIGKILL may take to go (it cannot while stuck in the kernel).
constexpr double KILL_PATIENCE_SECONDS = 5;

// A signal (the runtime's timer) only shortens it.
void nap(double seconds) {
    if (seconds <= 0)
        return;
    struct timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    nanosleep(&t, nullptr);
}

// The first limit.head bytes of everything appended, and the last limit.tail bytes.
class KEPT_OUTPUT {
  public:
    explicit KEPT_OUTPUT(OUTPUT_LIMIT limit) : limit_(limit) {}

    void append(const char* data, size_t size) {
        size_t to_head = std::min(size, limit_.head - head_.size());
        head_.append(data, to_head);
        tail_.append(data + to_head, size - to_head);
        // Trimmed in steps so that a long output is not moved once per read.
        if (tail_.size() > 2 * limit_.tail + TRIM_STEP)
            trim_tail();
    }

    void finish(std::string& out, CHILD_RESULT& result) {
        trim_tail();
        result.head_size = head_.size();
        result.left_out = left_out_;
        out = std::move(head_);
        out += tail_;
    }

  private:
    static constexpr size_t TRIM_STEP = 64 * 1024;
    void trim_tail() {
        if (tail_.size() <= limit_.tail)
            return;
        size_t drop = tail_.size() - limit_.tail;
        tail_.erase(0, drop);
        left_out_ += drop;
    }
    OUTPUT_LIMIT limit_;
    std::string head_, tail_;
    size_t left_out_ = 0;
};

enum class PIPE_STATE { DATA, IDLE, END };

// Waits up to `seconds` for the pipe, then reads what is there.
PIPE_STATE read_available(int fd, double seconds, KEPT_OUTPUT& kept) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(seconds * 1000));
    if (ready < 0)
        return errno == EINTR ? PIPE_STATE::IDLE : PIPE_STATE::END;
    if (ready == 0)
        return PIPE_STATE::IDLE;
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        kept.append(buf, static_cast<size_t>(n));
        return PIPE_STATE::DATA;
    }
    if (n < 0 && errno == EINTR)
        return PIPE_STATE::IDLE;
    return PIPE_STATE::END;
}

}  // namespace

CHILD_PROCESS::~CHILD_PROCESS() {
    reset();
}

CHILD_PROCESS::CHILD_PROCESS(CHILD_PROCESS&& other) noexcept
    : pid_(other.pid_), own_group_(other.own_group_), output_fd_(std::move(other.output_fd_)) {
    other.pid_ = -1;
}

CHILD_PROCESS& CHILD_PROCESS::operator=(CHILD_PROCESS&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = other.pid_;
        own_group_ = other.own_group_;
        output_fd_ = std::move(other.output_fd_);
        other.pid_ = -1;
    }
    return *this;
}

void CHILD_PROCESS::reset() {
    close_output();
    if (pid_ > 0)
        kill_and_reap(KILL_PATIENCE_SECONDS);
    pid_ = -1;
}

void CHILD_PROCESS::kill_all(int sig) {
    // The group id is the child's pid, which stays reserved until the child is reaped.
    ::kill(own_group_ ? -pid_ : pid_, sig);
}

bool CHILD_PROCESS::kill_and_reap(double patience_seconds) {
    if (pid_ <= 0)
        return true;
    kill_all(SIGKILL);
    double give_up = monotonic_seconds() + patience_seconds;
    int status = 0;
    for (double step = 0.001;; step = std::min(step * 2, 0.1)) {
        if (try_wait(status))
            return true;
        if (monotonic_seconds() > give_up)
            break;
        nap(step);
    }
    release();
    return false;
}

int CHILD_PROCESS::spawn(const std::vector<std::string>& argv, const SPAWN_OPTIONS& options) {
    reset();
    if (argv.empty())
        return ERR_NULL_POINTER;

    unique_fd read_end, write_end;
    if (options.capture_output) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return ERR_PIPE_FAILED;
        read_end.reset(pipe_fds[0]);
        write_end.reset(pipe_fds[1]);
    }

    std::vector<std::string> args(argv);
    std::vector<char*> arg_ptrs = pointers(args);
    std::vector<std::string> env = merged_environment(options.environment);
    std::vector<char*> env_ptrs = pointers(env);

    pid_t pid = -1;
    int error;
    {
        SPAWN_SETUP setup(options, write_end.get());
        error = posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr, arg_ptrs.data(),
                             env_ptrs.data());
    }
    // Only the child writes into the pipe: its end of file is the child's end.
    write_end.reset();
    if (error != 0) {
        errno = error;  // for callers that report the reason
        return (error == EAGAIN || error == ENOMEM) ? ERR_FORK_FAILED : ERR_EXEC_FAILED;
    }
    pid_ = pid;
    own_group_ = options.own_process_group;
    if (own_group_)
        list_child_group(pid);
    output_fd_ = std::move(read_end);
    return 0;
}

int CHILD_PROCESS::read_output(std::string& out) {
    if (!output_fd_)
        return ERR_READ_FAILED;
    char buf[4096];
    for (;;) {
        ssize_t n = read(output_fd_.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return ERR_READ_FAILED;
        }
    }
}

void CHILD_PROCESS::close_output() {
    output_fd_.reset();
}

int CHILD_PROCESS::collect(std::string& out, double timeout_seconds, OUTPUT_LIMIT limit,
                           CHILD_RESULT& result, const std::function<bool()>& keep_waiting) {
    result = CHILD_RESULT();
    out.clear();
    if (pid_ <= 0)
        return ERR_NOT_FOUND;
    KEPT_OUTPUT kept(limit);
    const double deadline = monotonic_seconds() + timeout_seconds;
    constexpr double WATCH_EVERY = 0.25;
    double next_watch = monotonic_seconds() + WATCH_EVERY;
    bool ended = false;
    // Short at first: a child whose output has ended is normally about to be reaped.
    double step = 0.00002;
    for (;;) {
        double now = monotonic_seconds();
        double remaining = deadline - now;
        if (remaining <= 0)
            break;
        if (keep_waiting && now >= next_watch) {
            next_watch = now + WATCH_EVERY;
            if (!keep_waiting()) {
                result.stopped = true;
                break;
            }
        }
        if (output_fd_) {
            // Idle reads are bounded so that a child that ended while something it started
            // still holds the pipe is noticed, and the watch is asked.
            PIPE_STATE state =
                read_available(output_fd_.get(), std::min(remaining, WATCH_EVERY), kept);
            if (state == PIPE_STATE::END) {
                close_output();
            } else if (state == PIPE_STATE::IDLE && try_wait(result.status)) {
                while (read_available(output_fd_.get(), 0, kept) == PIPE_STATE::DATA) {
                }
                ended = true;
                break;
            }
            continue;
        }
        if (try_wait(result.status)) {
            ended = true;
            break;
        }
        nap(std::min(step, remaining));
        step = std::min(step * 2, 0.05);
    }
    close_output();
    if (!ended) {
        result.timed_out = !result.stopped;
        result.status = SIGKILL;  // as waitpid reports a child that SIGKILL ended
        kill_and_reap(KILL_PATIENCE_SECONDS);
    }
    kept.finish(out, result);
    return 0;
}

// The child has ended (or was reaped elsewhere): it leaves the list, then it is reaped.
bool CHILD_PROCESS::reap_ended(int& status) {
    if (own_group_)
        unlist_child_group(pid_);
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0)
        status = 0;
    return r > 0;
}

int CHILD_PROCESS::wait(int& status) {
    if (pid_ <= 0)
        return ERR_NOT_FOUND;
    child_ended(pid_, true);
    // Reaped elsewhere (a descendant sweep): nothing left to wait for.
    return reap_ended(status) ? 0 : ERR_NOT_FOUND;
}

bool CHILD_PROCESS::try_wait(int& status) {
    if (pid_ <= 0)
        return true;
    if (child_ended(pid_, false) == 0)
        return false;
    reap_ended(status);
    return true;
}

int CHILD_PROCESS::signal(int sig) {
    if (pid_ <= 0)
        return ERR_KILL_FAILED;
    return ::kill(pid_, sig) == 0 ? 0 : ERR_KILL_FAILED;
}

pid_t CHILD_PROCESS::release() {
    pid_t pid = pid_;
    if (pid > 0 && own_group_)
        unlist_child_group(pid);
    pid_ = -1;
    return pid;
}

void kill_running_child_groups() {
    for (std::atomic<pid_t>& slot : child_groups) {
        pid_t pid = slot.load();
        if (pid > 0)
            ::kill(-pid, SIGKILL);
    }
}
