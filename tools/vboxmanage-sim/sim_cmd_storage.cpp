// Storage of a VM: storagectl (controllers) and storageattach (media on their ports).
#include <algorithm>

#include "sim_commands.h"

namespace sim {

namespace {

// Spelled in lower case, so a name has to go through lower() before it is looked up here.
const std::set<std::string> BUSES = {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie"};

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which bytes above 127 have where
    // char is signed.
    for (auto& ch : s)
        ch = char(tolower((unsigned char)ch));
    return s;
}

// Removes the controller and everything attached to it. Attachments refer to their controller by
// name only, so any left behind would belong to the next controller added under that name. An
// unknown name fails before anything is changed.
void remove_controller(CALL& c, MACHINE& m, const std::string& name) {
    auto& cs = m.controllers;
    auto it =
        std::find_if(cs.begin(), cs.end(), [&](const CONTROLLER& x) { return x.name == name; });
    if (it == cs.end()) {
        c.fail("Couldn't find the controller with the name: '" + name + "'", OBJECT_NOT_FOUND,
               "SessionMachine", "IMachine", "RemoveStorageController(Bstr(pszCtl).raw())");
        return;
    }
    cs.erase(it);
    auto& at = m.attachments;
    at.erase(std::remove_if(at.begin(), at.end(),
                            [&](const ATTACHMENT& a) { return a.controller == name; }),
             at.end());
}

// The controller's port count and further options; false with a usage error.
bool controller_options(CALL& c, const OPTIONS& o, CONTROLLER& ctl) {
    for (const auto& kv : o.pairs) {
        if (kv.first == "--portcount" || kv.first == "--sataportcount") {
            long n;
            // The same range holds for every bus: 1 and 30 pass, 0 and 31 are usage errors.
            if (!parse_int(kv.second, n) || n < 1 || n > 30) {
                c.syntax_error("Invalid " + kv.first + " argument '" + kv.second + "'");
                return false;
            }
            ctl.port_count = int(n);
        } else if (kv.first != "--name" && kv.first != "--add" && kv.first != "--controller") {
            // Options not handled here are kept as two entries in a row, the name and then its
            // value, so readers of the list must take them in pairs.
            ctl.options.push_back(kv.first);
            ctl.options.push_back(kv.second);
        }
    }
    return true;
}

// The controller is built in a local and joins the VM only after all checks have passed, so a bad
// option leaves the VM as it was. A missing --add reads as an empty bus name, which the set does
// not hold, and ends in the usage error.
void add_controller(CALL& c, MACHINE& m, const std::string& name, const OPTIONS& o) {
    std::string bus = lower(o.get("--add"));
    if (!BUSES.count(bus)) {
        c.syntax_error("Invalid --add argument '" + o.get("--add") + "'");
        return;
    }
    if (m.controller(name)) {
        c.fail("Storage controller named '" + name + "' already exists", OBJECT_IN_USE,
               "SessionMachine", "IMachine",
               "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + bus + ", ...)");
        return;
    }
    CONTROLLER ctl;
    ctl.name = name;
    ctl.bus = bus;
    ctl.model = o.get("--controller");
    // The bus decides the default port count: 30 for sata, 2 for ide, 1 for floppy, 16 for the
    // others. It has to be set before controller_options, which replaces it when a port count is
    // given.
    ctl.port_count = bus == "sata" ? 30 : bus == "ide" ? 2 : bus == "floppy" ? 1 : 16;
    if (controller_options(c, o, ctl))
        m.controllers.push_back(ctl);
}

// The slot an attachment goes to, checked against the controller; false with the error.
bool attachment_slot(CALL& c, const OPTIONS& o, const CONTROLLER& ctl, ATTACHMENT& a) {
    long port, device;
    // The fallback "x" is no number, so a missing --port is a usage error, while a missing
    // --device means device 0.
    if (!parse_int(o.get("--port", "x"), port) || !parse_int(o.get("--device", "0"), device)) {
        c.syntax_error("Invalid --port or --device argument");
        return false;
    }
    // An ide or floppy port takes devices 0 and 1, the others device 0 only. With the default 2
    // ports, ide therefore has four slots; sata with 30 ports accepts port 29 and refuses port 30.
    int max_device = ctl.bus == "ide" || ctl.bus == "floppy" ? 1 : 0;
    // The comparison is made on the long values, before they are narrowed to int below, so a huge
    // number cannot wrap into the range.
    if (port < 0 || port >= ctl.port_count || device < 0 || device > max_device) {
        c.fail(format("The port and/or device parameter are out of range: port=%ld (must be in "
                      "range [0, %d]), device=%ld (must be in range [0, %d])",
                      port, ctl.port_count - 1, device, max_device),
               INVALID_ARGUMENT, "SessionMachine", "IMachine",
               "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, ...)");
        return false;
    }
    // Only a floppy controller implies a type; on the others a missing --type stays empty and is
    // refused by the next check.
    a.type = o.get("--type", ctl.bus == "floppy" ? "fdd" : "");
    if (a.type != "hdd" && a.type != "dvddrive" && a.type != "fdd") {
        c.syntax_error("Invalid --type argument '" + a.type + "'");
        return false;
    }
    a.controller = ctl.name;
    a.port = int(port);
    a.device = int(device);
    return true;
}

// Attaching registers the medium (with a new UUID on --setuuid ""); its file must exist.
bool register_medium(CALL& c, const OPTIONS& o, ATTACHMENT& a) {
    std::string medium = o.get("--medium");
    a.medium = absolute_path(medium);
    if (medium.empty() || !file_exists(a.medium)) {
        c.fail("Could not find file for the medium '" + a.medium + "' (VERR_FILE_NOT_FOUND)",
               FILE_ERROR, "MediumWrap", "IMedium",
               "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, accessMode, "
               "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())");
        return false;
    }
    // The registry is searched by absolute path, so attaching the same file again reuses its entry
    // and UUID instead of adding a second one.
    MEDIUM* md = c.st.find_medium(a.medium);
    if (!md) {
        c.st.media.push_back({new_uuid(), medium_kind(a.type), a.medium});
        // The pointer goes to the entry inside the registry, so that the UUID set below is changed
        // there and not in a copy.
        md = &c.st.media.back();
    }
    // has() is needed to tell an absent option, which keeps the UUID, from an empty value, which
    // asks for a new one; get() returns an empty string for both.
    if (o.has("--setuuid"))
        md->uuid = o.get("--setuuid").empty() ? new_uuid() : o.get("--setuuid");
    return true;
}

}  // namespace

void storagectl_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 2);
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(c, 2, {"--remove"}, o))
        return;
    std::string name = o.get("--name");
    if (name.empty()) {
        c.syntax_error("Storage controller name not specified");
        return;
    }
    // Adding and removing are both refused while the VM runs. Usage errors found above are told
    // first, even for a running VM.
    if (m->running()) {
        session_locked(c, *m);
        return;
    }
    if (o.has("--remove"))
        remove_controller(c, *m, name);
    else
        add_controller(c, *m, name, o);
}

