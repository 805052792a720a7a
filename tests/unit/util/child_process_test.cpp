/*
 * Starts real programs such as sh, echo, sleep and ls through CHILD_PROCESS and checks the output,
 * the wait status, the error codes and which processes are left over. Simple runs go through
 * output_of, which spawns, reads to the end and then waits; the ChildCollect tests go through
 * collect_from, which lets collect() do the reading and waiting under a time and size limit and
 * measures how long it took. Tests about descendants let the shell print the pid of its background
 * sleep, read that number back from the output and poll /proc for it with gone_within.
 */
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
    // Set on our own copy of the options, so the caller's other settings, such as the environment,
    // still apply.
    options.capture_output = true;
    CHILD_PROCESS child;
    if (child.spawn(argv, options) != 0) {
        return "<spawn failed>";
    }
    std::string out;
    // Read before the wait: a child with more output than the pipe holds blocks in write, and
    // waiting for it first would hang both sides.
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
    // The order of the two lines can be relied on because both streams go into one pipe.
    EXPECT_EQ("out\nerr\n", out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST(ChildProcess, ArgumentsAreNotInterpretedByAShell) {
    // echo gets one single argument, so the semicolon and $(id) come back as plain text; a shell
    // would have run two commands and replaced $(id).
    EXPECT_EQ("a b; echo c $(id)\n", output_of({"echo", "a b; echo c $(id)"}));
}

TEST(ChildProcess, EnvironmentOverridesReplaceOurs) {
    // Three names for three cases: LC_ALL is set here and overridden in the options, GK_TEST_KEEP
    // is set here and inherited, GK_TEST_NEW comes from the options alone.
    EnvOverride keep("GK_TEST_KEEP", "kept"), lc_all("LC_ALL", "de_DE.UTF-8");
    SPAWN_OPTIONS options;
    options.environment = {"LC_ALL=C.UTF-8", "GK_TEST_NEW=new"};
    std::string out =
        output_of({"sh", "-c", "echo $LC_ALL $GK_TEST_KEEP $GK_TEST_NEW; env | grep -c ^LC_ALL="},
                  nullptr, options);
    // The second line is grep's count: the child sees one LC_ALL entry, not ours and the override
    // side by side.
    EXPECT_EQ("C.UTF-8 kept new\n1\n", out);
}

TEST(ChildProcess, ProgramThatCannotRun) {
    CHILD_PROCESS child;
    // A failed exec is reported by spawn() itself rather than as an exit status later, so the
    // handle holds no child afterwards and wait() below has nothing to find.
    EXPECT_EQ(ERR_EXEC_FAILED, child.spawn({"/nonexistent/program"}));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(ERR_NULL_POINTER, child.spawn({}));
    int status;
    EXPECT_EQ(ERR_NOT_FOUND, child.wait(status));
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        // The inner scope makes the destructor run before the pid is looked up again. As sleep
        // would last 30 seconds, its absence right after the scope must come from the kill.
        CHILD_PROCESS child;
        ASSERT_EQ(0, child.spawn({"sleep", "30"}));
        pid = child.pid();
        EXPECT_TRUE(child.running());
        int status;
        // try_wait() returns false for a child that still runs, and does not block.
        EXPECT_FALSE(child.try_wait(status));
    }
    EXPECT_FALSE(process_exists(pid));  // killed and reaped: no zombie left either
}

