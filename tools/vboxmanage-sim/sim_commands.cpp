#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "sim.h"

namespace sim {

namespace {

const char* const VERSION = "6.1.50r161033";
const char* const PROGRESS = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

struct RESULT {
    std::string out, err;
    int status = 0;
};
RESULT g;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void say(const std::string& s) {
    g.out += s;
}

// The real tool's error report: message, status code line, context line.
void hr_error(const std::string& message, const char* code_name, unsigned code,
              const char* component, const char* interface_name, const std::string& context,
              const char* file) {
    g.err += "VBoxManage: error: " + message + "\n";
    g.err += format(
        "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s, callee "
        "nsISupports\n",
        code_name, code, component, interface_name);
    g.err += "VBoxManage: error: Context: \"" + context + "\" at line " +
             std::to_string(100 + (std::strlen(file) * 37) % 2900) + " of file " + file + "\n";
    g.status = 1;
}

// Usage errors carry no status code, as with the real tool.
void syntax_error(const std::string& message) {
    g.err += "VBoxManage: error: " + message + "\n";
    g.status = 2;
}

// A plain message without a status code (the real tool prints these for a VM that is not
// running).
void plain_error(const std::string& message) {
    g.err += "VBoxManage: error: " + message + "\n";
    g.status = 1;
}

void vm_not_found(const std::string& name, const char* file) {
    hr_error("Could not find a registered machine named '" + name + "'", "VBOX_E_OBJECT_NOT_FOUND",
             0x80bb0001, "VirtualBoxWrap", "IVirtualBox",
             "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", file);
}

// The VM a command names in its first argument, after checking that the command has at least
// min_args arguments; null (with the real tool's error) otherwise.
MACHINE* addressed_machine(STATE& st, const std::vector<std::string>& args, size_t min_args,
                           const char* file) {
    if (args.size() < min_args) {
        syntax_error("Not enough parameters");
        return nullptr;
    }
    MACHINE* m = st.find(args[1]);
    if (!m)
        vm_not_found(args[1], file);
    return m;
}

void session_locked(const MACHINE& m, const char* file) {
    hr_error("The machine '" + m.name + "' is already locked for a session (or being unlocked)",
             "VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007, "MachineWrap", "IMachine",
             "LockMachine(a->session, LockType_Write)", file);
}

void not_running(const MACHINE& m) {
    plain_error("Machine '" + m.name + "' is not currently running");
}

// "--opt value" pairs; flags take no value.
struct OPTIONS {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> flags;
    std::vector<std::string> positional;

    std::string get(const std::string& key, const std::string& fallback = "") const {
        for (const auto& kv : pairs)
            if (kv.first == key)
                return kv.second;
        return fallback;
    }
    bool has(const std::string& key) const {
        if (flags.count(key))
            return true;
        for (const auto& kv : pairs)
            if (kv.first == key)
                return true;
        return false;
    }
};

bool parse_options(const std::vector<std::string>& args, size_t from,
                   const std::set<std::string>& flag_names, OPTIONS& o) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (flag_names.count(a)) {
                o.flags.insert(a);
            } else if (i + 1 < args.size()) {
                o.pairs.emplace_back(a, args[++i]);
            } else {
                syntax_error("Missing argument to '" + a + "'");
                return false;
            }
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

bool parse_int(const std::string& s, long& v) {
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0';
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = char(tolower((unsigned char)c));
    return s;
}

// ---- VM process control ----

char process_state(int pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096))
        return 0;
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

bool owns_process(const MACHINE& m) {
    return m.pid > 0 && process_start_time(m.pid) == m.pid_start && m.pid_start != 0;
}

void wait_until_stopped(int pid) {
    double deadline = monotonic_seconds() + 2;
    while (monotonic_seconds() < deadline) {
        char s = process_state(pid);
        if (s == 'T' || s == 't' || s == 0 || s == 'Z')
            return;
        sleep_for(0.002);
    }
}

void kill_and_wait(MACHINE& m) {
    if (!owns_process(m))
        return;
    kill(m.pid, SIGKILL);
    double deadline = monotonic_seconds() + 5;
    while (monotonic_seconds() < deadline && process_start_time(m.pid) == m.pid_start)
        sleep_for(0.005);
}

void append_vm_log(STATE& st, const MACHINE& m, const std::string& text) {
    RUNTIME rt;
    read_runtime(st.runtime_path(m.uuid), rt);
    append_file(m.log_path(), log_stamp(rt.uptime) + " " + text + "\n");
}

// Double fork: the VM process belongs to nobody, holds none of our descriptors, and the
// caller's pipe reaches end of file when we exit.
int spawn_vm_process(const STATE& st, const MACHINE& m) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t first = fork();
    if (first < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return -1;
    }
    if (first == 0) {
        setsid();
        pid_t second = fork();
        if (second == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
            }
            if (close_range(3, ~0U, 0) != 0) {
                long max_fd = sysconf(_SC_OPEN_MAX);
                for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd)
                    ::close(int(fd));
            }
            sigset_t all;
            sigemptyset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
                signal(s, SIG_DFL);
            const char* argv[] = {"VBoxHeadless", "--sim-vm-process",      st.home.c_str(),
                                  m.uuid.c_str(), m.settings_path.c_str(), nullptr};
            execv("/proc/self/exe", const_cast<char* const*>(argv));
            _exit(127);
        }
        ssize_t n = write(p[1], &second, sizeof second);
        _exit(n == sizeof second && second > 0 ? 0 : 1);
    }
    ::close(p[1]);
    pid_t child = -1;
    ssize_t n;
    do {
        n = read(p[0], &child, sizeof child);
    } while (n < 0 && errno == EINTR);
    ::close(p[0]);
    int ws;
    while (waitpid(first, &ws, 0) < 0 && errno == EINTR) {
    }
    return n == sizeof child ? int(child) : -1;
}

void rotate_logs(const MACHINE& m) {
    std::string log = m.log_path();
    for (int i = 3; i >= 1; --i) {
        std::string from = i == 1 ? log : log + "." + std::to_string(i - 1);
        if (file_exists(from))
            rename(from.c_str(), (log + "." + std::to_string(i)).c_str());
    }
}

// ---- commands ----

std::string guest_additions_path(const STATE& st) {
    std::string p = st.path("VBoxGuestAdditions.iso");
    if (!file_exists(p))
        append_file(p, "");
    return p;
}

void cmd_version(const std::string& home) {
    PLAN_SETTINGS ps = read_plan_settings(home);
    say(ps.has_version ? ps.version + "\n" : std::string(VERSION) + "\n");
}

