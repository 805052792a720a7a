// The VM object over QEMU: a second implementation of VBOX_BASE that the driver uses unchanged.
//
// One qemu-system-x86_64 per run of the VM, a child of this process that dies with it (see
// qemu_child.h), stopped at launch until the backend has set the link state and loaded a snapshot,
// driven through QMP on a unix socket in the VM's folder of the slot. The VM's folder holds the
// machine file (the VM's definition: "registered" means it exists), the qcow2 copies of the job's
// disks, the image that holds the memory of the snapshots, the pid file and the monitor sockets.
// QEMU's messages go to "qemu.log", the guest's first serial port to "qemu_console.log", and the
// backend's commands to "qemu_trace.txt", all in the slot, so that they outlive the VM's folder.
//
// Checkpoints are internal qcow2 snapshots taken by the snapshot-save job over an explicit list
// of devices (the floppy channel stays out); a saved state is a snapshot of its own that the
// next run loads. What QEMU has no counterpart for (network cap, byte counters, bridged
// networking, guest additions) is said once in the job log and answered QEMU_NOT_AVAILABLE or
// ERR_NOT_FOUND. Main thread only, apart from the CPU duty cycle's own thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "hypervisor/qemu/qemu_child.h"
#include "hypervisor/qemu/qemu_cpu_cap.h"
#include "hypervisor/qemu/qemu_machine.h"
#include "hypervisor/qemu/qemu_snapshots.h"
#include "hypervisor/qemu/qemu_state.h"
#include "hypervisor/qemu/qmp_client.h"
#include "hypervisor/vbox_vm.h"
#include "util/handles.h"

namespace qemu {

// Programs, found through PATH.
constexpr const char* QEMU_SYSTEM_PROGRAM = "qemu-system-x86_64";
constexpr const char* QEMU_IMG_PROGRAM = "qemu-img";
// Slot files that outlive the VM's folder.
constexpr const char* QEMU_LOG_FILE = "qemu.log";
constexpr const char* QEMU_CONSOLE_FILE = "qemu_console.log";

// Limits of the waits.
constexpr double QMP_QUERY_TIMEOUT = 5;        // polls and small commands
constexpr double QMP_CONNECT_TIMEOUT = 10;     // a fresh process's monitor
constexpr double QEMU_LAUNCH_TIMEOUT = 60;     // until the new process's monitor opens
constexpr double QEMU_UNANSWERED_LIMIT = 60;   // state polls without an answer: a hung QEMU
constexpr double QEMU_SNAPSHOT_TIMEOUT = 300;  // one snapshot job (the guest's memory is written)
constexpr double QEMU_QUIT_TIMEOUT = 30;       // from quit to the process's end, then SIGKILL
constexpr double QEMU_CONVERT_TIMEOUT = 1800;  // copying the job's disk to qcow2
constexpr double QEMU_TOOL_TIMEOUT = 30;       // qemu-img info, create, --version
constexpr double SNAPSHOT_BLOCKER_RETRY = 20;  // a mounted 9p share refuses snapshots
constexpr double SNAPSHOT_BLOCKER_RETRY_KNOWN = 3;  // ... once the guest was seen to keep it
constexpr double SHARE_REQUEST_PATIENCE = 1;        // for the 9p share's answers, the VM stopped
constexpr double KVM_PROBE_SECONDS = 10;            // a KVM that cannot run the guest fails early
constexpr double DUTY_CYCLE_PERIOD = 0.5;
constexpr unsigned CONSOLE_LOG_LIMIT = 4u << 20;  // the guest writes the console unbounded

class VBOX_VM : public VBOX_BASE {
  public:
    VBOX_VM();
    ~VBOX_VM() override;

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
    int take_checkpoint_snapshot(double elapsed_seconds, const CHECKPOINT_SAVER& save) override;
    int prune_snapshots(bool delete_all) override;
    int restore_checkpoint_snapshot() override;
    void report_host_status() override;
    void relay_guest_log_lines() override;
    int check_registration() override;
    bool check_host_ready(std::string& message) override;
    bool machine_file_exists() override;
    bool disk_already_known() override;
    bool remote_desktop_extension_present() override;
    bool log_shows_accel_in_use() override;
    bool log_shows_host_out_of_memory() override;
    bool paused_for_full_disk() override;
    int find_guest_additions_image(std::string& path) override;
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
    int lower_machine_priority() override;
    int restore_machine_priority() override;
    int start_machine_frontend() override;

    // Where the KVM device is looked for (tests point it elsewhere).
    std::string kvm_device = "/dev/kvm";
    // Where the CPU cap's cgroup v2 hierarchy and this process's cgroup in it are (from /proc
    // unless tests point them elsewhere).
    void use_cgroup_hierarchy(const std::string& mount_point, const std::string& own_path) {
        cgroup_ = CGROUP_CPU_CAP(mount_point, own_path);
    }

