// How the tool's end counts beside its text: a tool that died, failed without a word, flooded
// its output, was not there, or never answered; and the words logged beside a failure's code.
#include <gtest/gtest.h>
#include <signal.h>

#include "hv_support.h"
#include "hypervisor/status_meaning.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "util/errors.h"
#include "util/process.h"

using namespace hvtest;

namespace {

// A stand-in tool that counts its calls in "calls" and then runs body.
class ToolEndTest : public ::testing::Test {
  protected:
    // Within one test each call replaces the script but keeps appending to the same "calls" file,
    // so the count runs over all bodies installed so far. The scratch path is quoted in the script
    // because it may hold spaces.
    void tool(const std::string& body) {
        bin_ = install_fake_tool(dir_.path(), "echo x >> \"" + dir_.path() + "/calls\"\n" + body);
        // The search path is put in place once per test; a later body is found through the same
        // entry.
        if (!path_)
            path_.reset(new PathFirst(bin_));
    }
    size_t calls() { return count_of(read_file(dir_.path() + "/calls"), "x\n"); }
    // Standard error is captured just around the one command, so log holds what the runner printed
    // for this call, while out receives the tool's text together with any note the runner adds to
    // it.
    int run(VBM_COMMAND c, VBM_POLICY policy, std::string& out, std::string& log) {
        StderrCapture err;
        int rc = vbm_popen(c, out, "test item", policy);
        log = err.text();
        return rc;
    }

