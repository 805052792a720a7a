// The VM operations carried out through VBoxManage.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "floppy/floppy_io.h"
#include "hypervisor/command_runner.h"
#include "hypervisor/vbox_output.h"
#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/network.h"
#include "util/process.h"

namespace vboxmanage {

namespace {

// Failure policies of the command tables.
int run_stop(VBM_COMMAND& cmd, const char* item) {
    std::string output;
    return vbm_popen(cmd, output, item, true, true, true);
}

// Passes other flags than run_stop, and its callers here drop the returned code as well: it serves
// steps whose failure must not end the operation.
int run_ignored(VBM_COMMAND& cmd, const char* item) {
    std::string output;
    return vbm_popen(cmd, output, item, false, false, true);
}

// A command addressing the VM: "<verb> "{name}"".
VBM_COMMAND on_vm(const char* verb, const std::string& name) {
    VBM_COMMAND c;
    c.word(verb).quoted(name);
    return c;
}

int init_data_slot() {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);
    return aid.slot;
}

// The comparison is exact and case-sensitive, which is why callers list both spellings: with
// "sata" and "SATA" in the set, "Sata" gives false.
bool is_one_of(const std::string& value, std::initializer_list<const char*> set) {
    for (const char* s : set) {
        if (value == s)
            return true;
    }
    return false;
}

}  // namespace

VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;

// The home directory must be settled first, because each VBoxManage process started afterwards
// inherits VBOX_USER_HOME from this one. A failed version query fails the whole preparation.
int VBOX_VM::prepare_hypervisor_context() {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);

    hypervisor_install_dir.clear();
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        // A home chosen by the user takes precedence over the default below HOME, unless the
        // sandbox rule below replaces both.
        hypervisor_home_dir = user_home;
    } else if (home) {
        hypervisor_home_dir = std::string(home) + "/.VirtualBox";
    }
    // With project_dir "/data/projects/a" the directory is "/data/projects/a/../virtualbox",
    // outside the project's own folder. Without HOME there is no default to fall back on, so that
    // case takes the same path.
    if (aid.using_sandbox || !home) {
        hypervisor_home_dir = std::string(aid.project_dir) + "/../virtualbox";
        if (!path_exists(hypervisor_home_dir.c_str()))
            make_directory(hypervisor_home_dir.c_str());
        // The 1 asks setenv to overwrite, which matters when VBOX_USER_HOME was already set and
        // the sandbox rule replaced it.
        if (setenv("VBOX_USER_HOME", hypervisor_home_dir.c_str(), 1) != 0)
            log_line("Failed to modify the VBOX_USER_HOME path.");
    }

    int rc = query_hypervisor_version();
    if (rc)
        return rc;
    // Fills the path that build_machine later attaches as a DVD. The result is dropped, so a
    // failed lookup does not stop the preparation.
    find_guest_additions_image(guest_additions_image);
    return 0;
}

int VBOX_VM::query_hypervisor_version() {
    VBM_COMMAND cmd;
    cmd.word("--version").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "version check", true, true, true);
    if (rc)
        return rc;
    std::string version;
    // Strips the line ending of the tool's answer, so "7.2.5\r\n" is stored as "7.2.5" inside the
    // one-line version text.
    for (char ch : output) {
        if (ch != '\r' && ch != '\n')
            version += ch;
    }
    hypervisor_version_text = "VirtualBox VboxManage Interface (Version: " + version + ")";
    return 0;
}

// --- creation, registration, removal -------------------------------------------------------

int VBOX_VM::check_registration() {
    VBM_COMMAND cmd = on_vm("showvminfo", machine_base_name);
    cmd.word("--machinereadable").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "registration detection", false, false, true);
    // Decided by the text before the exit code is looked at, so an unknown VM is told apart from
    // other failures of the same command.
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos)
        return ERR_NOT_FOUND;
    if (rc == 0 && output.find("name=\"" + machine_base_name + "\"") != std::string::npos)
        return 0;
    log_line("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc, cmd.text.c_str(),
             output.c_str());
    return rc;
}

int VBOX_VM::register_machine_file() {
    log_line("Register VM. (%s, slot#%d)", machine_base_name.c_str(), init_data_slot());
    // From here on commands address the VM through machine_name. unregister_leftover_machine may
    // have left another VM's identifier in it, so it is set anew.
    machine_name = machine_base_name;
    std::string slot;
    get_slot_dir(slot);
    VBM_COMMAND cmd;
    // For slot "/s/0" and base name "vm" the file is "/s/0/vm/vm.vbox", which is where createvm
    // puts it when build_machine passes the slot as base folder.
    cmd.word("registervm")
        .quoted(slot + "/" + machine_base_name + "/" + machine_base_name + ".vbox")
        .blank();
    return run_stop(cmd, "register");
}

// true when showhdinfo of `path` says the hypervisor knows that medium.
static bool medium_known(const std::string& path) {
    VBM_COMMAND cmd;
    cmd.word("showhdinfo").quoted(path).blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "hdd registration", false, false, true);
    // All four conditions must hold: the tool can describe a problem in its output, so the exit
    // code alone does not prove the medium is known.
    return rc == 0 && output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

