// VBoxManage faults in the middle of a whole job, where what the supervision loop does about them
// matters: a refusal that leaves the VM beyond control ends the run for a later retry, one whose
// result the loop ignores lets the job go on, and a flood of output costs nothing lasting.
#include <sys/stat.h>

#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

struct LOOP_FAULT {
    const char* name;
    std::string plan;       // the simulator's fault plan
    const char* control;    // the client's control script
    const char* script;     // the guest's
    int speed;              // faketime's factor
    int temporary_exits;    // that the fault causes
    const char* loop_line;  // in the job log: the loop's reaction
};

void PrintTo(const LOOP_FAULT& f, std::ostream* os) {
    *os << f.name;
}

// The simulator's reply to `count` calls: a real output kept among the fixtures.
std::string reply_from(const char* count, const char* pattern, const char* fixture) {
    return std::string("reply ") + count + " " + pattern + " =< " + GK_SOURCE_DIR +
           "/tests/fixtures/" + fixture + "\n";
}

const LOOP_FAULT LOOP_FAULTS[] = {
    {"PauseRefusedBySessionLock",
     reply_from("*", "controlvm * pause",
                "vboxmanage-real/modifyvm-error-session-locked-unixhost-v4.2.txt"),
     "run 1 at 30 suspend\n", "at 2 log booted\nat 60 complete 0\n", 20, 1,
     "ERROR: VM task failed to pause, rescheduling task for a later time."},
    {"SnapshotServiceGone",
     // Every try of the first checkpoint's snapshot.
     reply_from("6", "snapshot * take", "vboxmanage/error-rpc-server-unavailable.txt"), "",
     "at 2 log booted\nat 800 complete 0\n", 100, 1,
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-2147023174)"},
    {"CpuCapFailsSilently", "exit * 1 controlvm * cpuexecutioncap\n", "",
     "at 2 log booted\nat 60 complete 0\n", 20, 0,
     "VBoxManage exited with status 1 and printed nothing."},
    {"GuestAdditionsQueryAnswersGarbage",
     "reply * list systemproperties => }{ #@!& not what VBoxManage prints\n", "",
     "at 2 log booted\nat 30 complete 0\n", 20, 0,
     "NOTE: VirtualBox named no guest additions image; the VM is built without it."},
    {"EveryStatePollFloods", "flood * 10485760 showvminfo\n", "",
     "at 2 log booted\nat 30 complete 0\n", 20, 0, "VM Completion File Detected."},
};

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class LoopFault : public ::testing::TestWithParam<LOOP_FAULT>, public JOB_SCENARIO {};

TEST_P(LoopFault, JobEndsWithTheGuestsStatus) {
    const LOOP_FAULT& f = GetParam();
    job_file(basic_job());
    guest_script(f.script);
    control_script(f.control);
    fault_plan(f.plan);
    JOB_OUTCOME r = run({}, {}, f.speed);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("temporary_exits"), f.temporary_exits);
    if (f.temporary_exits) {
        EXPECT_NE(r.output.find("VM job unmanageable, restarting later."), std::string::npos);
    }
    std::string log = job_log();
    EXPECT_NE(log.find(f.loop_line), std::string::npos) << log;
    // At most a bounded part of any one output reaches the log and the traces.
    EXPECT_LT(file_size(slot_dir + "/stderr.txt"), 1024 * 1024);
    EXPECT_LT(file_size(slot_dir + "/vbox_trace.txt"), 4 * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopFault, ::testing::ValuesIn(LOOP_FAULTS),
                         [](const ::testing::TestParamInfo<LOOP_FAULT>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
