// Creation and configuration of a VM: createvm, modifyvm, sharedfolder, bandwidthctl.
#include <algorithm>

#include "sim_commands.h"

namespace sim {

namespace {

// The checks the real tool makes before it creates a VM; false with its error.
bool can_create(CALL& c, const std::string& name, const std::string& settings, bool reg) {
    // This applies without --register too, since saving would otherwise replace the settings of an
    // existing VM.
    if (file_exists(settings)) {
        c.fail("Machine settings file '" + settings + "' already exists", FILE_ERROR, "MachineWrap",
               "IMachine", "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ...)");
        return false;
    }
    // A VM that is not going to be registered may share its name with a registered one, as long as
    // its settings file is elsewhere.
    if (reg && c.st.find(name)) {
        c.fail("A machine named '" + name + "' is already registered", OBJECT_IN_USE,
               "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)");
        return false;
    }
    return true;
}

// The port-forward rule ("name,proto,...") has this name.
bool rule_named(const std::string& rule, const std::string& name) {
    // The comma is part of the comparison, so "web" matches "web,tcp,..." but not "web2,tcp,...".
    return rule.compare(0, name.size() + 1, name + ",") == 0;
}

// The named NAT rule as the hypervisor keeps it (an unnamed rule gets a generated name).
bool normalize_rule(const std::string& rule, std::string& out) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t comma = rule.find(',', start);
        // Without a further comma the length wraps to a huge value, which substr cuts to the rest
        // of the text. Empty fields are kept, so ",tcp,,2222,,22" gives six parts.
        parts.push_back(rule.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    long host_port, guest_port;
    // The count is tested first, because the later tests index the parts. The ports are compared
    // after both have parsed, so neither is read unset. The two address fields may be empty and
    // are not checked.
    if (parts.size() != 6 || (parts[1] != "tcp" && parts[1] != "udp") ||
        !parse_int(parts[3], host_port) || !parse_int(parts[5], guest_port) || host_port <= 0 ||
        host_port > 65535 || guest_port <= 0 || guest_port > 65535)
        return false;
    // ",tcp,,2222,,22" becomes "tcp_2222_22,tcp,,2222,,22".
    if (parts[0].empty())
        parts[0] = parts[1] + "_" + parts[3] + "_" + parts[5];
    out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i)
        out += "," + parts[i];
    return true;
}

// --natpfN "rule" or "delete name"; false with the real tool's error.
bool change_port_forward(CALL& c, MACHINE& m, const std::string& value) {
    auto& pf = m.port_forwards;
    // The prefix is seven characters with its blank, so "delete web" leaves "web". Deleting a name
    // that no rule has counts as success.
    if (value.compare(0, 7, "delete ") == 0) {
        std::string name = value.substr(7);
        pf.erase(std::remove_if(pf.begin(), pf.end(),
                                [&](const std::string& r) { return rule_named(r, name); }),
                 pf.end());
        return true;
    }
    std::string rule;
    if (!normalize_rule(value, rule)) {
        c.fail("Invalid NAT rule '" + value + "'", INVALID_ARGUMENT, "NATEngineWrap", "INATEngine",
               "AddRedirect(...)");
        return false;
    }
    // The name comes from the normalized rule, so a generated name is checked for duplicates as
    // well: giving ",tcp,,2222,,22" twice is refused the second time.
    std::string name = rule.substr(0, rule.find(','));
    for (const auto& r : pf) {
        if (rule_named(r, name)) {
            c.fail("A NAT rule of this name already exists", INVALID_ARGUMENT, "NATEngineWrap",
                   "INATEngine", "AddRedirect(...)");
            return false;
        }
    }
    pf.push_back(rule);
    return true;
}

// Numeric options hold a number in their range.
bool valid_number(const std::string& key, const std::string& value) {
    long n;
    bool numeric = key == "--memory" || key == "--cpus" || key == "--vrdeport" ||
                   key.compare(0, 10, "--nicspeed") == 0;
    // Options outside the numeric list pass with whatever value they have. The numeric ones must
    // be 0 or more, and --cpus must lie between 1 and 64; n is read after parse_int has succeeded.
    return !numeric || (parse_int(value, n) && n >= 0 && (key != "--cpus" || (n >= 1 && n <= 64)));
}

// False when the --limit value carries a unit the real tool does not know (with its error).
bool valid_limit(CALL& c, const std::string& limit) {
    // An absent --limit arrives here as empty text and has to pass, since bandwidthctl_command
    // makes this check for "remove" as well.
    if (limit.empty())
        return true;
    // This is the index of the first character that is not a digit: "100m" gives 3 and the unit
    // "m", "100" gives npos and no unit, and "m" gives 0, which is refused for having no number.
    size_t digits = limit.find_first_not_of("0123456789");
    std::string unit = digits == std::string::npos ? "" : limit.substr(digits);
    if (digits == 0 || !(unit.empty() || unit == "k" || unit == "K" || unit == "m" || unit == "M" ||
                         unit == "g" || unit == "G")) {
        c.syntax_error("Invalid unit suffix '" + unit + "' in --limit");
        return false;
    }
    return true;
}

// A new group needs a stopped VM, a name not yet taken on this VM and a known type. The limit was
// checked by the caller and may be empty.
void add_bandwidth_group(CALL& c, MACHINE& m, const std::string& group, const OPTIONS& o) {
    if (m.running()) {
        session_locked(c, m);
        return;
    }
    auto& groups = m.bandwidth_groups;
    if (std::any_of(groups.begin(), groups.end(),
                    [&](const BANDWIDTH_GROUP& b) { return b.name == group; })) {
        c.fail("Bandwidth group named '" + group + "' already exists", OBJECT_IN_USE,
               "BandwidthControlWrap", "IBandwidthControl",
               "CreateBandwidthGroup(name.raw(), enmType, cMaxBytesPerSec)");
        return;
    }
    // A missing --type reads as empty and is refused here along with unknown types.
    std::string type = o.get("--type");
    if (type != "network" && type != "disk") {
        c.syntax_error("Invalid bandwidth group type '" + type + "'");
        return;
    }
    groups.push_back({group, type, o.get("--limit")});
}

void add_shared_folder(CALL& c, MACHINE& m, const std::string& name, const OPTIONS& o) {
    std::string host = o.get("--hostpath");
    // Both values are needed before the next test, which reads the first character of the host
    // path.
    if (name.empty() || host.empty()) {
        c.syntax_error("Parameters --name and --hostpath are required");
        return;
    }
    if (host[0] != '/') {
        c.fail("Shared folder path '" + host + "' is not absolute", INVALID_ARGUMENT,
               "SharedFolder", "ISharedFolder",
               "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), ...)");
        return;
    }
    auto& fs = m.shared_folders;
    if (std::any_of(fs.begin(), fs.end(), [&](const SHARED_FOLDER& f) { return f.name == name; })) {
        c.fail("Shared folder named '" + name + "' already exists", OBJECT_IN_USE, "SessionMachine",
               "IMachine", "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), ...)");
        return;
    }
    // The host path is stored as given; whether the folder exists is not checked.
    fs.push_back({name, host});
}

void remove_shared_folder(CALL& c, MACHINE& m, const std::string& name) {
    auto& fs = m.shared_folders;
    // Names are unique within a VM because add_shared_folder refuses duplicates, so the first
    // match is the one to erase.
    auto it =
        std::find_if(fs.begin(), fs.end(), [&](const SHARED_FOLDER& f) { return f.name == name; });
    if (it == fs.end()) {
        c.fail("Could not find a shared folder named '" + name + "'", OBJECT_NOT_FOUND,
               "SessionMachine", "IMachine", "RemoveSharedFolder(Bstr(name).raw())");
        return;
    }
    fs.erase(it);
}

}  // namespace

