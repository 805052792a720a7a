// Registering, finding and removing the VM and what earlier runs and jobs left, through
// VBoxManage.
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vboxmanage_helpers.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"

namespace vboxmanage {

namespace {

// true when showhdinfo of `path` says the hypervisor knows that medium.
bool medium_known(const std::string& path) {
    // A medium counts as known only when the exit code is 0 and none of three error texts appears,
    // so neither sign is enough by itself.
    VBM_COMMAND cmd;
    cmd.word("showhdinfo").quoted(path).blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "hdd registration", VBM_IGNORED);
    return rc == 0 && output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

// What "showvminfo {name} --machinereadable" said about the registration of name: 0 registered,
// ERR_NOT_FOUND unknown to the hypervisor, else the query's code, or VBOX_REGISTRATION_UNKNOWN
// when the tool succeeded without naming the VM (an empty or garbled answer proves nothing).
int registration_answer(int rc, const std::string& output, const std::string& name) {
    // This text is looked for before the exit code: a query that ends with code 1 and prints it
    // gives ERR_NOT_FOUND, not 1.
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos)
        return ERR_NOT_FOUND;
    // The closing quote is part of the search, so asking for "vm_1" is not satisfied by an answer
    // that says name="vm_10".
    if (rc == 0 && output.find("name=\"" + name + "\"") != std::string::npos)
        return 0;
    return rc ? rc : VBOX_REGISTRATION_UNKNOWN;
}

// Shared by the three places that ask about a registration, so that each output has the
// --machinereadable form registration_answer searches.
VBM_COMMAND registration_query(const std::string& name) {
    VBM_COMMAND cmd = on_vm("showvminfo", name);
    cmd.word("--machinereadable").blank();
    return cmd;
}

// showhdinfo of `path`; `owner` gets the identifier after "(UUID: " when present.
int medium_owner(const std::string& path, std::string& owner, bool& found) {
    // A failed query is returned as an error. A return of 0 with found false means that the medium
    // was answered for but no identifier was printed; owner is then left as it was.
    VBM_COMMAND cmd;
    cmd.word("showhdinfo").quoted(path).blank();
    std::string output;
    found = false;
    int rc = vbm_popen(cmd, output, "get HDD info", VBM_STOP);
    if (rc)
        return rc;
    size_t at = output.find("(UUID: ");
    if (at != std::string::npos) {
        // 7 is the length of "(UUID: ". With the text found at 20 and ")" at 32, start is 27 and
        // five characters are copied. Without a closing bracket the rest of the output is taken.
        // Only the first match counts.
        size_t start = at + 7;
        size_t end = output.find(')', start);
        owner = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        found = true;
    }
    return 0;
}

}  // namespace

// Asks about machine_base_name, whatever machine_name holds now. An unknown VM is an ordinary
// answer and is not logged. The log shows the tool's own code, so an empty answer logs 0 while
// VBOX_REGISTRATION_UNKNOWN is returned.
int VBOX_VM::check_registration() {
    VBM_COMMAND cmd = registration_query(machine_base_name);
    std::string output;
    int rc = vbm_popen(cmd, output, "registration detection", VBM_IGNORED);
    int answer = registration_answer(rc, output, machine_base_name);
    if (answer != 0 && answer != ERR_NOT_FOUND)
        log_line("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
                 cmd.text.c_str(), output.c_str());
    return answer;
}

int VBOX_VM::register_machine_file() {
    log_line("Register VM. (%s, slot#%d)", machine_base_name.c_str(), init_data_slot());
    // Set before the command runs, since the other methods address the VM by machine_name; it
    // stays set even when registervm fails.
    machine_name = machine_base_name;
    std::string slot;
    get_slot_dir(slot);
    VBM_COMMAND cmd;
    cmd.word("registervm")
        .quoted(slot + "/" + machine_base_name + "/" + machine_base_name + ".vbox")
        .blank();
    return run_stop(cmd, "register");
}

bool VBOX_VM::disk_already_known() {
    std::string slot;
    get_slot_dir(slot);
    if (medium_known(slot + "/" + disk_image_file))
        return true;
    // The cache disk is asked about only when both settings are on; either medium being known is
    // enough for true.
    if (enable_isocontextualization && enable_cache_disk &&
        medium_known(slot + "/" + cache_disk_file))
        return true;
    return false;
}

// Finds the VM that still holds this slot's disk through the medium itself, so the VM's name need
// not be known: remove_machine gets the identifier here, while unregister_slot_leftovers gives it
// a name. A failed query ends the method with its code.
int VBOX_VM::unregister_leftover_machine() {
    std::string slot;
    get_slot_dir(slot);
    std::string owner;
    bool found = false;
    int rc = medium_owner(slot + "/" + disk_image_file, owner, found);
    if (rc)
        return rc;
    if (found)
        return remove_machine(owner);
    if (enable_isocontextualization && enable_cache_disk) {
        rc = medium_owner(slot + "/" + cache_disk_file, owner, found);
        if (rc)
            return rc;
        return found ? remove_machine(owner) : 0;
    }
    // No VM was named as the disk's holder and no cache disk is in use, so the entries are closed
    // one by one. Without --delete the files stay on disk. Failures here do not change the 0
    // returned.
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
        vbm_popen(dvd, output, "remove virtual ISO 9660 disk", VBM_IGNORED_RETRIED);
    }
    return 0;
}

