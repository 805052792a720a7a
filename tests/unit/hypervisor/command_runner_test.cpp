/*
 * Drives the command runner against a small shell script put first on PATH, then judges it by what
 * it leaves behind: its return code and output text, the argument files the script records, and
 * the replay and trace files in the working directory. A test sets the script's reply, builds a
 * command, passes it to vbm_popen and only then reads those files. Retry tests start this same
 * binary again under faketime, where a disabled test makes the call and hands its result back
 * through a file, while the parent counts the calls in the shared scratch directory.
 */
#include "hypervisor/virtualbox/command_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>

#include "hv_support.h"
#include "util/child_process.h"
#include "util/process.h"

using namespace hvtest;

namespace {

// A stand-in tool that records its arguments (NUL-separated, one file per call) and prints
// the text of $GK_REPLY_FILE when that exists.
const char* const kRecordingTool =
    "n=$(ls \"$GK_CALLS_DIR\" | wc -l)\n"
    "printf '%s\\0' \"$@\" > \"$GK_CALLS_DIR/call$n\"\n"
    "read up rest < /proc/uptime; echo \"$up\" >> \"$GK_CALLS_DIR/../uptimes\"\n"
    "printf 'LC_ALL=%s LANG=%s HOME_SET=%s\\n' \"$LC_ALL\" \"$LANG\" \"${VBOX_USER_HOME:+yes}\" "
    "> \"$GK_CALLS_DIR/../env\"\n"
    "[ -f \"$GK_REPLY_FILE\" ] && cat \"$GK_REPLY_FILE\"\n"
    "exit 0\n";

// Gives each test its own scratch directory, recording tool and environment. Members are destroyed
// in reverse order, so the environment overrides are dropped before dir_, the directory they point
// into; keep dir_ declared first.
class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = install_fake_tool(dir_.path(), kRecordingTool);
        calls_dir_ = dir_.path() + "/calls";
        // Must exist before the tool runs: the script numbers each call by counting the files
        // here. Its uptimes and env files go one level up so that they don't disturb that count.
        mkdir(calls_dir_.c_str(), 0755);
        reply_file_ = dir_.path() + "/reply";
        path_.reset(new PathFirst(bin_));
        calls_env_.reset(new EnvOverride("GK_CALLS_DIR", calls_dir_.c_str()));
        reply_env_.reset(new EnvOverride("GK_REPLY_FILE", reply_file_.c_str()));
    }
    // Without a reply the tool prints nothing. It exits 0 either way, so a failure in these tests
    // is conveyed by the reply's text alone.
    void reply(const std::string& text) { write_file(reply_file_, text); }
    // Splits the record of call n, counted from 0, at its NUL terminators. An empty argument
    // survives as an empty string: "-q\0\0vm\0" gives {"-q", "", "vm"}.
    std::vector<std::string> call_args(int n) {
        std::string raw = read_file(calls_dir_ + "/call" + std::to_string(n));
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\0') {
                args.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        }
        return args;
    }
    // Probes call0, call1 and so on up to the first missing number, which is the total as long as
    // the calls run one after another.
    int call_count() {
        int n = 0;
        while (access((calls_dir_ + "/call" + std::to_string(n)).c_str(), F_OK) == 0)
            ++n;
        return n;
    }

    ScratchDir dir_{ScratchDir::entered};
    std::string bin_, calls_dir_, reply_file_;
    std::unique_ptr<PathFirst> path_;
    std::unique_ptr<EnvOverride> calls_env_, reply_env_;
};

}  // namespace

TEST(CommandText, RenderedFromArguments) {
    VBM_COMMAND c;
    c.word("storageattach").quoted("vm").word("--setuuid").quoted("").word("--medium");
    // quoted() adds its double quotes to the text only; the argument list holds the bare value.
    // blank() leaves a trailing space in the text and adds no argument.
    c.quoted("/a b/disk.vdi").blank();
    EXPECT_EQ(c.text, "storageattach \"vm\" --setuuid \"\" --medium \"/a b/disk.vdi\" ");
    EXPECT_EQ(c.args, (std::vector<std::string>{"storageattach", "vm", "--setuuid", "", "--medium",
                                                "/a b/disk.vdi"}));
    VBM_COMMAND d;
    // A word after blank() doesn't add a second space.
    d.word("--version").blank().word("x");
    EXPECT_EQ(d.text, "--version x");
}

