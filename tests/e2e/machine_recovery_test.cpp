// A VM that an earlier run left behind, half built, half taken apart or still registered: the
// next run in the slot ends in the right state.
#include <unistd.h>

#include <cstdlib>

#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

using MachineRecovery = JobTest;

// The machine name the client's default result name gives.
const char* const MACHINE = "quarn_0d27d90f99736efe";

const char* const SESSION_LOCKED =
    "VBoxManage: error: The machine 'vm' is already locked for a session (or being unlocked)\\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap, interface IMachine, callee nsISupports";

std::string with_os(const std::string& job, const std::string& os) {
    std::string text = job;
    return text.replace(text.find("Linux26"), 7, os);
}

TEST_F(MachineRecovery, HalfBuiltVmIsBuiltAgainNotStarted) {
    struct {
        const char* name;
        const char* os;
        const char* plan;                 // of the first session
        std::vector<std::string> first;   // client arguments of the first session
        std::vector<std::string> second;  // and of the second
        const char* reason;               // of the first session's temporary exit
    } cases[] = {
        {"64-bit guest without acceleration",
         "Linux26_64",
         "",
         {"--set", "p_features=fpu sse sse2"},
         {"--set", "p_features=fpu vmx sse sse2"},
         "Please upgrade QUARN to the latest version."},
        {"session locked at the shared folder",
         "Linux26",
         "reply 6 sharedfolder => ",
         {},
         {},
         "VM environment needed to be cleaned up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_JOB row(*this);
        // Started empty, a half-built VM would run until the duration and end "well".
        job_file(with_os(basic_job(), c.os) + "<job_duration>300</job_duration>\n");
        guest_script("at 20 complete 7\n");
        std::string plan = c.plan;
        if (!plan.empty())
            plan += std::string(SESSION_LOCKED) + "\n";
        fault_plan(plan);
        std::vector<std::string> first = {"--max-restarts", "0"};
        first.insert(first.end(), c.first.begin(), c.first.end());
        JOB_OUTCOME r = run(first);
        EXPECT_EQ(r.number("temporary_exits"), 1) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
        EXPECT_NE(registered_vms().find(MACHINE), std::string::npos) << "left half built";

        fault_plan("");
        size_t mark = calls().size();
        r = run(c.second);
        EXPECT_EQ(r["finish_status"], "1") << "the guest's own status\n" << r.output;
        std::string second = calls().substr(mark);
        size_t removed = second.find(std::string("unregistervm ") + MACHINE);
        size_t created = second.find("createvm");
        size_t started = second.find("startvm");
        EXPECT_LT(removed, created) << second;
        EXPECT_LT(created, started) << second;
        EXPECT_EQ(count_lines(second, "startvm"), 1) << second;
        EXPECT_NE(job_log().find("was not built to its end by an earlier run"), std::string::npos);
    }
}

TEST_F(MachineRecovery, VmAnEarlierJobLeftRegisteredIsRemovedByTheNextJob) {
    struct {
        const char* name;
        const char* plan;
        const char* first_status;  // null: the first job exited temporarily (and moved on)
        const char* first_log;     // in the first session's job log
        const char* restarts;
    } cases[] = {
        {"the service went away during the build",
         "reply * storageattach => VBoxManage: error: The RPC server is unavailable "
         "(RPC_S_SERVER_UNAVAILABLE)\n",
         nullptr, "The VirtualBox service (VBoxSVC) went away while the VM was being built", "0"},
        {"the tear-down could not unregister the VM",
         "reply * unregistervm => VBoxManage: error: Details: code E_ACCESSDENIED "
         "(0x80070005)\n",
         "0",
         "could not be removed from VirtualBox (-2147024891); the next run in this slot removes "
         "it.",
         // The first run leaves the end to the next, which finishes the job when the VM still
         // cannot be removed.
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_JOB row(*this);
        job_file(basic_job());
        guest_script("at 20 complete 0\n");
        fault_plan(c.plan);
        JOB_OUTCOME r = run({"--max-restarts", c.restarts});
        if (c.first_status) {
            EXPECT_EQ(r["finish_status"], c.first_status) << r.output;
        } else {
            EXPECT_EQ(r["finish_called"], "0") << r.output;
            EXPECT_EQ(r.number("temporary_exits"), 1) << r.output;
        }
        EXPECT_NE(job_log().find(c.first_log), std::string::npos) << job_log();
        EXPECT_NE(registered_vms().find(MACHINE), std::string::npos);

        // The next job in the slot, with a VM of its own name; the earlier job's result file
        // went with that job.
        fault_plan("");
        unlink((slot_dir + "/shared/completion").c_str());
        r = run({"--max-restarts", "0", "--set", "result_name=next_job_0"});
        EXPECT_EQ(r["finish_status"], "0") << r.output;
        EXPECT_NE(job_log().find(std::string("Removing VM ") + MACHINE +
                                 ", left in this slot by an earlier job."),
                  std::string::npos);
    }
}

TEST_F(MachineRecovery, CompletionFoundAtStartFinishesTheJobWithoutStartingTheVm) {
    // How far a run that died while taking the VM apart after the guest completed got.
    struct {
        const char* name;
        size_t steps_done;  // of the tear-down's commands below
    } cases[] = {
        {"the controllers were removed", 1},
        {"the VM and its disk were deleted", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_JOB row(*this);
        // The quit follows the guest's first report, so the VM is built and running by then.
        job_file(std::string(basic_job()) +
                 "<fraction_done_filename>progress</fraction_done_filename>\n");
        guest_script("at 2 progress 0.1\n");
        control_script("when fraction 0.1 quit\n");
        JOB_OUTCOME r = run({"--max-restarts", "0"});
        ASSERT_EQ(r.number("temporary_exits"), 1) << r.output;
        const std::vector<std::vector<std::string>> tear_down = {
            {"storagectl", MACHINE, "--name", "Hard Disk Controller", "--remove"},
            {"unregistervm", MACHINE, "--delete"},
            {"closemedium", "disk", slot_dir + "/vm_image.vdi", "--delete"},
        };
        for (size_t step = 0; step < c.steps_done; ++step)
            vboxmanage(tear_down[step]);
        write_file(slot_dir + "/shared/completion", "7\n0\n");

        control_script("");
        size_t mark = calls().size();
        r = run({"--max-restarts", "0"});
        EXPECT_EQ(r["finish_status"], "1") << "the guest's own status\n" << r.output;
        std::string second = calls().substr(mark);
        EXPECT_EQ(count_lines(second, "startvm"), 0) << second;
        EXPECT_EQ(count_lines(second, "createvm"), 0) << second;
        EXPECT_NE(job_log().find("VM Completion File Detected."), std::string::npos);
        EXPECT_FALSE(slot_has("vm_image.vdi")) << "the tear-down was completed";
    }
}

}  // namespace

namespace {

// A VM removed from VirtualBox behind the job's back (its disk kept) takes the checkpoint's
// snapshot with it: the next run builds the VM again and starts the guest, and the job's clock,
// from the beginning, instead of counting on from a checkpoint nothing holds any more.
TEST_F(MachineRecovery, VmRemovedBetweenRunsStartsTheJobAgainFromItsBeginning) {
    job_file(std::string(basic_job()) + "<job_duration>1000</job_duration>\n");
    guest_script("at 2 log booted\n");
    control_script("run 1 when checkpoint quit\n");
    JOB_OUTCOME r = run({"--max-restarts", "0"}, {}, 100);
    ASSERT_EQ(r.number("temporary_exits"), 1) << r.output;
    std::string checkpoint = slot_file("vbox_checkpoint.xml");
    size_t cpu = checkpoint.find("<cpu_time>");
    ASSERT_NE(cpu, std::string::npos);
    ASSERT_GT(atof(checkpoint.c_str() + cpu + 10), 0) << "a checkpoint was saved";
    vboxmanage({"storagectl", MACHINE, "--name", "Hard Disk Controller", "--remove"});
    vboxmanage({"unregistervm", MACHINE, "--delete"});

    control_script("");
    r = run({"--existing-slot"}, {}, 100);
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_NE(job_log().find("the checkpoint is lost and the job starts again from its beginning"),
              std::string::npos);
    // The whole duration again, not what was left of it after the lost checkpoint.
    EXPECT_GE(atof(r["elapsed"].c_str()), 1000) << r.output;
}

}  // namespace
