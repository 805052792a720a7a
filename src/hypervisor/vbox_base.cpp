// The hypervisor-independent half of the VM object: bring-up and tear-down
// sequences, log readers and scans, the floppy pass-through.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "floppy/floppy_io.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

VBOX_BASE::VBOX_BASE() = default;

VBOX_BASE::~VBOX_BASE() {
    floppy.reset();
}

namespace {

// The slot's record of the VM whose build ran to its end: its name, written after the build's
// last command and removed before a build starts or anything of the VM is taken apart. A kill at
// any moment thus leaves either a whole VM named here or a VM that is not, and a VM that is not
// is never started. The record lives in the slot, not in the hypervisor, so that writing,
// reading and removing it cost no command that could fail or hang.
const char* const BUILT_MACHINE_FILE = "vbox_built_machine.txt";
const char* const BUILT_MACHINE_TEMP = "vbox_built_machine.txt.new";

bool build_finished(const std::string& name) {
    std::string text;
    if (load_file_string(BUILT_MACHINE_FILE, text, 4096) != 0)
        return false;
    trim_string(text);
    return text == name;
}

// A record that cannot be written costs a rebuild in a later run, never a half-built start.
void record_finished_build(const std::string& name) {
    int error = 0;
    if (write_file_atomically(BUILT_MACHINE_FILE, BUILT_MACHINE_TEMP, name + "\n", false, error) !=
        0)
        log_line("ERROR: can't write %s: %s", BUILT_MACHINE_FILE, strerror(error));
}

void forget_finished_build() {
    if (remove_file_retrying(BUILT_MACHINE_FILE) != 0)
        log_line("ERROR: can't remove %s", BUILT_MACHINE_FILE);
}

bool registration_unknown(int rc) {
    return rc != 0 && rc != ERR_NOT_FOUND;
}

}  // namespace

int VBOX_BASE::settled_registration() {
    int rc = check_registration();
    for (int query = 1; registration_unknown(rc) && query < VBOX_REGISTRATION_QUERIES; ++query) {
        sleep_seconds(VBOX_REGISTRATION_RETRY_SECONDS);
        rc = check_registration();
    }
    if (!registration_unknown(rc))
        return rc;
    log_line(
        "ERROR: VirtualBox did not say whether VM %s is registered (%d); it is neither "
        "started nor built now.",
        machine_base_name.c_str(), rc);
    return VBOX_REGISTRATION_UNKNOWN;
}

int VBOX_BASE::remove_machine(const std::string& id) {
    machine_name = id;
    // A running VM cannot be taken apart; it would go on running unregistered.
    power_off_machine();
    int rc = unregister_machine(false);
    machine_name = machine_base_name;
    return rc;
}

int VBOX_BASE::build_new_machine() {
    int rc;
    if (disk_already_known() && (rc = unregister_leftover_machine()))
        return rc;
    unregister_slot_leftovers();
    forget_finished_build();
    if ((rc = build_machine()))
        return rc;
    record_finished_build(machine_base_name);
    return 0;
}

void VBOX_BASE::unregister_slot_leftovers() {}

int VBOX_BASE::bring_up_machine(bool restore_checkpoint) {
    int rc = settled_registration();
    if (rc == VBOX_REGISTRATION_UNKNOWN)
        return rc;
    if (rc == ERR_NOT_FOUND && machine_file_exists() && (rc = register_machine_file()))
        return rc;
    if (rc == 0 && !build_finished(machine_base_name)) {
        log_line(
            "VM %s was not built to its end by an earlier run: it is removed (the job's "
            "images stay) and built again.",
            machine_base_name.c_str());
        if ((rc = remove_machine(machine_base_name)))
            return rc;
        rc = ERR_NOT_FOUND;
    }
    if (rc == ERR_NOT_FOUND && (rc = build_new_machine()))
        return rc;
    if (register_only)
        return ERR_FOPEN_FAILED;

    machine_name = machine_base_name;
    refresh_state(false);
    if (is_online) {
        if (power_off_machine())
            return ERR_PROCESS_DIDNT_EXIT;
    }
    if (restore_checkpoint) {
        rc = restore_checkpoint_snapshot();
        if (rc == ERR_NOT_FOUND) {
            // Nothing holds the checkpoint any more (the VM was built again, or its snapshots
            // were deleted): counting on from it would claim work the guest never kept.
            log_line(
                "WARNING: VM %s has no snapshot to go on from: the checkpoint is lost and the "
                "job starts again from its beginning.",
                machine_base_name.c_str());
            checkpoint_lost = true;
        } else if (rc) {
            restore_failed = true;
            return rc;
        }
    }
    if (runtime_status.no_heartbeat || runtime_status.quit_request)
        return VBOX_BRING_UP_ABANDONED;
    return launch_machine();
}