TEST_F(RunnerTest, ShellTextInAValueStaysOneArgumentAndRunsNothing) {
    // Holds quotes, command substitutions, a separator, a pipe and a redirection. Had a shell
    // interpreted them, pwned1 to pwned3 or y would appear in the working directory.
    const std::string hostile = "a b \"q\" $(touch pwned1); touch pwned2 `touch pwned3` | x > y";
    VBM_COMMAND c;
    c.word("modifyvm").quoted("vm").word("--description").quoted(hostile).blank();
    std::string out;
    EXPECT_EQ(vbm_popen(c, out, "modifydescription", VBM_SILENT), 0);
    // vbm_popen puts the program name and -q into the caller's command. The inner quotes stay
    // unescaped, so the text is a readable rendering and can't be split back into arguments; args
    // is what reaches the tool.
    EXPECT_EQ(c.text, "VBoxManage -q modifyvm \"vm\" --description \"" + hostile + "\" ");
    EXPECT_EQ(call_args(0),
              (std::vector<std::string>{"-q", "modifyvm", "vm", "--description", hostile}));
    for (const char* f : {"pwned1", "pwned2", "pwned3", "y"})
        EXPECT_NE(access(f, F_OK), 0) << f;
}

TEST_F(RunnerTest, ToolRunsInCLocaleWithOurEnvironment) {
    // The locale is set to something else first, so C.UTF-8 can only come from the runner, while
    // VBOX_USER_HOME shows that the caller's other variables still get through.
    EnvOverride lang("LANG", "de_DE.UTF-8"), lc("LC_ALL", "de_DE.UTF-8"),
        home("VBOX_USER_HOME", dir_.path().c_str());
    VBM_COMMAND c;
    c.word("list").word("hostinfo").blank();
    std::string out;
    vbm_popen(c, out, "host info", VBM_SILENT);
    EXPECT_EQ(read_file(dir_.path() + "/env"), "LC_ALL=C.UTF-8 LANG=C.UTF-8 HOME_SET=yes\n");
}

TEST_F(RunnerTest, TraceFilesHoldEveryAttempt) {
    reply("line one\nline two\n");
    VBM_COMMAND c;
    c.word("list").word("hostinfo").blank();
    std::string out;
    ASSERT_EQ(vbm_popen(c, out, "host info", VBM_STOP), 0);
    EXPECT_EQ(out, "line one\nline two\n");
    VBM_COMMAND d;
    d.word("--version").blank();
    // A copy with tracing off: the second command must then be absent from both files checked
    // below.
    VBM_POLICY untraced = VBM_STOP;
    untraced.trace = false;
    vbm_popen(d, out, "version check", untraced);
    EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q list hostinfo \n");
    // "YYYY-mm-dd HH:MM:SS (pid): " then the entry itself.
    std::string trace = read_file("vbox_trace.txt");
    // The timestamp is 19 characters long; stopping here on a shorter trace keeps the indexing and
    // substr(19) below in range.
    ASSERT_GT(trace.size(), 19u);
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(trace[i])) != 0
                                    : trace[i] == shape[i])
            << trace;
    EXPECT_EQ(trace.substr(19), " (" + std::to_string(getpid()) +
                                    "): \nCommand: VBoxManage -q list hostinfo \nExit Code: "
                                    "0\nOutput:\nline one\nline two\n\n");
}

TEST_F(RunnerTest, OrdinaryFailureWithoutRetriesIsReportedOnce) {
    reply(
        "VBoxManage: error: boom\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
        "(0x80004005)\n");
    VBM_COMMAND c;
    c.word("startvm").quoted("vm").word("--type").word("headless");
    std::string out;
    StderrCapture err;
    int rc = vbm_popen(c, out, "start VM", VBM_SINGLE_TRY);
    std::string log = err.text();
    // The tool exited 0, so this code was taken from the reply. As a signed int it is -2147467259,
    // the form the log shows.
    EXPECT_EQ(rc, static_cast<int>(0x80004005u));
    EXPECT_EQ(call_count(), 1);
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "\nCommand: "), 1u);
    EXPECT_NE(log.find("): Error in start VM for VM: -2147467259\nCommand:\nVBoxManage -q startvm "
                       "\"vm\" --type headless\nOutput:\nVBoxManage: error: boom\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Notes:"), std::string::npos);
}

