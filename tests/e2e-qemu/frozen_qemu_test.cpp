// A QEMU that stops answering (here stopped with SIGSTOP) is seen within about a minute of state
// polls, not at the next checkpoint: the run ends as unmanageable, and the job goes on in the next.
#include <signal.h>

#include "qemu_harness.h"

namespace {

using FrozenQemu = QemuJobTest;

TEST_F(FrozenQemu, UnansweredPollsEndTheRunAsUnmanageableAndTheJobGoesOn) {
    REQUIRE_QEMU();
    // No checkpoint comes during the test: only the polls can notice.
    prepare_slot("  <minimum_checkpoint_interval>3600</minimum_checkpoint_interval>");
    int frozen = 0;
    CLIENT_OUTCOME r = run_session("steps=6,step=1", {}, [&](double) {
        if (frozen == 0 && !guest_steps().empty() && (frozen = qemu_pid()) != 0)
            kill(frozen, SIGSTOP);
    });
    ASSERT_NE(frozen, 0) << "the guest never wrote a step";
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r.number("runs"), 2) << "a temporary exit, then the restart";
    std::string log = job_log();
    EXPECT_NE(log.find("did not answer a state poll"), std::string::npos);
    EXPECT_NE(log.find("VM task failed to get an answer from QEMU"), std::string::npos);
    EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos);
    EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos)
        << "the frozen QEMU is killed, never asked";
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().step, 6);
}

}  // namespace