// Works from the outside in: snapshots, bandwidth group, controllers, the VM, then the media,
// because VirtualBox refuses to close a medium that a VM still uses. Only the outcome of removing
// the VM is returned; the other steps may fail without stopping the sequence.
int VBOX_VM::unregister_machine(bool delete_media) {
    std::string slot;
    get_slot_dir(slot);
    log_line("Deregistering VM. (%s, slot#%d)", machine_name.c_str(), init_data_slot());
    const std::string& name = machine_name;

    // Goes first because a disk image with snapshot images built on it cannot be closed. With
    // true, its commands run under VBM_IGNORED, and the result is not looked at.
    prune_snapshots(true);

    if (hypervisor_newer_than(4, 2, 0)) {
        log_line("Removing network bandwidth throttle group from VM.");
        VBM_COMMAND c = on_vm("bandwidthctl", name);
        c.word("remove").quoted(name + "_net").blank();
        run_ignored(c, "network throttle group (remove)");
    }
    // Removing the controllers detaches their media. This has to precede unregistervm, whose
    // --delete also erases disk images still attached to the VM; detached ones are left to
    // delete_media below.
    log_line("Removing storage controller(s) from VM.");
    {
        VBM_COMMAND c = on_vm("storagectl", name);
        c.word("--name").quoted("Hard Disk Controller").word("--remove").blank();
        run_ignored(c, "deregister storage controller (fixed disk)");
    }
    if (enable_floppyio) {
        VBM_COMMAND c = on_vm("storagectl", name);
        c.word("--name").quoted("Floppy Controller").word("--remove").blank();
        run_ignored(c, "deregister storage controller (floppy disk)");
    }
    log_line("Removing VM from VirtualBox.");
    int unregistered;
    {
        VBM_COMMAND c = on_vm("unregistervm", name);
        c.word("--delete").blank();
        std::string output;
        int rc = vbm_popen(c, output, "delete VM", VBM_IGNORED);
        // A VM that is not registered (any more) is as gone as one just removed.
        unregistered = output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos ? 0 : rc;
        // The second question follows only a success without the not-found text. Code 1 with that
        // text has already become 0, and code 1 without it is returned as 1.
        if (rc == 0 && unregistered == 0) {
            // An answer of success proves nothing when the tool printed something else. Asked
            // like a state poll, untraced: the removal's trace stays the removal's.
            VBM_COMMAND query = registration_query(name);
            std::string answer;
            int asked = vbm_popen(query, answer, "registration detection", VBM_SILENT);
            // Only an answer that names the VM overturns the success; a query that fails or prints
            // nothing leaves it at 0.
            if (registration_answer(asked, answer, name) == 0) {
                log_line("ERROR: VirtualBox answered that it removed VM %s, but still has it.",
                         name.c_str());
                unregistered = VBOX_STILL_REGISTERED;
            }
        }
    }

    // Each file is taken relative to the slot directory. delete_media decides whether only
    // VirtualBox's entry goes or the file with it.
    auto close_medium = [&](const char* kind, const std::string& file, const char* item) {
        VBM_COMMAND c;
        c.word("closemedium").word(kind).quoted(slot + "/" + file).blank();
        if (delete_media)
            c.word("--delete").blank();
        run_ignored(c, item);
    };
    // With isocontextualization the ISO image, and the cache disk if enabled, are closed in place
    // of the disk image.
    if (enable_isocontextualization) {
        log_line("Removing virtual ISO 9660 disk from VirtualBox.");
        close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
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
    return unregistered;
}

void VBOX_VM::unregister_slot_leftovers() {
    std::string slot;
    get_slot_dir(slot);
    // The names are collected before any VM is removed, so that a removal cannot change the
    // directory while it is being read.
    std::vector<std::string> names;
    DIRECTORY_LISTER lister(slot);
    for (std::string entry; lister.next_entry(entry);) {
        // rfind with position 0 matches only at the start, so this is a prefix test. An entry E
        // also has to contain E/E.vbox, and the current job's own VM is left out.
        if (entry != machine_base_name && entry.rfind(VBOX_MACHINE_NAME_PREFIX, 0) == 0 &&
            path_exists((slot + "/" + entry + "/" + entry + ".vbox").c_str()))
            names.push_back(entry);
    }
    for (const std::string& name : names) {
        VBM_COMMAND query = registration_query(name);
        std::string output;
        int rc = vbm_popen(query, output, "registration detection", VBM_IGNORED);
        if (registration_answer(rc, output, name) != 0)
            continue;  // only its files are left, or the hypervisor cannot say now
        log_line("Removing VM %s, left in this slot by an earlier job.", name.c_str());
        // A failure is only logged, and the loop goes on with the next name.
        if ((rc = remove_machine(name)))
            log_line(
                "ERROR: VM %s could not be removed from VirtualBox (%d); a later run tries "
                "again.",
                name.c_str(), rc);
    }
}

}  // namespace vboxmanage