void cmd_list(STATE& st, const std::vector<std::string>& args) {
    std::string what = args.size() > 1 ? args[1] : "";
    if (what == "hostinfo") {
        PLAN_SETTINGS ps = read_plan_settings(st.home);
        if (ps.has_hostinfo) {
            say(ps.hostinfo + "\n");
            return;
        }
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES);
        long page = sysconf(_SC_PAGESIZE);
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        gmtime_r(&ts.tv_sec, &tm);
        char when[64];
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
        say(format(
            "Host Information:\n\nHost time: %s.%09ldZ\nProcessor online count: %ld\n"
            "Processor count: %ld\nProcessor online core count: %ld\nProcessor core count: %ld\n"
            "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n"
            "Processor supports long mode: yes\nProcessor supports nested paging: yes\n"
            "Processor#0 speed: 3000 MHz\nProcessor#0 description: Simulated CPU @ 3.00GHz\n"
            "Memory size: %ld MByte\nMemory available: %ld MByte\nOperating system: Linux\n"
            "Operating system version: 6.1.0\n",
            when, ts.tv_nsec, cpus, cpus, cpus, cpus, pages / (1048576 / page),
            avail / (1048576 / page)));
    } else if (what == "extpacks") {
        say("Extension Packs: 1\n"
            "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
            "Version:      6.1.50\n"
            "Revision:     161033\n"
            "Edition:      \n"
            "Description:  Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
            "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
            "VRDE Module:  VBoxVRDP\n"
            "Usable:       true\n"
            "Why unusable: \n");
    } else if (what == "systemproperties") {
        say("API version:                     6_1\n"
            "Minimum guest RAM size:          4 Megabytes\n"
            "Maximum guest RAM size:          2097152 Megabytes\n"
            "Minimum video RAM size:          0 Megabytes\n"
            "Maximum video RAM size:          256 Megabytes\n"
            "Minimum guest CPU count:         1\n"
            "Maximum guest CPU count:         64\n"
            "Virtual disk limit (info):       2199022206976 Bytes\n"
            "Maximum Serial Port count:       4\n"
            "Maximum Parallel Port count:     2\n"
            "Maximum Boot Position:           4\n"
            "Default machine folder:          " +
            st.home + "/VirtualBox VMs\n" +
            "Default hard disk format:        VDI\n"
            "VRDE auth library:               VBoxAuth\n"
            "Webservice auth. library:        VBoxAuth\n"
            "Remote desktop ExtPack:          Oracle VM VirtualBox Extension Pack\n"
            "Log history count:               3\n"
            "Default frontend:                \n"
            "Default audio driver:            ALSA\n"
            "Autostart database path:         \n"
            "Default Guest Additions ISO:     " +
            guest_additions_path(st) + "\n" + "Logging Level:                   all\n");
    } else if (what == "bridgedifs") {
        say("Name:            eth0\n"
            "GUID:            30687465-0000-4000-8000-0242ac110002\n"
            "DHCP:            Disabled\n"
            "IPAddress:       172.17.0.2\n"
            "NetworkMask:     255.255.0.0\n"
            "IPV6Address:     \n"
            "IPV6NetworkMaskPrefixLength: 0\n"
            "HardwareAddress: 02:42:ac:11:00:02\n"
            "MediumType:      Ethernet\n"
            "Wireless:        No\n"
            "Status:          Up\n"
            "VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
    } else if (what == "vms" || what == "runningvms") {
        for (const auto& m : st.machines)
            if (what == "vms" || m.running())
                say("\"" + m.name + "\" {" + m.uuid + "}\n");
    } else {
        syntax_error("Unknown subcommand '" + what + "'");
    }
}

void cmd_createvm(STATE& st, const std::vector<std::string>& args) {
    OPTIONS o;
    if (!parse_options(args, 1, {"--register"}, o))
        return;
    std::string name = o.get("--name");
    if (name.empty()) {
        syntax_error("Parameter --name is required");
        return;
    }
    std::string base = o.get("--basefolder", st.home + "/VirtualBox VMs");
    std::string settings = absolute_path(base) + "/" + name + "/" + name + ".vbox";
    if (file_exists(settings)) {
        hr_error("Machine settings file '" + settings + "' already exists", "VBOX_E_FILE_ERROR",
                 0x80bb0004, "MachineWrap", "IMachine",
                 "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ...)",
                 "VBoxManageMisc.cpp");
        return;
    }
    if (o.has("--register") && st.find(name)) {
        hr_error("A machine named '" + name + "' is already registered", "VBOX_E_OBJECT_IN_USE",
                 0x80bb000c, "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                 "VBoxManageMisc.cpp");
        return;
    }
    MACHINE m;
    m.uuid = new_uuid();
    m.name = name;
    m.os_type = o.get("--ostype", "Other");
    m.settings_path = settings;
    m.set("--memory", "128");
    m.set("--cpus", "1");
    m.set("--cableconnected1", "on");
    m.set("--nic1", "nat");
    if (!make_dirs(dir_name(settings)) || !save_machine(m)) {
        hr_error("Could not create the machine settings file '" + settings + "'",
                 "VBOX_E_FILE_ERROR", 0x80bb0004, "MachineWrap", "IMachine", "SaveSettings()",
                 "VBoxManageMisc.cpp");
        return;
    }
    if (o.has("--register")) {
        st.machines.push_back(m);
        st.service_log("Registered VM '" + name + "' {" + m.uuid + "}");
        say("Virtual machine '" + name + "' is created and registered.\n");
    } else {
        say("Virtual machine '" + name + "' is created.\n");
    }
    say("UUID: " + m.uuid + "\nSettings file: '" + settings + "'\n");
}

// The named NAT rule as the hypervisor keeps it (an unnamed rule gets a generated name).
bool normalize_rule(const std::string& rule, std::string& out) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t comma = rule.find(',', start);
        parts.push_back(rule.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    long host_port, guest_port;
    if (parts.size() != 6 || (parts[1] != "tcp" && parts[1] != "udp") ||
        !parse_int(parts[3], host_port) || !parse_int(parts[5], guest_port) || host_port <= 0 ||
        host_port > 65535 || guest_port <= 0 || guest_port > 65535)
        return false;
    if (parts[0].empty())
        parts[0] = parts[1] + "_" + parts[3] + "_" + parts[5];
    out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i)
        out += "," + parts[i];
    return true;
}