// Checks the main disk first and asks about the cache disk just when both options that use one are
// on. One known medium is enough for true.
bool VBOX_VM::disk_already_known() {
    std::string slot;
    get_slot_dir(slot);
    if (medium_known(slot + "/" + disk_image_file))
        return true;
    if (enable_isocontextualization && enable_cache_disk &&
        medium_known(slot + "/" + cache_disk_file))
        return true;
    return false;
}

// showhdinfo of `path`; `owner` gets the identifier after "(UUID: " when present.
static int medium_owner(const std::string& path, std::string& owner, bool& found) {
    VBM_COMMAND cmd;
    cmd.word("showhdinfo").quoted(path).blank();
    std::string output;
    // Cleared before the query, so found is false on the error return as well. owner is written
    // when the mark is present and otherwise keeps its old content.
    found = false;
    int rc = vbm_popen(cmd, output, "get HDD info", true, true, true);
    if (rc)
        return rc;
    size_t at = output.find("(UUID: ");
    if (at != std::string::npos) {
        // Skips the 7 characters of "(UUID: ". In "(UUID: ab-12)" the text up to the parenthesis,
        // "ab-12", is the result; with no parenthesis the remainder of the output is taken.
        size_t start = at + 7;
        size_t end = output.find(')', start);
        owner = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        found = true;
    }
    return 0;
}

// Clears what an earlier VM left on this slot's media. An owner of the main disk, or else of the
// cache disk, is unregistered as a whole; if there is none and no cache disk is in use, the media
// are closed one by one. A failed owner query returns its code at once.
int VBOX_VM::unregister_leftover_machine() {
    std::string slot;
    get_slot_dir(slot);
    std::string owner;
    bool found = false;
    int rc = medium_owner(slot + "/" + disk_image_file, owner, found);
    if (rc)
        return rc;
    if (found) {
        // unregister_machine takes its target from machine_name, so the owner's identifier goes
        // there; VBoxManage accepts an identifier wherever it takes a VM name. build_machine and
        // register_machine_file set the name again.
        machine_name = owner;
        // false keeps the image files on disk: they belong to this slot, and just their
        // registration is to go.
        return unregister_machine(false);
    }
    if (enable_isocontextualization && enable_cache_disk) {
        rc = medium_owner(slot + "/" + cache_disk_file, owner, found);
        if (rc)
            return rc;
        if (found) {
            machine_name = owner;
            return unregister_machine(false);
        }
        // With a cache disk configured and no owner found there is no VM to remove, and the
        // closings below are not reached.
        return 0;
    }
    VBM_COMMAND disk;
    disk.word("closemedium").word("disk").quoted(slot + "/" + disk_image_file).blank();
    run_ignored(disk, "remove virtual disk");
    if (enable_floppyio) {
        VBM_COMMAND fd;
        fd.word("closemedium").word("floppy").quoted(slot + "/" + floppy_image_file).blank();
        run_ignored(fd, "remove virtual floppy disk");
    }
    if (enable_isocontextualization) {
        VBM_COMMAND dvd;
        dvd.word("closemedium").word("dvd").quoted(slot + "/" + iso_image_file).blank();
        std::string output;
        // Needs a flag combination that neither run_stop nor run_ignored passes, hence the direct
        // call. Its result is not used, so this path returns 0.
        vbm_popen(dvd, output, "remove virtual ISO 9660 disk", false, true, true);
    }
    return 0;
}

