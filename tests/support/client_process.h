// quarn-client running a job program, as the end-to-end tests and the whole-job benchmarks
// start it: in a process group of its own, standard input from /dev/null, standard output and
// error into one file, and under faketime when the clocks are to run faster.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/faketime.h"

extern char** environ;

namespace test_support {

class ClientProcess {
  public:
    ClientProcess() = default;
    ~ClientProcess() { stop(); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Starts `client client_args -- program program_args`, under faketime at `speed` times the
    // clock's pace when speed is above 1. false with the reason in error when it cannot start.
    bool start(const std::string& client, const std::vector<std::string>& client_args,
               const std::string& program, const std::vector<std::string>& program_args, int speed,
               const std::string& output_path, std::string& error) {
        std::vector<std::string> args;
        if (speed > 1) {
            remove_stale_faketime_files();
            args = {"faketime", "-f", "+0 x" + std::to_string(speed)};
        }
        args.push_back(client);
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back("--");
        args.push_back(program);
        args.insert(args.end(), program_args.begin(), program_args.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            error = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
            pid_ = -1;
            return false;
        }
        return true;
    }

    pid_t pid() const { return pid_; }

    // true once the client has ended, with waitpid's status; true at once when none runs.
    bool finished(int& status) {
        if (pid_ <= 0)
            return true;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        return true;
    }

    // true once the client has ended, with its exit status (128 + the signal that ended it);
    // true at once, status untouched, when none runs.
    bool ended(int& exit_status) {
        int raw = 0;
        if (pid_ <= 0)
            return true;
        if (!finished(raw))
            return false;
        exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

    // Ends the client's whole process group (SIGTERM, half a second, SIGKILL) and reaps it;
    // status: waitpid's.
    void stop(int& status) {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        usleep(500000);
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void stop() {
        int status = 0;
        stop(status);
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace test_support
