// Building the VM through VBoxManage: the steps of build_machine.
#include <cstdio>
#include <vector>

#include "floppy/floppy_io.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "hypervisor/virtualbox/vboxmanage_helpers.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/network.h"
#include "util/port_reservation.h"

namespace vboxmanage {

namespace {

bool is_one_of(const std::string& value, std::initializer_list<const char*> set) {
    for (const char* s : set) {
        if (value == s)
            return true;
    }
    return false;
}

// The steps of build_machine, in their order. Each returns 0 or the code that ends the
// build; what was created before a failure stays registered for a later run to clean up.
class MACHINE_BUILDER {
  public:
    explicit MACHINE_BUILDER(VBOX_VM& vm);
    int slot_number() const { return aid_.slot; }

    void settle_controller();
    int basics();
    int network();
    int devices();
    int acceleration();
    int storage_controllers();
    int storage_media();
    int floppy_drive();
    int throttle_group();
    int port_forwards();
    int remote_desktop();
    int shared_folder();

  private:
    int attach(const char* port, const char* type, bool new_uuid, const std::string& medium,
               const char* item);
    int guest_additions(const char* port);

    VBOX_VM& vm_;
    APP_INIT_DATA aid_;
    std::string slot_;
    const std::string& name_;  // the VM's machine_name
};

MACHINE_BUILDER::MACHINE_BUILDER(VBOX_VM& vm) : vm_(vm), name_(vm.machine_name) {
    quarn_copy_init_data(aid_);
    vm_.get_slot_dir(slot_);
}

// An ISO job's disc and cache disk need more ports than the PIIX4 model offers.
void MACHINE_BUILDER::settle_controller() {
    if (vm_.enable_isocontextualization && vm_.vm_disk_controller_model == "PIIX4") {
        log_line("Updating drive controller type and model for desired configuration.");
        vm_.vm_disk_controller_type = "sata";
        vm_.vm_disk_controller_model = "IntelAHCI";
    }
}

// Creation with the guest OS type, description, memory, processors, chipset and boot order.
int MACHINE_BUILDER::basics() {
    int rc;
    VBM_COMMAND create;
    create.word("createvm").word("--name").quoted(name_).word("--basefolder").quoted(slot_);
    create.word("--ostype").quoted(vm_.os_name).word("--register");
    if ((rc = run_stop(create, "create")))
        return rc;

    VBM_COMMAND description = on_vm("modifyvm", name_);
    description.word("--description").quoted(vm_.machine_description).blank();
    run_ignored(description, "modifydescription");

    int mb = truncated_memory_mb(vm_.memory_size_mb);
    log_line("Setting Memory Size for VM. (%dMB)", mb);
    VBM_COMMAND memory = on_vm("modifyvm", name_);
    memory.word("--memory").word(std::to_string(mb)).blank();
    if ((rc = run_stop(memory, "modifymem")))
        return rc;

    log_line("Setting CPU Count for VM. (%s)", vm_.cpu_count_text.c_str());
    VBM_COMMAND cpus = on_vm("modifyvm", name_);
    cpus.word("--cpus").word(vm_.cpu_count_text).blank();
    if ((rc = run_stop(cpus, "modifycpu")))
        return rc;

    log_line("Setting Chipset Options for VM.");
    VBM_COMMAND chipset = on_vm("modifyvm", name_);
    chipset.word("--acpi").word("on").word("--ioapic").word("on").blank();
    if ((rc = run_stop(chipset, "modifychipset")))
        return rc;

    log_line("Setting Boot Options for VM.");
    VBM_COMMAND boot = on_vm("modifyvm", name_);
    boot.word("--boot1").word("disk").word("--boot2").word("dvd");
    boot.word("--boot3").word("none").word("--boot4").word("none").blank();
    return run_stop(boot, "modifyboot");
}

// The first adapter, NAT or bridged, with its cable disconnected in both modes.
int MACHINE_BUILDER::network() {
    int rc;
    bool enabled = vm_.enable_network;
    log_line(enabled ? "Enabling VM Network Access." : "Disabling VM Network Access.");
    VBM_COMMAND cable = on_vm("modifyvm", name_);
    cable.word("--cableconnected1").word(enabled ? "on" : "off").blank();
    if ((rc = run_stop(cable, enabled ? "enable network" : "disable network")))
        return rc;

    if (vm_.network_bridged_mode) {
        log_line("Setting Network Configuration for Bridged Mode.");
        VBM_COMMAND bridged = on_vm("modifyvm", name_);
        bridged.word("--nic1").word("bridged").word("--cableconnected1").word("off").blank();
        if ((rc = run_stop(bridged, "set bridged mode")))
            return rc;
        std::string iface;
        vm_.find_default_bridge_interface(iface);
        log_line("Setting Bridged Interface. (%s)", iface.c_str());
        VBM_COMMAND adapter = on_vm("modifyvm", name_);
        adapter.word("--bridgeadapter1").quoted(iface).blank();
        if ((rc = run_stop(adapter, "set bridged interface")))
            return rc;
    } else {
        log_line("Setting Network Configuration for NAT.");
        VBM_COMMAND nat = on_vm("modifyvm", name_);
        nat.word("--nic1").word("nat").word("--natdnsproxy1").word("on");
        nat.word("--cableconnected1").word("off").blank();
        if ((rc = run_stop(nat, "set nat mode")))
            return rc;
    }
    // The supervision loop connects a networked job's cable through set_guest_network(true)
    // on its first pass.
    if (enabled)
        vm_.network_blocked = true;
    return 0;
}

// Devices the guest never gets; a hypervisor that refuses one of these does not stop the build.
int MACHINE_BUILDER::devices() {
    struct OPTIONAL_ROW {
        const char* message;
        std::vector<const char*> words;
        const char* item;
    };
    static const OPTIONAL_ROW disabled_devices[] = {
        {"Disabling USB Support for VM.", {"--usb", "off"}, "modifyusb"},
        {"Disabling COM Port Support for VM.", {"--uart1", "off", "--uart2", "off"}, "modifycom"},
        {"Disabling LPT Port Support for VM.", {"--lpt1", "off", "--lpt2", "off"}, "modifylpt"},
        {"Disabling Audio Support for VM.", {"--audio", "none"}, "modifyaudio"},
        {"Disabling Clipboard Support for VM.", {"--clipboard", "disabled"}, "modifyclipboard"},
        {"Disabling Drag and Drop Support for VM.",
         {"--draganddrop", "disabled"},
         "modifydragdrop"},
    };
    for (const OPTIONAL_ROW& row : disabled_devices) {
        log_line("%s", row.message);
        VBM_COMMAND c = on_vm("modifyvm", name_);
        for (const char* w : row.words)
            c.word(w);
        c.blank();
        run_ignored(c, row.item);
    }
    return 0;
}

// Hardware virtualisation off where the host or the client cannot use it.
int MACHINE_BUILDER::acceleration() {
    ACCEL_INPUT accel;
    accel.p_features = aid_.host_info.p_features;
    accel.major_version = aid_.major_version;
    accel.minor_version = aid_.minor_version;
    accel.release = aid_.release;
    accel.vm_extensions_disabled = aid_.vm_extensions_disabled;
    accel.cpu_count_text = vm_.cpu_count_text;
    accel.os_name = vm_.os_name;
    std::vector<std::string> messages;
    ACCEL_DECISION decision = decide_acceleration(accel, messages);
    for (const std::string& m : messages)
        log_line("%s", m.c_str());
    if (decision == ACCEL_DECISION::unsupported) {
        // The fixed lines above name the check, not what a volunteer can do about it.
        log_line("%s", VBOX_NO_ACCELERATION_NOTE);
        return ERR_INVALID_PARAM;
    }
    if (decision == ACCEL_DECISION::disable) {
        VBM_COMMAND c = on_vm("modifyvm", name_);
        c.word("--hwvirtex").word("off").blank();
        return run_stop(c, "VT-x/AMD-V support");
    }
    return 0;
}

int MACHINE_BUILDER::storage_controllers() {
    int rc;
    log_line("Adding storage controller(s) to VM.");
    const std::string& type = vm_.vm_disk_controller_type;
    VBM_COMMAND disk = on_vm("storagectl", name_);
    disk.word("--name").quoted("Hard Disk Controller");
    disk.word("--add").quoted(type);
    disk.word("--controller").quoted(vm_.vm_disk_controller_model).blank();
    if (is_one_of(type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"}))
        disk.word("--hostiocache").word("off").blank();
    if (is_one_of(type, {"sata", "SATA"})) {
        disk.word(vm_.hypervisor_newer_than(4, 3, 0) ? "--portcount" : "--sataportcount").word("3");
    }
    if ((rc = run_stop(disk, "add storage controller (fixed disk)")))
        return rc;
    if (vm_.enable_floppyio) {
        VBM_COMMAND floppy = on_vm("storagectl", name_);
        floppy.word("--name").quoted("Floppy Controller").word("--add").word("floppy").blank();
        if ((rc = run_stop(floppy, "add storage controller (floppy)")))
            return rc;
    }
    return 0;
}

int MACHINE_BUILDER::attach(const char* port, const char* type, bool new_uuid,
                            const std::string& medium, const char* item) {
    VBM_COMMAND c = on_vm("storageattach", name_);
    c.word("--storagectl").quoted("Hard Disk Controller").word("--port").word(port);
    c.word("--device").word("0").word("--type").word(type);
    if (new_uuid)
        c.word("--setuuid").quoted("");
    c.word("--medium").quoted(medium).blank();
    return run_stop(c, item);
}

// The guest additions disc on `port`. The query that named it is one whose failure is ignored,
// so a hypervisor that named none gives a VM without the disc, not a failed build.
int MACHINE_BUILDER::guest_additions(const char* port) {
    const std::string& additions = vm_.guest_additions_image;
    if (additions.empty()) {
        log_line("NOTE: VirtualBox named no guest additions image; the VM is built without it.");
        return 0;
    }
    log_line("Adding VirtualBox Guest Additions to VM.");
    return attach(port, "dvddrive", false, additions, "storage attach (guest additions image)");
}

// The job's disk, or its disc with an optional cache disk, and the guest additions disc.
int MACHINE_BUILDER::storage_media() {
    int rc;
    if (vm_.enable_isocontextualization) {
        log_line("Adding virtual ISO 9660 disk drive to VM. (%s)", vm_.iso_image_file.c_str());
        if ((rc = attach("0", "dvddrive", false, slot_ + "/" + vm_.iso_image_file,
                         "storage attach (ISO 9660 image)")))
            return rc;
        if ((rc = guest_additions("2")))
            return rc;
        if (vm_.enable_cache_disk) {
            log_line("Adding virtual cache disk drive to VM. (%s)", vm_.cache_disk_file.c_str());
            return attach("1", "hdd", true, slot_ + "/" + vm_.cache_disk_file,
                          "storage attach (cached disk)");
        }
        return 0;
    }
    log_line("Adding virtual disk drive to VM. (%s)", vm_.disk_image_file.c_str());
    if ((rc = attach("0", "hdd", true, slot_ + "/" + vm_.disk_image_file,
                     "storage attach (fixed disk)")))
        return rc;
    return guest_additions("1");
}

// A new, empty floppy image for the channel, and its drive.
int MACHINE_BUILDER::floppy_drive() {
    if (!vm_.enable_floppyio)
        return 0;
    try {
        vm_.floppy.reset(new FloppyIONS::FloppyIO(vm_.floppy_image_file.c_str(), 0));
    } catch (const FloppyIONS::FloppyIOException& e) {
        vm_.floppy.reset();
        log_line("Creating virtual floppy image failed.");
        log_line("Error Code '%d' Error Message '%s'", e.code, e.message.c_str());
        return ERR_FWRITE_FAILED;
    }
    if (!vm_.floppy->ready()) {
        log_line("Creating virtual floppy image failed.");
        log_line("Error Code '%d' Error Message '%s'", vm_.floppy->errorCode,
                 vm_.floppy->errorText.c_str());
        return ERR_FWRITE_FAILED;
    }
    log_line("Adding virtual floppy disk drive to VM.");
    VBM_COMMAND c = on_vm("storageattach", name_);
    c.word("--storagectl").quoted("Floppy Controller").word("--port").word("0");
    c.word("--device").word("0").word("--medium").quoted(slot_ + "/" + vm_.floppy_image_file);
    c.blank();
    return run_stop(c, "storage attach (floppy disk)");
}

// The bandwidth group that set_network_cap limits later.
int MACHINE_BUILDER::throttle_group() {
    if (!vm_.hypervisor_newer_than(4, 2, 0))
        return 0;
    log_line("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    VBM_COMMAND c = on_vm("bandwidthctl", name_);
    c.word("add").quoted(name_ + "_net").word("--type").word("network");
    c.word("--limit").word("1024G").blank();
    return run_stop(c, "network throttle group (add)");
}

// The job's single forward (given a free loopback port when it names none) and its list.
int MACHINE_BUILDER::port_forwards() {
    if (!vm_.enable_network)
        return 0;
    int rc;
    if (vm_.pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = vm_.pf_guest_port;
        pf.host_port = vm_.pf_host_port;
        pf.is_remote = false;
        if (!vm_.pf_host_port) {
            if ((rc = pick_free_port(false, pf.host_port)))
                return rc;
            vm_.pf_host_port = pf.host_port;
        }
        vm_.port_forwards.push_back(pf);
    }
    for (const VBOX_PORT_FORWARD& pf : vm_.port_forwards) {
        log_line("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        char rule[128];
        snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                 pf.host_port, pf.guest_port);
        VBM_COMMAND c = on_vm("modifyvm", name_);
        c.word("--natpf1").quoted(rule).blank();
        if ((rc = run_stop(c, "add updated port forwarding rule")))
            return rc;
    }
    return 0;
}

int MACHINE_BUILDER::remote_desktop() {
    if (!vm_.enable_remotedesktop)
        return 0;
    log_line("Enabling remote desktop for VM.");
    if (!vm_.remote_desktop_extension_present()) {
        log_line("Required extension pack not installed, remote desktop not enabled.");
        return 0;
    }
    int rc;
    // A new VM picks its port anew: the last run's goes back.
    release_port(vm_.remote_desktop_port);
    if ((rc = pick_free_port(false, vm_.remote_desktop_port)))
        return rc;
    VBM_COMMAND c = on_vm("modifyvm", name_);
    c.word("--vrde").word("on").word("--vrdeextpack").word("default");
    c.word("--vrdeauthlibrary").word("default").word("--vrdeauthtype").word("null");
    // No authentication: listen on loopback only, where the port is announced.
    c.word("--vrdeaddress").word("127.0.0.1");
    c.word("--vrdeport").word(std::to_string(vm_.remote_desktop_port)).blank();
    return run_stop(c, "remote desktop");
}

int MACHINE_BUILDER::shared_folder() {
    if (!vm_.enable_shared_directory)
        return 0;
    log_line("Enabling shared directory for VM.");
    VBM_COMMAND c;
    c.word("sharedfolder").word("add").quoted(name_).word("--name").quoted("shared");
    c.word("--hostpath").quoted(slot_ + "/shared");
    return run_stop(c, "enable shared dir");
}

}  // namespace

int VBOX_VM::build_machine() {
    MACHINE_BUILDER builder(*this);
    log_line("Create VM. (%s, slot#%d)", machine_base_name.c_str(), builder.slot_number());
    machine_name = machine_base_name;
    builder.settle_controller();

    using STEP = int (MACHINE_BUILDER::*)();
    static const STEP steps[] = {
        &MACHINE_BUILDER::basics,
        &MACHINE_BUILDER::network,
        &MACHINE_BUILDER::devices,
        &MACHINE_BUILDER::acceleration,
        &MACHINE_BUILDER::storage_controllers,
        &MACHINE_BUILDER::storage_media,
        &MACHINE_BUILDER::floppy_drive,
        &MACHINE_BUILDER::throttle_group,
        &MACHINE_BUILDER::port_forwards,
        &MACHINE_BUILDER::remote_desktop,
        &MACHINE_BUILDER::shared_folder,
    };
    for (STEP step : steps) {
        if (int rc = (builder.*step)())
            return rc;
    }
    return 0;
}

}  // namespace vboxmanage
