// A VBoxManage that never answers, in the middle of a job: the run gives the VM up and the
// client tries the job again later.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1100)"},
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

namespace {

// A tear-down step that does not answer: the steps after it are not waited for, the run exits
// within that one deadline, and the next run completes the tear-down and ends the job.
TEST(HungTearDown, NextRunCompletesItAndEndsTheJob) {
    struct {
        const char* name;
        const char* plan;
        const char* runner_line;
    } cases[] = {
        {"snapshot list", "hang 1 snapshot * list\n",
         "ERROR: VBoxManage did not answer within 60 seconds: VBoxManage -q snapshot"},
        {"power-off", "hang 1 controlvm * poweroff\n",
         "ERROR: VBoxManage did not answer within 600 seconds: VBoxManage -q controlvm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_SCENARIO job;
        job.job_file(basic_job());
        job.guest_script("at 30 complete 0\n");
        job.fault_plan(c.plan);
        JOB_OUTCOME r = job.run({}, {}, 100);
        EXPECT_EQ(r["finish_status"], "0") << r.output;
        EXPECT_EQ(r.number("runs"), 2);
        EXPECT_NE(r.output.find("VM Hypervisor did not answer while the VM was removed."),
                  std::string::npos)
            << r.output;
        std::string log = job.job_log();
        EXPECT_EQ(count_lines(log, "ERROR: VBoxManage did not answer within"), 1) << log;
        EXPECT_EQ(count_lines(log, c.runner_line), 1) << log;
        EXPECT_NE(log.find("VBoxManage is not run, VirtualBox did not answer a command before"),
                  std::string::npos)
            << log;
        EXPECT_EQ(count_lines(job.calls(), "unregistervm"), 1) << "only the second run's";
    }
}

// The client's status lines in the `seconds` of session time before its first line holding
// `marker`.
int status_reports_before(const std::string& output, const std::string& marker, double seconds) {
    std::vector<std::pair<double, std::string>> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        std::string line = output.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? output.size() : end + 1;
        if (line.size() > 2 && line[0] == '[')
            lines.emplace_back(atof(line.c_str() + 1), line);
    }
    double until = -1;
    for (const auto& l : lines)
        if (until < 0 && l.second.find(marker) != std::string::npos)
            until = l.first;
    int reports = 0;
    for (const auto& l : lines)
        if (l.first >= until - seconds && l.first < until &&
            l.second.find("] status: ") != std::string::npos)
            ++reports;
    return reports;
}

// A quit or an abort while a snapshot hangs (for up to an hour) is obeyed within seconds: the
// tool is stopped and the request carried out as ever. The client hears from the job meanwhile.
TEST(RequestDuringAHang, IsObeyedAtOnce) {
    struct {
        const char* name;
        const char* control;
        const char* log_line;
        const char* finish_status;
        int runs;
    } cases[] = {
        {"quit", "run 1 at 750 quit\n",
         "VBoxManage was stopped for the client's quit request: VBoxManage -q snapshot", "0", 2},
        {"abort", "run 1 at 750 abort\n",
         "VBoxManage was stopped for the client's abort request: VBoxManage -q snapshot", "194", 1},
        {"lost client", "run 1 at 750 stop_heartbeat\nrun 2 at 1 start_heartbeat\n",
         "VBoxManage was stopped for the lost client: VBoxManage -q snapshot", "0", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_SCENARIO job;
        job.job_file(basic_job());
        job.guest_script("at 900 complete 0\n");
        job.control_script(c.control);
        // The first checkpoint comes at most 60 + 599 s into the run; it hangs.
        job.fault_plan("hang 1 snapshot * take\n");
        JOB_OUTCOME r = job.run({}, {}, 100);
        EXPECT_EQ(r["finish_status"], c.finish_status) << r.output;
        EXPECT_EQ(r.number("runs"), c.runs) << r.output;
        std::string log = job.job_log();
        EXPECT_EQ(count_lines(log, c.log_line), 1) << log;
        EXPECT_EQ(count_lines(log, "did not answer within 3600 seconds"), 0) << log;
        EXPECT_NE(log.find("Powering off VM."), std::string::npos) << log;
        // The snapshot hung from no later than 675 s into the session (its faked seconds pass
        // a hundred times as fast as the wait's quarter-second looks at the client).
        EXPECT_GE(status_reports_before(r.output, "script line 1: ", 60), 1) << r.output;
    }
}

}  // namespace