// Works in a fixed order: parse, check for clashes, write the settings file, then register. A
// failed write therefore leaves no registered VM behind it.
void createvm_command(CALL& c) {
    OPTIONS o;
    if (!parse_options(c, 1, {"--register"}, o))
        return;
    std::string name = o.get("--name");
    if (name.empty()) {
        c.syntax_error("Parameter --name is required");
        return;
    }
    std::string base = o.get("--basefolder", c.st.home + "/VirtualBox VMs");
    // With base folder /vms and name box the settings file is /vms/box/box.vbox, so the VM gets a
    // folder of its own.
    std::string settings = absolute_path(base) + "/" + name + "/" + name + ".vbox";
    bool reg = o.has("--register");
    if (!can_create(c, name, settings, reg))
        return;
    MACHINE m;
    m.uuid = new_uuid();
    m.name = name;
    m.os_type = o.get("--ostype", "Other");
    m.settings_path = settings;
    // These defaults are stored under the modifyvm option names, so a later modifyvm replaces them
    // through the same keys.
    m.set("--memory", "128");
    m.set("--cpus", "1");
    m.set("--cableconnected1", "on");
    m.set("--nic1", "nat");
    if (!make_dirs(dir_name(settings)) || !save_machine(m)) {
        c.fail("Could not create the machine settings file '" + settings + "'", FILE_ERROR,
               "MachineWrap", "IMachine", "SaveSettings()");
        return;
    }
    if (reg) {
        // The registered list receives a copy, so m has to be complete by now; changing m
        // afterwards would not reach it.
        c.st.machines.push_back(m);
        c.st.service_log("Registered VM '" + name + "' {" + m.uuid + "}");
        c.say("Virtual machine '" + name + "' is created and registered.\n");
    } else {
        c.say("Virtual machine '" + name + "' is created.\n");
    }
    c.say("UUID: " + m.uuid + "\nSettings file: '" + settings + "'\n");
}

