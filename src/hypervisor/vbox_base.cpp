// The hypervisor-independent half of the VM object: bring-up and tear-down
// sequences, log readers and scans, the floppy pass-through.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "floppy/floppy_io.h"
#include "hypervisor/command_runner.h"
#include "hypervisor/vbox_output.h"
#include "hypervisor/vbox_vm.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

VBOX_BASE::VBOX_BASE() = default;

VBOX_BASE::~VBOX_BASE() {
    floppy.reset();
}

int VBOX_BASE::bring_up_machine(bool restore_checkpoint) {
    int rc = check_registration();
    if (rc == ERR_NOT_FOUND) {
        if (machine_file_exists()) {
            rc = register_machine_file();
            if (rc)
                return rc;
        } else {
            if (disk_already_known()) {
                rc = unregister_leftover_machine();
                if (rc)
                    return rc;
            }
            rc = build_machine();
            if (rc)
                return rc;
        }
    }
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
        if (rc)
            return rc;
    }
    if (runtime_status.no_heartbeat || runtime_status.quit_request)
        return VBOX_BRING_UP_ABANDONED;
    return launch_machine();
}

void VBOX_BASE::tear_down_machine() {
    power_off_machine();
    unregister_machine(true);
    sleep_seconds(5);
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
    int logged_pid = machine_log.process_id();
    if (machine_pid == 0 || (logged_pid != 0 && logged_pid != machine_pid))
        return;
    if (relayed_machine_pid != machine_pid) {
        relayed_machine_pid = machine_pid;
        last_guest_log_stamp = {{0, 0, 0, 0}};
    } else if (relayed_log_generation == machine_log.generation()) {
        return;  // the log is as it was: every line in it was looked at
    }
    relayed_log_generation = machine_log.generation();
    std::string log = followed_machine_log(true, VBOX_GUEST_LOG_TAIL_BYTES);
    for (const std::string& line : newer_guest_log_lines(log, last_guest_log_stamp))
        log_line("%s", line.c_str());
}

bool VBOX_BASE::machine_file_exists() {
    std::string slot;
    get_slot_dir(slot);
    std::string path = slot + "/" + machine_base_name + "/" + machine_base_name + ".vbox";
    return path_exists(path.c_str());
}

static bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (text.find(n) != std::string::npos)
            return true;
    }
    return false;
}

bool VBOX_BASE::log_shows_accel_disabled() {
    // VirtualBox 5 and later report a VT-x disabled in the BIOS as ALL_VMX_DISABLED.
    return contains_any(
        machine_log_text,
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
         "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED"});
}

bool VBOX_BASE::log_shows_accel_in_use() {
    return contains_any(machine_log_text, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_accel_unsupported() {
    return contains_any(machine_log_text, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_power_up_failure() {
    return contains_any(machine_log_text,
                        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    return contains_any(machine_log_text, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return contains_any(machine_log_text, {"EXIT_OUT_OF_MEMORY"});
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
    machine_log.refresh(machine_base_name + "/Logs/VBox.log", "VBox.log");
}

std::string VBOX_BASE::followed_machine_log(bool tail, unsigned limit) const {
    std::string text = machine_log.read(tail, limit);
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
    std::string copy = data;
    floppy->send(copy);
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