TEST_F(RunnerTest, EmptyOutputIsSuccessAndRpcLossWins) {
    VBM_COMMAND a;
    a.word("controlvm").quoted("vm").word("pause");
    // Old content must be replaced, even when the tool prints nothing.
    std::string out = "stale";
    EXPECT_EQ(vbm_popen(a, out, "pause VM", VBM_SILENT), 0);
    EXPECT_EQ(out, "");
    reply(fixture("error-rpc-server-unavailable.txt"));
    VBM_COMMAND b;
    b.word("snapshot").quoted("vm").word("restorecurrent").blank();
    EXPECT_EQ(vbm_popen(b, out, "restore", VBM_SILENT), HV_STATUS_RPC_UNAVAILABLE);
    EXPECT_EQ(call_count(), 2);
}

TEST(Runner, MissingToolIsFopenFailure) {
    ScratchDir dir{ScratchDir::entered};
    // PATH now holds only the scratch directory, where no tool has been installed.
    EnvOverride path("PATH", dir.path().c_str());
    VBM_COMMAND c;
    c.word("--version").blank();
    std::string out;
    StderrCapture err;
    EXPECT_EQ(vbm_popen(c, out, "version check", VBM_IGNORED), -108);
    EXPECT_NE(err.text().find("vbm_popen popen failed! ("), std::string::npos);
    // The replay line is written even though the tool could not be started.
    EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q --version \n");
}

// Retry timing runs in a child of this test program under faketime, ten times faster.
// The child's body is a disabled test selected by name; it writes its result to a file.
namespace {

struct TimedRun {
    int rc = 0;
    double fake_elapsed = 0;
    std::string output;
};

bool in_timed_child() {
    return getenv("GK_HV_TIMED_RESULT") != nullptr;
}

// Does nothing unless the parent set the result variable, so running all disabled tests by hand is
// harmless.
void timed_child_body(bool retry_failures) {
    if (!in_timed_child())
        GTEST_SKIP();
    VBM_COMMAND c;
    c.word("modifyvm").quoted("vm").word("--memory").word("512").blank();
    std::string out;
    double start = now_seconds();
    int rc = vbm_popen(c, out, "modifymem", retry_failures ? VBM_STOP : VBM_SINGLE_TRY);
    double elapsed = now_seconds() - start;
    // Return code, elapsed seconds, then the output last, because it can contain newlines of its
    // own.
    write_file(getenv("GK_HV_TIMED_RESULT"),
               std::to_string(rc) + "\n" + std::to_string(elapsed) + "\n" + out);
}

}  // namespace

// run_in_child selects these tests by name, so a rename must be matched in the strings passed to
// it.
TEST(RunnerTimedChild, DISABLED_NoRetryFlag) {
    timed_child_body(false);
}
TEST(RunnerTimedChild, DISABLED_RetryFlag) {
    timed_child_body(true);
}

