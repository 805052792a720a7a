// "--help", "-h" and "--version" print and end at once, and leave the current folder as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_files.h"

namespace {

struct RUN_RESULT {
    int status = -1;
    std::string output;
};

// Runs guestkeeper with args in folder, its standard output and error captured together.
RUN_RESULT run_in(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv{GK_GUESTKEEPER};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ProgramRun run = test_support::run_program(argv, {}, folder);
    RUN_RESULT result;
    result.output = run.output;
    if (run.wait_status != -1)
        result.status = WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status)
                                                   : 1000 + WTERMSIG(run.wait_status);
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