void cmd_modifyvm(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 2, "VBoxManageModifyVM.cpp");
    if (!m)
        return;
    if (m->running()) {
        session_locked(*m, "VBoxManageModifyVM.cpp");
        return;
    }
    OPTIONS o;
    if (!parse_options(args, 2, {}, o))
        return;
    if (!o.positional.empty()) {
        syntax_error("Invalid parameter '" + o.positional[0] + "'");
        return;
    }
    for (const auto& kv : o.pairs) {
        const std::string& k = kv.first;
        const std::string& v = kv.second;
        long n;
        if ((k == "--memory" || k == "--cpus" || k == "--vrdeport" ||
             k.compare(0, 10, "--nicspeed") == 0) &&
            (!parse_int(v, n) || n < 0 || (k == "--cpus" && (n < 1 || n > 64)))) {
            syntax_error("Invalid " + k + " argument '" + v + "'");
            return;
        }
        if (k.compare(0, 7, "--natpf") == 0) {
            std::string rule;
            if (v.compare(0, 7, "delete ") == 0) {
                std::string name = v.substr(7);
                auto& pf = m->port_forwards;
                pf.erase(std::remove_if(pf.begin(), pf.end(),
                                        [&](const std::string& r) {
                                            return r.compare(0, name.size() + 1, name + ",") == 0;
                                        }),
                         pf.end());
                continue;
            }
            if (!normalize_rule(v, rule)) {
                hr_error("Invalid NAT rule '" + v + "'", "E_INVALIDARG", 0x80070057,
                         "NATEngineWrap", "INATEngine", "AddRedirect(...)",
                         "VBoxManageModifyVM.cpp");
                return;
            }
            std::string name = rule.substr(0, rule.find(','));
            for (const auto& r : m->port_forwards) {
                if (r.compare(0, name.size() + 1, name + ",") == 0) {
                    hr_error("A NAT rule of this name already exists", "E_INVALIDARG", 0x80070057,
                             "NATEngineWrap", "INATEngine", "AddRedirect(...)",
                             "VBoxManageModifyVM.cpp");
                    return;
                }
            }
            m->port_forwards.push_back(rule);
            continue;
        }
        m->set(k, v);
    }
}

const std::set<std::string> BUSES = {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie"};

void cmd_storagectl(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 2, "VBoxManageStorageController.cpp");
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(args, 2, {"--remove"}, o))
        return;
    std::string name = o.get("--name");
    if (name.empty()) {
        syntax_error("Storage controller name not specified");
        return;
    }
    if (m->running()) {
        session_locked(*m, "VBoxManageStorageController.cpp");
        return;
    }
    if (o.has("--remove")) {
        auto& cs = m->controllers;
        auto it =
            std::find_if(cs.begin(), cs.end(), [&](const CONTROLLER& c) { return c.name == name; });
        if (it == cs.end()) {
            hr_error("Couldn't find the controller with the name: '" + name + "'",
                     "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001, "SessionMachine", "IMachine",
                     "RemoveStorageController(Bstr(pszCtl).raw())",
                     "VBoxManageStorageController.cpp");
            return;
        }
        cs.erase(it);
        auto& at = m->attachments;
        at.erase(std::remove_if(at.begin(), at.end(),
                                [&](const ATTACHMENT& a) { return a.controller == name; }),
                 at.end());
        return;
    }
    std::string bus = lower(o.get("--add"));
    if (!BUSES.count(bus)) {
        syntax_error("Invalid --add argument '" + o.get("--add") + "'");
        return;
    }
    if (m->controller(name)) {
        hr_error("Storage controller named '" + name + "' already exists", "VBOX_E_OBJECT_IN_USE",
                 0x80bb000c, "SessionMachine", "IMachine",
                 "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + bus + ", ...)",
                 "VBoxManageStorageController.cpp");
        return;
    }
    CONTROLLER c;
    c.name = name;
    c.bus = bus;
    c.model = o.get("--controller");
    c.port_count = bus == "sata" ? 30 : bus == "ide" ? 2 : bus == "floppy" ? 1 : 16;
    for (const auto& kv : o.pairs) {
        if (kv.first == "--portcount" || kv.first == "--sataportcount") {
            long n;
            if (!parse_int(kv.second, n) || n < 1 || n > 30) {
                syntax_error("Invalid " + kv.first + " argument '" + kv.second + "'");
                return;
            }
            c.port_count = int(n);
        } else if (kv.first != "--name" && kv.first != "--add" && kv.first != "--controller") {
            c.options.push_back(kv.first);
            c.options.push_back(kv.second);
        }
    }
    m->controllers.push_back(c);
}

std::string medium_kind(const std::string& type) {
    return type == "hdd" ? "disk" : type == "dvddrive" ? "dvd" : "floppy";
}

void cmd_storageattach(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 2, "VBoxManageStorageController.cpp");
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(args, 2, {}, o))
        return;
    if (m->running()) {
        session_locked(*m, "VBoxManageStorageController.cpp");
        return;
    }
    std::string ctl_name = o.get("--storagectl");
    CONTROLLER* ctl = m->controller(ctl_name);
    if (!ctl) {
        hr_error("Could not find a controller named '" + ctl_name + "'", "VBOX_E_OBJECT_NOT_FOUND",
                 0x80bb0001, "SessionMachine", "IMachine",
                 "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                 "VBoxManageStorageController.cpp");
        return;
    }
    long port, device;
    if (!parse_int(o.get("--port", "x"), port) || !parse_int(o.get("--device", "0"), device)) {
        syntax_error("Invalid --port or --device argument");
        return;
    }
    int max_device = ctl->bus == "ide" || ctl->bus == "floppy" ? 1 : 0;
    if (port < 0 || port >= ctl->port_count || device < 0 || device > max_device) {
        hr_error(format("The port and/or device parameter are out of range: port=%ld (must be in "
                        "range [0, %d]), device=%ld (must be in range [0, %d])",
                        port, ctl->port_count - 1, device, max_device),
                 "E_INVALIDARG", 0x80070057, "SessionMachine", "IMachine",
                 "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, ...)",
                 "VBoxManageStorageController.cpp");
        return;
    }
    std::string type = o.get("--type", ctl->bus == "floppy" ? "fdd" : "");
    if (type != "hdd" && type != "dvddrive" && type != "fdd") {
        syntax_error("Invalid --type argument '" + type + "'");
        return;
    }
    std::string medium = o.get("--medium");
    auto& at = m->attachments;
    at.erase(std::remove_if(at.begin(), at.end(),
                            [&](const ATTACHMENT& a) {
                                return a.controller == ctl_name && a.port == port &&
                                       a.device == device;
                            }),
             at.end());
    if (medium == "none" || medium == "emptydrive")
        return;
    std::string path = absolute_path(medium);
    if (medium.empty() || !file_exists(path)) {
        hr_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                 "VBOX_E_FILE_ERROR", 0x80bb0004, "MediumWrap", "IMedium",
                 "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, accessMode, "
                 "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
                 "VBoxManageStorageController.cpp");
        return;
    }
    MEDIUM* md = st.find_medium(path);
    if (!md) {
        st.media.push_back({new_uuid(), medium_kind(type), path});
        md = &st.media.back();
    }
    if (o.has("--setuuid"))
        md->uuid = o.get("--setuuid").empty() ? new_uuid() : o.get("--setuuid");
    ATTACHMENT a;
    a.controller = ctl_name;
    a.port = int(port);
    a.device = int(device);
    a.type = type;
    a.medium = path;
    at.push_back(a);
}

