// "--help", "-h" and "--version" print and end at once, and leave the current folder as it was;
// any other argument that is no option is named in the job log, and on the terminal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// How often text occurs in s.
size_t occurrences(const std::string& s, const std::string& text) {
    size_t count = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
        ++count;
    return count;
}

// The environment of a run against the simulator in folder: no job file there, so the job ends
// at once, after the command line has been looked at.
std::vector<std::string> simulator_environment(const std::string& folder) {
    return {std::string("PATH=") + GK_SIM_DIR + ":/usr/bin:/bin", "VBOX_USER_HOME=" + folder,
            "HOME=" + folder};
}

// Runs guestkeeper in folder with standard output and error on a new terminal; what the terminal
// showed. Empty when no terminal could be made.
std::string run_on_terminal(const std::string& folder, const std::vector<std::string>& args) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return "";
    }
    std::string slave_name = ptsname(master);
    std::vector<std::string> environment = simulator_environment(folder);
    pid_t child = fork();
    if (child == 0) {
        int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0 || chdir(folder.c_str()) != 0)
            _exit(120);
        dup2(slave, 1);
        dup2(slave, 2);
        for (const std::string& entry : environment) {
            size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
        }
        std::vector<char*> argv{const_cast<char*>(GK_GUESTKEEPER)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The few lines fit in the terminal's buffer: read them once the program has ended.
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
        if (n > 0)
            shown.append(buf, static_cast<size_t>(n));
    }
    close(master);
    return shown;
}

const std::vector<std::string> MISTYPED = {"-help", "-V", "--ncpus", "2", "--trickle"};
const char* const MISTYPED_LINES[] = {
    "Ignoring the unknown argument '-help'.",
    "Ignoring the unknown argument '-V'.",
    "Ignoring the argument '--trickle': no value follows it.",
};

TEST(IgnoredArguments, EachIsNamedOnceInTheJobLog) {
    test_support::ScratchDir dir;
    std::vector<std::string> argv{GK_GUESTKEEPER};
    argv.insert(argv.end(), MISTYPED.begin(), MISTYPED.end());
    test_support::ProgramRun run =
        test_support::run_program(argv, simulator_environment(dir.path()), dir.path());
    std::string log = test_support::read_file(dir.path() + "/stderr.txt");
    for (const char* line : MISTYPED_LINES)
        EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(occurrences(log, "Ignoring"), 3u) << "'2' is the value of --ncpus\n" << log;
    // Not a terminal: nothing more than the job log.
    EXPECT_EQ(occurrences(run.output, "Ignoring"), 0u) << run.output;
}

TEST(IgnoredArguments, ATerminalOnStandardErrorIsToldToo) {
    test_support::ScratchDir dir;
    std::string shown = run_on_terminal(dir.path(), MISTYPED);
    if (shown.empty() && !test_support::file_exists(dir.path() + "/stderr.txt"))
        GTEST_SKIP() << "no terminal could be made";
    std::string log = test_support::read_file(dir.path() + "/stderr.txt");
    for (const char* line : MISTYPED_LINES) {
        EXPECT_EQ(occurrences(shown, std::string("guestkeeper: ") + line), 1u) << shown;
        EXPECT_EQ(occurrences(log, line), 1u) << log;
    }
}

}  // namespace
