#include "util/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "util/errors.h"

extern char** environ;

namespace {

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

}  // namespace

CHILD_PROCESS::~CHILD_PROCESS() {
    reset();
}

CHILD_PROCESS::CHILD_PROCESS(CHILD_PROCESS&& other) noexcept
    : pid_(other.pid_), output_fd_(std::move(other.output_fd_)) {
    other.pid_ = -1;
}

CHILD_PROCESS& CHILD_PROCESS::operator=(CHILD_PROCESS&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = other.pid_;
        output_fd_ = std::move(other.output_fd_);
        other.pid_ = -1;
    }
    return *this;
}

void CHILD_PROCESS::reset() {
    close_output();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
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

int CHILD_PROCESS::wait(int& status) {
    if (pid_ <= 0)
        return ERR_NOT_FOUND;
    for (;;) {
        pid_t r = waitpid(pid_, &status, 0);
        if (r == pid_) {
            pid_ = -1;
            return 0;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere (a descendant sweep): nothing left to wait for.
            pid_ = -1;
            return ERR_NOT_FOUND;
        }
    }
}

bool CHILD_PROCESS::try_wait(int& status) {
    if (pid_ <= 0)
        return true;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    if (r < 0)
        status = 0;
    pid_ = -1;
    return true;
}

int CHILD_PROCESS::signal(int sig) {
    if (pid_ <= 0)
        return ERR_KILL_FAILED;
    return ::kill(pid_, sig) == 0 ? 0 : ERR_KILL_FAILED;
}

pid_t CHILD_PROCESS::release() {
    pid_t pid = pid_;
    pid_ = -1;
    return pid;
}
