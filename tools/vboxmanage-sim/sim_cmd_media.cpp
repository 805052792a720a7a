// Registration and media: registervm, unregistervm, closemedium, showhdinfo.
#include <unistd.h>

#include <algorithm>

#include "sim_commands.h"

namespace sim {

namespace {

// By value: the path may be the one of the medium being removed.
void forget_medium(STATE& st, std::string path) {
    // Erases every record with this path; finding none is no error. The erase shifts the list, so
    // a MEDIUM pointer taken earlier must not be used afterwards.
    auto& media = st.media;
    media.erase(std::remove_if(media.begin(), media.end(),
                               [&](const MEDIUM& md) { return md.path == path; }),
                media.end());
}

// What unregistervm --delete removes: the hard disks still attached (as the real tool does),
// the settings file, the logs and the VM folder when it is empty.
void delete_vm_files(STATE& st, const MACHINE& gone) {
    for (const auto& a : gone.attachments) {
        // Only hard disks are deleted. A DVD or floppy image keeps both its file and its record in
        // st.media.
        if (a.type != "hdd")
            continue;
        // Results of unlink are ignored here and below, so a file that is already gone does not
        // stop the rest of the cleanup.
        unlink(a.medium.c_str());
        forget_medium(st, a.medium);
    }
    std::string folder = gone.folder();
    unlink(gone.settings_path.c_str());
    unlink((gone.settings_path + "-prev").c_str());
    std::string logs = folder + "/Logs";
    unlink((logs + "/VBox.log").c_str());
    for (int i = 1; i <= 3; ++i)
        unlink((logs + "/VBox.log." + std::to_string(i)).c_str());
    // rmdir removes only empty directories, so the inner folders go before the VM folder. One
    // foreign file in Logs keeps both Logs and the VM folder.
    rmdir(logs.c_str());
    rmdir((folder + "/Snapshots").c_str());
    rmdir(folder.c_str());
}

// Counts attachments, not VMs: one VM holding the path in two slots adds 2. The comparison is on
// the exact path text.
int attached_count(const STATE& st, const std::string& path) {
    int users = 0;
    for (const auto& m : st.machines)
        for (const auto& a : m.attachments)
            if (a.medium == path)
                ++users;
    return users;
}

// "In use by VMs:" and the further users, one line per VM holding the disk.
std::string disk_users(const STATE& st, const std::string& path) {
    std::string users;
    for (const auto& m : st.machines) {
        for (const auto& a : m.attachments) {
            if (a.medium == path) {
                users += std::string(users.empty() ? "In use by VMs:  " : "                ") +
                         m.name + " (UUID: " + m.uuid + ")\n";
                // One match is enough, so a VM with the disk in two slots is still listed once.
                break;
            }
        }
    }
    return users;
}

// Shared by closemedium and showhdinfo for a medium that is neither registered nor present as a
// file.
void medium_file_missing(CALL& c, const std::string& path) {
    c.fail("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", FILE_ERROR,
           "MediumWrap", "IMedium",
           "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
           "fForceNewUuidOnOpen, pMedium.asOutParam())");
}

}  // namespace

// All checks work on the local m, so a refused call leaves the registered machines and media as
// they were.
void registervm_command(CALL& c) {
    if (c.args.size() < 2) {
        c.syntax_error("Not enough parameters");
        return;
    }
    std::string path = absolute_path(c.args[1]);
    MACHINE m;
    if (!load_machine(path, m)) {
        c.fail("Runtime error opening '" + path + "' for reading: -102 (File not found.)",
               FILE_ERROR, "MachineWrap", "IMachine",
               "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
        return;
    }
    // A known UUID or a known name is enough to refuse; both cases give the same message.
    if (c.st.find(m.uuid) || c.st.find(m.name)) {
        c.fail("Trying to open a VM config '" + path +
                   "' which has the same UUID as an existing virtual machine",
               OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)");
        return;
    }
    // A VM that was running when its registration was lost comes back as aborted.
    if (m.running()) {
        m.state = VM_STATE::aborted;
        // The old process number may belong to some other process by now, so it must not stay on
        // record.
        m.pid = 0;
    }
    // Disks not yet known get a record with a new UUID. The lookup runs before each push, so a
    // path attached twice is added once.
    for (const auto& a : m.attachments)
        if (!c.st.find_medium(a.medium))
            c.st.media.push_back({new_uuid(), medium_kind(a.type), a.medium});
    c.st.machines.push_back(m);
    c.st.service_log("Registered VM '" + m.name + "' {" + m.uuid + "} from " + path);
}

void unregistervm_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 2);
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(c, 2, {"--delete"}, o))
        return;
    // Checked before anything is erased, since a live VM process would otherwise lose the record
    // that leads to it.
    if (m->running()) {
        c.fail("Cannot unregister the machine '" + m->name + "' while it is locked",
               INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
               "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
               "ComSafeArrayAsOutParam(aMedia))");
        return;
    }
    // The erase below destroys or overwrites the element m points to, and the name, UUID and paths
    // are needed after it.
    MACHINE gone = *m;
    // The distance from data() is the index, which holds only while the list is unchanged since
    // the lookup. With m at data() + 2, the third machine goes.
    c.st.machines.erase(c.st.machines.begin() + (m - c.st.machines.data()));
    c.st.service_log("Unregistered VM '" + gone.name + "' {" + gone.uuid + "}");
    unlink(c.st.runtime_path(gone.uuid).c_str());
    // Without --delete the settings file and the disks stay, so registervm can bring the VM back.
    if (!o.has("--delete"))
        return;
    delete_vm_files(c.st, gone);
    c.say(PROGRESS);
}

