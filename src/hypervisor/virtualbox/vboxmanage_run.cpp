// Starting, stopping, pausing and polling the VM through VBoxManage; its process.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "hypervisor/virtualbox/vboxmanage_helpers.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace vboxmanage {

void VBOX_VM::refresh_state(bool log_changes) {
    static std::string last_reported = "poweroff";

    if (machine_pid != 0 && !process_exists(machine_pid))
        log_line("Status Report: virtualbox/vboxheadless is no longer running.");

    // Every poll asks the tool afresh, even when the last answer is milliseconds old: right
    // after the start, the online wait's poll, the poll with change logging once the priority is
    // lowered and the first pass's poll follow one another, each a step of its own.
    VBM_COMMAND cmd = on_vm("showvminfo", machine_name);
    cmd.word("--machinereadable").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "VM state", VBM_SILENT);
    std::string value;
    if (rc == 0 && parse_vm_state(output, value)) {
        bool known = false;
        VBOX_STATE_FLAGS flags = map_vm_state(value, known);
        is_online = flags.is_online;
        is_paused = flags.is_paused;
        is_saving = flags.is_saving;
        is_restoring = flags.is_restoring;
        is_crashed = flags.is_crashed;
        // Both lines only on a change: a VM that stays off is not reported on every poll.
        if (log_changes && value != last_reported) {
            if (!known)
                log_line("VM is no longer is a running state. It is in '%s'.", value.c_str());
            log_line("VM state change detected. (old = '%s', new = '%s')", last_reported.c_str(),
                     value.c_str());
            last_reported = value;
        }
    }
    // One look at the log serves the failure scans' tail and the relay.
    follow_machine_log();
    if (is_online)
        machine_log_text = followed_machine_log(true, VBOX_LOG_TAIL_BYTES);
    relay_followed_guest_log_lines();
}

int VBOX_VM::launch_machine() {
    log_line("Starting VM. (%s, slot#%d)", machine_name.c_str(), init_data_slot());
    VBM_COMMAND cmd = on_vm("startvm", machine_name);
    if (headless)
        cmd.word("--type").word("headless");
    std::string output;
    int rc = vbm_popen(cmd, output, "start VM", VBM_SINGLE_TRY);
    if (rc == 0) {
        int attempts = 0;
        for (;;) {
            sleep_seconds(1);
            ++attempts;
            discover_machine_pid();
            if (machine_pid != 0)
                break;
            if (attempts > VBOX_PID_ATTEMPTS) {
                rc = ERR_TIMEOUT;
                break;
            }
        }
    }
    if (rc == 0)
        log_line("Successfully started VM. (PID = '%d')", machine_pid);
    else
        log_line("VM failed to start.");
    return rc;
}

int VBOX_VM::discover_machine_pid() {
    std::string log;
    read_machine_log(log, false, VBOX_LOG_TAIL_BYTES);
    int pid = 0;
    if (!parse_process_id(log, pid))
        return ERR_NOT_FOUND;
    machine_pid = pid;
    return 0;
}

int VBOX_VM::stop_machine(bool power_off) {
    log_line(power_off ? "Powering off VM." : "Stopping VM.");
    // Flags can be stale (a launch that timed out, a VM left by an earlier run): look first.
    refresh_state(false);
    if (!is_online)
        return 0;

    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word(power_off ? "poweroff" : "savestate");
    std::string output;
    int rc = vbm_popen(cmd, output, power_off ? "poweroff VM" : "stop VM", VBM_SINGLE_TRY);
    if (rc == 0) {
        double deadline = now_seconds() + VBOX_STOP_TIMEOUT_SECONDS;
        for (;;) {
            refresh_state(false);
            if (!is_online && !is_saving)
                break;
            if (now_seconds() > deadline)
                break;
            sleep_seconds(1);
        }
    }
    if (is_online) {
        log_line(power_off ? "VM did not power off when requested."
                           : "VM did not stop when requested.");
        int killed = kill_process(machine_pid);
        log_line(killed == 0 ? "VM was successfully terminated."
                             : "VM was NOT successfully terminated.");
        return killed;
    }
    log_line("Successfully stopped VM.");
    return 0;
}

int VBOX_VM::save_machine_state() {
    return stop_machine(false);
}

int VBOX_VM::power_off_machine() {
    return stop_machine(true);
}

int VBOX_VM::pause_machine() {
    restore_machine_priority();
    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word("pause");
    std::string output;
    int rc = vbm_popen(cmd, output, "pause VM", VBM_STOP);
    if (rc == 0)
        is_paused = true;
    return rc;
}

int VBOX_VM::resume_machine() {
    lower_machine_priority();
    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word("resume");
    std::string output;
    int rc = vbm_popen(cmd, output, "resume VM", VBM_STOP);
    if (rc == 0)
        is_paused = false;
    return rc;
}

int VBOX_VM::collect_machine_exit_status(int& status) {
    status = 0;
    // waitpid(0 or below) would reap any child of ours.
    if (machine_pid <= 0)
        return 0;
    int raw = 0;
    if (waitpid(machine_pid, &raw, WNOHANG) == machine_pid)
        status = raw;
    return 0;
}

double VBOX_VM::machine_cpu_seconds() {
    double seconds = process_tree_cpu_time(machine_pid);
    if (seconds > peak_cpu_seconds)
        peak_cpu_seconds = seconds;
    return peak_cpu_seconds;
}

namespace {

// The thread ids of a process; just the pid when its task list cannot be read.
std::vector<int> threads_of(int pid) {
    std::vector<int> tids;
    DIRECTORY_LISTER tasks("/proc/" + std::to_string(pid) + "/task");
    for (std::string name; tasks.next_entry(name);) {
        int tid = atoi(name.c_str());
        if (tid > 0)
            tids.push_back(tid);
    }
    if (tids.empty())
        tids.push_back(pid);
    return tids;
}

// The nice value of every thread of the VM process (on Linux it is per thread: one call on the
// pid reaches only the main thread, and the guest's processors run in the others). 0,
// ERR_NOT_FOUND when the process is gone, or ERR_USER_PERMISSION (an unprivileged user may not
// lower it again). A thread that ended meanwhile does not count.
int set_machine_nice(int pid, int nice) {
    if (pid == 0)
        return 0;
    bool reached = false, refused = false;
    for (int tid : threads_of(pid)) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0)
            reached = true;
        else if (errno != ESRCH)
            refused = true;
    }
    if (refused)
        return ERR_USER_PERMISSION;
    return reached ? 0 : ERR_NOT_FOUND;
}

}  // namespace

int VBOX_VM::lower_machine_priority() {
    return set_machine_nice(machine_pid, 10);
}

int VBOX_VM::restore_machine_priority() {
    return set_machine_nice(machine_pid, 0);
}

}  // namespace vboxmanage