void cmd_bandwidthctl(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 4, "VBoxManageBandwidthControl.cpp");
    if (!m)
        return;
    const std::string& verb = args[2];
    const std::string& group = args[3];
    OPTIONS o;
    if (!parse_options(args, 4, {}, o))
        return;
    auto& groups = m->bandwidth_groups;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const BANDWIDTH_GROUP& b) { return b.name == group; });
    std::string limit = o.get("--limit");
    if (!limit.empty()) {
        size_t digits = limit.find_first_not_of("0123456789");
        std::string unit = digits == std::string::npos ? "" : limit.substr(digits);
        if (digits == 0 || !(unit.empty() || unit == "k" || unit == "K" || unit == "m" ||
                             unit == "M" || unit == "g" || unit == "G")) {
            syntax_error("Invalid unit suffix '" + unit + "' in --limit");
            return;
        }
    }
    if (verb == "add") {
        if (m->running()) {
            session_locked(*m, "VBoxManageBandwidthControl.cpp");
            return;
        }
        if (it != groups.end()) {
            hr_error("Bandwidth group named '" + group + "' already exists", "VBOX_E_OBJECT_IN_USE",
                     0x80bb000c, "BandwidthControlWrap", "IBandwidthControl",
                     "CreateBandwidthGroup(name.raw(), enmType, cMaxBytesPerSec)",
                     "VBoxManageBandwidthControl.cpp");
            return;
        }
        std::string type = o.get("--type");
        if (type != "network" && type != "disk") {
            syntax_error("Invalid bandwidth group type '" + type + "'");
            return;
        }
        groups.push_back({group, type, limit});
        return;
    }
    if (verb != "set" && verb != "remove") {
        syntax_error("Invalid parameter '" + verb + "'");
        return;
    }
    if (it == groups.end()) {
        hr_error("Could not find a bandwidth group named '" + group + "'",
                 "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001, "BandwidthControlWrap", "IBandwidthControl",
                 "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())",
                 "VBoxManageBandwidthControl.cpp");
        return;
    }
    if (verb == "set") {
        it->limit = limit;
    } else {
        if (m->running()) {
            session_locked(*m, "VBoxManageBandwidthControl.cpp");
            return;
        }
        groups.erase(it);
    }
}

void cmd_sharedfolder(STATE& st, const std::vector<std::string>& args) {
    if (args.size() < 3) {
        syntax_error("Not enough parameters");
        return;
    }
    const std::string& verb = args[1];
    MACHINE* m = st.find(args[2]);
    if (!m) {
        vm_not_found(args[2], "VBoxManageMisc.cpp");
        return;
    }
    OPTIONS o;
    if (!parse_options(args, 3, {"--readonly", "--automount", "--transient"}, o))
        return;
    if (m->running()) {
        session_locked(*m, "VBoxManageMisc.cpp");
        return;
    }
    std::string name = o.get("--name");
    auto& fs = m->shared_folders;
    auto it =
        std::find_if(fs.begin(), fs.end(), [&](const SHARED_FOLDER& f) { return f.name == name; });
    if (verb == "add") {
        std::string host = o.get("--hostpath");
        if (name.empty() || host.empty()) {
            syntax_error("Parameters --name and --hostpath are required");
            return;
        }
        if (host[0] != '/') {
            hr_error("Shared folder path '" + host + "' is not absolute", "E_INVALIDARG",
                     0x80070057, "SharedFolder", "ISharedFolder",
                     "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), ...)",
                     "VBoxManageMisc.cpp");
            return;
        }
        if (it != fs.end()) {
            hr_error("Shared folder named '" + name + "' already exists", "VBOX_E_OBJECT_IN_USE",
                     0x80bb000c, "SessionMachine", "IMachine",
                     "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), ...)",
                     "VBoxManageMisc.cpp");
            return;
        }
        fs.push_back({name, host});
    } else if (verb == "remove") {
        if (it == fs.end()) {
            hr_error("Could not find a shared folder named '" + name + "'",
                     "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001, "SessionMachine", "IMachine",
                     "RemoveSharedFolder(Bstr(name).raw())", "VBoxManageMisc.cpp");
            return;
        }
        fs.erase(it);
    } else {
        syntax_error("Invalid parameter '" + verb + "'");
    }
}

void cmd_registervm(STATE& st, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        syntax_error("Not enough parameters");
        return;
    }
    std::string path = absolute_path(args[1]);
    MACHINE m;
    if (!load_machine(path, m)) {
        hr_error("Runtime error opening '" + path + "' for reading: -102 (File not found.)",
                 "VBOX_E_FILE_ERROR", 0x80bb0004, "MachineWrap", "IMachine",
                 "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", "VBoxManageMisc.cpp");
        return;
    }
    if (st.find(m.uuid) || st.find(m.name)) {
        hr_error("Trying to open a VM config '" + path +
                     "' which has the same UUID as an existing virtual machine",
                 "VBOX_E_OBJECT_IN_USE", 0x80bb000c, "VirtualBoxWrap", "IVirtualBox",
                 "RegisterMachine(machine)", "VBoxManageMisc.cpp");
        return;
    }
    // A VM that was running when its registration was lost comes back as aborted.
    if (m.running()) {
        m.state = "aborted";
        m.pid = 0;
    }
    for (const auto& a : m.attachments)
        if (!st.find_medium(a.medium))
            st.media.push_back({new_uuid(), medium_kind(a.type), a.medium});
    st.machines.push_back(m);
    st.service_log("Registered VM '" + m.name + "' {" + m.uuid + "} from " + path);
}

