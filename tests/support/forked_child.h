// Pieces of a test run in a forked child of the test program, so that signals, limits, exits,
// threads and children stay out of the test program itself.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace test_support {

// A forked child of the test program; killed and reaped at the end when it still runs.
class ForkedChild {
  public:
    ForkedChild() = default;
    // Runs body in a child (in folder when one is given; status 120 when it cannot be entered),
    // which ends with body's result.
    explicit ForkedChild(const std::function<int()>& body, const std::string& folder = "") {
        start(body, folder);
    }
    ~ForkedChild() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // As the constructor, for a child started later.
    void start(const std::function<int()>& body, const std::string& folder = "") {
        fflush(nullptr);  // nothing buffered is written twice
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (!folder.empty() && chdir(folder.c_str()) != 0)
            _exit(120);
        int result = body();
        fflush(nullptr);
        _exit(result);
    }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // true once the child has ended (it is then reaped).
    bool exited() {
        if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
            reaped_ = true;
        return reaped_;
    }
    // Waits up to seconds: the exit status, 128 + the signal that ended the child, or -1 when it
    // still runs then (it is then killed).
    int wait(double seconds = 30) {
        double end = monotonic_seconds() + seconds;
        while (!exited()) {
            if (monotonic_seconds() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                reaped_ = true;
                return -1;
            }
            usleep(10000);
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // Waits as long as the child runs: waitpid's status.
    int wait_status() {
        while (!reaped_ && waitpid(pid_, &status_, 0) != pid_) {
        }
        reaped_ = true;
        return status_;
    }

  private:
    static double monotonic_seconds() {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs body in a forked child and returns its result (the exit status), or 1000 + the number of
// the signal that ended it.
inline int run_in_child(const std::function<int()>& body) {
    ForkedChild child(body);
    int status = child.wait_status();
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace test_support
