// A run that dies mid-job (guestkeeper or QEMU killed with SIGKILL) and the restart that goes
// on from the last checkpoint.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "qemu_harness.h"

namespace {

using KilledMidJob = QemuJobTest;

// Both tests let a guest step until the watch reports a checkpoint and a later step, kill one
// process, and release the guest only once its step list shows a restore. The first needs two
// sessions on one slot, since killing guestkeeper ends the session as crashed; the second stays in
// one session, whose second run does the restore. The step list and job log span both runs, so the
// checks at the end can compare what came before the kill with what came after.
TEST_F(KilledMidJob, GuestkeeperKilledThenANewSessionResumesFromTheCheckpoint) {
    REQUIRE_QEMU();
    prepare_slot();
    control_script("run 1 when file " + cue_path("kill") + " kill\n");
    CHECKPOINT_THEN_STEP watch;
    bool cued = false;
    CLIENT_OUTCOME first = run_session("steps=300,step=1,stopon=stop", {}, [&](double) {
        if (!cued && checkpoint_then_step(watch)) {
            give_cue("kill");
            cued = true;
        }
    });
    ASSERT_TRUE(cued) << "no checkpoint came";
    EXPECT_EQ(first["outcome"], "crashed") << first.output;
    auto killed_at = std::chrono::steady_clock::now();
    while (!qemu_processes().empty() &&
           std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(2))
        usleep(20000);
    EXPECT_TRUE(qemu_processes().empty()) << "QEMU outlived guestkeeper by two seconds";

    // The rule above names run 1 and its cue has been given, so it must be gone before the new
    // session starts its own first run.
    control_script("");
    bool stopped = false;
    CLIENT_OUTCOME second = run_session("steps=300,step=1,stopon=stop", {}, [&](double) {
        // Zero means the steps show no going back yet. With steps 1 to 8 followed by 6, the result
        // is index 8, the first step after the restore.
        if (!stopped && restore_point(guest_steps()) > 0) {
            release_guest("stop");
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped) << "the new session took no step from the checkpoint";
    EXPECT_EQ(second["outcome"], "finished") << second.output;
    std::string log = job_log();
    // Nothing of the killed run is left to stop: the new run restores the checkpoint, and its
    // own VM is powered off at the job's end.
    size_t second_run = log.rfind("guestkeeper (");
    ASSERT_NE(second_run, std::string::npos);
    size_t restored_at = log.find("Restore completed.", second_run);
    ASSERT_NE(restored_at, std::string::npos);
    // Equal positions mean no power-off was logged between the run's start and its restore: one at
    // 900 with the restore at 1200 would be found by the first search only.
    EXPECT_EQ(log.find("Powering off VM.", second_run), log.find("Powering off VM.", restored_at));
    std::vector<GUEST_STEP> steps = guest_steps();
    size_t restored = restore_point(steps);
    ASSERT_GT(restored, 0u);
    EXPECT_EQ(steps[restored].boot, steps.front().boot) << "resumed, not booted again";
    EXPECT_GT(steps[restored].step, 1);
    EXPECT_EQ(steps.back().step, finished_steps());
}

TEST_F(KilledMidJob, QemuKilledThenTheRestartResumesFromTheCheckpoint) {
    REQUIRE_QEMU();
    prepare_slot();
    CHECKPOINT_THEN_STEP watch;
    int killed = 0;
    bool stopped = false;
    CLIENT_OUTCOME r = run_session("steps=300,step=1,stopon=stop", {}, [&](double) {
        if (!killed && checkpoint_then_step(watch)) {
            killed = qemu_pid();
            // A pid of 0 must not reach kill(), which would signal the test's own process group.
            // It also leaves killed at 0, so a later look can try again.
            if (killed)
                kill(killed, SIGKILL);
        } else if (killed && !stopped && restore_point(guest_steps()) > 0) {
            release_guest("stop");
            stopped = true;
        }
    });
    ASSERT_NE(killed, 0) << "no checkpoint came";
    EXPECT_TRUE(stopped) << "the restart took no step from the checkpoint";
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r.number("runs"), 2) << "a temporary exit, then the restart";
    std::string log = job_log();
    EXPECT_NE(log.find("ended without a shutdown"), std::string::npos);
    EXPECT_EQ(log.find("VM Premature Shutdown Detected."), std::string::npos)
        << "a VM taken away by the host is not the job's failure";
    EXPECT_NE(log.find("Restore completed."), std::string::npos);
    std::vector<GUEST_STEP> steps = guest_steps();
    size_t restored = restore_point(steps);
    ASSERT_GT(restored, 0u);
    EXPECT_EQ(steps[restored].boot, steps.front().boot);
    EXPECT_EQ(steps.back().step, finished_steps());
}

}  // namespace
