/*
 * Turns a QEMU_MACHINE into QEMU's command line and into JSON text and back. machine_arguments()
 * describes the virtual hardware and run_arguments() the files and sockets of one run; a command
 * line needs both, as the serial port of the first uses the "console" chardev of the second. The
 * node names given to the drives are the ones snapshot_devices() lists, so a change to which
 * drives are attached must be made in both.
 */
#include "hypervisor/qemu/qemu_machine.h"

#include <nlohmann/json.hpp>

#include "hypervisor/qemu/json_access.h"

namespace {

// VNC display numbers count from this port.
constexpr int VNC_BASE_PORT = 5900;

void add(std::vector<std::string>& args, const std::string& option, const std::string& value) {
    args.push_back(option);
    args.push_back(value);
}

// The bus of a device on controller port `port` (VirtualBox's numbering: on IDE a port is a
// channel and the device its master).
std::string bus_of(const QEMU_MACHINE& m, int port) {
    if (m.controller == "sata")
        return "bus=ahci0." + std::to_string(port);
    return "bus=ide." + std::to_string(port) + ",unit=0";
}

// The drive is joined to its device by the id "drive-" plus node. For port 1 the device sits on
// "ide.1" as unit 0, or on "ahci0.1" with SATA.
void add_disk(std::vector<std::string>& args, const QEMU_MACHINE& m, const std::string& file,
              const std::string& node, int port) {
    add(args, "-drive",
        "file=" + option_value(file) + ",format=qcow2,if=none,id=drive-" + node +
            ",node-name=" + node);
    add(args, "-device", "ide-hd," + bus_of(m, port) + ",drive=drive-" + node);
}

}  // namespace

// QEMU splits option values at commas and reads a doubled one as a literal comma, so "a,b" becomes
// "a,,b". Needed for text placed inside a key=value list.
std::string option_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == ',')
            out += ',';
    }
    return out;
}

std::vector<std::string> machine_arguments(const QEMU_MACHINE& m) {
    std::vector<std::string> args;
    add(args, "-name", "guest=" + option_value(m.name) + ",debug-threads=on");
    add(args, "-machine", "pc");
    if (m.accel == "kvm") {
        add(args, "-accel", "kvm");
        // The host's CPU model works only with hardware virtualization, so under TCG QEMU's
        // default model is kept.
        add(args, "-cpu", "host");
    } else {
        add(args, "-accel", "tcg");
    }
    // Without a size QEMU uses its own default.
    if (m.memory_mb > 0)
        add(args, "-m", std::to_string(m.memory_mb));
    add(args, "-smp", m.cpus);
    // With -nodefaults QEMU adds no network card, display or serial port by itself, so whatever
    // the guest should have must be named here.
    args.insert(args.end(), {"-nodefaults", "-no-user-config", "-display", "none"});
    // A panicked guest stays for inspection; the backend reads the panic as a crash.
    add(args, "-device", "pvpanic");
    add(args, "-action", "panic=pause");
    // Hard disk first, then CD-ROM.
    add(args, "-boot", "order=cd");
    add(args, "-serial", "chardev:console");

    // Must come before the drives' devices, which name its bus; the "pc" machine already brings
    // the IDE buses.
    if (m.controller == "sata")
        add(args, "-device", "ich9-ahci,id=ahci0");
    // An ISO takes port 0 and shuts out the disk, even when one is set. The cache stays on port 1
    // either way, so the guest finds it in the same place.
    if (!m.iso.empty()) {
        add(args, "-drive",
            "file=" + option_value(m.iso) + ",format=raw,if=none,id=drive-iso,media=cdrom," +
                "readonly=on");
        add(args, "-device", "ide-cd," + bus_of(m, 0) + ",drive=drive-iso");
        if (!m.cache.empty())
            add_disk(args, m, m.cache, QEMU_CACHE_NODE, 1);
    } else if (!m.disk.empty()) {
        add_disk(args, m, m.disk, QEMU_DISK_NODE, 0);
        if (!m.cache.empty())
            add_disk(args, m, m.cache, QEMU_CACHE_NODE, 1);
    }
    // No -device goes with this drive, so the guest does not see it; it is reachable by its node
    // name only.
    add(args, "-drive",
        "file=" + option_value(m.state) + ",format=qcow2,if=none,id=drive-" + QEMU_STATE_NODE +
            ",node-name=" + QEMU_STATE_NODE);
    // if=floppy attaches the image to the first floppy drive without a -device. It gets no node
    // name and is not among the snapshot devices.
    if (!m.floppy.empty())
        add(args, "-drive", "file=" + option_value(m.floppy) + ",format=raw,if=floppy,index=0");

    if (!m.shared.empty()) {
        // Mapped: the owners and modes the guest sets are kept apart, never given to the host's
        // files (a guest cannot leave a set-user-id file, a device node or a link behind).
        add(args, "-fsdev",
            "local,id=shared0,path=" + option_value(m.shared) + ",security_model=" +
                (m.shared_model == "mapped-file" ? "mapped-file" : "mapped-xattr"));
        add(args, "-device", "virtio-9p-pci,fsdev=shared0,mount_tag=shared");
    }
    if (m.network) {
        std::string netdev = "user,id=net0";
        for (const QEMU_FORWARD& f : m.forwards) {
            netdev += ",hostfwd=tcp:" + std::string(f.remote ? "" : "127.0.0.1") + ":" +
                      std::to_string(f.host_port) + "-:" + std::to_string(f.guest_port);
        }
        add(args, "-netdev", netdev);
        add(args, "-device", std::string("e1000,netdev=net0,id=") + QEMU_NIC_ID);
    }
    // Port 5900 and below mean no desktop, so 0 turns it off and display 0 is not used. Port 5903
    // becomes display 3.
    if (m.vnc_port > VNC_BASE_PORT) {
        add(args, "-device", "VGA");
        // No password: the desktop listens on loopback only, where it is announced.
        add(args, "-vnc", "127.0.0.1:" + std::to_string(m.vnc_port - VNC_BASE_PORT));
    }
    return args;
}

