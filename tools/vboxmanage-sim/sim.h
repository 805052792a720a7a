// The simulator's pieces: text helpers, the state folder with its registry and VM records, the
// fault plan, the guest script, the commands and the VM process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

// ---- text and files ----

// Tab-separated record lines: fields escape \t, \n, \r and \\.
std::string join_fields(const std::vector<std::string>& fields);
std::vector<std::string> split_fields(const std::string& line);
// Texts of the script and the plan: \n, \t and \\ escapes.
std::string unescape_text(const std::string& text);
// One argument as the calls log writes it (quoted when empty or holding special characters).
std::string render_argument(const std::string& arg);
// Words separated by blanks; a word in double quotes may hold blanks (\" and \\ inside).
// False on an unterminated quote.
bool split_words(const std::string& line, std::vector<std::string>& words);
// Shell glob of one word against one argument.
bool glob_match(const std::string& pattern, const std::string& text);
std::string new_uuid();

// A file descriptor owned by one scope; move-only. A negative value holds nothing.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what it holds (the result is not looked at) and takes fd.
    void reset(int fd = -1);
    // Closes now; false when the close failed (written data may not have landed).
    bool close_checked();

  private:
    int fd_ = -1;
};

// Whole file (at most limit bytes when limit is not 0). False when it cannot be opened.
bool read_file(const std::string& path, std::string& out, size_t limit = 0);
// Temporary name in the same folder, then rename.
bool write_file_atomic(const std::string& path, const std::string& data);
bool append_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool dir_exists(const std::string& path);
bool make_dirs(const std::string& path);
long long file_size(const std::string& path);
// Absolute, with symbolic links resolved when the path exists.
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
// Seconds of this process's monotonic clock (which faketime scales).
double monotonic_seconds();
void sleep_for(double seconds);
// Start time of a process from /proc (0 when it does not exist or is a zombie).
unsigned long long process_start_time(int pid);

// ---- state ----

struct CONTROLLER {
    std::string name, bus, model;
    int port_count = 0;
    std::vector<std::string> options;  // further "--opt value" pairs, flattened
};
struct ATTACHMENT {
    std::string controller;
    int port = 0, device = 0;
    std::string type;    // hdd, dvddrive, fdd
    std::string medium;  // absolute path
};
struct SNAPSHOT {
    std::string uuid, name, parent, description;
    bool online = false;  // taken from a running VM: restoring leaves it saved
    double guest_time = 0;
};
struct BANDWIDTH_GROUP {
    std::string name, type, limit;
};
struct SHARED_FOLDER {
    std::string name, host_path;
};

// The states a VM is kept in, and their texts: as stored in the settings file and printed by
// showvminfo --machinereadable ("poweroff"), as showvminfo prints them for a reader ("powered
// off"), and as error messages name them ("PoweredOff").
enum class VM_STATE { poweroff, running, paused, saved, aborted };
const char* state_name(VM_STATE state);
const char* state_shown(VM_STATE state);
const char* state_title(VM_STATE state);
// False, leaving `state` as it is, for a text that names no state.
bool parse_state(const std::string& name, VM_STATE& state);

struct MACHINE {
    std::string uuid, name, os_type, settings_path;
    VM_STATE state = VM_STATE::poweroff;
    VM_STATE loaded_state = VM_STATE::poweroff;  // as read, to see a change of state
    std::string state_since;  // when the state last changed, as VMStateChangeTime shows it
    int pid = 0;
    unsigned long long pid_start = 0;
    double guest_time = 0;   // of the saved state
    double start_from = -1;  // for the VM process: guest time to go on from, -1 for a fresh boot
    std::vector<std::pair<std::string, std::string>> settings;  // modifyvm options, last wins
    std::vector<std::string> port_forwards;                     // full rules, named
    std::vector<CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<SNAPSHOT> snapshots;
    std::string current_snapshot;
    std::string loaded_text;  // as read, to write back only what changed

    std::string setting(const std::string& key, const std::string& fallback = "") const;
    void set(const std::string& key, const std::string& value);
    std::string folder() const { return dir_name(settings_path); }
    std::string log_path() const { return folder() + "/Logs/VBox.log"; }
    bool running() const { return state == VM_STATE::running || state == VM_STATE::paused; }
    CONTROLLER* controller(const std::string& name);
    SNAPSHOT* snapshot(const std::string& name_or_uuid);
    // The medium the guest boots from: port 0 device 0 of "Hard Disk Controller" if attached,
    // else the first disk or DVD; null when there is none.
    const ATTACHMENT* boot_medium() const;
};
std::string serialize_machine(const MACHINE& m);
bool parse_machine(const std::string& text, MACHINE& m);
bool load_machine(const std::string& settings_path, MACHINE& m);
// Writes what changed; a changed state (or one never stamped) gets the time of the change.
bool save_machine(MACHINE& m);

struct MEDIUM {
    std::string uuid, kind, path;  // kind: disk, dvd, floppy
};

// The state folder, locked for as long as the object lives (after open).
struct STATE {
    std::string home;
    unique_fd lock;                 // holds the exclusive lock on sim.lock while open
    std::vector<MACHINE> machines;  // registered, loaded
    std::vector<MEDIUM> media;
    std::string loaded_registry;

    STATE() = default;
    STATE(const STATE&) = delete;
    STATE& operator=(const STATE&) = delete;
    ~STATE();