TEST(ChildProcess, MovedHandleOwnsTheChild) {
    CHILD_PROCESS a;
    ASSERT_EQ(0, a.spawn({"sleep", "30"}));
    pid_t pid = a.pid();
    CHILD_PROCESS b(std::move(a));
    // The moved-from handle has to give up the child, or its destructor would kill the process
    // that b now owns.
    EXPECT_FALSE(a.running());
    EXPECT_EQ(pid, b.pid());
    CHILD_PROCESS c;
    c = std::move(b);
    // Signalling and waiting through c shows that move assignment passes the child on as well as
    // move construction does.
    EXPECT_EQ(0, c.signal(SIGTERM));
    int status;
    ASSERT_EQ(0, c.wait(status));
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ChildProcess, BlockedAndIgnoredSignalsAreNotPassedOn) {
    // Done in a separate process, because the signal mask and the ignored SIGINT would otherwise
    // stay in force for the tests that follow.
    int result = run_in_child([] {
        // A blocked mask and an ignored signal both survive fork and exec. Unless spawn() resets
        // them, sleep would outlast the signal and exit normally after 30 seconds.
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
                // The failures are bits: 4 for SIGTERM, 8 for SIGINT, 12 for both. The value 2 is
                // kept for a failed spawn.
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
    // A stdio file, a socket, a lock file and a directory listing stay open together across the
    // second ls, so one descriptor without close-on-exec shows up as an extra number.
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

namespace {

// Whether pid is a live process (a zombie waiting for its parent counts as gone).
bool alive(pid_t pid) {
    // The entry disappears once the process has been reaped, so a failed open means it is gone.
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return false;
    // Zero-filled and read one byte short, so the text is terminated for strrchr.
    char text[512] = {0};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    // The program name in parentheses may itself hold a ')', so the last one is looked for. In "42
    // (sleep) S 1" the state letter S is then paren[2].
    const char* paren = strrchr(text, ')');
    return n > 0 && paren && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
}

// Polls because a grandchild is not ours to wait for and its end may show a little late. Five
// seconds give about 250 looks 20 ms apart, and one more after the loop.
bool gone_within(pid_t pid, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.02) {
        if (!alive(pid))
            return true;
        usleep(20000);
    }
    return !alive(pid);
}

struct COLLECTED {
    // Stays -1 when the spawn fails, so a test that asserts 0 stops there.
    int rc = -1;
    std::string out;
    CHILD_RESULT result;
    double seconds = 0;  // real time taken
};

COLLECTED collect_from(const std::vector<std::string>& argv, double timeout, OUTPUT_LIMIT limit,
                       bool own_group = false,
                       const std::function<bool()>& keep_waiting = nullptr) {
    SPAWN_OPTIONS options;
    options.capture_output = true;
    // Set by the tests that expect descendants to be killed along with the child.
    options.own_process_group = own_group;
    CHILD_PROCESS child;
    COLLECTED c;
    if (child.spawn(argv, options) != 0)
        return c;
    // Taken after the spawn, so the seconds cover collect() alone.
    double start = now_seconds();
    c.rc = child.collect(c.out, timeout, limit, c.result, keep_waiting);
    c.seconds = now_seconds() - start;
    EXPECT_FALSE(child.running()) << "reaped";
    return c;
}

TEST(ChildCollect, KeepsTheHeadAndTheTailOfALongOutput) {
    COLLECTED c = collect_from({"sh", "-c",
                                "printf START; head -c 1000000 /dev/zero | tr '\\0' a; "
                                "printf END; exit 4"},
                               30, {100, 50});
    ASSERT_EQ(c.rc, 0);
    // The shell writes 5 + 1000000 + 3 = 1000008 bytes. The limit keeps 100 from the front and 50
    // from the end, so the last three of the 150, from index 147, are END.
    EXPECT_EQ(c.out.size(), 150u);
    EXPECT_EQ(c.out.substr(0, 6), "STARTa");
    EXPECT_EQ(c.out.substr(147), "END");
    EXPECT_EQ(c.result.head_size, 100u);
    EXPECT_EQ(c.result.left_out, 1000008u - 150u);
    EXPECT_FALSE(c.result.timed_out);
    EXPECT_TRUE(WIFEXITED(c.result.status) && WEXITSTATUS(c.result.status) == 4);

    // Six bytes fit in the limit, so nothing is dropped or repeated where head and tail meet.
    COLLECTED small = collect_from({"echo", "short"}, 30, {100, 50});
    EXPECT_EQ(small.out, "short\n");
    EXPECT_EQ(small.result.left_out, 0u);
}

TEST(ChildCollect, ATimeOutKillsTheChildAndWhatItStarted) {
    // The child names its own child, then waits for it.
    COLLECTED c = collect_from({"sh", "-c", "sleep 1000 & echo $!; wait"}, 0.5, {4096, 4096}, true);
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(c.result.timed_out);
    EXPECT_TRUE(WIFSIGNALED(c.result.status) && WTERMSIG(c.result.status) == SIGKILL);
    // Slightly under the 0.5 given, to allow for clock rounding; the upper bound is loose for a
    // busy machine but far below the 1000 seconds of the sleep.
    EXPECT_GE(c.seconds, 0.45);
    EXPECT_LT(c.seconds, 10);
    pid_t grandchild = atoi(c.out.c_str());
    ASSERT_GT(grandchild, 0) << c.out;
    EXPECT_TRUE(gone_within(grandchild, 5)) << "the child's own child was killed too";
}

TEST(ChildCollect, EndsWithTheChildWhileADescendantHoldsThePipe) {
    // The background sleep inherits the write end of the pipe, so end of file would not come for
    // 1000 seconds; collect() has to finish on the child's exit instead.
    COLLECTED c = collect_from({"sh", "-c", "sleep 1000 & echo $!; echo done"}, 30, {4096, 4096});
    pid_t grandchild = atoi(c.out.c_str());
    ASSERT_GT(grandchild, 0) << c.out;
    // Nothing else ends this sleep. It is killed before the next assertion, which would return
    // from the test if it failed.
    kill(grandchild, SIGKILL);
    ASSERT_EQ(c.rc, 0);
    EXPECT_FALSE(c.result.timed_out);
    EXPECT_NE(c.out.find("done\n"), std::string::npos);
    EXPECT_LT(c.seconds, 5);
}

TEST(ChildCollect, ReportsTheSignalThatEndedTheChild) {
    // $$ is the shell's own pid, so the signal ends the direct child and not a descendant.
    COLLECTED c = collect_from({"sh", "-c", "echo before; kill -SEGV $$"}, 30, {4096, 4096});
    EXPECT_EQ(c.out, "before\n");
    EXPECT_TRUE(WIFSIGNALED(c.result.status) && WTERMSIG(c.result.status) == SIGSEGV);
    CHILD_PROCESS none;
    std::string out;
    CHILD_RESULT r;
    EXPECT_EQ(none.collect(out, 1, {1, 1}, r), ERR_NOT_FOUND);
}

// The caller's watch ends the wait long before the time given: the child goes, with what it
// started, as on a time-out, and the result says why.
TEST(ChildCollect, TheWatchStopsTheWaitAndTheChild) {
    int looks = 0;
    COLLECTED c = collect_from({"sh", "-c", "sleep 1000 & echo $!; wait"}, 600, {4096, 4096}, true,
                               [&looks] { return ++looks < 3; });
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(c.result.stopped);
    EXPECT_FALSE(c.result.timed_out);
    // The watch returns true on looks 1 and 2 and false on look 3; a count of 3 shows that it is
    // not asked again after that.
    EXPECT_EQ(looks, 3);
    EXPECT_LT(c.seconds, 10);
    pid_t grandchild = atoi(c.out.c_str());
    ASSERT_GT(grandchild, 0) << c.out;
    EXPECT_TRUE(gone_within(grandchild, 5));
}

// For a process that must end at once: the groups of the children still running are killed;
// children already reaped or let go are not.
TEST(ChildGroups, RunningOnesAreKilledAtOnce) {
    SPAWN_OPTIONS own;
    own.own_process_group = true;
    CHILD_PROCESS running, reaped, shared;
    ASSERT_EQ(running.spawn({"sleep", "1000"}, own), 0);
    ASSERT_EQ(reaped.spawn({"true"}, own), 0);
    int status = 0;
    // Reaped before the kill below: its pid may by then belong to another process, so it must have
    // left the list.
    ASSERT_EQ(reaped.wait(status), 0);
    ASSERT_EQ(shared.spawn({"sleep", "1000"}), 0);  // in our group: never in the list
    kill_running_child_groups();
    // The kill does not reap, so the handle can still wait for its child and see SIGKILL.
    ASSERT_EQ(running.wait(status), 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(shared.try_wait(status)) << "a child without a group of its own was left";
}

}  // namespace
