// The job description: what virtual machine the job needs and how the guest talks back.
// Read once at start-up from "vbox_job.xml" in the slot (possibly through a soft-link file).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct XML_READER;

// One forward from a host port to a guest port.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // true: every host address; false: 127.0.0.1 only
    int nports;  // consecutive ports the element stands for while parsing; stored entries hold 0

    VBOX_PORT_FORWARD() { clear(); }
    void clear();
    // Reads the children of a port_forward element; the reader stands just after its start tag.
    // 0, or -112 for a missing host or guest port or an early end of input.
    int parse(XML_READER& xp);
};

// A file under "shared/" that is uploaded as soon as the guest writes it.
struct VBOX_UPLOAD_ENTRY {
    std::string file_name;
    bool requested = false;
    bool closed = false;

    VBOX_UPLOAD_ENTRY() = default;
    explicit VBOX_UPLOAD_ENTRY(const std::string& name) : file_name(name) {}
};

struct VBOX_JOB {
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_lumo_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_gbac;
    bool enable_graphics_support;
    double job_duration;
    std::string fraction_done_filename;
    int pf_guest_port;
    int pf_host_port;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<VBOX_UPLOAD_ENTRY> intermediate_uploads;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;
    std::string hypervisor;  // "qemu" or "virtualbox"; empty means VirtualBox

    VBOX_JOB() { clear(); }
    // Every field back to its default.
    void clear();
    // Reads "vbox_job.xml" (resolved as a logical name) on top of the current values.
    // 0; -108 when the file can't be opened; -112 when the root is missing or the file ends early.
    int parse();
    // The same parse on an already opened file (not closed here).
    int parse_file(FILE* f);
};
