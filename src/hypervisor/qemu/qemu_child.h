// The QEMU process of one run: a direct child of this process that dies with it, and the pid
// file lock that tells a later run whether a QEMU still holds the VM's folder.
//
// QEMU is never daemonized: a daemon has no parent to outlive, so a guestkeeper killed with
// SIGKILL would leave it running (a whole core under TCG) with nobody to stop it. The child asks
// for SIGKILL when its parent dies, and checks that the parent it was forked from is still there
// (it may have died before the request was made). The parent-death signal follows the thread
// that forked: start QEMU from the main thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class QEMU_CHILD {
  public:
    QEMU_CHILD() = default;
    // Kills and reaps a child still running.
    ~QEMU_CHILD();
    QEMU_CHILD(const QEMU_CHILD&) = delete;
    QEMU_CHILD& operator=(const QEMU_CHILD&) = delete;

    // Starts argv[0] (searched in PATH) with argv, in a process group of its own (a terminal's
    // Ctrl-C is for guestkeeper, which saves the VM), standard input from /dev/null, standard
    // output and error appended to output_file, signal mask and dispositions cleared, the
    // environment ours with environment's "NAME=value" entries over it. 0, or ERR_EXEC_FAILED
    // (no such program), ERR_FOPEN_FAILED (output_file), ERR_FORK_FAILED, with why filled.
    int start(const std::vector<std::string>& argv, const std::string& output_file,
              const std::vector<std::string>& environment, std::string& why);

    // The child's pid while it is ours (started, not yet reaped), else 0.
    pid_t pid() const { return pid_; }
    // true while the child runs; reaps it (keeping its status) once it has ended.
    bool running();
    // Whether a child was reaped, and its raw waitpid status.
    bool ended() const { return reaped_; }
    int status() const { return status_; }
    // SIGKILL to the child (only while it is unreaped, so the pid is still its own), then waits
    // up to patience_seconds for its end. true when it was reaped.
    bool kill_and_reap(double patience_seconds);

  private:
    pid_t pid_ = 0;
    bool reaped_ = false;
    int status_ = 0;
};

// The pid of the process holding the lock on pid_file (QEMU locks its pid file for its whole
// life), 0 when nobody holds it or the file cannot be opened. A pid file whose lock is free is
// stale, whatever number it holds.
int pid_file_holder(const std::string& pid_file);
// Sends sig to the process that holds pid_file's lock when that is pid, through a descriptor of
// the process taken before the check, so that a pid reused in between is never signalled.
// 0, ERR_NOT_FOUND when pid does not hold the lock, ERR_KILL_FAILED when the signal failed.
int signal_pid_file_holder(const std::string& pid_file, int pid, int sig);
