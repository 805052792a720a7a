// A child process started from an argument vector (posix_spawnp, found through PATH, no shell).
// The handle is move-only; its destructor kills (SIGKILL; its whole process group when it has
// one of its own) and reaps a child that is still running, so no child outlives its owner unseen.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "util/handles.h"

struct SPAWN_OPTIONS {
    // Standard output and standard error merged into one pipe, read through output_fd().
    // Otherwise the child shares ours.
    bool capture_output = false;
    // Standard input from /dev/null (otherwise ours).
    bool null_stdin = true;
    // "NAME=value" entries set in the child's environment over a copy of ours.
    std::vector<std::string> environment;
    // Start the child in its own process group.
    bool own_process_group = false;
};

// What collect() kept of the merged output and how the child ended.
struct CHILD_RESULT {
    bool timed_out = false;  // it had not ended within the time given, and was killed
    bool stopped = false;    // the caller's watch asked to stop waiting, and it was killed
    int status = 0;          // raw waitpid status (SIGKILL's after a time-out)
    size_t head_size = 0;    // the output kept is its first head_size bytes, then its last ones
    size_t left_out = 0;     // bytes between the two that were not kept
};

// How much of one output collect() keeps: the first `head` and the last `tail` bytes.
struct OUTPUT_LIMIT {
    size_t head;
    size_t tail;
};

class CHILD_PROCESS {
  public:
    CHILD_PROCESS() = default;
    ~CHILD_PROCESS();
    CHILD_PROCESS(CHILD_PROCESS&& other) noexcept;
    CHILD_PROCESS& operator=(CHILD_PROCESS&& other) noexcept;
    CHILD_PROCESS(const CHILD_PROCESS&) = delete;
    CHILD_PROCESS& operator=(const CHILD_PROCESS&) = delete;

    // Starts argv[0] (searched in PATH) with argv. The child's signal mask is cleared and its
    // signal dispositions are the defaults. 0, ERR_NULL_POINTER for an empty argv,
    // ERR_PIPE_FAILED, ERR_FORK_FAILED when no process can be made, ERR_EXEC_FAILED when the
    // program cannot be run; errno then holds the reason.
    int spawn(const std::vector<std::string>& argv, const SPAWN_OPTIONS& options = {});

    pid_t pid() const { return pid_; }
    // true while started and not yet reaped.
    bool running() const { return pid_ > 0; }
    // Read end of the merged output pipe (close-on-exec), -1 when not captured.
    int output_fd() const { return output_fd_.get(); }
    // Reads the merged output until end of file into out (appended, EINTR retried).
    // 0, or a negative code when the pipe cannot be read.
    int read_output(std::string& out);
    // Closes our end of the output pipe.
    void close_output();

    // Reads the merged output into out (replaced) until the pipe ends and the child has ended,
    // keeping at most limit.head + limit.tail bytes of it, for at most timeout_seconds on the
    // monotonic clock (which stands still while the host sleeps). On time-out the child is
    // killed (with its process group when it has its own) and reaped. A child that ended while
    // something else it started still holds the pipe open ends the read too. The child is
    // reaped on return, except one that even SIGKILL does not end within a few seconds (stuck
    // in the kernel): that one is let go. 0, or ERR_NOT_FOUND when there is no child.
    // keep_waiting, when given, is asked about four times a second while the child runs; once
    // it answers false the child is killed and reaped as on time-out (result.stopped).
    int collect(std::string& out, double timeout_seconds, OUTPUT_LIMIT limit, CHILD_RESULT& result,
                const std::function<bool()>& keep_waiting = nullptr);

    // Waits for the child (retrying on EINTR). 0 and the raw waitpid status, or
    // ERR_NOT_FOUND when there is no child (never started, or reaped elsewhere).
    int wait(int& status);
    // true and the status when the child has ended (status 0 when it was reaped elsewhere,
    // or when there is no child); false while it runs.
    bool try_wait(int& status);
    // Sends sig to the child (never to a group). 0 or ERR_KILL_FAILED.
    int signal(int sig);
    // SIGKILL to the child, or to its process group when it has one of its own, then waits up
    // to patience_seconds for it to end. true when it was reaped; false when it is still there
    // (the handle then lets it go).
    bool kill_and_reap(double patience_seconds);
    // Gives up ownership: the child is no longer killed or reaped here.
    pid_t release();

  private:
    void reset();
    bool reap_ended(int& status);
    void kill_all(int sig);
    pid_t pid_ = -1;
    bool own_group_ = false;
    unique_fd output_fd_;
};

// SIGKILL to the process group of every running child started with a group of its own (and not
// let go), for a process about to end at once; no child is reaped. Safe in a signal handler.
void kill_running_child_groups();