void cmd_unregistervm(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 2, "VBoxManageMisc.cpp");
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(args, 2, {"--delete"}, o))
        return;
    if (m->running()) {
        hr_error("Cannot unregister the machine '" + m->name + "' while it is locked",
                 "VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007, "MachineWrap", "IMachine",
                 "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                 "ComSafeArrayAsOutParam(aMedia))",
                 "VBoxManageMisc.cpp");
        return;
    }
    MACHINE gone = *m;
    st.machines.erase(st.machines.begin() + (m - st.machines.data()));
    st.service_log("Unregistered VM '" + gone.name + "' {" + gone.uuid + "}");
    unlink(st.runtime_path(gone.uuid).c_str());
    if (!o.has("--delete"))
        return;
    // The real tool deletes the hard disks still attached along with the VM's own files.
    for (const auto& a : gone.attachments) {
        if (a.type != "hdd")
            continue;
        unlink(a.medium.c_str());
        auto& media = st.media;
        media.erase(std::remove_if(media.begin(), media.end(),
                                   [&](const MEDIUM& md) { return md.path == a.medium; }),
                    media.end());
    }
    std::string folder = gone.folder();
    unlink(gone.settings_path.c_str());
    unlink((gone.settings_path + "-prev").c_str());
    std::string logs = folder + "/Logs";
    unlink((logs + "/VBox.log").c_str());
    for (int i = 1; i <= 3; ++i)
        unlink((logs + "/VBox.log." + std::to_string(i)).c_str());
    rmdir(logs.c_str());
    rmdir((folder + "/Snapshots").c_str());
    rmdir(folder.c_str());
    say(PROGRESS);
}

void cmd_closemedium(STATE& st, const std::vector<std::string>& args) {
    OPTIONS o;
    if (!parse_options(args, 1, {"--delete"}, o))
        return;
    std::vector<std::string> pos = o.positional;
    if (!pos.empty() && (pos[0] == "disk" || pos[0] == "dvd" || pos[0] == "floppy"))
        pos.erase(pos.begin());
    if (pos.empty()) {
        syntax_error("Not enough parameters");
        return;
    }
    std::string path = absolute_path(pos[0]);
    MEDIUM* md = st.find_medium(pos[0]);
    if (!md && !file_exists(path)) {
        hr_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                 "VBOX_E_FILE_ERROR", 0x80bb0004, "MediumWrap", "IMedium",
                 "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                 "fForceNewUuidOnOpen, pMedium.asOutParam())",
                 "VBoxManageDisk.cpp");
        return;
    }
    int users = 0;
    for (const auto& m : st.machines)
        for (const auto& a : m.attachments)
            if (a.medium == path)
                ++users;
    if (users) {
        hr_error("Cannot close medium '" + path + "' because it is still attached to " +
                     std::to_string(users) + " virtual machines",
                 "VBOX_E_OBJECT_IN_USE", 0x80bb000c, "MediumWrap", "IMedium", "Close()",
                 "VBoxManageDisk.cpp");
        return;
    }
    if (md) {
        std::string p = md->path;
        auto& media = st.media;
        media.erase(std::remove_if(media.begin(), media.end(),
                                   [&](const MEDIUM& x) { return x.path == p; }),
                    media.end());
    }
    if (o.has("--delete")) {
        unlink(path.c_str());
        say(PROGRESS);
    }
}

std::string vm_description(const MACHINE& m) {
    return m.setting("--description");
}

void cmd_showvminfo(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 2, "VBoxManageInfo.cpp");
    if (!m)
        return;
    bool machine_readable =
        std::find(args.begin() + 2, args.end(), "--machinereadable") != args.end();
    const SNAPSHOT* current = nullptr;
    for (const auto& s : m->snapshots)
        if (s.uuid == m->current_snapshot)
            current = &s;
    if (!machine_readable) {
        say("Name:                        " + m->name + "\n");
        say("Groups:                      /\n");
        say("Guest OS:                    " + m->os_type + "\n");
        say("UUID:                        " + m->uuid + "\n");
        say("Config file:                 " + m->settings_path + "\n");
        say("Memory size                  " + m->setting("--memory") + "MB\n");
        say("Number of CPUs:              " + m->setting("--cpus") + "\n");
        say("State:                       " +
            std::string(m->state == "poweroff" ? "powered off" : m->state) + "\n");
        if (current)
            say("Current snapshot:            " + current->name + "\n");
        return;
    }
    auto kv = [](const std::string& k, const std::string& v) { say(k + "=\"" + v + "\"\n"); };
    kv("name", m->name);
    kv("groups", "/");
    kv("ostype", m->os_type);
    kv("UUID", m->uuid);
    kv("CfgFile", m->settings_path);
    kv("SnapFldr", m->folder() + "/Snapshots");
    kv("LogFldr", m->folder() + "/Logs");
    kv("description", vm_description(*m));
    say("memory=" + m->setting("--memory") + "\n");
    say("cpus=" + m->setting("--cpus") + "\n");
    say("cpuexecutioncap=" + m->setting("cpuexecutioncap", "100") + "\n");
    kv("hwvirtex", m->setting("--hwvirtex", "on"));
    kv("acpi", m->setting("--acpi", "on"));
    kv("ioapic", m->setting("--ioapic", "on"));
    for (int i = 1; i <= 4; ++i)
        kv("boot" + std::to_string(i), m->setting("--boot" + std::to_string(i), i == 1   ? "floppy"
                                                                                : i == 2 ? "dvd"
                                                                                         : "disk"));
    kv("VMState", m->state);
    kv("VMStateChangeTime", "2026-01-01T00:00:00.000000000");
    int index = 0;
    for (const auto& c : m->controllers) {
        std::string i = std::to_string(index++);
        kv("storagecontrollername" + i, c.name);
        kv("storagecontrollertype" + i, c.model);
        say("storagecontrollermaxportcount" + i + "=" + std::to_string(c.port_count) + "\n");
        say("storagecontrollerportcount" + i + "=" + std::to_string(c.port_count) + "\n");
    }
    for (const auto& a : m->attachments) {
        std::string key = "\"" + a.controller + "-" + std::to_string(a.port) + "-" +
                          std::to_string(a.device) + "\"";
        say(key + "=\"" + a.medium + "\"\n");
        const MEDIUM* md = st.find_medium(a.medium);
        if (md)
            say("\"" + a.controller + "-ImageUUID-" + std::to_string(a.port) + "-" +
                std::to_string(a.device) + "\"=\"" + md->uuid + "\"\n");
    }
    kv("nic1", m->setting("--nic1", "nat"));
    if (!m->setting("--bridgeadapter1").empty())
        kv("bridgeadapter1", m->setting("--bridgeadapter1"));
    kv("cableconnected1", m->setting("--cableconnected1", "on"));
    kv("natdnsproxy1", m->setting("--natdnsproxy1", "off"));
    if (!m->setting("--nicspeed1").empty())
        say("nicspeed1=" + m->setting("--nicspeed1") + "\n");
    for (size_t i = 0; i < m->port_forwards.size(); ++i)
        kv("Forwarding(" + std::to_string(i) + ")", m->port_forwards[i]);
    kv("usb", m->setting("--usb", "off"));
    kv("uart1", m->setting("--uart1", "off"));
    kv("uart2", m->setting("--uart2", "off"));
    kv("lpt1", m->setting("--lpt1", "off"));
    kv("lpt2", m->setting("--lpt2", "off"));
    kv("audio", m->setting("--audio", "none"));
    kv("clipboard", m->setting("--clipboard", "disabled"));
    kv("draganddrop", m->setting("--draganddrop", "disabled"));
    kv("vrde", m->setting("--vrde", "off"));
    if (m->setting("--vrde") == "on") {
        kv("vrdeaddress", m->setting("--vrdeaddress", "0.0.0.0"));
        say("vrdeport=" + m->setting("--vrdeport", "3389") + "\n");
        kv("vrdeauthtype", m->setting("--vrdeauthtype", "null"));
    }
    for (size_t i = 0; i < m->bandwidth_groups.size(); ++i) {
        const auto& b = m->bandwidth_groups[i];
        kv("BandwidthGroup" + std::to_string(i), b.name + "," + b.type + "," + b.limit);
    }
    for (size_t i = 0; i < m->shared_folders.size(); ++i) {
        std::string n = std::to_string(i + 1);
        kv("SharedFolderNameMachineMapping" + n, m->shared_folders[i].name);
        kv("SharedFolderPathMachineMapping" + n, m->shared_folders[i].host_path);
    }
    if (current) {
        kv("CurrentSnapshotName", current->name);
        kv("CurrentSnapshotUUID", current->uuid);
    }
}