  private:
    // Paths of the VM's folder and its files.
    std::string machine_dir() const;
    std::string machine_file() const;
    QEMU_RUN_FILES run_files() const;

    // Creation.
    int write_machine_file(const QEMU_MACHINE& m);
    int read_machine();
    void open_floppy_channel();
    void choose_acceleration(QEMU_MACHINE& m);
    int convert_to_qcow2(const std::string& from, const std::string& to);
    int add_port_forwards(QEMU_MACHINE& m);
    int add_remote_desktop(QEMU_MACHINE& m);
    // The steps of build_machine, in its order.
    void build_basics(QEMU_MACHINE& m);
    void build_controller(QEMU_MACHINE& m);
    void build_network(QEMU_MACHINE& m);
    int build_storage(QEMU_MACHINE& m, const std::string& slot, const std::string& dir);
    int build_floppy(QEMU_MACHINE& m, const std::string& slot);
    int build_services(QEMU_MACHINE& m, const std::string& slot);

    // Run control.
    int start_process();
    int connect_monitor(bool fresh_process);
    int prepare_started_machine();
    int run_process_once();
    int probe_kvm();
    void fall_back_to_tcg(const std::string& why);
    int wait_for_monitor();
    bool is_our_qemu(int pid);
    bool qemu_alive();
    int kill_our_qemu();
    QEMU_STATE unanswered_poll();
    static int slot_number();
    int stop_process(bool save_state);
    bool wait_until_gone(double timeout_seconds);
    void forget_process();
    void apply_events();
    // The console file open for reading, the one now at its name (at_path: its stat).
    bool open_console(const struct stat& at_path);
    void relay_console_line(const char* line, size_t length);
    // The guest powered the VM off and QEMU has gone with it.
    bool guest_has_ended();
    // Of a stopped VM: no request of the guest to the 9p share is under way in QEMU.
    bool share_requests_answered();
    QEMU_STATE poll_state();
    int qmp_command(const std::string& command, const nlohmann::json& arguments,
                    double timeout = QMP_QUERY_TIMEOUT);
    int apply_cpu_cap();

    // Snapshots.
    int run_snapshot_job(const char* job, const std::string& tag, std::string& error,
                         double timeout = QEMU_SNAPSHOT_TIMEOUT);
    // QEMU_STATUS_SNAPSHOT_BLOCKED when the guest kept the share mounted through the retries
    // (the VM is left stopped); refusal receives QEMU's words.
    int save_snapshot(const std::string& tag, double& started, std::string* refusal = nullptr);
    void explain_share_blocks_snapshots(const std::string& error);
    int live_snapshots(std::vector<std::vector<QEMU_SNAPSHOT>>& per_device);
    int offline_snapshots(std::vector<std::vector<QEMU_SNAPSHOT>>& per_device);
    int load_pending_snapshot();
    void drop_used_saved_state();

    void say_once(bool& said, const char* what);

    QEMU_MACHINE machine_;
    bool machine_read_ = false;
    QEMU_CHILD child_;
    bool sandbox_available_ = false;  // this QEMU has the seccomp sandbox
    double unanswered_since_ = -1;    // monotonic start of the polls QEMU has not answered
    QMP_CLIENT qmp_;
    DUTY_CYCLE duty_cycle_;
    CGROUP_CPU_CAP cgroup_;
    int cpu_cap_percent_ = 100;
    bool cgroup_refused_ = false;
    std::string last_reported_state_ = "poweroff";
    QEMU_STATE state_;
    bool shutdown_seen_ = false;
    bool disk_full_seen_ = false;  // a write met a full host disk since the VM last ran
    bool expected_end_ = false;    // we sent quit
    bool state_saved_ = false;
    bool lost_without_shutdown_ = false;  // the process vanished: killed on the host
    std::string pending_restore_tag_;
    bool saved_state_used_ = false;  // loaded at this start, deleted once the start holds
    long long console_offset_ = -1;  // -1: not yet placed at the console's end
    unique_fd console_fd_;           // the console file, kept open while it is the same file
    dev_t console_device_ = 0;
    ino_t console_inode_ = 0;
    std::string console_chunk_;  // the console's new text, read into the same buffer each pass
    long long machine_log_size_ = -2;  // of the log last read into machine_log_text
    int job_counter_ = 0;
    bool said_no_network_cap_ = false;
    bool said_no_byte_counters_ = false;
    bool said_no_bridge_ = false;
    bool said_share_blocks_snapshots_ = false;
    // The 9p device's path for QEMU's virtio queries: looked up once per QEMU process.
    bool share_queue_looked_up_ = false;
    std::string share_queue_path_;
};

}  // namespace qemu
