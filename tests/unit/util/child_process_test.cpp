#include "util/child_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/network.h"
#include "util/process.h"

namespace {

using namespace sys_support;

// Runs argv with merged output captured; returns the output, status in *status.
std::string output_of(const std::vector<std::string>& argv, int* status = nullptr,
                      SPAWN_OPTIONS options = {}) {
    options.capture_output = true;
    CHILD_PROCESS child;
    if (child.spawn(argv, options) != 0) {
        return "<spawn failed>";
    }
    std::string out;
    child.read_output(out);
    int st = -1;
    child.wait(st);
    if (status) {
        *status = st;
    }
    return out;
}

TEST(ChildProcess, MergedOutputAndExitStatus) {
    int status = -1;
    std::string out = output_of({"sh", "-c", "echo out; echo err >&2; exit 3"}, &status);
    EXPECT_EQ("out\nerr\n", out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST(ChildProcess, ArgumentsAreNotInterpretedByAShell) {
    EXPECT_EQ("a b; echo c $(id)\n", output_of({"echo", "a b; echo c $(id)"}));
}

TEST(ChildProcess, EnvironmentOverridesReplaceOurs) {
    EnvOverride keep("GK_TEST_KEEP", "kept"), lc_all("LC_ALL", "de_DE.UTF-8");
    SPAWN_OPTIONS options;
    options.environment = {"LC_ALL=C.UTF-8", "GK_TEST_NEW=new"};
    std::string out =
        output_of({"sh", "-c", "echo $LC_ALL $GK_TEST_KEEP $GK_TEST_NEW; env | grep -c ^LC_ALL="},
                  nullptr, options);
    EXPECT_EQ("C.UTF-8 kept new\n1\n", out);
}

TEST(ChildProcess, ProgramThatCannotRun) {
    CHILD_PROCESS child;
    EXPECT_EQ(ERR_EXEC_FAILED, child.spawn({"/nonexistent/program"}));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(ERR_NULL_POINTER, child.spawn({}));
    int status;
    EXPECT_EQ(ERR_NOT_FOUND, child.wait(status));
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        CHILD_PROCESS child;
        ASSERT_EQ(0, child.spawn({"sleep", "30"}));
        pid = child.pid();
        EXPECT_TRUE(child.running());
        int status;
        EXPECT_FALSE(child.try_wait(status));
    }
    EXPECT_FALSE(process_exists(pid));  // killed and reaped: no zombie left either
}

TEST(ChildProcess, MovedHandleOwnsTheChild) {
    CHILD_PROCESS a;
    ASSERT_EQ(0, a.spawn({"sleep", "30"}));
    pid_t pid = a.pid();
    CHILD_PROCESS b(std::move(a));
    EXPECT_FALSE(a.running());
    EXPECT_EQ(pid, b.pid());
    CHILD_PROCESS c;
    c = std::move(b);
    EXPECT_EQ(0, c.signal(SIGTERM));
    int status;
    ASSERT_EQ(0, c.wait(status));
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ChildProcess, BlockedAndIgnoredSignalsAreNotPassedOn) {
    int result = run_in_child([] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        signal(SIGINT, SIG_IGN);
        int rc = 0;
        for (int sig : {SIGTERM, SIGINT}) {
            CHILD_PROCESS child;
            if (child.spawn({"sleep", "30"}) != 0) {
                return 2;
            }
            child.signal(sig);
            int status = 0;
            child.wait(status);
            if (!WIFSIGNALED(status) || WTERMSIG(status) != sig) {
                rc |= sig == SIGTERM ? 4 : 8;
            }
        }
        return rc;
    });
    EXPECT_EQ(0, result);
}

TEST(ChildProcess, NoDescriptorOfOursLeaksIntoTheChild) {
    // Compared with a listing taken before, so descriptors that the test runner hands us do
    // not count.
    std::string before = output_of({"ls", "/proc/self/fd"});
    ScratchDir dir;
    unique_file f(open_file_retrying((dir / "f").c_str(), "w"));
    int sock = -1;
    ASSERT_EQ(0, open_stream_socket(sock, AF_INET));
    LOCK_FILE_HANDLE lock;
    ASSERT_EQ(0, lock.acquire((dir / "lock").c_str()));
    DIRECTORY_LISTER lister(dir.path());
    std::string after = output_of({"ls", "/proc/self/fd"});
    EXPECT_EQ(before, after);
    close(sock);
}

}  // namespace