void modifyvm_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 2);
    if (!m)
        return;
    if (m->running()) {
        session_locked(c, *m);
        return;
    }
    OPTIONS o;
    // No flags are listed, so each option here needs a value.
    if (!parse_options(c, 2, {}, o))
        return;
    if (!o.positional.empty()) {
        c.syntax_error("Invalid parameter '" + o.positional[0] + "'");
        return;
    }
    // Options take effect in the order given, which lets a "delete web" followed by a new rule
    // named web replace that rule in one call.
    for (const auto& kv : o.pairs) {
        const std::string& k = kv.first;
        const std::string& v = kv.second;
        if (!valid_number(k, v)) {
            c.syntax_error("Invalid " + k + " argument '" + v + "'");
            return;
        }
        // The prefix covers the numbered forms, such as --natpf1. Rules go to their own list
        // because set keeps one value per key, while a VM can have many rules.
        if (k.compare(0, 7, "--natpf") == 0) {
            if (!change_port_forward(c, *m, v))
                return;
            continue;
        }
        m->set(k, v);
    }
}

void sharedfolder_command(CALL& c) {
    // The verb comes before the VM here, so addressed_machine, which looks up args[1], does not
    // fit.
    if (c.args.size() < 3) {
        c.syntax_error("Not enough parameters");
        return;
    }
    const std::string& verb = c.args[1];
    MACHINE* m = c.st.find(c.args[2]);
    if (!m) {
        vm_not_found(c, c.args[2]);
        return;
    }
    OPTIONS o;
    // These three must be listed as flags, or they would swallow the word that follows them. They
    // are accepted but not stored.
    if (!parse_options(c, 3, {"--readonly", "--automount", "--transient"}, o))
        return;
    // Adding and removing both need a stopped VM, so this is tested before the verb is looked at.
    if (m->running()) {
        session_locked(c, *m);
        return;
    }
    std::string name = o.get("--name");
    if (verb == "add")
        add_shared_folder(c, *m, name, o);
    else if (verb == "remove")
        remove_shared_folder(c, *m, name);
    else
        c.syntax_error("Invalid parameter '" + verb + "'");
}

void bandwidthctl_command(CALL& c) {
    // Four words guarantee that the verb and the group name can be read below.
    MACHINE* m = addressed_machine(c, 4);
    if (!m)
        return;
    const std::string& verb = c.args[2];
    const std::string& group = c.args[3];
    OPTIONS o;
    // The limit is checked before the verb and the group, so a bad unit is reported ahead of an
    // unknown group.
    if (!parse_options(c, 4, {}, o) || !valid_limit(c, o.get("--limit")))
        return;
    if (verb == "add") {
        add_bandwidth_group(c, *m, group, o);
        return;
    }
    // Unknown verbs are sorted out before the lookup, which leaves "set" and "remove" below.
    if (verb != "set" && verb != "remove") {
        c.syntax_error("Invalid parameter '" + verb + "'");
        return;
    }
    auto& groups = m->bandwidth_groups;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const BANDWIDTH_GROUP& b) { return b.name == group; });
    if (it == groups.end()) {
        c.fail("Could not find a bandwidth group named '" + group + "'", OBJECT_NOT_FOUND,
               "BandwidthControlWrap", "IBandwidthControl",
               "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())");
        return;
    }
    // A limit can be changed while the VM runs; removing the group needs it stopped. "set" without
    // --limit stores an empty limit.
    if (verb == "set")
        it->limit = o.get("--limit");
    else if (m->running())
        session_locked(c, *m);
    else
        groups.erase(it);
}

}  // namespace sim
