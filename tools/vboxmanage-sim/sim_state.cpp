/*
 * Keeps the simulator's machines and media in text files and gives commands a locked, in-memory
 * view of them. A command calls locate to choose the folder, then open, which takes an exclusive
 * lock and loads the registry and each machine's own settings file. It changes the objects in
 * memory, and close writes back what differs and drops the lock. The serializer and the parsers
 * share one layout of tab-separated fields, so a change to one needs the same change in the other.
 * Small run files carry guest time and traffic counters separately, outside the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim.h"

namespace sim {

// The first match wins. The parser appends settings without looking for duplicates, so of two
// lines with the same key the earlier one counts.
std::string MACHINE::setting(const std::string& key, const std::string& fallback) const {
    for (const auto& kv : settings)
        if (kv.first == key)
            return kv.second;
    return fallback;
}

// Replaces the value in place, keeping the order of the settings. Setting a value that is already
// there therefore serializes to the same text, and save_machine can skip the write.
void MACHINE::set(const std::string& key, const std::string& value) {
    for (auto& kv : settings) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    settings.emplace_back(key, value);
}

// The pointer leads into the controllers vector: adding or removing a controller can invalidate
// it.
CONTROLLER* MACHINE::controller(const std::string& wanted) {
    for (auto& c : controllers)
        if (c.name == wanted)
            return &c;
    return nullptr;
}

// The fixed slot, port 0 and device 0 of "Hard Disk Controller", comes before everything else.
// Without it the first disk or DVD drive in attachment order boots, and null means there is
// nothing to boot from.
const ATTACHMENT* MACHINE::boot_medium() const {
    for (const auto& a : attachments)
        if (a.controller == "Hard Disk Controller" && a.port == 0 && a.device == 0)
            return &a;
    for (const auto& a : attachments)
        if (a.type == "hdd" || a.type == "dvddrive")
            return &a;
    return nullptr;
}

// All uuids are tried before any name, so a snapshot whose name looks like another's uuid cannot
// hide that one. Among equal names the first in the list is returned.
SNAPSHOT* MACHINE::snapshot(const std::string& name_or_uuid) {
    for (auto& s : snapshots)
        if (s.uuid == name_or_uuid)
            return &s;
    for (auto& s : snapshots)
        if (s.name == name_or_uuid)
            return &s;
    return nullptr;
}

// Fixed notation with six decimals, so a value read back prints as the same text: 12.5 gives
// "12.500000" each time.
static std::string number(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// The order of the lines is fixed and lists keep their own order, so an unchanged machine gives
// identical text. save_machine depends on that to detect changes.
std::string serialize_machine(const MACHINE& m) {
    std::string out = "# vboxmanage-sim machine\n";
    auto line = [&out](const std::vector<std::string>& f) { out += join_fields(f) + "\n"; };
    line({"uuid", m.uuid});
    line({"name", m.name});
    line({"ostype", m.os_type});
    line({"state", state_name(m.state)});
    if (!m.state_since.empty())
        line({"state-since", m.state_since});
    line({"pid", std::to_string(m.pid), std::to_string(m.pid_start)});
    line({"guest-time", number(m.guest_time)});
    line({"start-from", number(m.start_from)});
    for (const auto& kv : m.settings)
        line({"setting", kv.first, kv.second});
    for (const auto& r : m.port_forwards)
        line({"natpf", r});
    // The options go last because their number varies; parse_controller takes everything from
    // field 5 on as options.
    for (const auto& c : m.controllers) {
        std::vector<std::string> f = {"ctl", c.name, c.bus, c.model, std::to_string(c.port_count)};
        f.insert(f.end(), c.options.begin(), c.options.end());
        line(f);
    }
    for (const auto& a : m.attachments)
        line({"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
              a.medium});
    for (const auto& b : m.bandwidth_groups)
        line({"bandwidth", b.name, b.type, b.limit});
    for (const auto& s : m.shared_folders)
        line({"share", s.name, s.host_path});
    for (const auto& s : m.snapshots)
        line({"snapshot", s.uuid, s.name, s.parent, s.online ? "online" : "offline",
              number(s.guest_time), s.description});
    line({"current", m.current_snapshot});
    return out;
}

namespace {

// Field i of a record line, empty when the line is shorter.
std::string field(const std::vector<std::string>& f, size_t i) {
    return i < f.size() ? f[i] : std::string();
}

// Field 0 is the record kind, so the data starts at 1. A short line leaves empty strings and a
// port count of 0.
CONTROLLER parse_controller(const std::vector<std::string>& f) {
    CONTROLLER c;
    c.name = field(f, 1);
    c.bus = field(f, 2);
    c.model = field(f, 3);
    c.port_count = atoi(field(f, 4).c_str());
    for (size_t i = 5; i < f.size(); ++i)
        c.options.push_back(f[i]);
    return c;
}

ATTACHMENT parse_attachment(const std::vector<std::string>& f) {
    ATTACHMENT a;
    a.controller = field(f, 1);
    a.port = atoi(field(f, 2).c_str());
    a.device = atoi(field(f, 3).c_str());
    a.type = field(f, 4);
    a.medium = field(f, 5);
    return a;
}

SNAPSHOT parse_snapshot(const std::vector<std::string>& f) {
    SNAPSHOT s;
    s.uuid = field(f, 1);
    s.name = field(f, 2);
    s.parent = field(f, 3);
    // Any other word, or a missing field, reads as offline.
    s.online = field(f, 4) == "online";
    s.guest_time = atof(field(f, 5).c_str());
    s.description = field(f, 6);
    return s;
}

// One record line into the machine; lines of unknown kinds are skipped.
void parse_machine_line(const std::vector<std::string>& f, MACHINE& m) {
    // split_fields returns at least one field, so f[0] exists even for an odd line.
    const std::string& k = f[0];
    if (k == "uuid")
        m.uuid = field(f, 1);
    else if (k == "name")
        m.name = field(f, 1);
    else if (k == "ostype")
        m.os_type = field(f, 1);
    else if (k == "state")
        parse_state(field(f, 1), m.state);
    else if (k == "state-since")
        m.state_since = field(f, 1);
    else if (k == "pid") {
        // The two numbers belong together: the kernel reuses pids, and the start time tells our
        // process from a later one with the same number.
        m.pid = atoi(field(f, 1).c_str());
        m.pid_start = strtoull(field(f, 2).c_str(), nullptr, 10);
    } else if (k == "guest-time")
        m.guest_time = atof(field(f, 1).c_str());
    else if (k == "start-from")
        m.start_from = atof(field(f, 1).c_str());
    else if (k == "setting")
        m.settings.emplace_back(field(f, 1), field(f, 2));
    else if (k == "natpf")
        m.port_forwards.push_back(field(f, 1));
    else if (k == "ctl")
        m.controllers.push_back(parse_controller(f));
    else if (k == "attach")
        m.attachments.push_back(parse_attachment(f));
    else if (k == "bandwidth")
        m.bandwidth_groups.push_back({field(f, 1), field(f, 2), field(f, 3)});
    else if (k == "share")
        m.shared_folders.push_back({field(f, 1), field(f, 2)});
    else if (k == "snapshot")
        m.snapshots.push_back(parse_snapshot(f));
    else if (k == "current")
        m.current_snapshot = field(f, 1);
}

}  // namespace

// Starts from a fresh MACHINE so that nothing of the old contents survives, but carries the path
// over because the text does not contain it. False when uuid or name is missing; m has been
// overwritten by then.
bool parse_machine(const std::string& text, MACHINE& m) {
    std::string path = m.settings_path;
    m = MACHINE();
    m.settings_path = path;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw))
        if (!raw.empty() && raw[0] != '#')
            parse_machine_line(split_fields(raw), m);
    // The baseline for save_machine, which renews the time stamp when the state has moved away
    // from this one.
    m.loaded_state = m.state;
    return !m.uuid.empty() && !m.name.empty();
}

// If the file cannot be read, m stays as it was. The text is remembered last, since parse_machine
// replaces the whole object and would wipe it.
bool load_machine(const std::string& settings_path, MACHINE& m) {
    std::string text;
    if (!read_file(settings_path, text))
        return false;
    m.settings_path = settings_path;
    if (!parse_machine(text, m))
        return false;
    m.loaded_text = text;
    return true;
}

// The real tool's VMStateChangeTime: UTC, milliseconds, nine digits of fraction.
static std::string state_change_time() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // Whole milliseconds padded to three digits, then six zeros: 45678901 ns becomes ".045000000".
    snprintf(text + n, sizeof text - n, ".%03ld000000", ts.tv_nsec / 1000000);
    return text;
}

// The state is compared with the one last loaded or saved, so a state that changed and changed
// back keeps its old time stamp. The stamp has to be set before serializing, as it is part of the
// text.
bool save_machine(MACHINE& m) {
    if (m.state_since.empty() || m.state != m.loaded_state)
        m.state_since = state_change_time();
    m.loaded_state = m.state;
    std::string text = serialize_machine(m);
    if (text == m.loaded_text)
        return true;
    if (!write_file_atomic(m.settings_path, text))
        return false;
    // Updated after a successful write, so that a failed save is tried again by the next call.
    m.loaded_text = text;
    return true;
}

// Leaving the scope saves and unlocks too; after an explicit close this does nothing.
STATE::~STATE() {
    close();
}

// VBOX_USER_HOME wins over HOME, and an empty variable counts as unset. With HOME=/home/u the
// folder is /home/u/.VirtualBox.
bool STATE::locate(std::string& home_dir, std::string& error) {
    const char* v = getenv("VBOX_USER_HOME");
    if (v && *v) {
        home_dir = v;
    } else {
        const char* h = getenv("HOME");
        if (!h || !*h) {
            error = "neither VBOX_USER_HOME nor HOME is set";
            return false;
        }
        home_dir = std::string(h) + "/.VirtualBox";
    }
    if (!make_dirs(home_dir)) {
        error = "cannot create the folder '" + home_dir + "'";
        return false;
    }
    // Done after the folder exists, because realpath resolves links just for paths that exist.
    home_dir = absolute_path(home_dir);
    return true;
}

// Waits for as long as another process holds the lock. Reading comes after locking: otherwise two
// commands could start from the same registry and the later close would undo the earlier one's
// changes.
bool STATE::open(const std::string& home_dir, std::string& error) {
    home = home_dir;
    lock.reset(::open(path("sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock) {
        error = "cannot open " + path("sim.lock");
        return false;
    }
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            // Without the lock, close returns at once and cannot replace the registry with an
            // empty one.
            lock.reset();
            error = "cannot lock " + path("sim.lock");
            return false;
        }
    }
    std::string text;
    // A missing registry leaves the text empty, which is simply a state with no machines or media.
    read_file(path("sim-registry.txt"), text);
    loaded_registry = text;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::vector<std::string> f = split_fields(raw);
        if (f[0] == "vm" && f.size() >= 3) {
            // A settings file that now carries a different uuid also drops the entry, and close
            // writes the registry without it.
            MACHINE m;
            // A VM whose settings file is gone (its slot was cleaned) is forgotten.
            if (load_machine(f[2], m) && m.uuid == f[1])
                machines.push_back(m);
        } else if (f[0] == "medium" && f.size() >= 4) {
            media.push_back({f[1], f[2], f[3]});
        }
    }
    // A recorded process counts as alive when its start time still matches. A dead or zombie
    // process gives 0 and a reused pid gives another time, so both end up as aborted here, before
    // a command sees the machine.
    for (auto& m : machines) {
        if (m.running() && process_start_time(m.pid) != m.pid_start) {
            service_log("VM '" + m.name + "' process " + std::to_string(m.pid) +
                        " vanished: state aborted");
            m.state = VM_STATE::aborted;
            m.pid = 0;
            m.pid_start = 0;
        }
    }
    return true;
}

// Machine files come first, then the registry that points to them, and the lock goes last, so the
// next process to open finds both written.
void STATE::close() {
    if (!lock)
        return;
    std::string text;
    for (auto& m : machines) {
        save_machine(m);
        text += join_fields({"vm", m.uuid, m.settings_path}) + "\n";
    }
    for (const auto& md : media)
        text += join_fields({"medium", md.uuid, md.kind, md.path}) + "\n";
    // Compared with the text read by open, so commands that change nothing leave the file alone.
    if (text != loaded_registry)
        write_file_atomic(path("sim-registry.txt"), text);
    lock.reset();  // releases the lock
}

// A uuid match on any machine beats a name match. The pointer is good until the machines vector
// changes.
MACHINE* STATE::find(const std::string& name_or_uuid) {
    for (auto& m : machines)
        if (m.uuid == name_or_uuid)
            return &m;
    for (auto& m : machines)
        if (m.name == name_or_uuid)
            return &m;
    return nullptr;
}

// Paths are compared in absolute form, so a relative path or one through a link finds its medium;
// the uuid is compared with the argument as given.
MEDIUM* STATE::find_medium(const std::string& p) {
    std::string wanted = absolute_path(p);
    for (auto& md : media)
        if (md.path == wanted || md.uuid == p)
            return &md;
    return nullptr;
}

void STATE::service_log(const std::string& line) const {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
             ts.tv_nsec / 1000);
    append_file(path("VBoxSVC.log"), std::string(stamp) + " " + line + "\n");
}

// A missing file leaves rt untouched, while a file with fewer than four numbers may have filled
// some fields before the call returns false.
bool read_runtime(const std::string& p, RUNTIME& rt) {
    std::string text;
    if (!read_file(p, text, 4096))
        return false;
    return sscanf(text.c_str(), "%lf %lf %lf %lf", &rt.guest_time, &rt.rx, &rt.tx, &rt.uptime) == 4;
}

// Hours are not wrapped at 24. For 3725.5 seconds, us is 3725500000: 1 hour, 62 % 60 = 2 minutes,
// 3725 % 60 = 5 seconds and 500000 left over, giving "01:02:05.500000".
std::string log_stamp(double seconds) {
    if (seconds < 0)
        seconds = 0;
    long long us = (long long)(seconds * 1e6);
    char buf[64];
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL,
             us / 60000000LL % 60, us / 1000000LL % 60, us % 1000000LL);
    return buf;
}

// The order must match the sscanf in read_runtime. The file is replaced whole because other
// processes read it while the VM runs.
bool write_runtime(const std::string& p, const RUNTIME& rt) {
    char buf[128];
    snprintf(buf, sizeof buf, "%.6f %.0f %.0f %.6f\n", rt.guest_time, rt.rx, rt.tx, rt.uptime);
    return write_file_atomic(p, buf);
}

// The setting is in megabytes: the default of 128 gives 134217728. Text that is no number, or a
// negative one, gives 0.
double memory_bytes(const MACHINE& m) {
    double mb = atof(m.setting("--memory", "128").c_str());
    return mb > 0 ? mb * 1024 * 1024 : 0;
}

}  // namespace sim
