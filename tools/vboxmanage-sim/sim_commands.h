// What the commands share: the call a command answers, the real tool's error shapes, option
// parsing, the VM process seen from the commands, and the handlers the command table names.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"

namespace sim {

// The progress line of the real tool's long operations.
constexpr const char* PROGRESS =
    "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// A status code of the real tool's error reports.
struct CODE {
    const char* name;
    unsigned value;
};
constexpr CODE OBJECT_NOT_FOUND = {"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001};
constexpr CODE INVALID_VM_STATE = {"VBOX_E_INVALID_VM_STATE", 0x80bb0002};
constexpr CODE FILE_ERROR = {"VBOX_E_FILE_ERROR", 0x80bb0004};
constexpr CODE INVALID_OBJECT_STATE = {"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007};
constexpr CODE OBJECT_IN_USE = {"VBOX_E_OBJECT_IN_USE", 0x80bb000c};
constexpr CODE INVALID_ARGUMENT = {"E_INVALIDARG", 0x80070057};
constexpr CODE FAILURE = {"NS_ERROR_FAILURE", 0x80004005};

// What one command prints and its exit status.
struct REPLY {
    std::string out, err;
    int status = 0;
};

// One invocation as its command sees it: the state (locked unless the command runs without
// it), the arguments from the command's name on, and the reply it builds.
struct CALL {
    STATE& st;
    const std::vector<std::string>& args;
    const char* source;  // the real tool's source file that its error reports name
    REPLY reply;

    void say(const std::string& text) { reply.out += text; }
    // The real tool's error report: message, status code line, context line; status 1.
    void fail(const std::string& message, CODE code, const char* component,
              const char* interface_name, const std::string& context);
    // Usage errors carry no status code, as with the real tool; status 2.
    void syntax_error(const std::string& message);
    // A message without a status code (the real tool's words for a VM that is not running).
    void plain_error(const std::string& message);
};

// The VM the command names in args[1], after checking that there are at least min_args
// arguments; null (with the real tool's error) otherwise.
MACHINE* addressed_machine(CALL& c, size_t min_args);
void vm_not_found(CALL& c, const std::string& name);
// The real tool's words for a VM whose session another one holds (they changed in 6.0).
std::string already_locked(const CALL& c, const MACHINE& m);
void session_locked(CALL& c, const MACHINE& m);
void not_running(CALL& c, const MACHINE& m);

// "--opt value" pairs; flags take no value.
struct OPTIONS {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> flags;
    std::vector<std::string> positional;

    std::string get(const std::string& key, const std::string& fallback = "") const;
    bool has(const std::string& key) const;
};
// Options from args[from] on; false (with a usage error) when an option lacks its value.
bool parse_options(CALL& c, size_t from, const std::set<std::string>& flag_names, OPTIONS& o);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool parse_int(const std::string& s, long& v);
// The registry's kind of a medium attached as `type` (hdd, dvddrive, fdd).
std::string medium_kind(const std::string& type);

// ---- the VM process, seen from the commands ----

// The VM's record names a process that is still the one it started.
bool owns_process(const MACHINE& m);
// Waits (at most 2 s) until the process is stopped or gone.
void wait_until_stopped(int pid);
// Kills the VM's process and waits (at most 5 s) until it is gone.
void kill_and_wait(MACHINE& m);
// A line in the VM log, stamped with the VM process's uptime.
void append_vm_log(const STATE& st, const MACHINE& m, const std::string& text);
// Starts the VM process; its pid, or -1.
int spawn_vm_process(const STATE& st, const MACHINE& m);
// VBox.log becomes VBox.log.1, and so on up to .3.
void rotate_logs(const MACHINE& m);

// ---- the commands (the table in sim_commands.cpp names them) ----

// listings and host queries
void version_command(CALL& c);
void list_command(CALL& c);
// creation and configuration
void createvm_command(CALL& c);
void modifyvm_command(CALL& c);
void sharedfolder_command(CALL& c);
void bandwidthctl_command(CALL& c);
// storage
void storagectl_command(CALL& c);
void storageattach_command(CALL& c);
// registration and media
void registervm_command(CALL& c);
void unregistervm_command(CALL& c);
void closemedium_command(CALL& c);
void showhdinfo_command(CALL& c);
// run control
void showvminfo_command(CALL& c);
void startvm_command(CALL& c);
void controlvm_command(CALL& c);
// snapshots
void snapshot_command(CALL& c);
// statistics
void debugvm_command(CALL& c);

// A saved state (of savestate, or of a snapshot of a running VM) that does not fit on the VM's
// file system: the error with VERR_DISK_FULL in its text, and true; false when it fits.
bool refuse_state_on_full_disk(CALL& c, const MACHINE& m, const std::string& state_file,
                               const std::string& context);

}  // namespace sim