class RetryTest : public RunnerTest {
  protected:
    TimedRun run_in_child(const char* body) {
        std::string result = dir_.path() + "/result";
        CHILD_PROCESS child;
        SPAWN_OPTIONS opt;
        // faketime preloads its library, and AddressSanitizer would otherwise refuse to start when
        // its runtime is not first in the link order.
        opt.environment = {"GK_HV_TIMED_RESULT=" + result, "ASAN_OPTIONS=verify_asan_link_order=0"};
        test_support::remove_stale_faketime_files();
        std::vector<std::string> argv = {"/usr/bin/faketime",
                                         "-f",
                                         "+0 x10",
                                         "/proc/self/exe",
                                         std::string("--gtest_filter=RunnerTimedChild.") + body,
                                         "--gtest_also_run_disabled_tests"};
        // /proc/self/exe would name faketime in the child: resolve ours now.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        // readlink doesn't terminate the string; a failed call (-1) yields an empty path.
        self[n > 0 ? n : 0] = 0;
        argv[3] = self;
        EXPECT_EQ(child.spawn(argv, opt), 0);
        int status = 0;
        child.wait(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        TimedRun r;
        std::string text = read_file(result);
        // If the first newline is missing, a + 1 wraps to 0 and the second search fails too, so
        // the check below covers both. It is needed because a skipped body also exits with 0.
        size_t a = text.find('\n'), b = text.find('\n', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "no result from the child";
            return r;
        }
        r.rc = std::stoi(text.substr(0, a));
        r.fake_elapsed = std::stod(text.substr(a + 1, b - a - 1));
        r.output = text.substr(b + 1);
        return r;
    }
    // Real gaps between the tool's invocations, in seconds.
    std::vector<double> gaps() {
        // The script reads /proc/uptime as a file, which faketime's faked clock calls don't
        // affect.
        std::vector<double> t;
        for (const std::string& l : lines_of(read_file(dir_.path() + "/uptimes")))
            t.push_back(std::stod(l));
        std::vector<double> g;
        for (size_t i = 1; i < t.size(); ++i)
            g.push_back(t[i] - t[i - 1]);
        return g;
    }
};

TEST_F(RetryTest, SessionLockedRetriedWithDoublingDelaysEvenWithoutRetryFlag) {
    if (access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime not installed";
    reply(fixture("error-session-locked-modifyvm-running.txt"));
    TimedRun r = run_in_child("DISABLED_NoRetryFlag");
    EXPECT_EQ(r.rc, -2135228409);
    // The first attempt plus five retries.
    EXPECT_EQ(call_count(), 6);
    EXPECT_EQ(count_of(read_file("vbox_replay.txt"), "\n"), 6u);
    // 1 + 2 + 4 + 8 + 16 s of (fake) sleep, each ending 10 ms early.
    // The tool's own run time counts tenfold here, hence the wide upper bound.
    EXPECT_GE(r.fake_elapsed, 30.9);
    EXPECT_LE(r.fake_elapsed, 40.0);
    std::vector<double> g = gaps();
    ASSERT_EQ(g.size(), 5u);
    // The tool's own run time adds a fixed amount to each gap and flattens the doubling: with 0.1
    // s of overhead, real delays of 0.1 and 0.2 s give gaps of 0.2 and 0.3 s, a ratio of 1.5.
    for (size_t i = 1; i < g.size(); ++i)
        EXPECT_GT(g[i], g[i - 1] * 1.25) << "gap " << i;
    // Six attempts failed, yet the note may appear only once.
    EXPECT_EQ(count_of(r.output, "Another VirtualBox management application"), 1u);
    EXPECT_NE(
        r.output.find("\nNotes:\n\nAnother VirtualBox management application has locked the "
                      "session for\nthis VM. QUARN cannot properly monitor this VM\nand so this "
                      "job will be aborted.\n\n"),
        std::string::npos)
        << r.output;
}

TEST_F(RetryTest, OrdinaryFailureRetriedEverySecondWhenAsked) {
    if (access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime not installed";
    reply("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    TimedRun r = run_in_child("DISABLED_RetryFlag");
    EXPECT_EQ(r.rc, static_cast<int>(0x80004005u));
    EXPECT_EQ(call_count(), 6);
    EXPECT_EQ(count_of(read_file("vbox_trace.txt"), "\nExit Code: -2147467259\n"), 6u);
    // Five one-second delays, each allowed to end 10 ms early, give 4.95 s; doubling delays would
    // far exceed the upper bound.
    EXPECT_GE(r.fake_elapsed, 4.9);
    EXPECT_LE(r.fake_elapsed, 12.0);
    EXPECT_EQ(r.output.find("Notes:"), std::string::npos);
}

TEST_F(RetryTest, ServiceUnreachableNotesOnce) {
    if (access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime not installed";
    reply(
        "VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: Code "
        "NS_ERROR_ABORT (0x80080005)\n");
    // The child asks for no retries, yet this failure gets the same six attempts as a locked
    // session.
    TimedRun r = run_in_child("DISABLED_NoRetryFlag");
    EXPECT_EQ(r.rc, HV_STATUS_SERVICE_UNREACHABLE);
    EXPECT_EQ(call_count(), 6);
    EXPECT_EQ(count_of(r.output,
                       "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                       "be reinstalled.\n\n"),
              1u);
}
