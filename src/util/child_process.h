// A child process started from an argument vector (posix_spawnp, found through PATH, no shell).
// The handle is move-only; its destructor kills (SIGKILL) and reaps a child that is still
// running, so no child outlives its owner unseen.
#pragma once

#include <sys/types.h>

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

    // Waits for the child (retrying on EINTR). 0 and the raw waitpid status, or
    // ERR_NOT_FOUND when there is no child (never started, or reaped elsewhere).
    int wait(int& status);
    // true and the status when the child has ended (status 0 when it was reaped elsewhere,
    // or when there is no child); false while it runs.
    bool try_wait(int& status);
    // Sends sig to the child (never to a group). 0 or ERR_KILL_FAILED.
    int signal(int sig);
    // Gives up ownership: the child is no longer killed or reaped here.
    pid_t release();

  private:
    void reset();
    pid_t pid_ = -1;
    unique_fd output_fd_;
};