    // Resolves the folder (VBOX_USER_HOME, else HOME/.VirtualBox); false with a message.
    static bool locate(std::string& home, std::string& error);
    // Locks and loads; VMs whose process vanished become aborted.
    bool open(const std::string& home_dir, std::string& error);
    // Writes what changed and unlocks.
    void close();
    MACHINE* find(const std::string& name_or_uuid);
    MEDIUM* find_medium(const std::string& path);
    std::string path(const std::string& file) const { return home + "/" + file; }
    std::string runtime_path(const std::string& uuid) const {
        return path("sim-vm-" + uuid + ".run");
    }
    void service_log(const std::string& line) const;
};

// Guest time and counters that a running VM process publishes.
struct RUNTIME {
    double guest_time = 0, rx = 0, tx = 0;
    double uptime = 0;  // seconds since the VM process started (its log's time stamps)
};
bool read_runtime(const std::string& path, RUNTIME& rt);
bool write_runtime(const std::string& path, const RUNTIME& rt);

// ---- fault plan ----

struct PLAN_ACTION {
    enum KIND {
        none,
        reply,
        delay,
        hang,
        stay_online,
        start_fail,
        start_error,
        die,
        quiet_exit,
        flood,
        kill_before,  // SIGKILL to the caller instead of the command
        kill_after    // SIGKILL to the caller once the command has answered
    } kind = none;
    std::string text;  // reply output, the log text of a failed start, or its error message
    double seconds = 0;
    long value = 0;  // die: the signal; quiet_exit: the exit status; flood: the bytes
};
struct PLAN_SETTINGS {
    bool no_pid = false;
    bool has_version = false, has_hostinfo = false;
    std::string version, hostinfo;
    std::vector<std::string> version_warnings;  // texts printed before the version, in order
    bool crlf_logs = false;                     // VM logs end their lines as Windows hosts do
    double idle_limit = 900;
    // What the guest writes to its disk: bytes at a guest time, in the plan's order.
    std::vector<std::pair<double, double>> disk_writes;
};

// The VirtualBox version the simulator plays (the plan's version, else its default): what
// --version prints, and the version whose output shapes it follows where they changed.
struct SIM_VERSION {
    int major = 6, minor = 1, release = 50;
    std::string number = "6.1.50", revision = "161033";
    bool at_least(int a, int b, int c) const {
        return major != a ? major > a : minor != b ? minor > b : release >= c;
    }
};
// From a version output: its last group of three dot-separated numbers, and the digits after
// the "r" that follows it ("4.3.36_Debianr105129"). The default when there is none.
SIM_VERSION parse_sim_version(const std::string& text);
SIM_VERSION simulated_version(const PLAN_SETTINGS& plan);
// Reads the plan file; settings and the first action (of the given kinds) that matches args,
// counting its use. Errors in the plan are reported in `problem`.
PLAN_SETTINGS read_plan_settings(const std::string& home);
PLAN_ACTION take_plan_action(const std::string& home, const std::vector<std::string>& args,
                             int kind_mask, std::string& problem);
constexpr int PLAN_BEFORE = (1 << PLAN_ACTION::reply) | (1 << PLAN_ACTION::delay) |
                            (1 << PLAN_ACTION::hang) | (1 << PLAN_ACTION::die) |
                            (1 << PLAN_ACTION::quiet_exit) | (1 << PLAN_ACTION::flood) |
                            (1 << PLAN_ACTION::kill_before);
constexpr int PLAN_AFTER = 1 << PLAN_ACTION::kill_after;
constexpr int PLAN_STAY_ONLINE = 1 << PLAN_ACTION::stay_online;
constexpr int PLAN_START_FAIL = (1 << PLAN_ACTION::start_fail) | (1 << PLAN_ACTION::start_error);
// A signal named as in the plan ("SEGV", "SIGSEGV" or its number); 0 when unknown.
int signal_number(const std::string& name);

// ---- guest script ----

struct GUEST_EVENT {
    double at = 0;
    std::vector<std::string> words;  // action and its arguments
    std::string text;                // the rest of the line after the fixed arguments
};
struct GUEST_SCRIPT {
    std::string progress_file = "progress";
    std::string completion_file = "completion";
    std::string temporary_exit_file = "temporary_exit";
    double cpu = 0.1;
    double rx_rate = 1000, tx_rate = 500;
    std::vector<GUEST_EVENT> events;  // in time order (stable)
};
// Unknown lines are reported in `problems` (one per line) and skipped.
GUEST_SCRIPT parse_guest_script(const std::string& text, std::vector<std::string>& problems);

// ---- entry points ----

// One command; output goes to standard output and error. Result: the exit status.
int run_command(const std::vector<std::string>& args);
// The VM process (argv after "--sim-vm-process": home, uuid, settings file).
int run_vm_process(const std::string& home, const std::string& uuid,
                   const std::string& settings_path);
// Free bytes on the file system that holds path, for an unprivileged writer; -1 when unknown.
double free_bytes_at(const std::string& path);
// The VM's memory (its --memory setting, in MB) in bytes: what a saved state of it writes.
double memory_bytes(const MACHINE& m);
// "HH:MM:SS.uuuuuu" of a log line.
std::string log_stamp(double seconds);
// One VM log line: the stamp of `uptime`, a blank, the text and the line end (CRLF when the
// plan asks for Windows logs).
std::string vm_log_line(const PLAN_SETTINGS& plan, double uptime, const std::string& text);
// The VM log's first lines, up to its "Process ID: " line (left out when the plan says so);
// a VM log of 4.x to 5.2 has no stamp on its first line.
std::string vm_log_header(const PLAN_SETTINGS& plan, double uptime, int pid);
// What a guest's log line reads as in the VM log: from 5.0 "VMMDev: Guest Log: " and the
// guest's own time of day, as the guest's service writes it; "Guest Log: " before.
std::string guest_log_text(const SIM_VERSION& version, const std::string& text);

}  // namespace sim
