// Hosts and hypervisors that cannot run the job now, and starts that fail.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

using StartFailure = JobTest;

const char* const SESSION_LOCKED =
    "VBoxManage: error: The machine 'vm' is already locked for a session (or being unlocked)\\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap, interface IMachine, callee nsISupports";

TEST_F(StartFailure, TemporaryExitsAskForALaterRetry) {
    struct {
        const char* name;
        const char* plan;
        const char* os;
        const char* reason;
        bool vm_left;
    } cases[] = {
        {"incompatible version", "version 4.3.0r91027\n", "Linux26",
         "Incompatible version of VirtualBox detected; please upgrade.", false},
        {"unready host", "hostinfo Host Information:\\n\\nHost time: now\n", "Linux26",
         "Communication with VM Hypervisor failed.", false},
        {"session locked at start", nullptr, "Linux26", "VM environment needed to be cleaned up.",
         true},
        {"64-bit guest without acceleration", "", "Linux26_64",
         "Please upgrade QUARN to the latest version.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_JOB row(*this);
        job_file(
            std::string(basic_job()).replace(std::string(basic_job()).find("Linux26"), 7, c.os));
        guest_script("at 30 complete 0\n");
        fault_plan(c.plan ? c.plan : std::string("reply * startvm => ") + SESSION_LOCKED + "\n");
        JOB_OUTCOME r = run({"--max-restarts", "0", "--set", "p_features=fpu sse sse2"});
        EXPECT_EQ(r.number("temporary_exits"), 1) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
        EXPECT_EQ(r["finish_called"], "0");
        keep_registration = c.vm_left;
    }
}

TEST_F(StartFailure, SnapshotServiceCrashKeepsTheVm) {
    job_file(basic_job());
    guest_script("at 30 complete 0\n");
    fault_plan(
        "reply * startvm => VBoxManage: error: The RPC server is unavailable "
        "(RPC_S_SERVER_UNAVAILABLE)\n");
    JOB_OUTCOME r = run({"--max-restarts", "0"});
    EXPECT_EQ(r["finish_status"], "-148") << r.output;
    EXPECT_NE(job_log().find("VboxSvc crashed while attempting to restore"), std::string::npos);
    EXPECT_EQ(count_lines(calls(), "unregistervm"), 0);
    // The job ended for good: its checkpoint goes with it; the kept VM keeps its build record.
    EXPECT_FALSE(slot_has("vbox_checkpoint.xml"));
    EXPECT_TRUE(slot_has("vbox_built_machine.txt"));
    keep_registration = true;
}

TEST_F(StartFailure, OtherFailuresEndTheJobWithTheirCode) {
    job_file(basic_job());
    guest_script("at 30 complete 0\n");
    fault_plan(
        "reply * startvm => VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
        "component ConsoleWrap, interface IConsole\n");
    JOB_OUTCOME r = run({"--max-restarts", "0"});
    EXPECT_EQ(r["finish_status"], std::to_string(static_cast<int>(0x80004005u))) << r.output;
    EXPECT_GE(count_lines(calls(), "unregistervm"), 1) << "the VM is torn down";
}

TEST_F(StartFailure, RegisterOnlyKeepsTheRegistration) {
    job_file(basic_job());
    guest_script("at 30 complete 0\n");
    JOB_OUTCOME r = run({}, {"--register_only"});
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(count_lines(calls(), "startvm"), 0);
    EXPECT_NE(registered_vms(), "");
    keep_registration = true;
}

}  // namespace

namespace {

// The failure scans read the log of the start that just failed.
TEST_F(StartFailure, FailedStartIsClassifiedByItsOwnLog) {
    struct {
        const char* log_line;
        const char* expected;  // in the client's output or the job log
        bool final_end;
    } cases[] = {
        {"VMSetError: VT-x is disabled in the BIOS for all CPU modes "
         "(VERR_VMX_MSR_ALL_VMX_DISABLED).",
         "ERR_CPU_VM_EXTENSIONS_DISABLED", true},
        {"VMSetError: VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).",
         "Forign VM Hypervisor locked hardware acceleration features.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        FRESH_JOB row(*this);
        job_file(basic_job());
        guest_script("at 30 complete 0\n");
        fault_plan(
            "reply * startvm => VBoxManage: error: The virtual machine has terminated "
            "unexpectedly during startup\\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
            "(0x80004005), component MachineWrap, interface IMachine\n");
        // The client's default result name gives this machine name.
        std::string logs = slot_dir + "/quarn_0d27d90f99736efe/Logs";
        ASSERT_EQ(system(("mkdir -p '" + logs + "'").c_str()), 0);
        write_file(logs + "/VBox.log", std::string("00:00:01.000000 ") + c.log_line + "\n");
        JOB_OUTCOME r = run({"--max-restarts", "0"});
        std::string all = r.output + job_log();
        EXPECT_NE(all.find(c.expected), std::string::npos) << r.output;
        EXPECT_EQ(r["finish_called"], c.final_end ? "1" : "0") << r.output;
        if (c.final_end) {
            EXPECT_EQ(r["finish_status"], "-148");
        }
        keep_registration = !c.final_end;
    }
}

}  // namespace
