// "--help", "-h" and "--version" print and end at once, and leave the current folder as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/scratch_files.h"

namespace {

struct RUN_RESULT {
    int status = -1;
    std::string output;
};

// Runs guestkeeper with args in folder, its standard output and error captured together.
RUN_RESULT run_in(const std::string& folder, const std::vector<std::string>& args) {
    int pipe_fds[2];
    RUN_RESULT result;
    if (pipe(pipe_fds) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (chdir(folder.c_str()) != 0)
            _exit(120);
        std::vector<char*> argv{const_cast<char*>(GK_GUESTKEEPER)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(GK_GUESTKEEPER, argv.data());
        _exit(121);
    }
    close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        result.output.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

TEST(InfoOptions, PrintAndLeaveNoFileBehind) {
    static const struct {
        std::vector<std::string> args;
        const char* starts_with;
    } cases[] = {
        {{"--help"}, "Usage: guestkeeper [--trickle SECONDS]"},
        {{"-h"}, "Usage: guestkeeper"},
        {{"--version"}, "guestkeeper " GK_VERSION "\n"},
        // Found anywhere, even where an option would take it as its value; the first one counts.
        {{"--trickle", "--help"}, "Usage: guestkeeper"},
        {{"--ncpus", "2", "--version", "--help", "--register_only"}, "guestkeeper " GK_VERSION},
    };
    for (const auto& c : cases) {
        test_support::ScratchDir dir;
        const std::string& folder = dir.path();
        RUN_RESULT r = run_in(folder, c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.output.rfind(c.starts_with, 0), 0u) << r.output;
        EXPECT_TRUE(entries(folder).empty()) << c.args[0] << ": " << entries(folder)[0];
    }
}

TEST(InfoOptions, VersionNamesTheBuild) {
    RUN_RESULT r = run_in("/", {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("\nbuild id "), std::string::npos) << r.output;
}

}  // namespace
