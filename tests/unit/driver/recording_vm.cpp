/*
 * Implements the fake VM on two paths: record() notes a call, and the script supplies the answer
 * where a test may want to vary it. The state flags is_online, is_paused and is_crashed are
 * separate from the script, and refresh_state copies the scripted state into them. A change to
 * that part of the script therefore shows in the flags only after the next refresh_state. Pause,
 * resume and the network switch change their flags at once.
 */
#include "unit/driver/recording_vm.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

const char* yes_no(bool value) {
    return value ? "true" : "false";
}

std::string with_argument(const char* name, const std::string& argument) {
    return std::string(name) + "(" + argument + ")";
}

// %g keeps six significant digits and drops trailing zeros: 60.0 becomes "60" and 1234567 becomes
// "1.23457e+06". Expected call texts must use this form.
std::string number_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

// The list is filled before the echo, so a failed write loses nothing in memory.
void RecordingVM::record(const std::string& call) {
    calls.push_back(call);
    if (!echo_)
        return;
    std::string line = call + "\n";
    size_t done = 0;
    // write may take only part of the line. If 10 of 15 bytes go out, done is 10 and the next
    // round sends the last 5.
    while (done < line.size()) {
        ssize_t n = write(echo_.get(), line.data() + done, line.size() - done);
        // A signal came before any byte was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Any other error drops the rest of the line. Stopping on 0 as well keeps the loop from
        // spinning without progress.
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

int RecordingVM::prepare_hypervisor_context() {
    record("prepare_hypervisor_context");
    return 0;
}

int RecordingVM::build_machine() {
    record("build_machine");
    return 0;
}

int RecordingVM::register_machine_file() {
    record("register_machine_file");
    return 0;
}

int RecordingVM::unregister_machine(bool delete_media) {
    record(with_argument("unregister_machine", yes_no(delete_media)));
    return 0;
}

int RecordingVM::unregister_leftover_machine() {
    record("unregister_leftover_machine");
    return 0;
}

// This is the only place that sets is_online and is_crashed. log_changes affects nothing but the
// recorded text.
void RecordingVM::refresh_state(bool log_changes) {
    record(with_argument("refresh_state", yes_no(log_changes)));
    is_online = script.online;
    is_paused = script.paused;
    is_crashed = script.crashed;
}

// Success does not put the VM online by itself: is_online waits for refresh_state to copy
// script.online.
int RecordingVM::launch_machine() {
    record("launch_machine");
    return 0;
}

int RecordingVM::save_machine_state() {
    record("save_machine_state");
    return 0;
}

int RecordingVM::power_off_machine() {
    record("power_off_machine");
    return 0;
}

// The flag moves only when the scripted result is 0. A later refresh_state overwrites it with
// script.paused, so a test whose pause should outlast a refresh must set that too.
int RecordingVM::pause_machine() {
    record("pause_machine");
    if (script.pause_result == 0)
        is_paused = true;
    return script.pause_result;
}

// Like pause_machine, a scripted failure leaves the flag as it was, so the VM still counts as
// paused.
int RecordingVM::resume_machine() {
    record("resume_machine");
    if (script.resume_result == 0)
        is_paused = false;
    return script.resume_result;
}

// The hook runs after the call is recorded and before the result is read. Calls it makes on the VM
// therefore follow this one in the list, and it can still change snapshot_result.
int RecordingVM::take_checkpoint_snapshot(double elapsed_seconds) {
    record(with_argument("take_checkpoint_snapshot", number_text(elapsed_seconds)));
    if (script.during_snapshot)
        script.during_snapshot(*this);
    return script.snapshot_result;
}

int RecordingVM::prune_snapshots(bool delete_all) {
    record(with_argument("prune_snapshots", yes_no(delete_all)));
    return 0;
}

int RecordingVM::restore_checkpoint_snapshot() {
    record("restore_checkpoint_snapshot");
    return 0;
}

int RecordingVM::bring_up_machine(bool restore_checkpoint) {
    record(with_argument("bring_up_machine", yes_no(restore_checkpoint)));
    return 0;
}

// The state flags stay untouched whatever the result.
int RecordingVM::tear_down_machine() {
    record("tear_down_machine");
    return script.tear_down_result;
}

void RecordingVM::dump_hypervisor_logs(bool include_logs) {
    record(with_argument("dump_hypervisor_logs", yes_no(include_logs)));
}

void RecordingVM::report_host_status() {
    record("report_host_status");
}

void RecordingVM::relay_guest_log_lines() {
    record("relay_guest_log_lines");
}

int RecordingVM::check_registration() {
    record("check_registration");
    return 0;
}

bool RecordingVM::check_host_ready(std::string& message) {
    record("check_host_ready");
    message.clear();
    return true;
}

bool RecordingVM::machine_file_exists() {
    record("machine_file_exists");
    return false;
}

bool RecordingVM::disk_already_known() {
    record("disk_already_known");
    return false;
}

bool RecordingVM::remote_desktop_extension_present() {
    record("remote_desktop_extension_present");
    return false;
}

bool RecordingVM::log_shows_accel_disabled() {
    record("log_shows_accel_disabled");
    return false;
}

bool RecordingVM::log_shows_accel_in_use() {
    record("log_shows_accel_in_use");
    return false;
}

bool RecordingVM::log_shows_accel_unsupported() {
    record("log_shows_accel_unsupported");
    return false;
}

bool RecordingVM::log_shows_power_up_failure() {
    record("log_shows_power_up_failure");
    return false;
}

bool RecordingVM::log_shows_host_out_of_memory() {
    record("log_shows_host_out_of_memory");
    return script.host_out_of_memory;
}

bool RecordingVM::log_shows_guest_out_of_memory() {
    record("log_shows_guest_out_of_memory");
    return script.guest_out_of_memory;
}

// Both conditions must hold, so the answer turns false once resume_machine succeeds, even with
// disk_full_pause still set. As nothing is recorded, callers may ask any number of times without
// changing the call sequence.
bool RecordingVM::paused_for_full_disk() {
    return is_paused && script.disk_full_pause;
}

// The three numbers are joined by dots, as in "hypervisor_newer_than(7.0.2)". The answer is true
// for every version asked about.
bool RecordingVM::hypervisor_newer_than(int major, int minor, int release) {
    record("hypervisor_newer_than(" + std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(release) + ")");
    return true;
}

int RecordingVM::find_guest_additions_image(std::string& path) {
    record("find_guest_additions_image");
    path.clear();
    return 0;
}

// The slot folder is the process's current directory, so the test must already be in the folder it
// wants used.
bool RecordingVM::get_slot_dir(std::string& dir) {
    record("get_slot_dir");
    dir = ".";
    return true;
}

int RecordingVM::find_default_bridge_interface(std::string& name) {
    record("find_default_bridge_interface");
    name.clear();
    return 0;
}

// The count is filled in even when bytes_result reports a failure. That result is shared with
// read_bytes_received, so a script cannot fail only one of the two.
int RecordingVM::read_bytes_sent(double& bytes) {
    record("read_bytes_sent");
    bytes = script.bytes_sent;
    return script.bytes_result;
}

int RecordingVM::read_bytes_received(double& bytes) {
    record("read_bytes_received");
    bytes = script.bytes_received;
    return script.bytes_result;
}

int RecordingVM::discover_machine_pid() {
    record("discover_machine_pid");
    return 0;
}

// The return value is that of the collecting, always 0; the scripted exit status goes out through
// the reference.
int RecordingVM::collect_machine_exit_status(int& status) {
    record("collect_machine_exit_status");
    status = script.machine_exit_status;
    return 0;
}

double RecordingVM::machine_cpu_seconds() {
    record("machine_cpu_seconds");
    return script.cpu_seconds;
}

// The two unnamed arguments are neither used nor recorded, so the call list cannot show which part
// of a log was asked for. The same holds for the two readers below.
int RecordingVM::read_service_log(std::string& text, bool, unsigned) {
    record("read_service_log");
    text.clear();
    return 0;
}

int RecordingVM::read_machine_log(std::string& text, bool, unsigned) {
    record("read_machine_log");
    text.clear();
    return 0;
}

int RecordingVM::read_command_trace(std::string& text, bool, unsigned) {
    record("read_command_trace");
    text.clear();
    return 0;
}

// network_blocked is the inverse of the argument and changes here directly, without a
// refresh_state.
int RecordingVM::set_guest_network(bool enabled) {
    record(with_argument("set_guest_network", yes_no(enabled)));
    network_blocked = !enabled;
    return 0;
}

// The value is recorded as given, with no range check, so a test sees exactly what the driver
// computed.
int RecordingVM::set_cpu_cap(int percent) {
    record(with_argument("set_cpu_cap", std::to_string(percent)));
    return 0;
}

int RecordingVM::set_network_cap(int kilobytes_per_second) {
    record(with_argument("set_network_cap", std::to_string(kilobytes_per_second)));
    return 0;
}

// Both floppy calls return 1, not 0. This one also empties the caller's buffer.
int RecordingVM::floppy_receive(std::string& data) {
    record("floppy_receive");
    data.clear();
    return 1;
}

// Only the size is kept: five bytes give "floppy_send(5 bytes)", so the list cannot tell apart
// messages of equal length.
int RecordingVM::floppy_send(const std::string& data) {
    record(with_argument("floppy_send", std::to_string(data.size()) + " bytes"));
    return 1;
}

int RecordingVM::lower_machine_priority() {
    record("lower_machine_priority");
    return 0;
}

int RecordingVM::restore_machine_priority() {
    record("restore_machine_priority");
    return 0;
}

int RecordingVM::start_hypervisor_service() {
    record("start_hypervisor_service");
    return 0;
}

// No process is started and is_online does not change.
int RecordingVM::start_machine_frontend() {
    record("start_machine_frontend");
    return 0;
}
