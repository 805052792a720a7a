// A VBoxManage that never answers, in the middle of a job: the run gives the VM up and the
// client tries the job again later.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

struct HUNG_COMMAND {
    const char* name;
    const char* plan;
    const char* script;       // the guest's
    int speed;                // faketime's factor: the deadline of the hung command decides it
    const char* runner_line;  // the job log's line naming the command and its deadline
    const char* loop_line;    // the loop's line before it gives the VM up
};

// Names the row in test listings.
void PrintTo(const HUNG_COMMAND& c, std::ostream* os) {
    *os << c.name;
}

class HungTool : public ::testing::TestWithParam<HUNG_COMMAND>, public JOB_SCENARIO {};

TEST_P(HungTool, RunIsGivenUpAndTheJobRetriedLater) {
    const HUNG_COMMAND& c = GetParam();
    job_file(basic_job());
    guest_script(c.script);
    fault_plan(c.plan);
    JOB_OUTCOME r = run({}, {}, c.speed);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("temporary_exits"), 1);
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_NE(r.output.find("VM job unmanageable, restarting later."), std::string::npos)
        << r.output;
    std::string log = job_log();
    EXPECT_EQ(count_lines(log, c.runner_line), 1) << log;
    EXPECT_EQ(count_lines(log, c.loop_line), 1) << log;
    EXPECT_NE(log.find("Powering off VM."), std::string::npos);
}

const HUNG_COMMAND HUNG_COMMANDS[] = {
    // The registration query and the start-up's polls come first.
    {"StatePoll", "hang 30:1 showvminfo * --machinereadable\n", "at 120 complete 0\n", 20,
     "ERROR: VBoxManage did not answer within 60 seconds: VBoxManage -q showvminfo",
     "ERROR: VM task failed to get an answer from VirtualBox, rescheduling task for a later "
     "time."},
    // The first pass sets the CPU cap.
    {"Configuration", "hang 1 controlvm * cpuexecutioncap\n", "at 120 complete 0\n", 20,
     "ERROR: VBoxManage did not answer within 600 seconds: VBoxManage -q controlvm",
     "ERROR: VM task failed to get an answer from VirtualBox, rescheduling task for a later "
     "time."},
    // The first checkpoint comes at most 60 + 599 s into the run.
    {"SnapshotTake", "hang 1 snapshot * take\n", "at 900 complete 0\n", 100,
     "ERROR: VBoxManage did not answer within 3600 seconds: VBoxManage -q snapshot",
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-182)"},
};

INSTANTIATE_TEST_SUITE_P(Commands, HungTool, ::testing::ValuesIn(HUNG_COMMANDS),
                         [](const ::testing::TestParamInfo<HUNG_COMMAND>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

namespace {

// A restore that does not answer at start-up: the run steps back and keeps the VM with its
// snapshot, so the job resumes from its checkpoint in a later run instead of being torn down.
TEST(HungRestore, KeepsTheCheckpointForALaterRun) {
    JOB_SCENARIO job;
    job.job_file(std::string(basic_job()) + "<job_duration>1000</job_duration>\n");
    job.guest_script("at 2 log booted\n");
    job.control_script("run 1 when checkpoint quit\n");
    job.fault_plan("hang 1 snapshot * restorecurrent\n");
    JOB_OUTCOME r = job.run({}, {}, 100);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("runs"), 3);
    std::string log = job.job_log();
    EXPECT_EQ(count_lines(log, "VirtualBox did not answer in time while the VM was being started"),
              1)
        << log;
    std::string c = job.calls();
    EXPECT_EQ(count_lines(c, "createvm"), 1) << "the VM and its snapshot were kept";
    EXPECT_EQ(count_lines(c, "restorecurrent"), 2);
}

}  // namespace
