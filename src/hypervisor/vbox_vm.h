// The VM object: the job description plus everything the program knows about
// its virtual machine, and every operation on it.
//
// VBOX_BASE holds the state and the hypervisor-independent operations;
// VBOX_VM is the abstract interface; vboxmanage::VBOX_VM carries the
// operations out through VBoxManage (see virtualbox/command_runner.h), in one file per
// concern (vboxmanage_build, _register, _run, _snapshots, _host). The driver
// creates one vboxmanage::VBOX_VM on the heap and uses it through VBOX_BASE.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "hypervisor/log_follower.h"
#include "jobs/vbox_job.h"

namespace FloppyIONS {
class FloppyIO;
}

// Results. An int operation returns 0, a negative code of the error table (util/errors.h) or
// a hypervisor status code (a 32-bit value with the top bit set, so negative too; see
// virtualbox/command_runner.h), passed up unchanged from the step that failed: one int carries both
// kinds, and the caller decides what a code means. bool operations are queries; the floppy
// pass-through's 1 (no channel) is its own.
//
// Blocking, in the contracts below: "1 cmd" is one VBoxManage command, which takes the tool's
// own time (at most its deadline, see virtualbox/command_runner.h) plus retry sleeps of up to 31 s;
// "no wait" touches only memory, the slot's files or /proc.

// Codes outside both. The client quit or fell silent before the VM was started:
constexpr int VBOX_BRING_UP_ABANDONED = -1000;
// The hypervisor did not say whether the VM is registered (the query failed or its answer named
// no VM), after VBOX_REGISTRATION_QUERIES tries: nothing is started or built on a guess.
constexpr int VBOX_REGISTRATION_UNKNOWN = -1001;
constexpr int VBOX_REGISTRATION_QUERIES = 3;
// take_checkpoint_snapshot could not take this checkpoint for a reason the guest may clear
// (logged by the backend); the VM runs on, and the next checkpoint is tried an interval later.
constexpr int VBOX_CHECKPOINT_SKIPPED = -1002;
// The hypervisor answered that it removed the VM, and still has it registered.
constexpr int VBOX_STILL_REGISTERED = -1003;
constexpr double VBOX_REGISTRATION_RETRY_SECONDS = 5;

// Every VM this program registers is named with this prefix (the driver adds the rest).
constexpr const char* VBOX_MACHINE_NAME_PREFIX = "quarn_";

