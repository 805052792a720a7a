// The job's cycle on a real guest: boot, progress, checkpoints, a quit, the restart from the
// snapshot, completion; and a temporary exit the guest asks for, resumed from the saved state.
#include "qemu_harness.h"

namespace {

using JobCycle = QemuJobTest;

TEST_F(JobCycle, CheckpointsQuitsRestartsFromTheSnapshotAndCompletes) {
    REQUIRE_QEMU();
    prepare_slot();
    // The quit follows the first checkpoint and a step the guest took after it, so that the
    // restore has something to go back on; the guest steps on until the restored run has
    // taken a step too. The guest keeps its share mounted half of each step, so some
    // snapshots are refused at first and taken on a later try.
    control_script("run 1 when file " + cue_path("quit") + " quit\n");
    CHECKPOINT_THEN_STEP watch;
    bool quit = false, stopped = false;
    CLIENT_OUTCOME r = run_session("steps=300,step=1,linger=1,stopon=stop", {}, [&](double) {
        if (!quit && checkpoint_then_step(watch)) {
            give_cue("quit");
            quit = true;
        } else if (quit && !stopped && restore_point(guest_steps()) > 0) {
            release_guest("stop");
            stopped = true;
        }
    });
    ASSERT_TRUE(stopped) << "checkpointed " << watch.checkpointed << ", quit " << quit;
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_NE(r.number("other_pid"), 0) << "the QEMU process id reaches the client";
    EXPECT_GT(atof(r["checkpoint_cpu_time"].c_str()), 0);

    std::string log = job_log();
    EXPECT_GE(count_of(log, "Checkpoint completed."), 1);
    EXPECT_EQ(count_of(log, "Create VM."), 1) << "the VM is built once";
    EXPECT_EQ(count_of(log, "Restore completed."), 1);
    EXPECT_NE(log.find("Guest Log: boot "), std::string::npos) << "guest lines are relayed";
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos);

    // One boot: the second run goes on from the snapshot, a few steps back, not from step 1.
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_FALSE(steps.empty());
    for (const GUEST_STEP& s : steps)
        EXPECT_EQ(s.boot, steps.front().boot) << "the guest booted again";
    size_t restored = restore_point(steps);
    ASSERT_GT(restored, 0u) << "no restore in the steps";
    EXPECT_GT(steps[restored].step, 1);
    EXPECT_EQ(steps.back().step, finished_steps());
    EXPECT_FALSE(access((slot_dir + "/vm_floppy_0.img").c_str(), F_OK) == 0)
        << "the tear-down removes the floppy image";
}

TEST_F(JobCycle, GuestThatEndsWhileACheckpointWaitsFinishesTheJobAtOnce) {
    REQUIRE_QEMU();
    prepare_slot();
    // After its steps the guest keeps its share mounted until it is let go, and then powers
    // off with the share still mounted: it is let go once a checkpoint waits on the share.
    size_t deferred_at = std::string::npos;
    CLIENT_OUTCOME r = run_session("steps=3,step=1,holdfor=release", {}, [&](double) {
        if (deferred_at != std::string::npos || slot_file("shared/holding").empty())
            return;
        std::string log = job_log();
        size_t at = log.rfind("Snapshot deferred");
        // The deferral must be of a checkpoint still under way, not of an earlier one.
        if (at != std::string::npos && log.find("Checkpoint completed.", at) == std::string::npos) {
            deferred_at = at;
            release_guest("release");
        }
    });
    ASSERT_NE(deferred_at, std::string::npos) << "no checkpoint waited on the held share";
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("runs"), 1) << "no temporary exit for a checkpoint of a VM that ended";
    std::string log = job_log();
    std::string after = log.substr(deferred_at);
    // Mostly the guest ends while the checkpoint waits; the last try may still come after the
    // guest's power-off has let the share go, and take the snapshot.
    EXPECT_TRUE(after.find("The guest shut the VM down during the checkpoint") !=
                    std::string::npos ||
                after.find("Checkpoint completed.") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos);
    EXPECT_EQ(log.find("could not take snapshot"), std::string::npos);
    EXPECT_NE(after.find("VM Completion File Detected."), std::string::npos);
}

TEST_F(JobCycle, TemporaryExitOfTheGuestResumesFromTheSavedState) {
    REQUIRE_QEMU();
    // No checkpoint in this run: the restart has only the saved state to go on from.
    prepare_slot("<minimum_checkpoint_interval>600</minimum_checkpoint_interval>");
    CLIENT_OUTCOME r = run_session("steps=12,step=1,tmpexit=5,tmpdelay=1");
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_EQ(r.number("temporary_exits"), 1);
    std::string log = job_log();
    EXPECT_NE(log.find("VM Temporary Exit File Detected."), std::string::npos);
    EXPECT_NE(log.find("Resuming the VM's saved state."), std::string::npos);
    EXPECT_EQ(count_of(log, "Restore completed."), 0) << "no checkpoint to restore";
    // The saved state is exact: every step once, in order, in one boot.
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_EQ(steps.size(), 12u);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].step, static_cast<int>(i) + 1);
        EXPECT_EQ(steps[i].boot, steps.front().boot);
    }
}

}  // namespace