// Creates the VM and configures it step by step. createvm comes first because the other commands
// address a registered VM, and controllers come before the media attached to them. A failing
// run_stop step returns its code at once and undoes nothing; cleaning up is left to the unregister
// methods. Steps under run_ignored cannot stop the build.
int VBOX_VM::build_machine() {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);
    std::string slot;
    get_slot_dir(slot);
    log_line("Create VM. (%s, slot#%d)", machine_base_name.c_str(), aid.slot);
    machine_name = machine_base_name;
    const std::string& name = machine_name;

    // PIIX4 is an IDE controller with two ports, 0 and 1, but this layout attaches the guest
    // additions to port 2. The change is made in the members, so the controller step below picks
    // it up.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        log_line("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    int rc;
    {
        VBM_COMMAND c;
        // --register makes the VM known at once, without which the modifyvm calls below would not
        // find it. --basefolder puts its folder inside the slot, where register_machine_file looks
        // for the .vbox file.
        c.word("createvm").word("--name").quoted(name).word("--basefolder").quoted(slot);
        c.word("--ostype").quoted(os_name).word("--register");
        if ((rc = run_stop(c, "create")))
            return rc;
    }
    {
        VBM_COMMAND c = on_vm("modifyvm", name);
        c.word("--description").quoted(machine_description).blank();
        // The description has no effect on how the VM runs, so a failure here is passed over.
        run_ignored(c, "modifydescription");
    }
    {
        // --memory takes whole megabytes, so the configured size is cut to an integer first; the
        // log shows the value really used.
        int mb = truncated_memory_mb(memory_size_mb);
        log_line("Setting Memory Size for VM. (%dMB)", mb);
        VBM_COMMAND c = on_vm("modifyvm", name);
        c.word("--memory").word(std::to_string(mb)).blank();
        if ((rc = run_stop(c, "modifymem")))
            return rc;
    }
    {
        log_line("Setting CPU Count for VM. (%s)", cpu_count_text.c_str());
        VBM_COMMAND c = on_vm("modifyvm", name);
        c.word("--cpus").word(cpu_count_text).blank();
        if ((rc = run_stop(c, "modifycpu")))
            return rc;
    }
    {
        log_line("Setting Chipset Options for VM.");
        VBM_COMMAND c = on_vm("modifyvm", name);
        // The I/O APIC is required for a guest with more than one virtual processor, and --cpus
        // above may ask for that.
        c.word("--acpi").word("on").word("--ioapic").word("on").blank();
        if ((rc = run_stop(c, "modifychipset")))
            return rc;
    }
    {
        log_line("Setting Boot Options for VM.");
        VBM_COMMAND c = on_vm("modifyvm", name);
        // The disk is tried before the DVD. In the ISO setup the boot falls through to the DVD
        // drive when no bootable hard disk is attached.
        c.word("--boot1").word("disk").word("--boot2").word("dvd");
        c.word("--boot3").word("none").word("--boot4").word("none").blank();
        if ((rc = run_stop(c, "modifyboot")))
            return rc;
    }
    {
        log_line(enable_network ? "Enabling VM Network Access." : "Disabling VM Network Access.");
        VBM_COMMAND c = on_vm("modifyvm", name);
        c.word("--cableconnected1").word(enable_network ? "on" : "off").blank();
        if ((rc = run_stop(c, enable_network ? "enable network" : "disable network")))
            return rc;
    }
    if (network_bridged_mode) {
        log_line("Setting Network Configuration for Bridged Mode.");
        VBM_COMMAND c = on_vm("modifyvm", name);
        // The cable stays off while the card is being switched over; the same holds for the NAT
        // branch.
        c.word("--nic1").word("bridged").word("--cableconnected1").word("off").blank();
        if ((rc = run_stop(c, "set bridged mode")))
            return rc;
        std::string iface;
        find_default_bridge_interface(iface);
        log_line("Setting Bridged Interface. (%s)", iface.c_str());
        // The adapter is named in a second command, after the card has been put into bridged mode.
        VBM_COMMAND b = on_vm("modifyvm", name);
        b.word("--bridgeadapter1").quoted(iface).blank();
        if ((rc = run_stop(b, "set bridged interface")))
            return rc;
    } else {
        log_line("Setting Network Configuration for NAT.");
        VBM_COMMAND c = on_vm("modifyvm", name);
        // With the DNS proxy on, VirtualBox's NAT engine passes the guest's name lookups on to the
        // host's name servers.
        c.word("--nic1").word("nat").word("--natdnsproxy1").word("on");
        c.word("--cableconnected1").word("off").blank();
        if ((rc = run_stop(c, "set nat mode")))
            return rc;
    }
    // The cable is now disconnected in both modes; the supervision loop connects it for a
    // networked job through set_guest_network(true) on its first pass.
    if (enable_network)
        network_blocked = true;

    // One row per device the guest does without: the log line, the modifyvm options as separate
    // words, and the item name given to vbm_popen.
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
    // These run under run_ignored, so an option that the installed VirtualBox does not accept
    // costs one failed command and not the whole build.
    for (const OPTIONAL_ROW& row : disabled_devices) {
        log_line("%s", row.message);
        VBM_COMMAND c = on_vm("modifyvm", name);
        for (const char* w : row.words)
            c.word(w);
        c.blank();
        run_ignored(c, row.item);
    }

    // Collects the facts decide_acceleration works from: the host's processor features, the client
    // version, whether VM extensions were found disabled, and the guest's processor count and
    // system. The decision then comes back as a value, and its explanations as messages to log.
    ACCEL_INPUT accel;
    accel.p_features = aid.host_info.p_features;
    accel.major_version = aid.major_version;
    accel.minor_version = aid.minor_version;
    accel.release = aid.release;
    accel.vm_extensions_disabled = aid.vm_extensions_disabled;
    accel.cpu_count_text = cpu_count_text;
    accel.os_name = os_name;
    std::vector<std::string> messages;
    ACCEL_DECISION decision = decide_acceleration(accel, messages);
    for (const std::string& m : messages)
        log_line("%s", m.c_str());
    // Ends the build before any storage is added, since the VM could not run on this host.
    if (decision == ACCEL_DECISION::unsupported)
        return ERR_INVALID_PARAM;
    // Just this decision needs a command. For the remaining ones the VM keeps the setting createvm
    // gave it.
    if (decision == ACCEL_DECISION::disable) {
        VBM_COMMAND c = on_vm("modifyvm", name);
        c.word("--hwvirtex").word("off").blank();
        if ((rc = run_stop(c, "VT-x/AMD-V support")))
            return rc;
    }

    log_line("Adding storage controller(s) to VM.");
    {
        VBM_COMMAND c = on_vm("storagectl", name);
        // This name is the key by which the attach helper below and unregister_machine find the
        // controller, so all three places must spell it alike.
        c.word("--name").quoted("Hard Disk Controller");
        c.word("--add").quoted(vm_disk_controller_type);
        c.word("--controller").quoted(vm_disk_controller_model).blank();
        const std::string& type = vm_disk_controller_type;
        // For these controller types the host's I/O cache is turned off explicitly; other types,
        // such as IDE, keep VirtualBox's default.
        if (is_one_of(type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"}))
            c.word("--hostiocache").word("off").blank();
        if (is_one_of(type, {"sata", "SATA"})) {
            // Three ports cover the largest layout below: the ISO image on 0, the cache disk on 1
            // and the guest additions on 2. The option's spelling depends on the VirtualBox
            // version.
            c.word(hypervisor_newer_than(4, 3, 0) ? "--portcount" : "--sataportcount").word("3");
        }
        if ((rc = run_stop(c, "add storage controller (fixed disk)")))
            return rc;
    }
    if (enable_floppyio) {
        VBM_COMMAND c = on_vm("storagectl", name);
        c.word("--name").quoted("Floppy Controller").word("--add").word("floppy").blank();
        if ((rc = run_stop(c, "add storage controller (floppy)")))
            return rc;
    }

    // Attaches one medium to device 0 of the given port. It captures name and slot by reference
    // and returns the command's code, which each call below checks.
    auto attach = [&](const char* port, const char* type, bool new_uuid, const std::string& medium,
                      const char* item) {
        VBM_COMMAND c = on_vm("storageattach", name);
        c.word("--storagectl").quoted("Hard Disk Controller").word("--port").word(port);
        c.word("--device").word("0").word("--type").word(type);
        // Asked for on hard disks and not on DVD images. A copied disk image carries the UUID of
        // its source, and VirtualBox refuses to register two media with the same UUID, so the copy
        // gets a new one.
        if (new_uuid)
            c.word("--setuuid").quoted("");
        c.word("--medium").quoted(medium).blank();
        return run_stop(c, item);
    };
    // Two layouts. With the ISO: image on port 0, guest additions on 2 and, if enabled, the cache
    // disk on 1. Without it: the disk on port 0 and the guest additions on 1. unregister_machine
    // follows the same split when it closes the media.
    if (enable_isocontextualization) {
        log_line("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
        if ((rc = attach("0", "dvddrive", false, slot + "/" + iso_image_file,
                         "storage attach (ISO 9660 image)")))
            return rc;
        log_line("Adding VirtualBox Guest Additions to VM.");
        if ((rc = attach("2", "dvddrive", false, guest_additions_image,
                         "storage attach (guest additions image)")))
            return rc;
        if (enable_cache_disk) {
            log_line("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
            if ((rc = attach("1", "hdd", true, slot + "/" + cache_disk_file,
                             "storage attach (cached disk)")))
                return rc;
        }
    } else {
        log_line("Adding virtual disk drive to VM. (%s)", disk_image_file.c_str());
        if ((rc = attach("0", "hdd", true, slot + "/" + disk_image_file,
                         "storage attach (fixed disk)")))
            return rc;
        log_line("Adding VirtualBox Guest Additions to VM.");
        if ((rc = attach("1", "dvddrive", false, guest_additions_image,
                         "storage attach (guest additions image)")))
            return rc;
    }

    if (enable_floppyio) {
        // Creating the image can fail in two ways, by an exception or by an object that reports it
        // is not ready. Both end in ERR_FWRITE_FAILED, after the code and text have been logged.
        try {
            floppy.reset(new FloppyIONS::FloppyIO(floppy_image_file.c_str(), 0));
        } catch (const FloppyIONS::FloppyIOException& e) {
            // Drops whatever object the member held before, so no stale floppy remains after a
            // failure.
            floppy.reset();
            log_line("Creating virtual floppy image failed.");
            log_line("Error Code '%d' Error Message '%s'", e.code, e.message.c_str());
            return ERR_FWRITE_FAILED;
        }
        if (!floppy->ready()) {
            log_line("Creating virtual floppy image failed.");
            log_line("Error Code '%d' Error Message '%s'", floppy->errorCode,
                     floppy->errorText.c_str());
            return ERR_FWRITE_FAILED;
        }
        log_line("Adding virtual floppy disk drive to VM.");
        // Comes after the image has been created, because storageattach needs an existing file.
        VBM_COMMAND c = on_vm("storageattach", name);
        c.word("--storagectl").quoted("Floppy Controller").word("--port").word("0");
        c.word("--device")
            .word("0")
            .word("--medium")
            .quoted(slot + "/" + floppy_image_file)
            .blank();
        if ((rc = run_stop(c, "storage attach (floppy disk)")))
            return rc;
    }

    // Bandwidth groups are used under the same version test here, in set_network_cap and in
    // unregister_machine. The three must agree, or a cap would be set on a group that was never
    // added.
    if (hypervisor_newer_than(4, 2, 0)) {
        log_line("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        VBM_COMMAND c = on_vm("bandwidthctl", name);
        c.word("add").quoted(name + "_net").word("--type").word("network");
        // 1024G stands for no practical limit. The group exists from the start so that
        // set_network_cap has something to change later.
        c.word("--limit").word("1024G").blank();
        if ((rc = run_stop(c, "network throttle group (add)")))
            return rc;
    }

    if (enable_network) {
        // A guest port of 0 means no forwarding was asked for through these two members. Rules
        // already in port_forwards are still applied by the loop below.
        if (pf_guest_port) {
            VBOX_PORT_FORWARD pf;
            pf.guest_port = pf_guest_port;
            pf.host_port = pf_host_port;
            pf.is_remote = false;
            // A host port of 0 asks for a free one. The choice is written back to pf_host_port so
            // that the rest of the object sees the port really used.
            if (!pf_host_port) {
                if ((rc = pick_free_port(false, pf.host_port)))
                    return rc;
                pf_host_port = pf.host_port;
            }
            port_forwards.push_back(pf);
        }
        for (const VBOX_PORT_FORWARD& pf : port_forwards) {
            log_line("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
            char rule[128];
            snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                     pf.host_port, pf.guest_port);
            VBM_COMMAND c = on_vm("modifyvm", name);
            c.word("--natpf1").quoted(rule).blank();
            if ((rc = run_stop(c, "add updated port forwarding rule")))
                return rc;
        }
    }

    if (enable_remotedesktop) {
        log_line("Enabling remote desktop for VM.");
        // A missing extension is logged and the build continues, since the job can run without
        // remote desktop. Once it is present, a failure to find a port or to apply the settings
        // ends the build.
        if (remote_desktop_extension_present()) {
            // The chosen port is kept in the member, so it can be announced after the build.
            if ((rc = pick_free_port(false, remote_desktop_port)))
                return rc;
            VBM_COMMAND c = on_vm("modifyvm", name);
            c.word("--vrde").word("on").word("--vrdeextpack").word("default");
            c.word("--vrdeauthlibrary").word("default").word("--vrdeauthtype").word("null");
            // No authentication: listen on loopback only, where the port is announced.
            c.word("--vrdeaddress").word("127.0.0.1");
            c.word("--vrdeport").word(std::to_string(remote_desktop_port)).blank();
            if ((rc = run_stop(c, "remote desktop")))
                return rc;
        } else {
            log_line("Required extension pack not installed, remote desktop not enabled.");
        }
    }

    if (enable_shared_directory) {
        log_line("Enabling shared directory for VM.");
        VBM_COMMAND c;
        // "shared" is the name under which the guest mounts the folder; on the host it is the
        // slot's own shared directory. As the last step, its code becomes the result of the build.
        c.word("sharedfolder").word("add").quoted(name).word("--name").quoted("shared");
        c.word("--hostpath").quoted(slot + "/shared");
        return run_stop(c, "enable shared dir");
    }
    return 0;
}

// Dismantles the VM named by machine_name, working inwards out: snapshots, bandwidth group,
// controllers, the VM itself, then the media. Each step goes ahead whether or not the one before
// succeeded, so a half-built VM can be cleaned up too, and the result is 0 in every case.
int VBOX_VM::unregister_machine(bool delete_media) {
    std::string slot;
    get_slot_dir(slot);
    log_line("Deregistering VM. (%s, slot#%d)", machine_name.c_str(), init_data_slot());
    const std::string& name = machine_name;

    // Snapshots go first, because their differencing images depend on the base disk that is closed
    // further down.
    prune_snapshots(true);

    if (hypervisor_newer_than(4, 2, 0)) {
        log_line("Removing network bandwidth throttle group from VM.");
        VBM_COMMAND c = on_vm("bandwidthctl", name);
        c.word("remove").quoted(name + "_net").blank();
        run_ignored(c, "network throttle group (remove)");
    }
    log_line("Removing storage controller(s) from VM.");
    {
        // Removing the controller detaches its disks. That has to precede unregistervm --delete,
        // which also erases the image files of disks still attached, even when delete_media is
        // false.
        VBM_COMMAND c = on_vm("storagectl", name);
        c.word("--name").quoted("Hard Disk Controller").word("--remove").blank();
        run_ignored(c, "deregister storage controller (fixed disk)");
    }
    // Tested with the same option as in build_machine, so a controller that was never added is not
    // asked for.
    if (enable_floppyio) {
        VBM_COMMAND c = on_vm("storagectl", name);
        c.word("--name").quoted("Floppy Controller").word("--remove").blank();
        run_ignored(c, "deregister storage controller (floppy disk)");
    }
    log_line("Removing VM from VirtualBox.");
    {
        VBM_COMMAND c = on_vm("unregistervm", name);
        c.word("--delete").blank();
        run_ignored(c, "delete VM");
    }

    // closemedium alone removes the entry from VirtualBox's registry and leaves the file. With
    // delete_media set, --delete erases the file as well. It runs after the VM is gone, as a
    // medium in use cannot be closed.
    auto close_medium = [&](const char* kind, const std::string& file, const char* item) {
        VBM_COMMAND c;
        c.word("closemedium").word(kind).quoted(slot + "/" + file).blank();
        if (delete_media)
            c.word("--delete").blank();
        run_ignored(c, item);
    };
    if (enable_isocontextualization) {
        log_line("Removing virtual ISO 9660 disk from VirtualBox.");
        close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
        // The cache disk exists just in the ISO layout, so it is nested here; the other layout
        // closes the main disk instead.
        if (enable_cache_disk) {
            log_line("Removing virtual cache disk from VirtualBox.");
            close_medium("disk", cache_disk_file, "remove virtual cache disk");
        }
    } else {
        log_line("Removing virtual disk drive from VirtualBox.");
        close_medium("disk", disk_image_file, "remove virtual disk");
    }
    if (enable_floppyio) {
        log_line("Removing virtual floppy disk from VirtualBox.");
        close_medium("floppy", floppy_image_file, "remove virtual floppy disk");
    }
    return 0;
}

// --- run control ----------------------------------------------------------------------------

void VBOX_VM::refresh_state(bool log_changes) {
    // Kept across calls and shared by all objects of the class. Starting at "poweroff", it keeps
    // the first poll of a VM that is off from being logged as a change.
    static std::string last_reported = "poweroff";

    // Reports the lost process and nothing more: machine_pid is kept, and the flags below still
    // come from VBoxManage's answer.
    if (machine_pid != 0 && !process_exists(machine_pid))
        log_line("Status Report: virtualbox/vboxheadless is no longer running.");

    VBM_COMMAND cmd = on_vm("showvminfo", machine_name);
    cmd.word("--machinereadable").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "VM state", false, false, false);
    std::string value;
    // When the query fails or no state can be read from it, the flags keep the values of the last
    // good poll, so one failed call does not make a running VM look stopped.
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
    // The log tail is refreshed while the VM is online; afterwards machine_log_text keeps the last
    // tail read. The relay runs on every poll, so lines written shortly before the stop can still
    // be passed on.
    if (is_online)
        read_machine_log(machine_log_text, true, VBOX_LOG_TAIL_BYTES);
    relay_guest_log_lines();
}

// startvm returning 0 is not taken as success by itself: the method then waits until the VM's
// process id can be read from the machine log, because the process checks, priority changes and
// kill all need it.
int VBOX_VM::launch_machine() {
    log_line("Starting VM. (%s, slot#%d)", machine_name.c_str(), init_data_slot());
    VBM_COMMAND cmd = on_vm("startvm", machine_name);
    if (headless)
        cmd.word("--type").word("headless");
    std::string output;
    int rc = vbm_popen(cmd, output, "start VM", true, false, true);
    if (rc == 0) {
        int attempts = 0;
        for (;;) {
            sleep_seconds(1);
            ++attempts;
            discover_machine_pid();
            if (machine_pid != 0)
                break;
            // Tested after the count is raised, so the log is read once more than the constant
            // says: with a limit of 5, the sixth miss gives ERR_TIMEOUT. The tries are about a
            // second apart.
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

// Takes the process id from the VM's own log, as startvm's exit code does not carry it. If the log
// has no id yet, machine_pid is left unchanged, and launch_machine simply tries again.
int VBOX_VM::discover_machine_pid() {
    std::string log;
    read_machine_log(log, false, VBOX_LOG_TAIL_BYTES);
    int pid = 0;
    if (!parse_process_id(log, pid))
        return ERR_NOT_FOUND;
    machine_pid = pid;
    return 0;
}

// Common path for saving the state and for powering off. A VM found offline counts as stopped.
// Otherwise the command is sent and the state polled until the VM is down or the deadline passes,
// and a VM still online after that is killed.
int VBOX_VM::stop_machine(bool power_off) {
    log_line(power_off ? "Powering off VM." : "Stopping VM.");
    // Flags can be stale (a launch that timed out, a VM left by an earlier run): look first.
    refresh_state(false);
    if (!is_online)
        return 0;

    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word(power_off ? "poweroff" : "savestate");
    std::string output;
    int rc = vbm_popen(cmd, output, power_off ? "poweroff VM" : "stop VM", true, false, true);
    if (rc == 0) {
        double deadline = now_seconds() + VBOX_STOP_TIMEOUT_SECONDS;
        for (;;) {
            refresh_state(false);
            // A savestate passes through a saving phase in which the VM may already count as
            // offline, so both flags must be clear before the wait ends early.
            if (!is_online && !is_saving)
                break;
            if (now_seconds() > deadline)
                break;
            sleep_seconds(1);
        }
    }
    // Covers a refused command as well as a timeout, since both leave is_online set. The result of
    // the kill then becomes the result of the stop.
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

// The priority goes back to normal before the pause, mirroring resume_machine, which lowers it
// before resuming. Its result is not checked, so the pause does not depend on it.
int VBOX_VM::pause_machine() {
    restore_machine_priority();
    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word("pause");
    std::string output;
    int rc = vbm_popen(cmd, output, "pause VM", true, true, true);
    // Set at once on success, so callers need not wait for the next refresh_state to see it.
    if (rc == 0)
        is_paused = true;
    return rc;
}

int VBOX_VM::resume_machine() {
    lower_machine_priority();
    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word("resume");
    std::string output;
    int rc = vbm_popen(cmd, output, "resume VM", true, true, true);
    if (rc == 0)
        is_paused = false;
    return rc;
}

// Fetches the VM process's exit status without waiting. status holds the raw value from waitpid,
// to be read with macros such as WIFEXITED. It stays 0 when the process still runs or is not a
// child of this one, and the return value is 0 in each case.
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

// Returns the highest total seen so far. The sum over a process tree can drop when a process ends;
// readings of 120 and then 90 seconds give 120 both times, so the reported time does not run
// backwards.
double VBOX_VM::machine_cpu_seconds() {
    double seconds = process_tree_cpu_time(machine_pid);
    if (seconds > peak_cpu_seconds)
        peak_cpu_seconds = seconds;
    return peak_cpu_seconds;
}

// Nice value 10 makes the VM give way to the user's programs. Without a known process there is
// nothing to change and 0 is returned; passing pid 0 on would alter the calling process instead.
int VBOX_VM::lower_machine_priority() {
    if (machine_pid == 0)
        return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(machine_pid), 10);
}

int VBOX_VM::restore_machine_priority() {
    if (machine_pid == 0)
        return 0;
    // Going from 10 back to 0 raises the priority, which Linux normally denies to an unprivileged
    // user; setpriority then returns -1. pause_machine, the caller here, carries on regardless.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(machine_pid), 0);
}

void VBOX_VM::report_host_status() {}

// --- snapshots ------------------------------------------------------------------------------

int VBOX_VM::take_checkpoint_snapshot(double elapsed_seconds) {
    log_line("Creating new snapshot for VM.");
    // Halts the guest so that it stands still while the snapshot is written.
    pause_machine();
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    // The name carries the elapsed time in whole seconds; 3599.7 becomes "quarn_3599".
    cmd.word("take").word("quarn_" + std::to_string(static_cast<long long>(elapsed_seconds)));
    std::string output;
    int rc = vbm_popen(cmd, output, "create new snapshot", true, true, true);
    if (rc)
        return rc;
    resume_machine();
    // Reads the state back after the resume, so the flags match what VirtualBox reports before
    // pruning starts.
    refresh_state(false);
    // Pruning comes after the new snapshot has been taken, so at no point does this method delete
    // the old checkpoint without having a newer one.
    if ((rc = prune_snapshots(false)))
        return rc;
    log_line("Checkpoint completed.");
    return 0;
}

// Works from a fresh listing: snapshots_to_delete picks the identifiers, all of them or just the
// outdated ones depending on delete_all. The first failed listing or deletion ends the call with
// its code, leaving the rest in place.
int VBOX_VM::prune_snapshots(bool delete_all) {
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    cmd.word("list").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "enumerate snapshot(s)", !delete_all, false, true);
    if (rc)
        return rc;
    for (const std::string& uuid : snapshots_to_delete(output, delete_all)) {
        log_line("Deleting stale snapshot.");
        VBM_COMMAND del = on_vm("snapshot", machine_name);
        // Deletes by identifier and not by name, since two snapshots may bear the same name.
        del.word("delete").quoted(uuid).blank();
        std::string out;
        rc = vbm_popen(del, out, "delete stale snapshot", !delete_all, false, true);
        if (rc)
            return rc;
    }
    return 0;
}

int VBOX_VM::restore_checkpoint_snapshot() {
    log_line("Restore from previously saved snapshot.");
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    // restorecurrent needs no identifier: VirtualBox itself keeps track of which snapshot is the
    // current one.
    cmd.word("restorecurrent").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "restore current snapshot", true, false, true);
    if (rc == 0)
        log_line("Restore completed.");
    return rc;
}

// --- host detection, throttles, counters ----------------------------------------------------

bool VBOX_VM::check_host_ready(std::string& message) {
    VBM_COMMAND cmd;
    cmd.word("list").word("hostinfo").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "host info", true, true, true);
    std::vector<std::string> warnings;
    std::string verdict;
    // Judges the output and the exit code together, so a failed query also ends in a verdict from
    // this one place. The warnings are for the log; the verdict is for the caller.
    bool ready = assess_host_info(output, rc, verdict, warnings);
    for (const std::string& w : warnings)
        log_line("%s", w.c_str());
    // An empty verdict leaves the caller's message as it was.
    if (!verdict.empty())
        message = verdict;
    return ready;
}

bool VBOX_VM::remote_desktop_extension_present() {
    VBM_COMMAND cmd;
    cmd.word("list").word("extpacks");
    std::string output;
    if (vbm_popen(cmd, output, "extpack detection", false, false, true))
        return false;
    // Both texts are needed: the name of the pack and the name of the module that provides the
    // remote desktop server.
    return output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos &&
           output.find("VBoxVRDP") != std::string::npos;
}

// Finds the text after a marker in one of VBoxManage's listings. value stays as it was when the
// marker is absent, is emptied when nothing can be read after it, and is filled otherwise, in
// which case the tool's own code is returned.
int VBOX_VM::query_marker_value(const char* listing, const char* item, const char* marker,
                                std::string& value) {
    VBM_COMMAND cmd;
    cmd.word("list").word(listing);
    std::string output;
    int rc = vbm_popen(cmd, output, item, true, true, true);
    // Checked before the exit code, so output without the marker means ERR_NOT_FOUND even if the
    // command itself failed.
    if (output.find(marker) == std::string::npos)
        return ERR_NOT_FOUND;
    std::string found;
    if (!parse_marker_value(output, marker, found)) {
        value.clear();
        return ERR_NOT_FOUND;
    }
    value = found;
    return rc;
}

int VBOX_VM::find_guest_additions_image(std::string& path) {
    return query_marker_value("systemproperties", "guest additions",
                              "Default Guest Additions ISO:", path);
}

int VBOX_VM::find_default_bridge_interface(std::string& name) {
    return query_marker_value("bridgedifs", "default interface", "Name:", name);
}

// Picks the command by is_online, so the choice is as fresh as the last refresh_state.
// network_blocked takes the requested value before the command is sent and keeps it if the command
// fails.
int VBOX_VM::set_guest_network(bool enabled) {
    network_blocked = !enabled;
    log_line(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    VBM_COMMAND cmd;
    if (is_online) {
        // A running VM's settings are locked; its link state is switched through controlvm.
        cmd = on_vm("controlvm", machine_name);
        cmd.word("setlinkstate1").word(enabled ? "on" : "off");
    } else {
        cmd = on_vm("modifyvm", machine_name);
        cmd.word("--cableconnected1").word(enabled ? "on" : "off").blank();
    }
    std::string output;
    return vbm_popen(cmd, output, enabled ? "enable network" : "disable network", true, true, true);
}

// The percentage is passed on as given, and a value the tool refuses shows up as a nonzero return.
int VBOX_VM::set_cpu_cap(int percent) {
    log_line("Setting CPU throttle for VM. (%d%%)", percent);
    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word("cpuexecutioncap").word(std::to_string(percent)).blank();
    std::string output;
    return vbm_popen(cmd, output, "CPU throttle", true, true, true);
}

// 0 lifts the cap. Where bandwidth groups exist this is written as 1024G; without them, 0 goes to
// --nicspeed1 as it is.
int VBOX_VM::set_network_cap(int kilobytes_per_second) {
    if (kilobytes_per_second)
        log_line("Setting network throttle for VM. (%dKB)", kilobytes_per_second);
    else
        log_line("Setting network throttle for VM. (1024GB)");
    VBM_COMMAND cmd;
    const char* item;
    if (!hypervisor_newer_than(4, 2, 0)) {
        cmd = on_vm("modifyvm", machine_name);
        cmd.word("--nicspeed1").word(std::to_string(kilobytes_per_second)).blank();
        item = "network throttle";
    } else if (kilobytes_per_second) {
        cmd = on_vm("bandwidthctl", machine_name);
        // Must name the group that build_machine added, machine name plus "_net"; the set form
        // changes an existing group and does not create one.
        cmd.word("set").quoted(machine_name + "_net").word("--limit");
        // The capital K stands for kilobytes, where a small k would be read as kilobits: a cap of
        // 250 is sent as "250K".
        cmd.word(std::to_string(kilobytes_per_second) + "K").blank();
        item = "network throttle (set)";
    } else {
        cmd = on_vm("bandwidthctl", machine_name);
        cmd.word("set").quoted(machine_name + "_net").word("--limit").word("1024G").blank();
        item = "network throttle (set default value)";
    }
    std::string output;
    return vbm_popen(cmd, output, item, true, true, true);
}

// A pattern with an asterisk can match several devices, so the values found are added up into one
// total. bytes is written on success alone; after a failed query the caller still has its previous
// reading.
int VBOX_VM::read_byte_counter(const char* pattern, const char* item, double& bytes) {
    VBM_COMMAND cmd = on_vm("debugvm", machine_name);
    cmd.word("statistics").word("--pattern").quoted(pattern).blank();
    std::string output;
    int rc = vbm_popen(cmd, output, item, true, true, true);
    if (rc)
        return rc;
    bytes = sum_counter_values(output);
    return 0;
}

int VBOX_VM::read_bytes_sent(double& bytes) {
    return read_byte_counter("/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::read_bytes_received(double& bytes) {
    return read_byte_counter("/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

}  // namespace vboxmanage
