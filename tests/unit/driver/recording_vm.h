// A VM object that runs nothing: every operation appends its name (with the argument where it
// matters, as in "set_cpu_cap(100)") to a call list and answers what the test scripted. Tests
// compare the exact sequence of calls that the driver made.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "util/handles.h"

class RecordingVM;

// What the fake VM answers.
struct VM_SCRIPT {
    // The state that refresh_state finds.
    bool online = true;
    bool paused = false;
    bool crashed = false;
    // The log scans.
    bool host_out_of_memory = false;
    bool guest_out_of_memory = false;
    // A pause is the hypervisor's own, for a full disk (paused_for_full_disk, not recorded).
    bool disk_full_pause = false;
    // Results of run control; a successful pause or resume sets or clears is_paused.
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    void (*during_snapshot)(RecordingVM& vm) = nullptr;  // what else happens while it is taken
    int tear_down_result = 0;
    int machine_exit_status = 0;  // what collect_machine_exit_status reports
    double cpu_seconds = 0;       // machine_cpu_seconds
    // The guest's network counters.
    int bytes_result = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
};

class RecordingVM : public VBOX_BASE {
  public:
    VM_SCRIPT script;
    std::vector<std::string> calls;

    // Also writes each call at once as one line to fd, so that a process that ends in the
    // middle of a pass still leaves every call it made.
    void echo_calls_to(unique_fd fd) { echo_ = std::move(fd); }

    int prepare_hypervisor_context() override;
    int build_machine() override;
    int register_machine_file() override;
    int unregister_machine(bool delete_media) override;
    int unregister_leftover_machine() override;
    void refresh_state(bool log_changes) override;
    int launch_machine() override;
    int save_machine_state() override;
    int power_off_machine() override;
    int pause_machine() override;
    int resume_machine() override;
    int take_checkpoint_snapshot(double elapsed_seconds) override;
    int prune_snapshots(bool delete_all) override;
    int restore_checkpoint_snapshot() override;
    int bring_up_machine(bool restore_checkpoint) override;
    int tear_down_machine() override;
    void dump_hypervisor_logs(bool include_logs) override;
    void report_host_status() override;
    void relay_guest_log_lines() override;
    int check_registration() override;
    bool check_host_ready(std::string& message) override;
    bool machine_file_exists() override;
    bool disk_already_known() override;
    bool remote_desktop_extension_present() override;
    bool log_shows_accel_disabled() override;
    bool log_shows_accel_in_use() override;
    bool log_shows_accel_unsupported() override;
    bool log_shows_power_up_failure() override;
    bool log_shows_host_out_of_memory() override;
    bool log_shows_guest_out_of_memory() override;
    bool paused_for_full_disk() override;
    bool hypervisor_newer_than(int major, int minor, int release) override;
    int find_guest_additions_image(std::string& path) override;
    bool get_slot_dir(std::string& dir) override;
    int find_default_bridge_interface(std::string& name) override;
    int read_bytes_sent(double& bytes) override;
    int read_bytes_received(double& bytes) override;
    int discover_machine_pid() override;
    int collect_machine_exit_status(int& status) override;
    double machine_cpu_seconds() override;
    int read_service_log(std::string& text, bool tail, unsigned limit) override;
    int read_machine_log(std::string& text, bool tail, unsigned limit) override;
    int read_command_trace(std::string& text, bool tail, unsigned limit) override;
    int set_guest_network(bool enabled) override;
    int set_cpu_cap(int percent) override;
    int set_network_cap(int kilobytes_per_second) override;
    int floppy_receive(std::string& data) override;
    int floppy_send(const std::string& data) override;
    int lower_machine_priority() override;
    int restore_machine_priority() override;
    int start_hypervisor_service() override;
    int start_machine_frontend() override;

  private:
    void record(const std::string& call);
    unique_fd echo_;
};
