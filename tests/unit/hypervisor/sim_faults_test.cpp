// A tool that crashes, fails without a word, hangs or floods its caller, as the VM operations
// meet it through the simulator's fault plan. Cases with retry sleeps or deadlines run in a
// child under faketime.
#include <gtest/gtest.h>

#include "hypervisor/virtualbox/command_runner.h"
#include "sim_support.h"
#include "util/errors.h"
#include "util/process.h"

using namespace hvtest;

namespace {

// Injects tool failures through plan() lines and checks what the VM operations return, log and
// leave behind. The bodies named DISABLED_Child skip themselves unless they run in a faketime
// child; the parameterised suite at the end launches them there by name, while the flood case runs
// directly. start() empties the replay log, so replayed() counts only commands issued after the
// start.
class SimFaults : public SimPreparedTest {
  protected:
    // Starts the VM; only the commands after the start are looked at.
    void start() {
        SimPreparedTest::start();
        replay_.take();
    }
    // Counts matching lines, not occurrences. Taking the log also empties it, so a second call in
    // the same test sees only commands issued since the first.
    size_t replayed(const std::string& needle) {
        size_t n = 0;
        for (const std::string& line : replay_.take())
            n += line.find(needle) != std::string::npos;
        return n;
    }
};

TEST_F(SimFaults, DISABLED_ChildCrashedSnapshotIsNoCheckpoint) {
    if (!in_faketime_child())
        GTEST_SKIP();
    start();
    plan("die * SEGV snapshot * take\n");
    StderrCapture err;
    EXPECT_EQ(vm_.take_checkpoint_snapshot(120), -125);
    std::string log = err.text();
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
    EXPECT_NE(log.find("VBoxManage was ended by signal 11"), std::string::npos) << log;
    // Each attempt leaves its own line in the log: the first try and five retries.
    EXPECT_EQ(replayed(" take quarn_120"), 6u) << "a crash is retried like any failure";
    EXPECT_TRUE(vm_.is_paused) << "a failed snapshot leaves the VM paused";
    EXPECT_EQ(sim({"snapshot", "quarn_test", "list"}).find("quarn_120"), std::string::npos);
}

TEST_F(SimFaults, DISABLED_ChildSilentlyFailedDiskAttachFailsTheBuild) {
    if (!in_faketime_child())
        GTEST_SKIP();
    plan("exit * 1 storageattach\n");
    StderrCapture err;
    EXPECT_EQ(vm_.build_machine(), -106);
    EXPECT_NE(err.text().find("VBoxManage exited with status 1 and printed nothing."),
              std::string::npos);
}

TEST_F(SimFaults, DISABLED_ChildHungSnapshotFailsAtItsDeadline) {
    if (!in_faketime_child())
        GTEST_SKIP();
    start();
    // The 1 limits the hang to one call, so a second attempt would be answered normally. The
    // timeout code and the single take in the log together show that a timeout is not retried.
    plan("hang 1 snapshot * take\n");
    StderrCapture err;
    double started = now_seconds();
    EXPECT_EQ(vm_.take_checkpoint_snapshot(120), ERR_TOOL_TIMEOUT);
    double took = now_seconds() - started;
    EXPECT_GE(took, VBM_LONG_SECONDS);
    // The clock runs 200-fold in the child, so the 3600 seconds pass in about 18 real ones and the
    // allowance of 120 is only 0.6 real seconds.
    EXPECT_LT(took, VBM_LONG_SECONDS + 120);
    std::string log = err.text();
    EXPECT_NE(log.find("ERROR: VBoxManage did not answer within 3600 seconds: VBoxManage -q "
                       "snapshot \"quarn_test\" take quarn_120\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos);
    EXPECT_EQ(replayed(" take quarn_120"), 1u);
}

TEST_F(SimFaults, AFloodedAnswerIsStillRead) {
    start();
    // Paused without going through vm_, so its is_paused can become true only by reading the
    // flooded answer.
    sim({"controlvm", "quarn_test", "pause"});
    plan("flood * 10485760 showvminfo\nflood * 10485760 snapshot * list\n");
    vm_.refresh_state(false);
    EXPECT_TRUE(vm_.is_paused) << "the state comes after the flood, in the kept tail";
    StderrCapture err;
    EXPECT_EQ(vm_.prune_snapshots(false), 0);
    EXPECT_EQ(err.text(), "");
    std::string trace = read_file("vbox_trace.txt");
    EXPECT_NE(trace.find(" bytes of output left out ...]\n"), std::string::npos);
    // The bound is made of the kept head and tail, so the trace may grow with those limits but not
    // with the 10 MiB floods.
    EXPECT_LT(trace.size(), 2 * (VBM_OUTPUT_HEAD_BYTES + VBM_OUTPUT_TAIL_BYTES));
    // Without the plan file the commands from here on get ordinary answers again.
    unlink((home_dir_ + "/sim-plan.txt").c_str());
    sim({"controlvm", "quarn_test", "resume"});
}

// One ctest entry per child, so that they run side by side.
class SimFaultsUnderFaketime : public ::testing::TestWithParam<const char*> {};

TEST_P(SimFaultsUnderFaketime, Child) {
    if (!have_faketime())
        GTEST_SKIP() << "faketime not installed";
    std::string body = std::string("SimFaults.DISABLED_Child") + GetParam();
    std::string out;
    EXPECT_EQ(run_self_under_faketime(body, "x200", out), 0) << body << "\n" << out;
    // The exit status is not enough: a gtest run whose filter matches nothing, or whose test skips
    // itself, also ends with 0. Only this line shows that the body really ran and passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// Each value is the tail of a test name after "SimFaults.DISABLED_Child", so renaming a body means
// changing its row too. It also serves as the ctest name, for which gtest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SimFaultsUnderFaketime,
                         ::testing::Values("CrashedSnapshotIsNoCheckpoint",
                                           "SilentlyFailedDiskAttachFailsTheBuild",
                                           "HungSnapshotFailsAtItsDeadline"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

}  // namespace