// The plain words logged beside the fixed error when a 64-bit guest meets a host without usable
// hardware virtualization (the build then fails with -178).
constexpr const char* VBOX_NO_ACCELERATION_NOTE =
    "NOTE: This job's 64-bit guest needs the processor's hardware virtualization (Intel VT-x or "
    "AMD-V), and VirtualBox cannot use it on this computer (the line above the error says why). "
    "If the processor has it, turn it on in the computer's BIOS/UEFI setup (on a virtual machine: "
    "enable nested virtualization there); the job is tried again later.";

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
    int last_guest_log_stamp_lines = 0;  // lines relayed that carry exactly that stamp
    // The VM log as the polls follow it, and the VM process whose guest lines the relay follows
    // with the reading of the log it last relayed from.
    LOG_FOLLOWER machine_log_follower;
    int relayed_machine_pid = 0;
    unsigned long relayed_log_generation = 0;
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
    // Set by bring_up_machine when the VM had no snapshot to restore: the guest started from its
    // beginning, so the run's clocks start there too.
    bool checkpoint_lost = false;
    // Set by bring_up_machine when the restore of the current snapshot failed (its code is the
    // result): the other steps' failures are told apart from it.
    bool restore_failed = false;
    int remote_desktop_port = 0;
    bool headless = true;
    int machine_pid = 0;
    // Set by a backend whose hypervisor stopped answering the state polls (its name, for the
    // job log): the VM is beyond control, like after a hung VBoxManage.
    std::string unresponsive_hypervisor;

    VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;
    virtual ~VBOX_BASE();

    // Fills the hypervisor directories, version text and guest additions path; may set
    // VBOX_USER_HOME. 0 or the version query's code. Blocks: 2 cmds.
    virtual int prepare_hypervisor_context() = 0;
    // Creates, registers and configures the VM, and its floppy image. 0 or the first failing
    // step's code (-105 floppy image, -178 64-bit guest without acceleration). Blocks: ~30 cmds.
    virtual int build_machine() = 0;
    // Registers the VM's settings file found in the slot. 0 or its code. Blocks: 1 cmd.
    virtual int register_machine_file() = 0;
    // Deletes the snapshots, removes the VM and closes its media (deleting the files with
    // delete_media); every step runs whatever the earlier ones did. 0 when the VM is no longer
    // registered (or never was), else the code of its unregistration. Blocks: about 10 cmds.
    virtual int unregister_machine(bool delete_media) = 0;
    // Powers off and removes the earlier VM that holds the job's disk (addressed by its id), or
    // closes the job's media; machine_name is machine_base_name again afterwards. 0, the disk
    // query's code or that VM's unregistration code. Blocks: up to 2 cmds + a power-off and a
    // removal.
    virtual int unregister_leftover_machine() = 0;
    // Powers off and removes every VM of an earlier job whose settings file is still in the slot
    // (a VM named with VBOX_MACHINE_NAME_PREFIX, not machine_base_name): a tear-down that could
    // not unregister it left it there. Failures are logged; the next build tries again. Here:
    // nothing to do. Blocks: 1 cmd per such VM + its power-off and removal.
    virtual void unregister_slot_leftovers();
    // Polls the state into the five flags (kept when the poll fails), the log tail into
    // machine_log_text while online, and relays guest log lines. Blocks: 1 untraced cmd.
    virtual void refresh_state(bool log_changes) = 0;
    // Starts the VM and waits for its process id. 0, the start's code, or -182 (ERR_TIMEOUT)
    // when no id shows within VBOX_PID_ATTEMPTS one-second tries (the VM may be running then).
    // Blocks: 1 cmd + up to 46 s.
    virtual int launch_machine() = 0;
    // Saves the VM and waits until it is offline, then kills it if it is not. 0 (also when it
    // was offline) or -164. Blocks: 1 cmd + up to VBOX_STOP_TIMEOUT_SECONDS of polls.
    virtual int save_machine_state() = 0;
    // As save_machine_state, with a power-off.
    virtual int power_off_machine() = 0;
    // Restores the process priority, pauses; sets is_paused on success. Blocks: 1 cmd.
    virtual int pause_machine() = 0;
    // Lowers the process priority, resumes; clears is_paused on success. Blocks: 1 cmd.
    virtual int resume_machine() = 0;
    // Pause, snapshot "quarn_<seconds>", resume, prune. 0 or the failing step's code; a failed
    // snapshot leaves the VM paused, a skipped one (VBOX_CHECKPOINT_SKIPPED) running. Blocks: about
    // 5 cmds; the snapshot can take minutes.
    virtual int take_checkpoint_snapshot(double elapsed_seconds) = 0;
    // Deletes all snapshots but the current one (all, unreported, with delete_all). 0 or the
    // first failing code. Blocks: 1 cmd + 1 per snapshot.
    virtual int prune_snapshots(bool delete_all) = 0;
    // Restores the current snapshot of the stopped VM. 0, ERR_NOT_FOUND when the VM has none,
    // or its code (HV_STATUS_RPC_UNAVAILABLE when the service broke down). Blocks: 1 cmd, which
    // can take minutes.
    virtual int restore_checkpoint_snapshot() = 0;
    // Registers or builds, powers off a stray VM, optionally restores, starts: 0 or the failing
    // step's code (a VM without a snapshot to restore sets checkpoint_lost and starts afresh); -108
    // after registration with register_only, -149 when the stray VM stays up,
    // VBOX_BRING_UP_ABANDONED on a quit or lost heartbeat before the start,
    // VBOX_REGISTRATION_UNKNOWN when the registration cannot be learnt. Only a VM whose build
    // ran to its end here (the slot's "vbox_built_machine.txt" names it) is started; any other
    // registered VM of the name is powered off and removed, keeping the job's images, and built
    // again. Blocks: steps.
    virtual int bring_up_machine(bool restore_checkpoint);
    // Power-off, removal with media deletion, 5 s pause. 0 when the VM is no longer registered,
    // else the code of its unregistration (logged), or ERR_TOOL_TIMEOUT when a command missed
    // its deadline: the others are then skipped (VBM_STOP_AFTER_HANG), and the VM may still be
    // registered. Blocks: up to 300 s of power-off, about 10 cmds and the 5 s; with a hung
    // service one command's deadline and the 5 s.
    virtual int tear_down_machine();
    // Writes the tails of the service log, VM log and trace (with include_logs) and a non-zero
    // exit status of the VM process to stderr. No wait.
    virtual void dump_hypervisor_logs(bool include_logs);
    // Nothing to report on this host.
    virtual void report_host_status();
    // Writes the guest's log lines newer than last_guest_log_stamp to the job log: those of the
    // VM process this run started (machine_pid), from its first line on; an earlier process's
    // log is left alone. No wait.
    virtual void relay_guest_log_lines();
    // 0 when a VM named machine_base_name is registered, -161 when the hypervisor says there is
    // none, else the query's code, or VBOX_REGISTRATION_UNKNOWN when it answered without naming
    // the VM (both logged). Blocks: 1 cmd.
    virtual int check_registration() = 0;
    // Whether the host can run VMs; false with a message for the user. Blocks: 1 cmd.
    virtual bool check_host_ready(std::string& message) = 0;
    // Whether the VM's settings file is in the slot. No wait.
    virtual bool machine_file_exists();
    // Whether the hypervisor knows the job's disk (or its cache disk). Blocks: up to 2 cmds.
    virtual bool disk_already_known() = 0;
    // Whether the extension pack with the remote desktop server is installed. Blocks: 1 cmd.
    virtual bool remote_desktop_extension_present() = 0;
    // Scans of machine_log_text (only as fresh as the last online poll) for failure texts:
    // acceleration disabled, in use, unsupported; power-up failed; host, guest out of memory.
    virtual bool log_shows_accel_disabled();
    virtual bool log_shows_accel_in_use();
    virtual bool log_shows_accel_unsupported();
    virtual bool log_shows_power_up_failure();
    virtual bool log_shows_host_out_of_memory();
    virtual bool log_shows_guest_out_of_memory();
    // The VM is paused because the host's disk filled, by the hypervisor itself, and has not run
    // since (VirtualBox: the paused state with a disk-full runtime error in machine_log_text
    // after the last change to running). No wait.
    virtual bool paused_for_full_disk();
    // Whether the installed version is strictly above major.minor.release. No wait.
    virtual bool hypervisor_newer_than(int major, int minor, int release);
    // The default guest additions disc. 0, -161 when none is named, or the query's code.
    // Blocks: 1 cmd.
    virtual int find_guest_additions_image(std::string& path) = 0;
    // The working directory; false and empty when it is 255 characters or longer. No wait.
    virtual bool get_slot_dir(std::string& dir);
    // The first host interface for bridging. 0, -161 when none is listed, or the query's code.
    // Blocks: 1 cmd.
    virtual int find_default_bridge_interface(std::string& name) = 0;
    // Bytes the VM's network devices sent / received, summed. 0 or the query's code (bytes
    // unchanged). Blocks: 1 cmd.
    virtual int read_bytes_sent(double& bytes) = 0;
    virtual int read_bytes_received(double& bytes) = 0;
    // Reads machine_pid from the head of the VM log. 0, or -161 with it unchanged. No wait.
    virtual int discover_machine_pid() = 0;
    // status: the raw wait status when the VM process is our ended child, else 0. Result
    // always 0. No wait.
    virtual int collect_machine_exit_status(int& status) = 0;
    // CPU seconds of the VM's process tree, never decreasing. No wait (a /proc scan).
    virtual double machine_cpu_seconds() = 0;
    // The service log, the VM log (each copied into the slot first) and "vbox_trace.txt":
    // the head or tail of at most limit bytes. 0; -161 when there is no trace. No wait.
    virtual int read_service_log(std::string& text, bool tail, unsigned limit);
    virtual int read_machine_log(std::string& text, bool tail, unsigned limit);
    virtual int read_command_trace(std::string& text, bool tail, unsigned limit);
    // One look at the VM log (machine_log_follower), and what read_machine_log gives from that
    // look. No wait.
    void follow_machine_log();
    std::string followed_machine_log(bool tail, unsigned limit) const;
    // relay_guest_log_lines from the look already taken.
    void relay_followed_guest_log_lines();
    // Connects or disconnects the guest's cable; network_blocked follows the request whatever
    // the result. 0 or its code. Blocks: 1 cmd.
    virtual int set_guest_network(bool enabled) = 0;
    // Caps the VM's processor time at percent. 0 or its code. Blocks: 1 cmd.
    virtual int set_cpu_cap(int percent) = 0;
    // Limits the VM's network to kilobytes_per_second (0: no limit). 0 or its code.
    // Blocks: 1 cmd.
    virtual int set_network_cap(int kilobytes_per_second) = 0;
    // Receives / sends data through the floppy channel: 0, or 1 when the job has none.
    // No wait (the floppy image only).
    virtual int floppy_receive(std::string& data);
    virtual int floppy_send(const std::string& data);
    // Nice value 10 / 0 for every thread of the VM process, nothing while machine_pid is 0. 0, -161
    // when the process is gone, -201 when not permitted. No wait.
    virtual int lower_machine_priority() = 0;
    virtual int restore_machine_priority() = 0;
    // Not available on this host: -148.
    virtual int start_hypervisor_service();
    // Forks the hypervisor's front-end program (unused; launch_machine starts the VM) into
    // machine_pid; traced. 0 or -147. No wait.
    virtual int start_machine_frontend();

  protected:
    // Powers off the VM named (or identified) id when it runs, then unregister_machine (false);
    // machine_name is machine_base_name again afterwards. Its unregistration code.
    int remove_machine(const std::string& id);

  private:
    // check_registration, asked again while the answer is unknown: 0, -161, or
    // VBOX_REGISTRATION_UNKNOWN (logged) after VBOX_REGISTRATION_QUERIES tries.
    int settled_registration();
    // Removes what earlier VMs left, builds, and records the finished build in the slot.
    int build_new_machine();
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
    void unregister_slot_leftovers() override;

    // The version query: fills hypervisor_version_text from "--version". 0 or its code.
    // Blocks: 1 cmd.
    int query_hypervisor_version();

  private:
    // save_machine_state and power_off_machine, told apart by power_off.
    int stop_machine(bool power_off);
    // The sum of the debugvm statistics counters matching pattern.
    int read_byte_counter(const char* pattern, const char* item, double& bytes);
    // The value after marker in "list {listing}": 0, -161 when missing or empty, or the code.
    int query_marker_value(const char* listing, const char* item, const char* marker,
                           std::string& value);
};

}  // namespace vboxmanage
