// The job program, started in the slot from an argument vector (fork and exec, no shell).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class JOB_PROCESS {
  public:
    JOB_PROCESS() = default;
    // A job still running is killed (SIGKILL to its process group) and reaped.
    ~JOB_PROCESS();
    JOB_PROCESS(const JOB_PROCESS&) = delete;
    JOB_PROCESS& operator=(const JOB_PROCESS&) = delete;

    // Starts argv in slot_dir, in its own process group (a terminal interrupt reaches the
    // client, which then asks the job to quit), with standard input from /dev/null and
    // standard output and error appended to the slot's "stdout.txt" and "stderr.txt".
    // A program name with a '/' is taken relative to our current directory; one without is
    // searched in PATH. 0, or ERR_FORK_FAILED / ERR_EXEC_FAILED with the reason in error.
    int start(const std::vector<std::string>& argv, const std::string& slot_dir,
              std::string& error);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // true once the job has ended, with its raw wait status.
    bool poll(int& status);
    // Waits up to timeout seconds; true once the job has ended.
    bool wait_for(double timeout, int& status);
    // sig to the job program alone. 0 or ERR_KILL_FAILED.
    int signal(int sig);
    // sig to the job's process group (the job and whatever it started). 0 or ERR_KILL_FAILED.
    int signal_group(int sig);

  private:
    pid_t pid_ = -1;
};

// "exited with status N" / "killed by signal N (NAME)" for a raw wait status.
std::string describe_wait_status(int status);
