// Hosts and hypervisors that cannot run the job now, and starts that fail.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

using StartFailure = JobTest;

// The doubled backslash puts a backslash and an n into the text instead of a line break, so the
// two-line reply stays on one line of the fault plan. The caller adds the real newline that ends
// that line.
const char* const SESSION_LOCKED =
    "VBoxManage: error: The machine 'vm' is already locked for a session (or being unlocked)\\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap, interface IMachine, callee nsISupports";

// Each row runs the client once with no restart allowed, so a temporary exit is the last thing it
// reports. The finish must not have been called, or the job could not be tried again later.
TEST_F(StartFailure, TemporaryExitsAskForALaterRetry) {
    struct {
        const char* name;
        const char* plan;
        const char* os;
        const char* reason;
        // Copied to keep_registration once the row's checks are done: the rows with true end with
        // their VM still registered.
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
        // Seven is the length of "Linux26". The position is looked up in a second copy of the job
        // text, so both calls must return the same text. If the name were missing, find would give
        // npos and replace would throw.
        job_file(
            std::string(basic_job()).replace(std::string(basic_job()).find("Linux26"), 7, c.os));
        guest_script("at 30 complete 0\n");
        // A null plan stands for the session-locked reply, which is put together here from
        // SESSION_LOCKED; the other rows' plans are used as written.
        fault_plan(c.plan ? c.plan : std::string("reply * startvm => ") + SESSION_LOCKED + "\n");
        // The 64-bit row depends on this list naming no vmx. The 32-bit rows get the same list and
        // must still exit for their own reasons.
        JOB_OUTCOME r = run({"--max-restarts", "0", "--set", "p_features=fpu sse sse2"});
        EXPECT_EQ(r.number("temporary_exits"), 1) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
        EXPECT_EQ(r["finish_called"], "0");
        keep_registration = c.vm_left;
    }
}

// Holds no newline, so it fits inside a plan line; each user supplies the newline that ends the
// line.
const char* const RPC_GONE =
    "VBoxManage: error: The RPC server is unavailable (RPC_S_SERVER_UNAVAILABLE)";

// The first run takes checkpoints until the client quits it; the second restores the snapshot.
const char* const CHECKPOINTED_FIRST_RUN = "run 1 at 780 quit\n";

// The duration of 1000 lies beyond the quit at 780, so the first run cannot finish the job. The
// one restart allowed then meets the failing restore. The job ends with -148, yet neither the VM
// nor the checkpoint file may be removed.
TEST_F(StartFailure, SnapshotServiceCrashKeepsTheVm) {
    job_file(std::string(basic_job()) + "<job_duration>1000</job_duration>\n");
    guest_script("at 2 log booted\n");
    control_script(CHECKPOINTED_FIRST_RUN);
    fault_plan(std::string("reply 1 snapshot * restorecurrent => ") + RPC_GONE + "\n");
    JOB_OUTCOME r = run({"--max-restarts", "1"}, {}, 100);
    EXPECT_EQ(r["finish_status"], "-148") << r.output;
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_NE(job_log().find("VboxSvc crashed while attempting to restore"), std::string::npos);
    EXPECT_EQ(count_lines(calls(), "unregistervm"), 0);
    EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<cpu_time>"), std::string::npos);
    keep_registration = true;
}

