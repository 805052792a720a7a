// Every kind of VBoxManage command the program runs, against every fault a host's hypervisor
// shows: the VM operation that runs the command ends with the result its kind calls for (the
// fault's code, or success where the result is ignored or the tool said it succeeded), within
// the command's deadline, with a bounded output; and the job ends as the driver decides for
// that result where the command runs (goes on, exits temporarily keeping its VM, or ends for
// good), never with its VM running or registered after a final end. Each cell runs the
// operation against the simulator in a process of its own under faketime; a row's seven cells
// are one test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "driver/start_failure.h"
#include "driver/supervision.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "sim_support.h"
#include "util/errors.h"
#include "util/process.h"

using namespace hvtest;

namespace {

// The faults, in the order of each row's expected results.
struct FAULT {
    const char* name;
    const char* plan;  // the fault plan's line, with %s for the command's pattern
};

std::string real_fixture(const char* name) {
    return std::string(GK_SOURCE_DIR) + "/tests/fixtures/" + name;
}

const std::vector<FAULT>& faults() {
    static const std::string locked =
        "reply * %s =< " +
        real_fixture("vboxmanage-real/modifyvm-error-session-locked-unixhost-v4.2.txt");
    static const std::string rpc_gone =
        "reply * %s =< " + real_fixture("vboxmanage/error-rpc-server-unavailable.txt");
    static const std::string denied =
        "reply * %s =< " +
        real_fixture(
            "vboxmanage-real/showvminfo-error-object-not-ready-e-accessdenied-macos-v5.0.txt");
    static const std::vector<FAULT> all = {
        {"SessionLocked", locked.c_str()},
        {"RpcGone", rpc_gone.c_str()},
        {"AccessDenied", denied.c_str()},
        {"EmptyExit1", "exit * 1 %s"},
        {"GarbageExit0", "reply * %s => }{ #@!& 42 not what VBoxManage prints ~~"},
        {"Hang", "hang * %s"},
        {"TenMegabytes", "flood * 10485760 %s"},
    };
    return all;
}

// Results of the cells.
const int LOCKED = HV_STATUS_SESSION_LOCKED;
const int RPC = HV_STATUS_RPC_UNAVAILABLE;
const int DENIED = static_cast<int>(0x80070005u);
const int SILENT = ERR_SYSTEM_IO;
const int TIMEOUT = ERR_TOOL_TIMEOUT;
const int NO_PID = ERR_TIMEOUT;  // a start that answered but whose VM process never showed
const int NOT_FOUND = ERR_NOT_FOUND;
const int UNKNOWN = VBOX_REGISTRATION_UNKNOWN;
const int STILL_REGISTERED = VBOX_STILL_REGISTERED;
const int FAILED = 1 << 30;         // any failure: a later step of the operation found it out
const int STILL_RUNNING = 1 << 29;  // the operation left the VM process running
// Queries that answer true or false.
const int YES = 1, NO = 0;
// A state poll: what the VM object's flags say after it (the VM was paused behind its back).
const int FLAGS_KEPT = 2, FLAGS_READ = 3;

// What the VM is before the faulted operation runs.
enum class BEFORE {
    nothing,           // not even the hypervisor context: the operation prepares it
    prepared,          // the hypervisor context
    built,             // a VM built, off
    file_only,         // a VM built, then unregistered with its settings file kept
    snapshot_off,      // a VM built, off, with one snapshot
    running,           // a VM started
    paused,            // a VM started, paused through the VM object
    paused_elsewhere,  // a VM started, paused behind the VM object's back
    two_snapshots,     // a VM started, with two snapshots
};

// Where the command runs, which decides what its result means for the job.
enum class STAGE {
    host,          // the host examined at start-up: a failure (or a false answer) waits
    ignored,       // a query whose answer only leaves something out: the job goes on
    registration,  // bring-up's registration query: an unknown answer waits
    start,         // the VM built, registered or started: the start-failure table
    restore,       // the restore of the checkpoint: the start-failure table, as a restore
    poll,          // the loop: only a command that did not answer gives the VM up
    pause,         // the loop's pause and resume: a locked session or no answer gives it up
    snapshot,      // the loop's checkpoint: any failure gives the VM up
    stop,          // a power-off or save for an end: the VM stops whatever the tool answered
    tear_down,     // the end: the VM removed, or the end left to the next run
};

// The job's end after a cell.
enum class END {
    on,     // the job goes on
    later,  // a temporary exit; the VM (and its snapshot) kept for a later run
    final,  // a final end; the VM neither running nor registered
    kept,   // a final end with the VM left registered: a failed restore's -148
};

class FaultMatrix;

struct MATRIX_ROW {
    const char* kind;
    const char* pattern;  // the fault plan's pattern of the command
    BEFORE before;
    double deadline;                   // of the command's kind
    int (*operation)(FaultMatrix& t);  // runs the command; its result
    std::vector<int> expected;         // one result per fault
    STAGE stage;
    std::vector<END> ends;  // one job end per fault
};

void PrintTo(const MATRIX_ROW& row, std::ostream* os) {
    *os << row.kind;
}

class FaultMatrix : public SimTest, public ::testing::WithParamInterface<MATRIX_ROW> {
  public:
    vboxmanage::VBOX_VM& vm() { return vm_; }
    // rc, or STILL_RUNNING when the simulator still runs a VM (one killed with SIGKILL is given
    // the moment it takes to be gone).
    int unless_running(int rc) {
        for (int tries = 0; tries < 200; ++tries) {
            if (sim({"list", "runningvms"}).empty())
                return rc;
        }
        return STILL_RUNNING;
    }
    int flags() { return (vm_.is_online ? 2 : 0) + (vm_.is_paused ? 1 : 0); }
    bool registered() { return sim({"list", "vms"}).find("\"quarn_test\"") != std::string::npos; }

