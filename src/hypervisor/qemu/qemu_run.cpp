// Run control of the QEMU VM: launch, state polling over the open monitor connection, stop,
// save, pause and resume, the guest's console lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hypervisor/qemu/deadline.h"
#include "hypervisor/qemu/json_access.h"
#include "hypervisor/qemu/qemu_host.h"
#include "hypervisor/qemu/qemu_process.h"
#include "hypervisor/qemu/qemu_snapshots.h"
#include "hypervisor/qemu/qemu_status.h"
#include "hypervisor/qemu/qemu_trace.h"
#include "hypervisor/qemu/qemu_vm.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace qemu {

namespace {

// A relayed guest line is cut here: the guest's text is not ours to store unbounded.
constexpr size_t GUEST_LINE_LIMIT = 1024;
constexpr size_t CONSOLE_CHUNK = 64 * 1024;

long long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int VBOX_VM::qmp_command(const std::string& command, const nlohmann::json& arguments,
                         double timeout) {
    nlohmann::json result;
    int rc = qmp_.execute(command, arguments, result, timeout);
    std::string line = "qmp " + command;
    if (arguments.is_object() && !arguments.empty())
        line += " " + qemu_json::dump(arguments);
    qemu_trace(line, rc, rc ? qmp_.error_text() : qemu_json::dump(result));
    return rc;
}

// --- the process ---------------------------------------------------------------------------

bool VBOX_VM::is_our_qemu(int pid) {
    if (pid <= 0)
        return false;
    if (child_.pid() == pid)
        return child_.running();
    // A QEMU this run did not start counts only while it holds this VM's pid file: the number
    // in a file that a killed QEMU left may since have been given to any other process.
    return pid_file_holder(run_files().pid_file) == pid && is_qemu_process(pid);
}

bool VBOX_VM::qemu_alive() {
    if (child_.pid() != 0)
        return child_.running();
    return machine_pid > 0 && pid_file_holder(run_files().pid_file) == machine_pid;
}

int VBOX_VM::kill_our_qemu() {
    expected_end_ = true;  // our kill, not the host's
    if (child_.pid() != 0)
        return child_.kill_and_reap(QEMU_QUIT_TIMEOUT) ? 0 : ERR_KILL_FAILED;
    int pid = pid_file_holder(run_files().pid_file);
    if (pid == 0)
        return 0;  // nobody holds the VM's pid file: no QEMU of ours runs
    if (!is_qemu_process(pid) || signal_pid_file_holder(run_files().pid_file, pid, SIGKILL) != 0)
        return ERR_KILL_FAILED;
    DEADLINE deadline(QEMU_QUIT_TIMEOUT);
    while (pid_file_holder(run_files().pid_file) == pid) {
        if (deadline.passed())
            return ERR_KILL_FAILED;
        usleep(10000);
    }
    return 0;
}

int VBOX_VM::connect_monitor(bool fresh_process) {
    int rc = fresh_process ? wait_for_monitor()
                           : qmp_.connect_unix(run_files().monitor_socket, QMP_QUERY_TIMEOUT);
    if (rc == 0)
        rc = qmp_.handshake(QMP_QUERY_TIMEOUT);
    if (rc && fresh_process) {
        // Most often QEMU refused the machine: its own words are in its log.
        DEADLINE patience(1);
        while (child_.running() && !patience.passed())
            usleep(10000);
        if (child_.ended()) {
            int status = child_.status();
            log_line("ERROR: QEMU ended while starting (%s %d); its messages are in %s.",
                     WIFSIGNALED(status) ? "signal" : "exit status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), QEMU_LOG_FILE);
        }
    }
    if (rc) {
        log_line("ERROR: can't reach QEMU's monitor: %s", qmp_.error_text().c_str());
        qmp_.close();
        return rc;
    }
    shutdown_seen_ = false;
    expected_end_ = false;
    state_saved_ = false;
    unanswered_since_ = -1;
    share_queue_looked_up_ = false;
    share_queue_path_.clear();
    return 0;
}

int VBOX_VM::wait_for_monitor() {
    DEADLINE deadline(QEMU_LAUNCH_TIMEOUT);
    const std::string socket = run_files().monitor_socket;
    for (;;) {
        if (qmp_.connect_unix(socket, 0) == 0)
            return 0;
        if (!child_.running())
            return ERR_EXEC_FAILED;
        if (deadline.passed()) {
            log_line("ERROR: QEMU's monitor did not open within %.0f s.", QEMU_LAUNCH_TIMEOUT);
            return ERR_TIMEOUT;
        }
        usleep(20000);
    }
}

int VBOX_VM::start_process() {
    QEMU_RUN_FILES files = run_files();
    int holder = pid_file_holder(files.pid_file);
    if (holder != 0) {
        // Another QEMU still runs this VM's files: a second one would share its disks.
        log_line("ERROR: a QEMU process (%d) still holds %s; the VM is not started twice.", holder,
                 files.pid_file.c_str());
        return ERR_EXEC_FAILED;
    }
    // Leftovers of a QEMU that was killed: it cannot clean up after itself.
    remove(files.pid_file.c_str());
    remove(files.monitor_socket.c_str());
    remove(files.throttle_socket.c_str());

    std::vector<std::string> argv = {QEMU_SYSTEM_PROGRAM};
    std::vector<std::string> machine_args = machine_arguments(machine_);
    std::vector<std::string> per_run = run_arguments(files, sandbox_available_);
    argv.insert(argv.end(), machine_args.begin(), machine_args.end());
    argv.insert(argv.end(), per_run.begin(), per_run.end());

    // Lines the guest wrote in earlier runs were relayed then; QEMU starts its log afresh.
    long long size = file_size(files.console_file.c_str());
    console_offset_ = size > 0 ? size : 0;
    machine_log_size_ = -2;

    std::string line;
    for (const std::string& a : argv)
        line += (line.empty() ? "" : " ") + a;
    std::string why;
    // Start-up errors come before QEMU's own log takes over: its standard output and error go
    // where the failure scans and the log dump look.
    int rc = child_.start(argv, files.log_file, {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}, why);
    qemu_trace(line, rc, rc ? why : "pid " + std::to_string(child_.pid()));
    if (rc) {
        log_line("ERROR: QEMU did not start (%d): %s", rc, why.c_str());
        return rc;
    }
    machine_pid = child_.pid();
    state_ = state_from_status("prelaunch");
    return connect_monitor(true);
}

int VBOX_VM::slot_number() {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);
    return aid.slot;
}

void VBOX_VM::fall_back_to_tcg(const std::string& why) {
    log_line(
        "NOTE: KVM can't run this VM (%s): from now on it runs under TCG emulation, which "
        "is slow.",
        why.c_str());
    QEMU_MACHINE m = machine_;
    m.accel = "tcg";
    write_machine_file(m);
}

int VBOX_VM::probe_kvm() {
    DEADLINE deadline(KVM_PROBE_SECONDS);
    while (!deadline.passed()) {
        nlohmann::json status;
        if (qmp_.execute("query-status", nlohmann::json::object(), status, QMP_QUERY_TIMEOUT))
            return 0;  // gone already: the state poll tells why
        std::string s = qemu_json::text(status, "status");
        if (s == "internal-error") {
            return QEMU_STATUS_KVM_FAILED;
        }
        if (s != "running")
            return 0;
        usleep(100000);
    }
    forget_kvm_unusable(kvm_memory_file());
    return 0;
}

int VBOX_VM::prepare_started_machine() {
    int rc = load_pending_snapshot();
    if (rc)
        return rc;
    if (machine_.network &&
        (rc = qmp_command("set_link", {{"name", QEMU_NIC_ID}, {"up", !network_blocked}})))
        return rc;
    if ((rc = qmp_command("cont", nlohmann::json::object())))
        return rc;
    if (cpu_cap_percent_ < 100)
        apply_cpu_cap();
    return 0;
}

int VBOX_VM::run_process_once() {
    // A start that KVM fails is made again: the snapshot it loaded is loaded again.
    std::string restore_tag = pending_restore_tag_;
    lost_without_shutdown_ = false;
    int rc = start_process();
    if (rc == 0)
        rc = prepare_started_machine();
    if (rc == 0 && machine_.accel == "kvm")
        rc = probe_kvm();
    if (rc == 0)
        drop_used_saved_state();
    if (rc == QEMU_STATUS_KVM_FAILED)
        pending_restore_tag_ = restore_tag;
    return rc;
}

int VBOX_VM::launch_machine() {
    log_line("Starting VM. (%s, slot#%d)", machine_name.c_str(), slot_number());
    int rc = machine_read_ ? 0 : read_machine();
    if (rc) {
        log_line("ERROR: the VM's machine file %s can't be read.", machine_file().c_str());
    } else {
        std::string why;
        if (machine_.accel == "kvm" &&
            (kvm_remembered_unusable(kvm_memory_file(), now_seconds(), why) ||
             !kvm_usable(kvm_device, why)))
            fall_back_to_tcg(why);
        rc = run_process_once();
        if (rc == QEMU_STATUS_KVM_FAILED) {
            // A KVM that opens but cannot run a guest (nested without support, a broken
            // module): the same run goes on under TCG, and the user's later VMs start there.
            why = "QEMU reports status internal-error under KVM";
            remember_kvm_unusable(kvm_memory_file(), now_seconds(), why);
            kill_our_qemu();
            forget_process();
            fall_back_to_tcg(why);
            rc = run_process_once();
        }
    }
    if (rc) {
        kill_our_qemu();
        forget_process();
        state_ = powered_off_state();
        log_line("VM failed to start.");
        return rc;
    }
    log_line("Successfully started VM. (PID = '%d')", machine_pid);
    return 0;
}

int VBOX_VM::discover_machine_pid() {
    int pid = child_.pid() != 0 ? child_.pid() : pid_file_holder(run_files().pid_file);
    if (pid == 0)
        return ERR_NOT_FOUND;
    machine_pid = pid;
    return 0;
}

int VBOX_VM::collect_machine_exit_status(int& status) {
    // QEMU's exit status says nothing about the job: how the VM ended comes from its events.
    status = 0;
    return 0;
}

double VBOX_VM::machine_cpu_seconds() {
    if (machine_pid != 0 && qemu_alive()) {
        double seconds = process_cpu_seconds(machine_pid);
        if (seconds > peak_cpu_seconds)
            peak_cpu_seconds = seconds;
    }
    return peak_cpu_seconds;
}

void VBOX_VM::forget_process() {
    qmp_.close();
    duty_cycle_.stop();
}

bool VBOX_VM::wait_until_gone(double timeout_seconds) {
    DEADLINE deadline(timeout_seconds);
    while (qemu_alive()) {
        if (deadline.passed())
            return false;
        if (qmp_.connected())
            qmp_.read_events(0.01);
        else
            usleep(10000);
        apply_events();
    }
    return true;
}

// --- state -------------------------------------------------------------------------------

QEMU_STATE VBOX_VM::unanswered_poll() {
    double now = monotonic_seconds();
    if (unanswered_since_ < 0) {
        unanswered_since_ = now - QMP_QUERY_TIMEOUT;
        log_line("WARNING: QEMU (PID %d) did not answer a state poll within %.0f s.", machine_pid,
                 QMP_QUERY_TIMEOUT);
    }
    // A frozen QEMU would otherwise sit unseen until the next checkpoint's stop times out.
    if (now - unanswered_since_ >= QEMU_UNANSWERED_LIMIT && unresponsive_hypervisor.empty()) {
        log_line("ERROR: QEMU (PID %d) has not answered for %.0f s.", machine_pid,
                 now - unanswered_since_);
        unresponsive_hypervisor = "QEMU";
    }
    return state_;  // a poll that fails changes nothing
}

void VBOX_VM::apply_events() {
    for (const QMP_EVENT& e : qmp_.take_events()) {
        if (e.name == "SHUTDOWN")
            shutdown_seen_ = true;
        else if (e.name == "BLOCK_IO_ERROR" && qemu_json::flag(e.data, "nospace"))
            disk_full_seen_ = true;
        else if (e.name == "GUEST_PANICKED")
            log_line("QEMU reports a guest panic.");
    }
}

QEMU_STATE VBOX_VM::poll_state() {
    // Events that came with the last replies, a shutdown among them, count before the end.
    apply_events();
    if (!qmp_.connected()) {
        // A QEMU of this VM that an earlier run of guestkeeper left running.
        int pid = pid_file_holder(run_files().pid_file);
        if (pid != 0 && is_our_qemu(pid)) {
            machine_pid = pid;
            connect_monitor(false);
        }
    }
    if (qmp_.connected()) {
        nlohmann::json status;
        int rc = 0;
        bool cycle_stopped = false;
        static const nlohmann::json no_arguments = nlohmann::json::object();
        duty_cycle_.while_still([&](bool stopped) {
            rc = qmp_.execute("query-status", no_arguments, status, QMP_QUERY_TIMEOUT);
            cycle_stopped = stopped;
        });
        apply_events();
        if (rc == 0) {
            unanswered_since_ = -1;
            std::string name = qemu_json::text(status, "status");
            if (name == "running")
                disk_full_seen_ = false;
            QEMU_STATE s = state_from_status(name, disk_full_seen_);
            // The duty cycle's pauses are the CPU cap at work, not a paused VM.
            if (s.is_paused && cycle_stopped)
                s = state_from_status("running");
            return s;
        }
        if (rc == ERR_TIMEOUT && qemu_alive())
            return unanswered_poll();
    }
    if (machine_pid != 0 && is_our_qemu(machine_pid))
        return state_;  // alive but not answering: nothing new to say
    // No process: say how it ended, once.
    forget_process();
    if (!state_.is_online && (!state_.is_crashed || state_.name == "aborted"))
        return state_;
    if (state_saved_)
        return saved_state();
    if (shutdown_seen_ || expected_end_)
        return state_.is_crashed ? state_ : powered_off_state();
    lost_without_shutdown_ = true;
    log_line("The QEMU process (%d) ended without a shutdown: it was killed on the host.",
             machine_pid);
    return aborted_state();
}

bool VBOX_VM::paused_for_full_disk() {
    return is_paused && disk_full_seen_;
}

void VBOX_VM::refresh_state(bool log_changes) {
    // A process whose monitor still answers is there: /proc is read only without one.
    if (machine_pid != 0 && !qmp_.connected() && !qemu_alive())
        log_line("Status Report: QEMU (PID %d) is no longer running.", machine_pid);

    QEMU_STATE s = poll_state();
    is_online = s.is_online;
    is_paused = s.is_paused;
    is_saving = s.is_saving;
    is_restoring = s.is_restoring;
    is_crashed = s.is_crashed;
    if (log_changes && s.name != last_reported_state_) {
        if (!s.known)
            log_line("VM is no longer is a running state. It is in '%s'.", s.name.c_str());
        log_line("VM state change detected. (old = '%s', new = '%s')", last_reported_state_.c_str(),
                 s.name.c_str());
        last_reported_state_ = s.name;
    }
    state_ = s;
    if (is_online) {
        // QEMU's log seldom grows: it is read again only when it did.
        long long size = file_size(QEMU_LOG_FILE);
        if (size != machine_log_size_) {
            machine_log_size_ = size;
            read_machine_log(machine_log_text, true, VBOX_LOG_TAIL_BYTES);
        }
    }
    relay_guest_log_lines();
}

bool VBOX_VM::open_console(const struct stat& at_path) {
    // QEMU appends to the one file for its whole life: it is opened again only when the name
    // stands for another file (a new QEMU made it afresh).
    if (console_fd_ && console_device_ == at_path.st_dev && console_inode_ == at_path.st_ino)
        return true;
    console_fd_.reset(open(QEMU_CONSOLE_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!console_fd_ || fstat(console_fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        console_fd_.reset();
        return false;
    }
    console_device_ = st.st_dev;
    console_inode_ = st.st_ino;
    return true;
}

void VBOX_VM::relay_console_line(const char* line, size_t length) {
    static const char marker[] = "Guest Log:";
    const char* end = line + length;
    const char* at = std::search(line, end, marker, marker + sizeof marker - 1);
    if (at == end)
        return;
    size_t text_length = std::min(static_cast<size_t>(end - at), GUEST_LINE_LIMIT);
    if (text_length > 0 && at[text_length - 1] == '\r')
        --text_length;
    log_line("%.*s", static_cast<int>(text_length), at);
}

void VBOX_VM::relay_guest_log_lines() {
    const char* path = QEMU_CONSOLE_FILE;
    struct stat st;
    if (stat(path, &st) != 0) {
        console_fd_.reset();
        return;
    }
    long long size = static_cast<long long>(st.st_size);
    if (console_offset_ < 0 || size < console_offset_)
        console_offset_ = console_offset_ < 0 ? size : 0;
    if (size > console_offset_) {
        if (!open_console(st))
            return;
        // One buffer for the process: the pass reads only what QEMU added.
        console_chunk_.resize(CONSOLE_CHUNK);
        ssize_t n = pread(console_fd_.get(), &console_chunk_[0], CONSOLE_CHUNK, console_offset_);
        if (n <= 0)
            return;
        size_t got = static_cast<size_t>(n);
        const char* chunk = console_chunk_.data();
        const char* last = static_cast<const char*>(memrchr(chunk, '\n', got));
        if (!last) {
            // A line longer than a whole chunk is no log line: pass over it.
            if (got == CONSOLE_CHUNK)
                console_offset_ += static_cast<long long>(got);
            return;
        }
        size_t done = static_cast<size_t>(last - chunk);
        for (size_t start = 0; start <= done;) {
            const char* line = chunk + start;
            const char* end = static_cast<const char*>(memchr(line, '\n', done + 1 - start));
            relay_console_line(line, static_cast<size_t>(end - line));
            start = static_cast<size_t>(end - chunk) + 1;
        }
        console_offset_ += static_cast<long long>(done + 1);
    }
    // QEMU appends to the console file: emptying it keeps it bounded.
    if (size > CONSOLE_LOG_LIMIT && console_offset_ >= size && truncate(path, 0) == 0)
        console_offset_ = 0;
}

// --- stop, save, pause, resume ------------------------------------------------------------

int VBOX_VM::stop_process(bool save_state) {
    log_line(save_state ? "Stopping VM." : "Powering off VM.");
    // Flags can be stale (a VM left by an earlier run): look first.
    refresh_state(false);
    if (!qmp_.connected() && !is_our_qemu(machine_pid))
        return 0;
    duty_cycle_.hold();
    int rc = 0;
    if (save_state && is_online && unresponsive_hypervisor.empty()) {
        double started = 0;
        std::string refusal;
        rc = save_snapshot(SAVED_STATE_TAG, started, &refusal);
        if (rc == 0)
            state_saved_ = true;
        if (rc == QEMU_STATUS_SNAPSHOT_BLOCKED) {
            // Nothing to save: the next run goes on from the last checkpoint, as after a kill.
            explain_share_blocks_snapshots(refusal);
            rc = 0;
        } else if (rc == QEMU_STATUS_SHARE_BUSY) {
            log_line("The VM's state is not saved: %s.", refusal.c_str());
            rc = 0;
        }
    }
    bool gone = false;
    if (!unresponsive_hypervisor.empty()) {
        rc = ERR_TIMEOUT;  // a QEMU that answers nothing is not asked to quit
    } else if (rc == 0) {
        expected_end_ = true;
        qmp_command("quit", nlohmann::json::object());
        gone = wait_until_gone(QEMU_QUIT_TIMEOUT);
    } else if (rc == QEMU_STATUS_GUEST_ENDED) {
        gone = wait_until_gone(QEMU_QUIT_TIMEOUT);
    }
    if (!gone) {
        log_line(save_state ? "VM did not stop when requested."
                            : "VM did not power off when requested.");
        int killed = kill_our_qemu();
        log_line(killed == 0 ? "VM was successfully terminated."
                             : "VM was NOT successfully terminated.");
        if (killed == 0)
            wait_until_gone(QEMU_QUIT_TIMEOUT);
        refresh_state(false);
        return killed;
    }
    refresh_state(false);
    log_line("Successfully stopped VM.");
    return 0;
}

int VBOX_VM::save_machine_state() {
    return stop_process(true);
}

int VBOX_VM::power_off_machine() {
    return stop_process(false);
}

int VBOX_VM::pause_machine() {
    restore_machine_priority();
    if (!qmp_.connected())
        return QEMU_STATUS_NOT_RUNNING;
    duty_cycle_.hold();
    int rc = qmp_command("stop", nlohmann::json::object());
    if (rc == 0)
        is_paused = true;
    return rc;
}

int VBOX_VM::resume_machine() {
    lower_machine_priority();
    if (!qmp_.connected())
        return QEMU_STATUS_NOT_RUNNING;
    // A guest that panicked while it was paused or between a checkpoint's tries stays as it is:
    // "cont" would run it on, and its crash would never be seen.
    nlohmann::json status;
    if (qmp_.execute("query-status", nlohmann::json::object(), status, QMP_QUERY_TIMEOUT) == 0 &&
        qemu_json::text(status, "status") == "guest-panicked")
        return 0;
    int rc = qmp_command("cont", nlohmann::json::object());
    if (rc == 0) {
        is_paused = false;
        duty_cycle_.release();
    }
    return rc;
}

int VBOX_VM::set_guest_network(bool enabled) {
    network_blocked = !enabled;
    log_line(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    // Without a process the link state is set when the VM starts.
    if (!qmp_.connected())
        return 0;
    return qmp_command("set_link", {{"name", QEMU_NIC_ID}, {"up", enabled}});
}

}  // namespace qemu