void cmd_showhdinfo(STATE& st, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        syntax_error("Not enough parameters");
        return;
    }
    std::string path = absolute_path(args[1]);
    MEDIUM* md = st.find_medium(args[1]);
    if (!md) {
        if (!file_exists(path))
            hr_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                     "VBOX_E_FILE_ERROR", 0x80bb0004, "MediumWrap", "IMedium",
                     "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                     "fForceNewUuidOnOpen, pMedium.asOutParam())",
                     "VBoxManageDisk.cpp");
        else
            hr_error("Could not find an open hard disk with location '" + path + "'",
                     "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001, "VirtualBoxWrap", "IVirtualBox",
                     "OpenMedium(Bstr(pszFilenameOrUuid).raw(), ...)", "VBoxManageDisk.cpp");
        return;
    }
    long long size = file_size(md->path);
    say("UUID:           " + md->uuid + "\n");
    say("Parent UUID:    base\n");
    say(std::string("State:          ") + (file_exists(md->path) ? "created" : "inaccessible") +
        "\n");
    say("Type:           normal (base)\n");
    say("Location:       " + md->path + "\n");
    say("Storage format: VDI\n");
    say("Format variant: dynamic default\n");
    say("Capacity:       10240 MBytes\n");
    say("Size on disk:   " + std::to_string(size < 0 ? 0 : size / 1048576) + " MBytes\n");
    say("Encryption:     disabled\n");
    std::string users;
    for (const auto& m : st.machines) {
        for (const auto& a : m.attachments) {
            if (a.medium == md->path) {
                users += std::string(users.empty() ? "In use by VMs:  " : "                ") +
                         m.name + " (UUID: " + m.uuid + ")\n";
                break;
            }
        }
    }
    say(users);
}

// Picks the disk the guest boots from: port 0 device 0 of "Hard Disk Controller" if present.
const ATTACHMENT* boot_medium(const MACHINE& m) {
    for (const auto& a : m.attachments)
        if (a.controller == "Hard Disk Controller" && a.port == 0 && a.device == 0)
            return &a;
    for (const auto& a : m.attachments)
        if (a.type == "hdd" || a.type == "dvddrive")
            return &a;
    return nullptr;
}

void cmd_startvm(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 2, "VBoxManageMisc.cpp");
    if (!m)
        return;
    OPTIONS o;
    if (!parse_options(args, 2, {}, o))
        return;
    std::string type = o.get("--type", "gui");
    if (type != "gui" && type != "headless" && type != "sdl" && type != "separate") {
        syntax_error("Invalid session type '" + type + "'");
        return;
    }
    say("Waiting for VM \"" + m->name + "\" to power on...\n");
    if (m->running()) {
        hr_error("The machine '" + m->name +
                     "' is already locked by a session (or being locked or unlocked)",
                 "VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007, "MachineWrap", "IMachine",
                 "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                 "progress.asOutParam())",
                 "VBoxManageMisc.cpp");
        return;
    }
    for (const auto& a : m->attachments) {
        if (!file_exists(a.medium)) {
            hr_error(
                "Could not open the medium '" + a.medium +
                    "'.\nVBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" +
                    a.medium + "' (VERR_FILE_NOT_FOUND)",
                "NS_ERROR_FAILURE", 0x80004005, "ConsoleWrap", "IConsole", "LaunchVMProcess(...)",
                "VBoxManageMisc.cpp");
            return;
        }
    }
    if (!boot_medium(*m)) {
        hr_error("The VM '" + m->name + "' has no bootable medium", "NS_ERROR_FAILURE", 0x80004005,
                 "ConsoleWrap", "IConsole", "LaunchVMProcess(...)", "VBoxManageMisc.cpp");
        return;
    }
    make_dirs(m->folder() + "/Logs");
    rotate_logs(*m);
    std::string problem;
    PLAN_ACTION fault = take_plan_action(st.home, args, PLAN_START_FAIL, problem);
    if (fault.kind == PLAN_ACTION::start_fail) {
        // The VM process came up far enough to log why it gave up.
        std::string log =
            "00:00:00.000100 VirtualBox VM 6.1.50 r161033 linux.amd64 release log\n"
            "00:00:00.000200 Process ID: " +
            std::to_string(getpid()) + "\n";
        std::string text = fault.text;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            log += "00:00:00.100000 " + text.substr(pos, end - pos) + "\n";
            pos = end + 1;
        }
        append_file(m->log_path(), log);
        hr_error("The virtual machine '" + m->name +
                     "' has terminated unexpectedly during startup with exit code 1 (0x1).  More "
                     "details may be available in '" +
                     m->log_path() + "'",
                 "NS_ERROR_FAILURE", 0x80004005, "MachineWrap", "IMachine", "LaunchVMProcess(...)",
                 "VBoxManageMisc.cpp");
        return;
    }
    m->start_from = m->state == "saved" ? m->guest_time : -1;
    RUNTIME rt;
    rt.guest_time = m->start_from < 0 ? 0 : m->start_from;
    write_runtime(st.runtime_path(m->uuid), rt);
    int pid = spawn_vm_process(st, *m);
    unsigned long long start = pid > 0 ? process_start_time(pid) : 0;
    if (pid <= 0 || start == 0) {
        hr_error("The virtual machine '" + m->name +
                     "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                 "NS_ERROR_FAILURE", 0x80004005, "MachineWrap", "IMachine", "LaunchVMProcess(...)",
                 "VBoxManageMisc.cpp");
        return;
    }
    st.service_log("VM '" + m->name + "' started, process " + std::to_string(pid) +
                   (m->state == "saved" ? " (restoring saved state)" : ""));
    m->state = "running";
    m->pid = pid;
    m->pid_start = start;
    say("VM \"" + m->name + "\" has been successfully started.\n");
}

