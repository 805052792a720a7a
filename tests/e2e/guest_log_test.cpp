// The guest's log lines in the job log, across a restart of the VM.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

using GuestLog = JobTest;

TEST_F(GuestLog, RestartedVmsLinesReachTheJobLogOnce) {
    // Run 1 quits after its last checkpoint (one a minute, so at 700 s or later) and run 2
    // restores it: run 1's log is still in the VM folder when run 2 starts, and the restarted
    // VM process's stamps start again at 00:00:00, so its line at 1000 s of guest time carries
    // a stamp of at most 00:05:00, older than run 1's line at 640 s.
    job_file(std::string(basic_job()) + "<job_duration>1100</job_duration>\n");
    guest_script("at 2 log booted\nat 640 log late in the first run\nat 1000 log near the end\n");
    control_script("run 1 at 780 quit\n");
    JOB_OUTCOME r = run({}, {}, 40);
    ASSERT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_EQ(r.number("runs"), 2);
    // The guest's words come only in its relayed lines.
    std::string log = job_log();
    EXPECT_EQ(count_lines(log, "booted"), 1) << log;
    EXPECT_EQ(count_lines(log, "near the end"), 1) << log;
    // Each where its own VM process put it.
    size_t second_start = log.find("Starting VM.", log.find("Starting VM.") + 1);
    ASSERT_NE(second_start, std::string::npos);
    EXPECT_LT(log.find("booted"), second_start);
    EXPECT_GT(log.find("near the end"), second_start);
}

}  // namespace
