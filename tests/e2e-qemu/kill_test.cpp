// A run that dies mid-job (guestkeeper or QEMU killed with SIGKILL) and the restart that goes
// on from the last checkpoint.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "qemu_harness.h"

namespace {

using KilledMidJob = QemuJobTest;

// The checkpoint's CPU time, 0 before the first checkpoint.
double checkpoint_cpu(const std::string& checkpoint_file) {
    size_t at = checkpoint_file.find("<cpu_time>");
    return at == std::string::npos ? 0 : atof(checkpoint_file.c_str() + at + 10);
}

TEST_F(KilledMidJob, GuestkeeperKilledThenANewSessionResumesFromTheCheckpoint) {
    REQUIRE_QEMU();
    prepare_slot();
    control_script("run 1 at 33 kill\n");
    CLIENT_OUTCOME first = run_session("steps=30,step=1");
    EXPECT_EQ(first["outcome"], "crashed") << first.output;
    ASSERT_GT(checkpoint_cpu(slot_file("vbox_checkpoint.xml")), 0) << "no checkpoint before";
    auto killed_at = std::chrono::steady_clock::now();
    while (!qemu_processes().empty() &&
           std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(2))
        usleep(20000);
    EXPECT_TRUE(qemu_processes().empty()) << "QEMU outlived guestkeeper by two seconds";

    control_script("");
    CLIENT_OUTCOME second = run_session("steps=30,step=1");
    EXPECT_EQ(second["outcome"], "finished") << second.output;
    std::string log = job_log();
    // The QEMU the killed run left is stopped before the checkpoint is restored.
    size_t second_run = log.rfind("guestkeeper (");
    ASSERT_NE(second_run, std::string::npos);
    EXPECT_NE(log.find("Powering off VM.", second_run), std::string::npos);
    EXPECT_NE(log.find("Restore completed.", second_run), std::string::npos);
    std::vector<GUEST_STEP> steps = guest_steps();
    size_t restored = restore_point(steps);
    ASSERT_GT(restored, 0u);
    EXPECT_EQ(steps[restored].boot, steps.front().boot) << "resumed, not booted again";
    EXPECT_GT(steps[restored].step, 1);
    EXPECT_EQ(steps.back().step, 30);
}

TEST_F(KilledMidJob, QemuKilledThenTheRestartResumesFromTheCheckpoint) {
    REQUIRE_QEMU();
    prepare_slot();
    int killed = 0;
    double checkpointed_at = -1;
    CLIENT_OUTCOME r = run_session("steps=30,step=1", {}, [&](double seconds) {
        if (killed)
            return;
        if (checkpointed_at < 0 && checkpoint_cpu(slot_file("vbox_checkpoint.xml")) > 0)
            checkpointed_at = seconds;
        if (checkpointed_at >= 0 && seconds > checkpointed_at + 4) {
            killed = qemu_pid();
            if (killed)
                kill(killed, SIGKILL);
        }
    });
    ASSERT_NE(killed, 0) << "no checkpoint came";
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
    EXPECT_EQ(steps.back().step, 30);
}

}  // namespace
