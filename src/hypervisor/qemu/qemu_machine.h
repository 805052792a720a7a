// The VM as QEMU runs it: what its launch line is made of. It is fixed when the VM is built and
// kept in the machine file, so that every run of the job, and every snapshot, sees the same
// machine; only the acceleration may change (a KVM that fails makes the next run use TCG).
#pragma once

#include <string>
#include <vector>

struct QEMU_FORWARD {
    int host_port = 0;
    int guest_port = 0;
    bool remote = false;  // every host address; otherwise 127.0.0.1 only
};

struct QEMU_MACHINE {
    std::string name;
    std::string accel = "tcg";  // "kvm" or "tcg"
    int memory_mb = 0;          // 0: QEMU's default
    std::string cpus = "1";
    std::string controller = "ide";  // "ide" (PIIX) or "sata" (AHCI)
    // Absolute paths; an empty one leaves the device out.
    std::string disk;    // the qcow2 copy of the job's disk image
    std::string cache;   // the qcow2 copy of the cache disk
    std::string iso;     // the job's ISO image
    std::string state;   // the qcow2 image that holds the memory of every snapshot
    std::string floppy;  // the floppy channel's image
    std::string shared;  // the folder shared with the guest as 9p tag "shared"
    // How the guest's owners and modes are kept on the host, never applied to its files:
    // "mapped-xattr" (extended attributes) or, where the file system has no user extended
    // attributes, "mapped-file" (metadata files in the share).
    std::string shared_model = "mapped-xattr";
    bool network = false;
    std::vector<QEMU_FORWARD> forwards;
    int vnc_port = 0;  // 0: no remote desktop
};

// Files of one run of the QEMU process.
struct QEMU_RUN_FILES {
    std::string pid_file;
    std::string monitor_socket;   // the backend's QMP connection
    std::string throttle_socket;  // a second QMP connection for the CPU duty cycle
    std::string log_file;         // QEMU's own messages
    std::string console_file;     // the guest's first serial port
};

// Block node names that the snapshot jobs address.
constexpr const char* QEMU_STATE_NODE = "vmstate0";
constexpr const char* QEMU_DISK_NODE = "disk0";
constexpr const char* QEMU_CACHE_NODE = "cache0";
// The network card's id for set_link.
constexpr const char* QEMU_NIC_ID = "nic0";

// The machine's arguments for qemu-system-x86_64 (without the program name).
std::vector<std::string> machine_arguments(const QEMU_MACHINE& machine);
// The arguments of one run: a pid file (QEMU holds its lock while it runs), both monitors, the
// logs, and stopped before the first instruction (the backend sets the link state or loads a
// snapshot first).
// With sandbox, QEMU_SANDBOX confines the process.
std::vector<std::string> run_arguments(const QEMU_RUN_FILES& files, bool sandbox);
// QEMU's seccomp filter with every group the start-up allows denied: obsolete system calls,
// privilege changes (no -runas), spawning processes (QEMU is not daemonized and is given no
// helper, "exec:" migration or SMB share) and resource control (priorities, affinity and the
// CPU cap are set from outside, by guestkeeper).
constexpr const char* QEMU_SANDBOX =
    "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";
// The nodes every snapshot covers: the state image and the guest's disks, never the floppy
// channel (its data is the host's, like with VirtualBox) nor the read-only ISO.
std::vector<std::string> snapshot_devices(const QEMU_MACHINE& machine);

// The machine file's text (JSON), and back. False when the text is not a machine file.
std::string machine_to_text(const QEMU_MACHINE& machine);
bool machine_from_text(const std::string& text, QEMU_MACHINE& machine);

// A value inside a QEMU option list: commas are doubled so that a path cannot add options.
std::string option_value(const std::string& value);
