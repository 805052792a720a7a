// The VM object: the job description plus everything the program knows about
// its virtual machine, and every operation on it.
//
// VBOX_BASE holds the state and the hypervisor-independent operations;
// VBOX_VM is the abstract interface; vboxmanage::VBOX_VM carries the
// operations out through VBoxManage (see command_runner.h). The driver
// creates one vboxmanage::VBOX_VM on the heap and uses it through VBOX_BASE.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "jobs/vbox_job.h"

namespace FloppyIONS {
class FloppyIO;
}

// Codes of the hypervisor control besides the error table's.
constexpr int VBOX_BRING_UP_ABANDONED = -1000;  // client quit or lost before the VM was started

// Limits of the waits in run control.
constexpr int VBOX_PID_ATTEMPTS = 45;                  // one-second tries for the VM process id
constexpr double VBOX_STOP_TIMEOUT_SECONDS = 300;      // save / power-off wait before the kill
constexpr unsigned VBOX_LOG_TAIL_BYTES = 8192;         // machine_log_text and the log dump
constexpr unsigned VBOX_GUEST_LOG_TAIL_BYTES = 16384;  // guest log relay window

class VBOX_BASE : public VBOX_JOB {
  public:
    std::string hypervisor_home_dir;
    std::string hypervisor_install_dir;
    std::string guest_additions_image;
    std::string hypervisor_version_text;
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;
    std::string machine_log_text;
    std::array<int32_t, 4> last_guest_log_stamp{{0, 0, 0, 0}};  // hours, minutes, seconds, fraction
    std::string machine_base_name;
    std::string machine_description;
    std::string machine_name;
    std::string cpu_count_text;
    std::string disk_image_file;
    std::string iso_image_file;
    std::string cache_disk_file;
    std::string floppy_image_file;
    double peak_cpu_seconds = 0;
    bool is_paused = false;
    bool network_blocked = false;
    bool is_online = false;
    bool is_saving = false;
    bool is_restoring = false;
    bool is_crashed = false;
    bool register_only = false;
    int remote_desktop_port = 0;
    bool headless = true;
    int machine_pid = 0;

    VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;
    virtual ~VBOX_BASE();

    // Fills the hypervisor directories, version and guest additions path; may
    // set VBOX_USER_HOME. Result 0 or the version query's code.
    virtual int prepare_hypervisor_context() = 0;
    virtual int build_machine() = 0;
    virtual int register_machine_file() = 0;
    virtual int unregister_machine(bool delete_media) = 0;
    virtual int unregister_leftover_machine() = 0;
    virtual void refresh_state(bool log_changes) = 0;
    virtual int launch_machine() = 0;
    virtual int save_machine_state() = 0;
    virtual int power_off_machine() = 0;
    virtual int pause_machine() = 0;
    virtual int resume_machine() = 0;
    virtual int take_checkpoint_snapshot(double elapsed_seconds) = 0;
    virtual int prune_snapshots(bool delete_all) = 0;
    virtual int restore_checkpoint_snapshot() = 0;
    // Registers or builds the VM, optionally restores its snapshot, starts it.
    // -108 after registration when register_only is set, -149 when a stray
    // running VM could not be powered off, VBOX_BRING_UP_ABANDONED (-1000)
    // when the client quit or stopped its heartbeat before the start.
    virtual int bring_up_machine(bool restore_checkpoint);
    // Power-off, removal with media deletion, 5 s pause. Never fails.
    virtual void tear_down_machine();
    virtual void dump_hypervisor_logs(bool include_logs);
    virtual void report_host_status();
    virtual void relay_guest_log_lines();
    virtual int check_registration() = 0;
    virtual bool check_host_ready(std::string& message) = 0;
    virtual bool machine_file_exists();
    virtual bool disk_already_known() = 0;
    virtual bool remote_desktop_extension_present() = 0;
    virtual bool log_shows_accel_disabled();
    virtual bool log_shows_accel_in_use();
    virtual bool log_shows_accel_unsupported();
    virtual bool log_shows_power_up_failure();
    virtual bool log_shows_host_out_of_memory();
    virtual bool log_shows_guest_out_of_memory();
    virtual bool hypervisor_newer_than(int major, int minor, int release);
    virtual int find_guest_additions_image(std::string& path) = 0;
    virtual bool get_slot_dir(std::string& dir);
    virtual int find_default_bridge_interface(std::string& name) = 0;
    virtual int read_bytes_sent(double& bytes) = 0;
    virtual int read_bytes_received(double& bytes) = 0;
    virtual int discover_machine_pid() = 0;
    virtual int collect_machine_exit_status(int& status) = 0;
    virtual double machine_cpu_seconds() = 0;
    virtual int read_service_log(std::string& text, bool tail, unsigned limit);
    virtual int read_machine_log(std::string& text, bool tail, unsigned limit);
    virtual int read_command_trace(std::string& text, bool tail, unsigned limit);
    virtual int set_guest_network(bool enabled) = 0;
    virtual int set_cpu_cap(int percent) = 0;
    virtual int set_network_cap(int kilobytes_per_second) = 0;
    // 0 after passing the data to the floppy channel, 1 when there is none.
    virtual int floppy_receive(std::string& data);
    virtual int floppy_send(const std::string& data);
    virtual int lower_machine_priority() = 0;
    virtual int restore_machine_priority() = 0;
    virtual int start_hypervisor_service();
    virtual int start_machine_frontend();
};

// The abstract VM interface; no object of it is created.
class VBOX_VM : public VBOX_BASE {};

namespace vboxmanage {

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
    int take_checkpoint_snapshot(double elapsed_seconds) override;
    int prune_snapshots(bool delete_all) override;
    int restore_checkpoint_snapshot() override;
    void report_host_status() override;
    int check_registration() override;
    bool check_host_ready(std::string& message) override;
    bool disk_already_known() override;
    bool remote_desktop_extension_present() override;
    int find_guest_additions_image(std::string& path) override;
    int find_default_bridge_interface(std::string& name) override;
    int read_bytes_sent(double& bytes) override;
    int read_bytes_received(double& bytes) override;
    int discover_machine_pid() override;
    int collect_machine_exit_status(int& status) override;
    double machine_cpu_seconds() override;
    int set_guest_network(bool enabled) override;
    int set_cpu_cap(int percent) override;
    int set_network_cap(int kilobytes_per_second) override;
    int lower_machine_priority() override;
    int restore_machine_priority() override;

    // The version query: fills hypervisor_version_text from "--version".
    int query_hypervisor_version();

  private:
    int stop_machine(bool power_off);
    int read_byte_counter(const char* pattern, const char* item, double& bytes);
    int query_marker_value(const char* listing, const char* item, const char* marker,
                           std::string& value);
};

}  // namespace vboxmanage
