// A stop signal from outside the client (a shutdown, a service manager, timeout): the first is
// the client's quit, a second ends the job at once.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

using StopSignal = JobTest;

TEST_F(StopSignal, FirstIsTheClientsQuit) {
    job_file(basic_job());
    guest_script("at 60 complete 0\n");
    control_script("run 1 at 20 terminate\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_EQ(r.number("temporary_exits"), 1) << "the temporary exit was written";
    EXPECT_EQ(r.output.find("quarn_lockfile left behind"), std::string::npos) << r.output;
    std::string log = job_log();
    EXPECT_EQ(count_lines(log, "SIGTERM received: taken as the client's quit request"), 1) << log;
    // The VM is handled as for a quit: powered off, not torn down.
    EXPECT_NE(log.find("Powering off VM."), std::string::npos) << log;
    EXPECT_EQ(count_lines(calls(), "createvm"), 1);
}

TEST_F(StopSignal, SecondEndsAtOnce) {
    job_file(basic_job());
    guest_script("at 60 complete 0\n");
    // The quit's power-off hangs; the second signal comes while it does. The VM left running is
    // powered off by the next run.
    fault_plan("hang 1 controlvm * poweroff\n");
    control_script("run 1 at 20 terminate\nrun 1 at 40 terminate\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_EQ(r.number("temporary_exits"), 0);
    EXPECT_EQ(r.output.find("quarn_lockfile left behind"), std::string::npos) << r.output;
    std::string log = job_log();
    EXPECT_NE(log.find("A second stop signal: the job ends at once."), std::string::npos) << log;
    EXPECT_EQ(log.find("did not answer within"), std::string::npos) << log;
    // The hung tool went with the job: the state folder's lock is free for the next run.
    EXPECT_EQ(count_lines(calls(), "createvm"), 1);
}

}  // namespace