    void run_cell(const MATRIX_ROW& row, const FAULT& fault);

  private:
    void get_ready(BEFORE before);
    END end_of_start(int result);
    END job_end(const MATRIX_ROW& row, int result, bool timed_out);
};

// What bring-up makes of a step's result, and the start-failure table's row for it; a final
// row's tear-down is carried out.
END FaultMatrix::end_of_start(int result) {
    if (result == 0)
        return END::on;
    START_FAILURE row = classify_start_failure(result, vm_);
    switch (row.kind) {
        case START_FAILURE_KIND::TEMPORARY:
        case START_FAILURE_KIND::TEMPORARY_TOOL_DIED:
            return END::later;
        case START_FAILURE_KIND::FINAL_KEEP_VM:
            return END::kept;
        default:
            return vm_.tear_down_machine() == 0 ? END::final : END::later;
    }
}

END FaultMatrix::job_end(const MATRIX_ROW& row, int result, bool timed_out) {
    switch (row.stage) {
        case STAGE::host:
            return result == (row.expected.back() == YES ? YES : 0) ? END::on : END::later;
        case STAGE::ignored:
        case STAGE::stop:
            return END::on;
        case STAGE::registration:
            return result == 0 || result == NOT_FOUND ? END::on : END::later;
        case STAGE::restore:
            vm_.restore_failed = result != 0 && result != NOT_FOUND;
            return end_of_start(result);
        case STAGE::start:
            return end_of_start(result);
        case STAGE::poll:
            return timed_out ? END::later : END::on;
        case STAGE::pause:
            return result == LOCKED || result == TIMEOUT || timed_out ? END::later : END::on;
        case STAGE::snapshot:
            return result != 0 ? END::later : END::on;
        case STAGE::tear_down:
            return result == 0 ? END::final : END::later;
    }
    return END::on;
}

void FaultMatrix::get_ready(BEFORE before) {
    StderrCapture quiet;
    // The guest idles; its VM process stays however long the cell takes.
    write_file("vm_image.vdi", "cpu 0\n");
    plan("idle-limit 1000000\n");
    if (before == BEFORE::nothing)
        return;
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    switch (before) {
        case BEFORE::nothing:
        case BEFORE::prepared:
            return;
        case BEFORE::built:
        case BEFORE::file_only:
        case BEFORE::snapshot_off:
            ASSERT_EQ(vm_.build_machine(), 0);
            if (before == BEFORE::file_only)
                sim({"unregistervm", "quarn_test"});
            if (before == BEFORE::snapshot_off)
                sim({"snapshot", "quarn_test", "take", "quarn_60"});
            return;
        default:
            break;
    }
    ASSERT_EQ(vm_.bring_up_machine(false), 0);
    vm_.refresh_state(false);
    ASSERT_TRUE(vm_.is_online);
    if (before == BEFORE::paused) {
        ASSERT_EQ(vm_.pause_machine(), 0);
    }
    if (before == BEFORE::paused_elsewhere)
        sim({"controlvm", "quarn_test", "pause"});
    if (before == BEFORE::two_snapshots) {
        sim({"snapshot", "quarn_test", "take", "quarn_60"});
        sim({"snapshot", "quarn_test", "take", "quarn_120"});
    }
}

void FaultMatrix::run_cell(const MATRIX_ROW& row, const FAULT& fault) {
    get_ready(row.before);
    if (HasFatalFailure())
        return;
    std::string line = fault.plan;
    line.replace(line.find("%s"), 2, row.pattern);
    plan("idle-limit 1000000\n" + line + "\n");
    size_t index = static_cast<size_t>(&fault - faults().data());
    int expected = row.expected[index];

    StderrCapture err;
    const unsigned timeouts_before = vbm_timeout_count();
    double started = now_seconds();
    int result = row.operation(*this);
    double took = now_seconds() - started;
    END end = job_end(row, result, vbm_timeout_count() != timeouts_before);
    std::string log = err.text();

    if (expected == FAILED) {
        EXPECT_NE(result, 0) << "success reported for a failure\n" << log;
    } else {
        EXPECT_EQ(result, expected) << log;
    }
    // Retries (31 s at most) and a stop's wait for the VM to go offline (300 s) come on top of
    // the command's own deadline.
    EXPECT_LT(took, row.deadline + 360) << "longer than the command's deadline allows";
    if (std::string(fault.name) == "Hang") {
        EXPECT_GE(took, row.deadline) << "the hung command was not waited for";
    }
    struct stat st;
    off_t trace = stat("vbox_trace.txt", &st) == 0 ? st.st_size : 0;
    EXPECT_LT(trace, 2 * 1024 * 1024) << "trace not bounded";
    EXPECT_LT(log.size(), 1024u * 1024u) << "job log not bounded";

    EXPECT_EQ(static_cast<int>(end), static_cast<int>(row.ends[index])) << "the job's end\n" << log;
    if (end == END::final) {
        EXPECT_FALSE(registered()) << "a final end left the VM registered";
        EXPECT_EQ(unless_running(0), 0) << "a final end left the VM running";
    }
}

int build(FaultMatrix& t) {
    return t.vm().build_machine();
}

const MATRIX_ROW ROWS[] = {
    // The build's steps: a step whose failure ends the build, and one whose result is ignored.
    {"Createvm",
     "createvm",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     build,
     {LOCKED, RPC, DENIED, SILENT, FAILED, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::final, END::later, END::on}},
    {"ModifyvmMemory",
     "modifyvm * --memory",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     build,
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::on, END::later, END::on}},
    {"ModifyvmIgnoredDevice",
     "modifyvm * --usb",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     build,
     {0, 0, 0, 0, 0, 0, 0},
     STAGE::start,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    {"Storagectl",
     "storagectl * --name * --add",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     build,
     {LOCKED, RPC, DENIED, SILENT, FAILED, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::final, END::later, END::on}},
    {"Storageattach",
     "storageattach",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     build,
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::on, END::later, END::on}},
    {"Sharedfolder",
     "sharedfolder",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) {
         t.vm().enable_shared_directory = true;
         mkdir("shared", 0771);
         return t.vm().build_machine();
     },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::on, END::later, END::on}},
    {"BandwidthctlAdd",
     "bandwidthctl * add",
     BEFORE::prepared,
     VBM_CONFIGURATION_SECONDS,
     build,
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::on, END::later, END::on}},
    {"Registervm",
     "registervm",
     BEFORE::file_only,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().register_machine_file(); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::on, END::later, END::on}},
    // Queries whose answer is read.
    {"RegistrationQuery",
     "showvminfo quarn_test --machinereadable",
     BEFORE::built,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().check_registration(); },
     {LOCKED, RPC, DENIED, SILENT, UNKNOWN, TIMEOUT, 0},
     STAGE::registration,
     {END::later, END::later, END::later, END::later, END::later, END::later, END::on}},
    {"StatePoll",
     "showvminfo quarn_test --machinereadable",
     BEFORE::paused_elsewhere,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) {
         t.vm().refresh_state(false);
         return t.flags();
     },
     {FLAGS_KEPT, FLAGS_KEPT, FLAGS_KEPT, FLAGS_KEPT, FLAGS_KEPT, FLAGS_KEPT, FLAGS_READ},
     STAGE::poll,
     {END::on, END::on, END::on, END::on, END::on, END::later, END::on}},
    {"ShowhdinfoDiskKnown",
     "showhdinfo",
     BEFORE::built,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().disk_already_known() ? YES : NO; },
     {NO, NO, NO, NO, YES, NO, YES},
     STAGE::ignored,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    {"ShowhdinfoDiskOwner",
     "showhdinfo",
     BEFORE::built,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().unregister_leftover_machine(); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::on, END::later, END::on}},
    {"ListHostinfo",
     "list hostinfo",
     BEFORE::prepared,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) {
         std::string message;
         return t.vm().check_host_ready(message) ? YES : NO;
     },
     {NO, NO, NO, NO, NO, NO, YES},
     STAGE::host,
     {END::later, END::later, END::later, END::later, END::later, END::later, END::on}},
    {"ListExtpacks",
     "list extpacks",
     BEFORE::prepared,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().remote_desktop_extension_present() ? YES : NO; },
     {NO, NO, NO, NO, NO, NO, YES},
     STAGE::ignored,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    // Its result is ignored: the guest additions disc is then left out of the VM.
    {"ListSystemproperties",
     "list systemproperties",
     BEFORE::nothing,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().prepare_hypervisor_context(); },
     {0, 0, 0, 0, 0, 0, 0},
     STAGE::ignored,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    {"ListBridgedifs",
     "list bridgedifs",
     BEFORE::prepared,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) {
         std::string name;
         return t.vm().find_default_bridge_interface(name);
     },
     {NOT_FOUND, NOT_FOUND, NOT_FOUND, NOT_FOUND, NOT_FOUND, NOT_FOUND, 0},
     STAGE::ignored,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    {"Version",
     "--version",
     BEFORE::nothing,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().prepare_hypervisor_context(); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::host,
     {END::later, END::later, END::later, END::later, END::on, END::later, END::on}},
    {"DebugvmStatistics",
     "debugvm",
     BEFORE::running,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) {
         double bytes = 0;
         return t.vm().read_bytes_received(bytes);
     },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::poll,
     {END::on, END::on, END::on, END::on, END::on, END::later, END::on}},
    // Run control. A start that answers success without starting finds no VM process.
    {"Startvm",
     "startvm",
     BEFORE::built,
     VBM_LONG_SECONDS,
     [](FaultMatrix& t) { return t.vm().launch_machine(); },
     {LOCKED, RPC, DENIED, SILENT, NO_PID, TIMEOUT, 0},
     STAGE::start,
     {END::later, END::later, END::final, END::later, END::final, END::later, END::on}},
    {"ControlvmPause",
     "controlvm * pause",
     BEFORE::running,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().pause_machine(); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::pause,
     {END::later, END::on, END::on, END::on, END::on, END::later, END::on}},
    {"ControlvmResume",
     "controlvm * resume",
     BEFORE::paused,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().resume_machine(); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::pause,
     {END::later, END::on, END::on, END::on, END::on, END::later, END::on}},
    // A VM that does not stop when asked is killed: never left running.
    {"ControlvmPoweroff",
     "controlvm * poweroff",
     BEFORE::running,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.unless_running(t.vm().power_off_machine()); },
     {0, 0, 0, 0, 0, 0, 0},
     STAGE::stop,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    {"ControlvmSavestate",
     "controlvm * savestate",
     BEFORE::running,
     VBM_LONG_SECONDS,
     [](FaultMatrix& t) { return t.unless_running(t.vm().save_machine_state()); },
     {0, 0, 0, 0, 0, 0, 0},
     STAGE::stop,
     {END::on, END::on, END::on, END::on, END::on, END::on, END::on}},
    {"ControlvmCpuCap",
     "controlvm * cpuexecutioncap",
     BEFORE::running,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().set_cpu_cap(50); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::poll,
     {END::on, END::on, END::on, END::on, END::on, END::later, END::on}},
    {"BandwidthctlSet",
     "bandwidthctl * set",
     BEFORE::running,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().set_network_cap(100); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::poll,
     {END::on, END::on, END::on, END::on, END::on, END::later, END::on}},
    {"ControlvmLink",
     "controlvm * setlinkstate1",
     BEFORE::running,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().set_guest_network(true); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::poll,
     {END::on, END::on, END::on, END::on, END::on, END::later, END::on}},
    // Snapshots.
    {"SnapshotTake",
     "snapshot * take",
     BEFORE::running,
     VBM_LONG_SECONDS,
     [](FaultMatrix& t) { return t.vm().take_checkpoint_snapshot(180); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::snapshot,
     {END::later, END::later, END::later, END::later, END::on, END::later, END::on}},
    {"SnapshotList",
     "snapshot * list",
     BEFORE::two_snapshots,
     VBM_QUERY_SECONDS,
     [](FaultMatrix& t) { return t.vm().prune_snapshots(false); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::snapshot,
     {END::later, END::later, END::later, END::later, END::on, END::later, END::on}},
    {"SnapshotDelete",
     "snapshot * delete",
     BEFORE::two_snapshots,
     VBM_LONG_SECONDS,
     [](FaultMatrix& t) { return t.vm().prune_snapshots(false); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::snapshot,
     {END::later, END::later, END::later, END::later, END::on, END::later, END::on}},
    {"SnapshotRestorecurrent",
     "snapshot * restorecurrent",
     BEFORE::snapshot_off,
     VBM_LONG_SECONDS,
     [](FaultMatrix& t) { return t.vm().restore_checkpoint_snapshot(); },
     {LOCKED, RPC, DENIED, SILENT, 0, TIMEOUT, 0},
     STAGE::restore,
     {END::later, END::kept, END::final, END::later, END::on, END::later, END::on}},
    // The tear-down: a VM that could not be unregistered says so (also when the tool claimed
    // success), and the end waits for the next run; closing media is best effort, but a step
    // that does not answer stops the tear-down there.
    {"Unregistervm",
     "unregistervm",
     BEFORE::built,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().tear_down_machine(); },
     {LOCKED, RPC, DENIED, SILENT, STILL_REGISTERED, TIMEOUT, 0},
     STAGE::tear_down,
     {END::later, END::later, END::later, END::later, END::later, END::later, END::final}},
    {"Closemedium",
     "closemedium",
     BEFORE::built,
     VBM_CONFIGURATION_SECONDS,
     [](FaultMatrix& t) { return t.vm().tear_down_machine(); },
     {0, 0, 0, 0, 0, TIMEOUT, 0},
     STAGE::tear_down,
     {END::final, END::final, END::final, END::final, END::final, END::later, END::final}},
};

TEST_P(FaultMatrix, EveryFaultEndsAsTheCommandsKindCallsFor) {
    const MATRIX_ROW& row = GetParam();
    if (in_faketime_child()) {
        run_cell(row, faults()[static_cast<size_t>(atoi(getenv("GK_FAULT_CELL")))]);
        return;
    }
    if (!have_faketime())
        GTEST_SKIP() << "faketime not installed";
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(self->test_suite_name()) + "." + self->name();
    for (size_t f = 0; f < faults().size(); ++f) {
        std::string out;
        // Cells kill VM processes: no shared clock, whose lock a killed process could keep.
        int status = run_self_under_faketime(name, "x200", out,
                                             {"GK_FAULT_CELL=" + std::to_string(f)}, false);
        EXPECT_EQ(status, 0) << row.kind << " x " << faults()[f].name << "\n" << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos)
            << row.kind << " x " << faults()[f].name << "\n"
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrix, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<MATRIX_ROW>& row) {
                             return std::string(row.param.kind);
                         });

}  // namespace
