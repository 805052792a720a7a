// Running a program to its end and keeping what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
    std::string output;    // standard output and standard error, merged
    int wait_status = -1;  // as waitpid gives it; -1 when the program could not be started
};

// Runs argv (argv[0] found through PATH), with the "NAME=value" entries of environment added to
// ours, in folder when one is given (status 120 when it cannot be entered; 127 when argv[0]
// cannot be run), and waits until it has ended.
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment = {},
                              const std::string& folder = "") {
    ProgramRun run;
    int p[2];
    if (argv.empty() || pipe(p) != 0)
        return run;
    pid_t child = fork();
    if (child == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (!folder.empty() && chdir(folder.c_str()) != 0)
            _exit(120);
        for (const std::string& entry : environment) {
            size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), eq == std::string::npos ? "" : &entry[eq + 1], 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        run.wait_status = status;
    }
    return run;
}

}  // namespace test_support