// The service gone while the VM is built or started is no failed restore: the run is tried
// again, and what was half-built is built again.
TEST_F(StartFailure, ServiceGoneDuringTheBuildOrTheStartIsTriedAgain) {
    // The six replies use up every try of the build step in the first run, so the second run meets
    // no fault and creates the VM again: two createvm calls. A start is given up after one reply
    // with the VM already built, so the second run reuses it: one call.
    struct {
        const char* name;
        const char* plan;
        int builds;
    } cases[] = {
        // A build step is tried six times.
        {"build", "reply 6 modifyvm * --memory => %s\n", 2},
        {"start", "reply 1 startvm => %s\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_JOB row(*this);
        job_file(basic_job());
        guest_script("at 30 complete 0\n");
        std::string plan = c.plan;
        // The plan is no printf format when it is used, so the placeholder is filled in by hand.
        plan.replace(plan.find("%s"), 2, RPC_GONE);
        fault_plan(plan);
        JOB_OUTCOME r = run({"--max-restarts", "1"});
        EXPECT_EQ(r["finish_status"], "0") << r.output;
        EXPECT_EQ(r.number("temporary_exits"), 1);
        EXPECT_NE(r.output.find("VM Hypervisor service went away while the VM was started."),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(job_log().find("VboxSvc crashed"), std::string::npos);
        EXPECT_EQ(count_lines(calls(), "createvm"), c.builds) << calls();
    }
}

// A VM whose process id never shows in its log: the job ends with -182 and the VM execution
// log, and the started VM is powered off before it is removed.
TEST_F(StartFailure, LaunchWithoutProcessIdEndsTheJobWithTheVmStopped) {
    job_file(basic_job());
    guest_script("at 300 complete 0\n");
    fault_plan("no-pid\n");
    JOB_OUTCOME r = run({"--max-restarts", "0"});
    EXPECT_EQ(r["finish_status"], "-182") << r.output;
    EXPECT_EQ(r.number("temporary_exits"), 0);
    std::string log = job_log();
    EXPECT_NE(log.find("VM Execution Log:"), std::string::npos) << log;
    std::string c = calls();
    size_t poweroff = c.find("controlvm quarn_0d27d90f99736efe poweroff");
    size_t unregister = c.find("unregistervm");
    // Both positions are asserted before they are compared: npos is the largest size_t, so a
    // missing unregistervm would otherwise pass as coming after the poweroff.
    ASSERT_NE(poweroff, std::string::npos) << c;
    ASSERT_NE(unregister, std::string::npos) << c;
    EXPECT_LT(poweroff, unregister) << c;
}

// A VBoxManage that died (a signal, or status 1 without a word) in the start: the VM and its
// checkpoint are kept and the job is tried again; only a run of such starts ends it.
TEST_F(StartFailure, DeadToolInTheStartIsTriedAgain) {
    job_file(basic_job());
    guest_script("at 30 complete 0\n");
    fault_plan("die 1 KILL startvm\n");
    JOB_OUTCOME r = run({"--max-restarts", "2"});
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("temporary_exits"), 1);
    EXPECT_NE(r.output.find("VM Hypervisor tool died while the VM was started."), std::string::npos)
        << r.output;
    EXPECT_EQ(count_lines(calls(), "createvm"), 1) << "the VM was kept";
    EXPECT_FALSE(slot_has("vbox_tool_deaths.txt")) << "the count goes once the VM started";
}

// Every startvm is killed. The first two runs exit temporarily and the third ends the job with
// -125. Five restarts would allow six runs, so it is the job that stops here and not the client's
// limit.
TEST_F(StartFailure, ARunOfDeadToolsEndsTheJob) {
    job_file(basic_job());
    guest_script("at 30 complete 0\n");
    fault_plan("die * KILL startvm\n");
    JOB_OUTCOME r = run({"--max-restarts", "5"});
    EXPECT_EQ(r["finish_status"], "-125") << r.output;
    EXPECT_EQ(r.number("runs"), 3);
    EXPECT_EQ(r.number("temporary_exits"), 2);
    EXPECT_EQ(count_lines(calls(), "createvm"), 1);
    EXPECT_FALSE(slot_has("vbox_tool_deaths.txt"));
}

// Three runs are needed: the first takes checkpoints until it is quit, the second dies at the
// restore, and the third restores the same snapshot and finishes. That gives two restorecurrent
// calls but a single createvm.
TEST_F(StartFailure, EmptyFailedRestoreKeepsTheCheckpoint) {
    job_file(std::string(basic_job()) + "<job_duration>1000</job_duration>\n");
    guest_script("at 2 log booted\n");
    control_script(CHECKPOINTED_FIRST_RUN);
    fault_plan("exit 1 1 snapshot * restorecurrent\n");
    JOB_OUTCOME r = run({}, {}, 100);
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("runs"), 3);
    std::string log = job_log();
    EXPECT_NE(log.find("VBoxManage died without an answer while the VM was being started"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("WARNING: VM"), std::string::npos) << "the checkpoint was lost";
    std::string c = calls();
    EXPECT_EQ(count_lines(c, "createvm"), 1) << "the VM and its snapshot were kept";
    EXPECT_EQ(count_lines(c, "restorecurrent"), 2);
}

TEST_F(StartFailure, OtherFailuresEndTheJobWithTheirCode) {
    job_file(basic_job());
    guest_script("at 30 complete 0\n");
    fault_plan(
        "reply * startvm => VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
        "component ConsoleWrap, interface IConsole\n");
    JOB_OUTCOME r = run({"--max-restarts", "0"});
    // The code does not fit a positive int: 0x80004005 is reported as the signed number
    // -2147467259.
    EXPECT_EQ(r["finish_status"], std::to_string(static_cast<int>(0x80004005u))) << r.output;
    EXPECT_GE(count_lines(calls(), "unregistervm"), 1) << "the VM is torn down";
}

// A status of 0 alone could also come from the guest's script, so the count of startvm calls is
// what shows that the VM was registered without being started.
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
    // Both rows get the same startvm error, so just the planted log line can tell them apart: the
    // first ends the job for good, the second asks for a later retry.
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
        // The log has to be in place before the client runs, and its folder does not exist yet in
        // a fresh slot, hence the -p for the missing parents.
        ASSERT_EQ(system(("mkdir -p '" + logs + "'").c_str()), 0);
        write_file(logs + "/VBox.log", std::string("00:00:01.000000 ") + c.log_line + "\n");
        JOB_OUTCOME r = run({"--max-restarts", "0"});
        // The expected text may appear in either place, so both are searched as one.
        std::string all = r.output + job_log();
        EXPECT_NE(all.find(c.expected), std::string::npos) << r.output;
        EXPECT_EQ(r["finish_called"], c.final_end ? "1" : "0") << r.output;
        if (c.final_end) {
            EXPECT_EQ(r["finish_status"], "-148");
        }
        // A temporary exit leaves the VM registered for the next run, while a final end takes it
        // down.
        keep_registration = !c.final_end;
    }
}

}  // namespace