int VBOX_BASE::tear_down_machine() {
    // A service that let one step of the tear-down miss its deadline answers none of the
    // others: each would wait out a deadline of its own.
    VBM_STOP_AFTER_HANG hold;
    forget_finished_build();
    power_off_machine();
    int rc = unregister_machine(true);
    const bool hung = VBM_STOP_AFTER_HANG::service_hung();
    if (hung)
        log_line(
            "ERROR: VirtualBox did not answer while VM %s was taken apart; the tear-down "
            "stops here.",
            machine_name.c_str());
    else if (rc)
        log_line(
            "ERROR: VM %s could not be removed from VirtualBox (%d); the next run in this "
            "slot removes it.",
            machine_name.c_str(), rc);
    sleep_seconds(5);
    return hung ? ERR_TOOL_TIMEOUT : rc;
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string service_log, machine_log, trace;
    read_service_log(service_log, true, VBOX_LOG_TAIL_BYTES);
    read_machine_log(machine_log, true, VBOX_LOG_TAIL_BYTES);
    read_command_trace(trace, true, VBOX_LOG_TAIL_BYTES);
    int status = 0;
    collect_machine_exit_status(status);
    if (include_logs) {
        log_raw("\n    Hypervisor System Log:\n\n" + service_log + "\n    VM Execution Log:\n\n" +
                machine_log + "\n    VM Trace Log:\n\n" + trace);
    }
    if (status != 0)
        log_text("\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned>(status));
}

void VBOX_BASE::report_host_status() {}

void VBOX_BASE::relay_guest_log_lines() {
    follow_machine_log();
    relay_followed_guest_log_lines();
}

void VBOX_BASE::relay_followed_guest_log_lines() {
    // Before this run started its VM, the log is an earlier process's, whose lines the run that
    // supervised it relayed; a new process's time stamps begin again at 00:00:00.
    int logged_pid = machine_log_follower.process_id();
    if (machine_pid == 0 || (logged_pid != 0 && logged_pid != machine_pid))
        return;
    if (relayed_machine_pid != machine_pid) {
        relayed_machine_pid = machine_pid;
        last_guest_log_stamp = {{0, 0, 0, 0}};
        last_guest_log_stamp_lines = 0;
    } else if (relayed_log_generation == machine_log_follower.generation()) {
        return;  // the log is as it was: every line in it was looked at
    }
    relayed_log_generation = machine_log_follower.generation();
    std::string log = followed_machine_log(true, VBOX_GUEST_LOG_TAIL_BYTES);
    for (const std::string& line :
         newer_guest_log_lines(log, last_guest_log_stamp, last_guest_log_stamp_lines))
        log_line("%s", line.c_str());
}

bool VBOX_BASE::machine_file_exists() {
    std::string slot;
    get_slot_dir(slot);
    std::string path = slot + "/" + machine_base_name + "/" + machine_base_name + ".vbox";
    return path_exists(path.c_str());
}

bool VBOX_BASE::log_shows_accel_disabled() {
    return vm_log_shows(machine_log_text, LOG_FINDING::accel_disabled);
}

bool VBOX_BASE::log_shows_accel_in_use() {
    return vm_log_shows(machine_log_text, LOG_FINDING::accel_in_use);
}

bool VBOX_BASE::log_shows_accel_unsupported() {
    return vm_log_shows(machine_log_text, LOG_FINDING::accel_unsupported);
}

bool VBOX_BASE::log_shows_power_up_failure() {
    return vm_log_shows(machine_log_text, LOG_FINDING::power_up_failure);
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    return vm_log_shows(machine_log_text, LOG_FINDING::host_out_of_memory);
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return vm_log_shows(machine_log_text, LOG_FINDING::guest_out_of_memory);
}

bool VBOX_BASE::paused_for_full_disk() {
    return is_paused && log_shows_disk_full_pause(machine_log_text);
}

bool VBOX_BASE::hypervisor_newer_than(int major, int minor, int release) {
    int a = 0, b = 0, c = 0;
    if (!parse_version_numbers(hypervisor_version_text, a, b, c))
        return false;
    if (a != major)
        return a > major;
    if (b != minor)
        return b > minor;
    return c > release;
}

bool VBOX_BASE::get_slot_dir(std::string& dir) {
    char buffer[256];
    // Room for 254 characters: a path of 255 and more counts as not fitting.
    if (!getcwd(buffer, sizeof(buffer) - 1)) {
        dir.clear();
        return false;
    }
    dir = buffer;
    return !dir.empty();
}

// Copies `source` over `copy` when it exists, then reads the copy.
static void read_log_copy(const std::string& source, const std::string& copy, std::string& text,
                          bool tail, unsigned limit) {
    if (!source.empty() && path_exists(source.c_str()))
        copy_file(source.c_str(), copy.c_str());
    text.clear();
    if (path_exists(copy.c_str()))
        load_file_string(copy.c_str(), text, limit, tail);
    trim_log_tail(text, tail, limit);
}

int VBOX_BASE::read_service_log(std::string& text, bool tail, unsigned limit) {
    std::string slot;
    get_slot_dir(slot);
    read_log_copy(hypervisor_home_dir + "/VBoxSVC.log", slot + "/VBoxSVC.log", text, tail, limit);
    return 0;
}

int VBOX_BASE::read_machine_log(std::string& text, bool tail, unsigned limit) {
    follow_machine_log();
    text = followed_machine_log(tail, limit);
    return 0;
}

void VBOX_BASE::follow_machine_log() {
    // Paths relative to the slot directory, which is the working directory.
    machine_log_follower.refresh(machine_base_name + "/Logs/VBox.log", "VBox.log");
}

std::string VBOX_BASE::followed_machine_log(bool tail, unsigned limit) const {
    std::string text = machine_log_follower.read(tail, limit);
    trim_log_tail(text, tail, limit);
    return text;
}

int VBOX_BASE::read_command_trace(std::string& text, bool tail, unsigned limit) {
    std::string slot;
    get_slot_dir(slot);
    std::string path = slot + "/vbox_trace.txt";
    if (!path_exists(path.c_str()))
        return ERR_NOT_FOUND;
    read_log_copy("", path, text, tail, limit);
    return 0;
}

int VBOX_BASE::floppy_receive(std::string& data) {
    if (!enable_floppyio || !floppy)
        return 1;
    data = floppy->receive();
    return 0;
}

int VBOX_BASE::floppy_send(const std::string& data) {
    if (!enable_floppyio || !floppy)
        return 1;
    floppy->send(data);
    return 0;
}

int VBOX_BASE::start_hypervisor_service() {
    return ERR_EXEC_FAILED;
}

int VBOX_BASE::start_machine_frontend() {
    std::vector<std::string> args = {headless ? "VboxHeadless.exe" : "VirtualBox.exe", "--startvm",
                                     machine_name,
                                     headless ? "--vrde config" : "--no-startvm-errormsgbox"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int result = 0;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(errno);
    }
    if (pid < 0) {
        int err = errno;
        log_line("Status Report: Launching virtualbox/vboxheadless failed!.");
        log_line("        Error: %s (%d)", strerror(err), err);
        result = ERR_FORK_FAILED;
    } else {
        machine_pid = pid;
    }
    vbm_trace(args[0] + " " + args[1] + " " + args[2] + " " + args[3], result, "");
    return result;
}