void closemedium_command(CALL& c) {
    OPTIONS o;
    if (!parse_options(c, 1, {"--delete"}, o))
        return;
    // A copy, so that the optional type word can be dropped: "disk a.vdi" and "a.vdi" both leave
    // a.vdi in front. A lone "disk" leaves nothing and ends in the syntax error.
    std::vector<std::string> pos = o.positional;
    if (!pos.empty() && (pos[0] == "disk" || pos[0] == "dvd" || pos[0] == "floppy"))
        pos.erase(pos.begin());
    if (pos.empty()) {
        c.syntax_error("Not enough parameters");
        return;
    }
    std::string path = absolute_path(pos[0]);
    MEDIUM* md = c.st.find_medium(pos[0]);
    // A file without a record passes, so --delete also works on a disk that was never registered.
    if (!md && !file_exists(path)) {
        medium_file_missing(c, path);
        return;
    }
    if (int users = attached_count(c.st, path)) {
        c.fail("Cannot close medium '" + path + "' because it is still attached to " +
                   std::to_string(users) + " virtual machines",
               OBJECT_IN_USE, "MediumWrap", "IMedium", "Close()");
        return;
    }
    // md points into the list that shrinks here, so nothing below may use it.
    if (md)
        forget_medium(c.st, md->path);
    if (o.has("--delete")) {
        unlink(path.c_str());
        c.say(PROGRESS);
    }
}

void showhdinfo_command(CALL& c) {
    if (c.args.size() < 2) {
        c.syntax_error("Not enough parameters");
        return;
    }
    std::string path = absolute_path(c.args[1]);
    MEDIUM* md = c.st.find_medium(c.args[1]);
    if (!md && !file_exists(path)) {
        medium_file_missing(c, path);
        return;
    }
    // The file exists but has no record, which is a different error from a missing file.
    if (!md) {
        c.fail("Could not find an open hard disk with location '" + path + "'", OBJECT_NOT_FOUND,
               "VirtualBoxWrap", "IVirtualBox", "OpenMedium(Bstr(pszFilenameOrUuid).raw(), ...)");
        return;
    }
    // A registered disk whose file is gone is still shown, as inaccessible; a negative size is
    // printed as 0.
    long long size = file_size(md->path);
    c.say("UUID:           " + md->uuid + "\n");
    c.say("Parent UUID:    base\n");
    c.say(std::string("State:          ") + (file_exists(md->path) ? "created" : "inaccessible") +
          "\n");
    c.say("Type:           normal (base)\n");
    c.say("Location:       " + md->path + "\n");
    c.say("Storage format: VDI\n");
    c.say("Format variant: dynamic default\n");
    c.say("Capacity:       10240 MBytes\n");
    // Whole megabytes, rounded down: 3000000 bytes give 2, and anything below 1048576 gives 0.
    c.say("Size on disk:   " + std::to_string(size < 0 ? 0 : size / 1048576) + " MBytes\n");
    c.say("Encryption:     disabled\n");
    c.say(disk_users(c.st, md->path));
}

}  // namespace sim