// The order of steps is: refuse a running VM, find the controller, check the slot, empty it, then
// register and attach the medium. Errors up to the slot check leave the attachments untouched.
void storageattach_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 2);
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(c, 2, {}, o))
        return;
    if (m->running()) {
        session_locked(c, *m);
        return;
    }
    std::string ctl_name = o.get("--storagectl");
    CONTROLLER* ctl = m->controller(ctl_name);
    if (!ctl) {
        c.fail("Could not find a controller named '" + ctl_name + "'", OBJECT_NOT_FOUND,
               "SessionMachine", "IMachine",
               "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())");
        return;
    }
    ATTACHMENT a;
    if (!attachment_slot(c, o, *ctl, a))
        return;
    // Whatever the slot held goes first, also when the new medium turns out to be missing.
    auto& at = m->attachments;
    at.erase(std::remove_if(at.begin(), at.end(),
                            [&](const ATTACHMENT& x) {
                                return x.controller == a.controller && x.port == a.port &&
                                       x.device == a.device;
                            }),
             at.end());
    std::string medium = o.get("--medium");
    // Both words leave the slot empty and record no attachment. They must be caught before
    // register_medium, which would look for a file of that name.
    if (medium == "none" || medium == "emptydrive")
        return;
    if (register_medium(c, o, a))
        at.push_back(a);
}

}  // namespace sim