void cmd_controlvm(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 3, "VBoxManageControlVM.cpp");
    if (!m)
        return;
    const std::string& verb = args[2];
    static const std::set<std::string> verbs = {
        "pause",           "resume",        "poweroff",       "savestate",
        "cpuexecutioncap", "setlinkstate1", "acpipowerbutton"};
    if (!verbs.count(verb)) {
        syntax_error("Invalid parameter '" + verb + "'");
        return;
    }
    if ((verb == "cpuexecutioncap" || verb == "setlinkstate1") && args.size() < 4) {
        syntax_error("Missing argument to '" + verb + "'");
        return;
    }
    if (!m->running() || !owns_process(*m)) {
        not_running(*m);
        return;
    }
    std::string problem;
    if (verb == "pause") {
        if (m->state == "paused") {
            hr_error("Machine in invalid state 9 -- paused", "VBOX_E_INVALID_VM_STATE", 0x80bb0002,
                     "ConsoleWrap", "IConsole", "Pause()", "VBoxManageControlVM.cpp");
            return;
        }
        kill(m->pid, SIGSTOP);
        wait_until_stopped(m->pid);
        m->state = "paused";
        append_vm_log(st, *m, "Changing the VM state from 'RUNNING' to 'SUSPENDED'");
    } else if (verb == "resume") {
        if (m->state != "paused") {
            hr_error("Machine in invalid state 5 -- running", "VBOX_E_INVALID_VM_STATE", 0x80bb0002,
                     "ConsoleWrap", "IConsole", "Resume()", "VBoxManageControlVM.cpp");
            return;
        }
        append_vm_log(st, *m, "Changing the VM state from 'SUSPENDED' to 'RUNNING'");
        m->state = "running";
        kill(m->pid, SIGCONT);
    } else if (verb == "poweroff" || verb == "savestate" || verb == "acpipowerbutton") {
        if (verb == "acpipowerbutton")
            return;  // the guest scripts here ignore the button, as many guests do
        PLAN_ACTION a = take_plan_action(st.home, args, PLAN_STAY_ONLINE, problem);
        say(PROGRESS);
        if (a.kind == PLAN_ACTION::stay_online)
            return;
        bool save = verb == "savestate";
        kill(m->pid, SIGSTOP);
        wait_until_stopped(m->pid);
        RUNTIME rt;
        read_runtime(st.runtime_path(m->uuid), rt);
        kill_and_wait(*m);
        append_file(m->log_path(),
                    log_stamp(rt.uptime) + " Changing the VM state from 'RUNNING' to '" +
                        (save ? "SAVING" : "POWERING_OFF") + "'\n" + log_stamp(rt.uptime) +
                        " Changing the VM state from '" + (save ? "SAVING" : "POWERING_OFF") +
                        "' to '" + (save ? "SUSPENDED" : "OFF") + "'\n");
        m->state = save ? "saved" : "poweroff";
        m->guest_time = save ? rt.guest_time : 0;
        m->pid = 0;
        m->pid_start = 0;
        unlink(st.runtime_path(m->uuid).c_str());
        st.service_log("VM '" + m->name + "' " + (save ? "saved" : "powered off") +
                       " at guest time " + format("%.3f", rt.guest_time));
    } else if (verb == "cpuexecutioncap") {
        long n;
        if (!parse_int(args[3], n) || n < 1 || n > 100) {
            hr_error("Invalid CPU execution cap value '" + args[3] + "'", "E_INVALIDARG",
                     0x80070057, "MachineWrap", "IMachine", "COMSETTER(CPUExecutionCap)(n)",
                     "VBoxManageControlVM.cpp");
            return;
        }
        m->set("cpuexecutioncap", args[3]);
    } else if (verb == "setlinkstate1") {
        if (args[3] != "on" && args[3] != "off") {
            syntax_error("Invalid link state '" + args[3] + "'");
            return;
        }
        m->set("--cableconnected1", args[3]);
    }
}

void print_snapshot_tree(const MACHINE& m, const std::string& parent, int depth) {
    for (const auto& s : m.snapshots) {
        if (s.parent != parent)
            continue;
        say(std::string(size_t(3 * (depth + 1)), ' ') + "Name: " + s.name + " (UUID: " + s.uuid +
            ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n");
        if (!s.description.empty())
            say(std::string(size_t(3 * (depth + 2)), ' ') + "Description:\n" + s.description +
                "\n");
        print_snapshot_tree(m, s.uuid, depth + 1);
    }
}

void cmd_snapshot(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 3, "VBoxManageSnapshot.cpp");
    if (!m)
        return;
    const std::string& verb = args[2];
    OPTIONS o;
    if (!parse_options(args, 3, {"--live", "--uniquename", "--machinereadable", "--details"}, o))
        return;
    if (verb == "list") {
        if (m->snapshots.empty()) {
            say("This machine does not have any snapshots\n");
            g.status = 1;
            return;
        }
        print_snapshot_tree(*m, "", 0);
    } else if (verb == "take") {
        if (o.positional.empty()) {
            syntax_error("Missing snapshot name");
            return;
        }
        SNAPSHOT s;
        s.uuid = new_uuid();
        s.name = o.positional[0];
        s.description = o.get("--description");
        s.parent = m->current_snapshot;
        if (m->running() && owns_process(*m)) {
            RUNTIME rt;
            read_runtime(st.runtime_path(m->uuid), rt);
            s.online = true;
            s.guest_time = rt.guest_time;
        } else if (m->state == "saved") {
            s.online = true;
            s.guest_time = m->guest_time;
        }
        m->snapshots.push_back(s);
        m->current_snapshot = s.uuid;
        say(PROGRESS);
        say("Snapshot taken. UUID: " + s.uuid + "\n");
    } else if (verb == "delete") {
        if (o.positional.empty()) {
            syntax_error("Missing snapshot name");
            return;
        }
        SNAPSHOT* s = m->snapshot(o.positional[0]);
        if (!s) {
            hr_error("Could not find a snapshot named '" + o.positional[0] + "'",
                     "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001, "MachineWrap", "IMachine",
                     "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
                     "VBoxManageSnapshot.cpp");
            return;
        }
        SNAPSHOT gone = *s;
        int children = 0;
        for (const auto& c : m->snapshots)
            if (c.parent == gone.uuid)
                ++children;
        if (children > 1) {
            hr_error("Snapshot '" + gone.name + "' of the machine '" + m->name +
                         "' has more than one child snapshot (" + std::to_string(children) + ")",
                     "VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007, "SessionMachine", "IMachine",
                     "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())",
                     "VBoxManageSnapshot.cpp");
            return;
        }
        for (auto& c : m->snapshots)
            if (c.parent == gone.uuid)
                c.parent = gone.parent;
        if (m->current_snapshot == gone.uuid)
            m->current_snapshot = gone.parent;
        m->snapshots.erase(m->snapshots.begin() + (s - m->snapshots.data()));
        say(PROGRESS);
    } else if (verb == "restorecurrent" || verb == "restore") {
        if (m->running()) {
            hr_error("Cannot delete the current state of the running machine (machine state: " +
                         std::string(m->state == "paused" ? "Paused" : "Running") + ")",
                     "VBOX_E_INVALID_VM_STATE", 0x80bb0002, "SessionMachine", "IMachine",
                     "RestoreSnapshot(pSnapshot, pProgress.asOutParam())",
                     "VBoxManageSnapshot.cpp");
            return;
        }
        SNAPSHOT* s = nullptr;
        if (verb == "restore") {
            s = o.positional.empty() ? nullptr : m->snapshot(o.positional[0]);
            if (!s) {
                hr_error("Could not find a snapshot named '" +
                             (o.positional.empty() ? std::string() : o.positional[0]) + "'",
                         "VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001, "MachineWrap", "IMachine",
                         "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
                         "VBoxManageSnapshot.cpp");
                return;
            }
        } else {
            s = m->snapshot(m->current_snapshot);
            if (!s) {
                say("This machine does not have any snapshots\n");
                g.status = 1;
                return;
            }
        }
        say("Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n");
        say(PROGRESS);
        m->current_snapshot = s->uuid;
        m->state = s->online ? "saved" : "poweroff";
        m->guest_time = s->online ? s->guest_time : 0;
        st.service_log("VM '" + m->name + "' restored snapshot '" + s->name + "'");
    } else {
        syntax_error("Invalid parameter '" + verb + "'");
    }
}