    // The test works inside this directory, which is why "vbox_trace.txt" is read by a relative
    // name. Members are destroyed in reverse order, so path_ goes before the directory it refers
    // to.
    ScratchDir dir_{ScratchDir::entered};
    std::string bin_;
    std::unique_ptr<PathFirst> path_;
};

VBM_COMMAND command(std::vector<std::string> words) {
    VBM_COMMAND c;
    for (const std::string& w : words)
        c.word(w);
    return c;
}

// Precedence shown by the rows: a failure status in the text wins over the signal, so 0x80BB0004
// comes back as -2135228412 although the tool aborted. A signal wins over a status of success or
// no status. A plain exit status of 1 counts only when nothing was printed; with words but no
// status the result is 0.
TEST_F(ToolEndTest, TheEndCountsWhenTheTextDoesNot) {
    const struct {
        const char* name;
        const char* body;
        int code;
        const char* note;  // the runner's line in the output and the trace ("" for none)
    } rows[] = {
        {"crash before printing", "kill -SEGV $$\n", -125,
         "VBoxManage was ended by signal 11 (Segmentation fault)."},
        {"crash after a text without status", "echo '0%...'; kill -KILL $$\n", -125,
         "VBoxManage was ended by signal 9 (Killed)."},
        {"crash after a status of success", "echo 'exit code 0 (0x0)'; kill -SEGV $$\n", -125,
         "VBoxManage was ended by signal 11"},
        {"crash after a status code",
         "echo 'Details: code VBOX_E_FILE_ERROR (0x80bb0004)'; kill "
         "-ABRT $$\n",
         static_cast<int>(0x80BB0004u), "VBoxManage was ended by signal 6"},
        {"silent failure", "exit 1\n", -106,
         "VBoxManage exited with status 1 and printed nothing."},
        {"failure with words", "echo 'This machine does not have any snapshots'; exit 1\n", 0, ""},
        {"silent success", "exit 0\n", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The trace is removed before each row so that the searches below cannot match an earlier
        // row's entry.
        unlink("vbox_trace.txt");
        tool(row.body);
        std::string out, log;
        int rc = run(command({"storageattach", "vm"}), VBM_SINGLE_TRY, out, log);
        EXPECT_EQ(rc, row.code);
        std::string trace = read_file("vbox_trace.txt");
        // The newlines on both sides make the whole line match; without the last one, a code of
        // -12 would also be found in -125.
        EXPECT_NE(trace.find("\nExit Code: " + std::to_string(row.code) + "\n"), std::string::npos)
            << trace;
        if (*row.note) {
            EXPECT_NE(out.find(row.note), std::string::npos) << out;
            EXPECT_NE(trace.find(row.note), std::string::npos) << trace;
        } else {
            // The runner's notes in the rows above start with the tool's name and a space, so its
            // absence shows that no note was added.
            EXPECT_EQ(out.find("VBoxManage "), std::string::npos) << out;
        }
        // Checks both directions at once: a nonzero result must log the error, and a zero result
        // must not.
        EXPECT_EQ(rc != 0, log.find("Error in test item for VM: ") != std::string::npos) << log;
    }
}

// Retry timing runs in a child under faketime; the bodies are disabled tests run by name.
TEST_F(ToolEndTest, DISABLED_ChildCrashIsRetried) {
    // Run directly, without the speeded-up clock, the body would wait out the retries in real
    // time, so it skips itself.
    if (!in_faketime_child())
        GTEST_SKIP();
    tool("kill -SEGV $$\n");
    std::string out, log;
    EXPECT_EQ(run(command({"modifyvm", "vm", "--memory", "512"}), VBM_STOP, out, log), -125);
    // Six calls are the first try and five retries, yet the error below is logged once for the
    // whole command.
    EXPECT_EQ(calls(), 6u);
    EXPECT_EQ(count_of(log, "Error in test item for VM: -125\n"), 1u) << log;
    EXPECT_NE(log.find("Error -125 means: caught signal\n"), std::string::npos) << log;
}

TEST_F(ToolEndTest, DISABLED_ChildMissingToolIsSaidOncePerCommand) {
    if (!in_faketime_child())
        GTEST_SKIP();
    // The search path is only the scratch directory, and tool() is not called here, so there is
    // nothing to find. Each of the six tries logs its failed start, but the explanation appears
    // once.
    EnvOverride path("PATH", dir_.path().c_str());
    std::string out, log;
    EXPECT_EQ(run(command({"--version"}), VBM_STOP, out, log), -108);
    EXPECT_EQ(count_of(log, "vbm_popen popen failed! (2).\n"), 6u) << log;
    EXPECT_EQ(
        count_of(log, "ERROR: VBoxManage was not found on the search path (PATH=" + dir_.path() +
                          "). VirtualBox must be installed for this job to run.\n"),
        1u)
        << log;
    EXPECT_NE(log.find("Error -108 means: fopen() failed\n"), std::string::npos) << log;
}

TEST_F(ToolEndTest, DISABLED_ChildHungToolIsKilledWithWhatItStarted) {
    if (!in_faketime_child())
        GTEST_SKIP();
    // The tool starts a helper and waits for it; the helper writes its pid first.
    tool("sleep 100000 & echo $! > \"" + dir_.path() + "/helper\"\nwait\n");
    // The counter is compared with its value before the command, so timeouts counted earlier in
    // the process do not matter.
    unsigned timeouts_before = vbm_timeout_count();
    std::string out, log;
    double start = now_seconds();
    int rc = run(command({"showvminfo", "vm", "--machinereadable"}), VBM_STOP, out, log);
    double took = now_seconds() - start;
    EXPECT_EQ(rc, ERR_TOOL_TIMEOUT);
    EXPECT_EQ(calls(), 1u) << "a hung tool is not tried again";
    EXPECT_EQ(vbm_timeout_count(), timeouts_before + 1);
    // The command must not be given up before its deadline of 60 seconds; the upper bound leaves
    // 10 more for the killing and cleaning up.
    EXPECT_GE(took, VBM_QUERY_SECONDS);
    EXPECT_LT(took, VBM_QUERY_SECONDS + 10);
    EXPECT_NE(log.find("ERROR: VBoxManage did not answer within 60 seconds: VBoxManage -q "
                       "showvminfo vm --machinereadable\n"),
              std::string::npos)
        << log;
    EXPECT_NE(read_file("vbox_trace.txt")
                  .find("\nExit Code: -1100\nOutput:\nVBoxManage did not answer within 60 "
                        "seconds and was stopped.\n"),
              std::string::npos);
    pid_t helper = atoi(read_file(dir_.path() + "/helper").c_str());
    // A missing or empty pid file gives 0, for which no process entry exists, and the loop below
    // would then take the helper for gone.
    ASSERT_GT(helper, 0);
    bool gone = false;
    // A killed process may take a moment to disappear, so the check is repeated up to 100 times.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::string stat = read_file("/proc/" + std::to_string(helper) + "/stat");
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain one, hence the search from the end. In "42 (sleep) Z 1" the letter is two places
        // after the parenthesis. Z is a process that has ended but has not been reaped, which
        // counts as gone.
        size_t paren = stat.rfind(')');
        gone = stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z');
        usleep(20000);
    }
    EXPECT_TRUE(gone) << "the tool's helper was killed with it";
}

TEST_F(ToolEndTest, RetriedCrashMissingToolAndHangUnderFaketime) {
    if (!have_faketime())
        GTEST_SKIP() << "faketime not installed";
    for (const char* body :
         {"DISABLED_ChildCrashIsRetried", "DISABLED_ChildMissingToolIsSaidOncePerCommand",
          "DISABLED_ChildHungToolIsKilledWithWhatItStarted"}) {
        std::string output;
        EXPECT_EQ(run_self_under_faketime(std::string("ToolEndTest.") + body, "x20", output), 0)
            << output;
        // An exit status of 0 is not enough: a body that skipped itself, or a name that matched no
        // test, would end with 0 as well.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    }
}

TEST_F(ToolEndTest, AFloodIsKeptAtItsHeadAndTail) {
    // 10 MB of filler lines, then the error report whose status is read.
    tool(
        "head -c 10485760 /dev/zero | tr '\\0' x\n"
        "echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)'\n"
        "exit 1\n");
    std::string out, log;
    int rc = run(command({"showhdinfo", "disk.vdi"}), VBM_SINGLE_TRY, out, log);
    EXPECT_EQ(rc, static_cast<int>(0x80BB0001u));
    const size_t report = strlen(
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND "
        "(0x80bb0001)\n");
    // The tool prints 10485760 filler bytes and a report of 70, together 10485830; whatever
    // exceeds head plus tail is replaced by the note that gives the number of bytes dropped. The
    // status stands in the last line, so it can be read only because the tail is kept.
    const size_t kept = VBM_OUTPUT_HEAD_BYTES + VBM_OUTPUT_TAIL_BYTES;
    const std::string note =
        "\n[... " + std::to_string(10485760 + report - kept) + " bytes of output left out ...]\n";
    EXPECT_EQ(out.size(), kept + note.size());
    EXPECT_EQ(out.find(note), VBM_OUTPUT_HEAD_BYTES);
    EXPECT_EQ(out.substr(out.size() - report),
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
    // The trace and the log must stay bounded too; 1024 bytes are allowed for the text around the
    // kept output.
    EXPECT_LT(read_file("vbox_trace.txt").size(), kept + 1024);
    EXPECT_LT(log.size(), kept + 1024);
}

TEST_F(ToolEndTest, AFailureIsFollowedByItsMeaning) {
    tool("echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)'; exit 1\n");
    std::string out, log;
    run(command({"showvminfo", "vm"}), VBM_SINGLE_TRY, out, log);
    // -2135228415 is 0x80BB0001 read as a signed 32-bit number: 2159738881 - 4294967296.
    size_t fixed = log.find("Error in test item for VM: -2135228415\nCommand:\n");
    size_t meaning = log.find(
        "): Error -2135228415 means: VBOX_E_OBJECT_NOT_FOUND (0x80BB0001): VirtualBox does not "
        "know the VM, disk or snapshot\n");
    ASSERT_NE(fixed, std::string::npos) << log;
    // Both positions must be found before they are compared: npos is the largest size_t, so a
    // missing meaning would pass the order check.
    ASSERT_NE(meaning, std::string::npos) << log;
    EXPECT_LT(fixed, meaning) << "the meaning comes after the fixed text, on a line of its own";
}

// Covers the runner's own negative codes, hypervisor statuses with a known text, and the two
// fallbacks: an unlisted status such as 0x80040111 is still shown in hex, while -236 yields an
// empty string.
TEST(StatusMeaning, NamesTheCodeInWords) {
    const struct {
        int code;
        const char* meaning;  // "" for nothing to say
    } rows[] = {
        {0, ""},
        {-182, "timeout"},
        {-108, "fopen() failed"},
        {-236, ""},  // a code of the table's range without a text
        {static_cast<int>(0x80BB0007u),
         "VBOX_E_INVALID_OBJECT_STATE (0x80BB0007): the object is not in a state that allows "
         "this; usually the VM's session is locked by another management application"},
        {static_cast<int>(0x80080005u),
         "CO_E_SERVER_EXEC_FAILURE (0x80080005): the VirtualBox service could not be started or "
         "reached"},
        {static_cast<int>(0x800706BAu),
         "RPC_S_SERVER_UNAVAILABLE (0x800706BA): the VirtualBox service went away"},
        {static_cast<int>(0x80004005u),
         "E_FAIL (NS_ERROR_FAILURE) (0x80004005): unspecified failure; the tool's text says more"},
        {static_cast<int>(0x80040111u), "hypervisor status 0x80040111"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(status_meaning(row.code), row.meaning) << row.code;
}

// The first word alone does not settle the limit: "snapshot vm list" is a query but "snapshot vm
// take" is long, and "controlvm vm savestate" is long but "controlvm vm pause" is not. An empty
// command gets the configuration limit.
TEST(CommandDeadline, ByKindOfCommand) {
    const struct {
        std::vector<std::string> args;
        double seconds;
    } rows[] = {
        {{"showvminfo", "vm", "--machinereadable"}, VBM_QUERY_SECONDS},
        {{"list", "hostinfo"}, VBM_QUERY_SECONDS},
        {{"--version"}, VBM_QUERY_SECONDS},
        {{"showhdinfo", "disk.vdi"}, VBM_QUERY_SECONDS},
        {{"debugvm", "vm", "statistics", "--pattern", "x"}, VBM_QUERY_SECONDS},
        {{"snapshot", "vm", "list"}, VBM_QUERY_SECONDS},
        {{"modifyvm", "vm", "--memory", "512"}, VBM_CONFIGURATION_SECONDS},
        {{"storageattach", "vm"}, VBM_CONFIGURATION_SECONDS},
        {{"controlvm", "vm", "pause"}, VBM_CONFIGURATION_SECONDS},
        {{"controlvm", "vm", "poweroff"}, VBM_CONFIGURATION_SECONDS},
        {{"unregistervm", "vm", "--delete"}, VBM_CONFIGURATION_SECONDS},
        {{"snapshot", "vm", "take", "quarn_60"}, VBM_LONG_SECONDS},
        {{"snapshot", "vm", "delete", "uuid"}, VBM_LONG_SECONDS},
        {{"snapshot", "vm", "restorecurrent"}, VBM_LONG_SECONDS},
        {{"controlvm", "vm", "savestate"}, VBM_LONG_SECONDS},
        {{"startvm", "vm", "--type", "headless"}, VBM_LONG_SECONDS},
        {{}, VBM_CONFIGURATION_SECONDS},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vbm_deadline_seconds(row.args), row.seconds)
            << (row.args.empty() ? "" : row.args[0]);
}

}  // namespace