std::vector<std::string> run_arguments(const QEMU_RUN_FILES& f, bool sandbox) {
    // With -S the guest's processors stand still until a monitor client sends cont.
    std::vector<std::string> args = {"-S"};
    if (sandbox)
        add(args, "-sandbox", QEMU_SANDBOX);
    // This path and the one for -D are whole arguments, not key=value lists, so their commas are
    // not doubled.
    add(args, "-pidfile", f.pid_file);
    // With wait=off QEMU starts without waiting for a client to connect. Each socket serves one
    // client at a time, hence two of them.
    add(args, "-qmp", "unix:" + option_value(f.monitor_socket) + ",server=on,wait=off");
    add(args, "-qmp", "unix:" + option_value(f.throttle_socket) + ",server=on,wait=off");
    add(args, "-D", f.log_file);
    add(args, "-msg", "timestamp=on");
    add(args, "-chardev", "file,id=console,path=" + option_value(f.console_file) + ",append=on");
    return args;
}

std::vector<std::string> snapshot_devices(const QEMU_MACHINE& m) {
    std::vector<std::string> nodes = {QEMU_STATE_NODE};
    // The same choice as in machine_arguments(): with an ISO the disk is not attached, so its node
    // would not exist.
    if (m.iso.empty() && !m.disk.empty())
        nodes.push_back(QEMU_DISK_NODE);
    if (!m.cache.empty())
        nodes.push_back(QEMU_CACHE_NODE);
    return nodes;
}

// The keys must stay the same as those machine_from_text() reads; a renamed key would silently
// read back as its neutral value.
std::string machine_to_text(const QEMU_MACHINE& m) {
    nlohmann::json forwards = nlohmann::json::array();
    for (const QEMU_FORWARD& f : m.forwards)
        forwards.push_back(
            {{"host_port", f.host_port}, {"guest_port", f.guest_port}, {"remote", f.remote}});
    nlohmann::json j = {
        {"name", m.name},
        {"accel", m.accel},
        {"memory_mb", m.memory_mb},
        {"cpus", m.cpus},
        {"controller", m.controller},
        {"disk", m.disk},
        {"cache", m.cache},
        {"iso", m.iso},
        {"state", m.state},
        {"floppy", m.floppy},
        {"shared", m.shared},
        {"shared_model", m.shared_model},
        {"network", m.network},
        {"forwards", forwards},
        {"vnc_port", m.vnc_port},
    };
    return qemu_json::dump(j) + "\n";
}

bool machine_from_text(const std::string& text, QEMU_MACHINE& m) {
    // With exceptions off, broken text gives a discarded value, which is not an object and so
    // fails the next check.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || qemu_json::text(j, "name").empty() || qemu_json::text(j, "state").empty())
        return false;
    using namespace qemu_json;
    // Filled apart and copied to m at the end, so a refused text leaves the caller's machine
    // untouched.
    QEMU_MACHINE read;
    read.name = qemu_json::text(j, "name");
    // Anything but "kvm" falls back to TCG, which needs nothing from the host. Controller and
    // shared_model below fall back to a known value in the same way.
    read.accel = qemu_json::text(j, "accel") == "kvm" ? "kvm" : "tcg";
    read.memory_mb = static_cast<int>(number(j, "memory_mb"));
    read.cpus = qemu_json::text(j, "cpus");
    if (read.cpus.empty())
        read.cpus = "1";
    read.controller = qemu_json::text(j, "controller") == "sata" ? "sata" : "ide";
    read.disk = qemu_json::text(j, "disk");
    read.cache = qemu_json::text(j, "cache");
    read.iso = qemu_json::text(j, "iso");
    read.state = qemu_json::text(j, "state");
    read.floppy = qemu_json::text(j, "floppy");
    read.shared = qemu_json::text(j, "shared");
    read.shared_model =
        qemu_json::text(j, "shared_model") == "mapped-file" ? "mapped-file" : "mapped-xattr";
    read.network = flag(j, "network");
    const nlohmann::json& forwards = member(j, "forwards");
    if (forwards.is_array()) {
        for (const nlohmann::json& f : forwards) {
            QEMU_FORWARD fw;
            fw.host_port = static_cast<int>(number(f, "host_port"));
            fw.guest_port = static_cast<int>(number(f, "guest_port"));
            fw.remote = flag(f, "remote");
            // A missing or non-integer port reads as 0, so it is dropped here with those above
            // 65535; the other forwards are kept.
            if (fw.host_port > 0 && fw.host_port < 65536 && fw.guest_port > 0 &&
                fw.guest_port < 65536)
                read.forwards.push_back(fw);
        }
    }
    read.vnc_port = static_cast<int>(number(j, "vnc_port"));
    m = read;
    return true;
}