void cmd_debugvm(STATE& st, const std::vector<std::string>& args) {
    MACHINE* m = addressed_machine(st, args, 3, "VBoxManageDebugVM.cpp");
    if (!m)
        return;
    if (args[2] != "statistics") {
        syntax_error("Invalid parameter '" + args[2] + "'");
        return;
    }
    OPTIONS o;
    if (!parse_options(args, 3, {"--reset", "--descriptions"}, o))
        return;
    if (!m->running() || !owns_process(*m)) {
        not_running(*m);
        return;
    }
    RUNTIME rt;
    read_runtime(st.runtime_path(m->uuid), rt);
    std::string pattern = o.get("--pattern", "*");
    say("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
    const struct {
        const char* name;
        double value;
    } counters[] = {{"/Devices/E1000#0/ReceiveBytes", rt.rx},
                    {"/Devices/E1000#0/TransmitBytes", rt.tx}};
    for (const auto& c : counters)
        if (glob_match(pattern, c.name))
            say(format("<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", c.value, c.name));
    say("</Statistics>\n");
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::string home, error;
    if (!STATE::locate(home, error)) {
        fprintf(stderr, "VBoxManage: error: %s\n", error.c_str());
        return 1;
    }
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i)
        line += (i ? " " : "") + render_argument(argv[i]);
    append_file(home + "/sim-calls.log", line + "\n");

    while (!args.empty() && (args[0] == "-q" || args[0] == "--nologo"))
        args.erase(args.begin());
    if (args.empty()) {
        printf(
            "Oracle VM VirtualBox Command Line Management Interface Version 6.1.50\n"
            "Usage: VBoxManage [<general option>] <command>\n");
        return 2;
    }

    // Plan actions that come before the command: a canned reply, a delay or a hang.
    PLAN_ACTION before;
    {
        STATE st;
        if (!st.open(home, error)) {
            fprintf(stderr, "VBoxManage: error: %s\n", error.c_str());
            return 1;
        }
        std::string problem;
        before = take_plan_action(home, args, PLAN_BEFORE, problem);
        if (!problem.empty())
            fprintf(stderr, "VBoxManage: warning: %s\n", problem.c_str());
    }
    if (before.kind == PLAN_ACTION::reply) {
        fputs(before.text.c_str(), stderr);
        return before.text.find("(0x") != std::string::npos ? 1 : 0;
    }
    if (before.kind == PLAN_ACTION::delay || before.kind == PLAN_ACTION::hang) {
        double deadline = monotonic_seconds() + before.seconds;
        while (monotonic_seconds() < deadline && dir_exists(home))
            sleep_for(std::min(0.2, deadline - monotonic_seconds()));
        if (!dir_exists(home))
            return 1;
    }

    const std::string& cmd = args[0];
    if (cmd == "--version" || cmd == "-v" || cmd == "-version") {
        cmd_version(home);
    } else {
        STATE st;
        if (!st.open(home, error)) {
            fprintf(stderr, "VBoxManage: error: %s\n", error.c_str());
            return 1;
        }
        if (cmd == "list")
            cmd_list(st, args);
        else if (cmd == "createvm")
            cmd_createvm(st, args);
        else if (cmd == "modifyvm")
            cmd_modifyvm(st, args);
        else if (cmd == "storagectl")
            cmd_storagectl(st, args);
        else if (cmd == "storageattach")
            cmd_storageattach(st, args);
        else if (cmd == "bandwidthctl")
            cmd_bandwidthctl(st, args);
        else if (cmd == "sharedfolder")
            cmd_sharedfolder(st, args);
        else if (cmd == "registervm")
            cmd_registervm(st, args);
        else if (cmd == "unregistervm")
            cmd_unregistervm(st, args);
        else if (cmd == "closemedium")
            cmd_closemedium(st, args);
        else if (cmd == "showvminfo")
            cmd_showvminfo(st, args);
        else if (cmd == "showhdinfo" || (cmd == "showmediuminfo"))
            cmd_showhdinfo(st, args);
        else if (cmd == "startvm")
            cmd_startvm(st, args);
        else if (cmd == "controlvm")
            cmd_controlvm(st, args);
        else if (cmd == "snapshot")
            cmd_snapshot(st, args);
        else if (cmd == "debugvm")
            cmd_debugvm(st, args);
        else
            syntax_error("Invalid command '" + cmd + "'");
        st.close();
    }
    fputs(g.out.c_str(), stdout);
    fflush(stdout);
    fputs(g.err.c_str(), stderr);
    return g.status;
}

}  // namespace sim
