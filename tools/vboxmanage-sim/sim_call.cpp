// The call a command answers: error reports in the real tool's shapes, the addressed VM, and
// option parsing.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_commands.h"

namespace sim {

// The text is built in a fixed buffer, and vsnprintf cuts anything beyond 4095 characters. Long or
// unbounded text, such as a message or a path, is therefore joined with + by the callers instead.
// A std::string argument must be passed as a C string.
std::string format(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Appends the three error lines and sets status 1, but does not end the command: the caller has to
// return by itself. The message may hold line feeds of its own, and only its first line gets the
// prefix here.
void CALL::fail(const std::string& message, CODE code, const char* component,
                const char* interface_name, const std::string& context) {
    reply.err += "VBoxManage: error: " + message + "\n";
    reply.err += format(
        "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s, callee "
        "nsISupports\n",
        code.name, code.value, component, interface_name);
    // The line number is derived from the length of the source name, so one source gives the same
    // number on each run. A name of 10 characters gives 100 + 370 % 2900 = 470; the result stays
    // between 100 and 2999.
    reply.err += "VBoxManage: error: Context: \"" + context + "\" at line " +
                 std::to_string(100 + (std::strlen(source) * 37) % 2900) + " of file " + source +
                 "\n";
    reply.status = 1;
}

// Status 2 sets wrong usage apart from a failed operation, which gives 1.
void CALL::syntax_error(const std::string& message) {
    reply.err += "VBoxManage: error: " + message + "\n";
    reply.status = 2;
}

void CALL::plain_error(const std::string& message) {
    reply.err += "VBoxManage: error: " + message + "\n";
    reply.status = 1;
}

void vm_not_found(CALL& c, const std::string& name) {
    c.fail("Could not find a registered machine named '" + name + "'", OBJECT_NOT_FOUND,
           "VirtualBoxWrap", "IVirtualBox",
           "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
}

// Since args[1] is read below, min_args has to be at least 2. On null the error is already in the
// reply, so callers just return.
MACHINE* addressed_machine(CALL& c, size_t min_args) {
    if (c.args.size() < min_args) {
        c.syntax_error("Not enough parameters");
        return nullptr;
    }
    MACHINE* m = c.st.find(c.args[1]);
    if (!m)
        vm_not_found(c, c.args[1]);
    return m;
}

// The wording changed with 6.0, so the simulated version is read from the plan settings on each
// call.
std::string already_locked(const CALL& c, const MACHINE& m) {
    bool since_6 = simulated_version(read_plan_settings(c.st.home)).at_least(6, 0, 0);
    return "The machine '" + m.name +
           (since_6 ? "' is already locked by a session (or being locked or unlocked)"
                    : "' is already locked for a session (or being unlocked)");
}

void session_locked(CALL& c, const MACHINE& m) {
    c.fail(already_locked(c, m), INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
           "LockMachine(a->session, LockType_Write)");
}

void not_running(CALL& c, const MACHINE& m) {
    c.plain_error("Machine '" + m.name + "' is not currently running");
}

// With a repeated option the first value given wins.
std::string OPTIONS::get(const std::string& key, const std::string& fallback) const {
    for (const auto& kv : pairs)
        if (kv.first == key)
            return kv.second;
    return fallback;
}

bool OPTIONS::has(const std::string& key) const {
    if (flags.count(key))
        return true;
    for (const auto& kv : pairs)
        if (kv.first == key)
            return true;
    return false;
}

// An argument longer than two characters that starts with "--" is an option, so a bare "--" is
// positional. An option missing from flag_names takes the next argument as its value, whatever
// that looks like; its name is not checked here. With no flags, "--type headless" becomes one
// pair.
bool parse_options(CALL& c, size_t from, const std::set<std::string>& flag_names, OPTIONS& o) {
    const std::vector<std::string>& args = c.args;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (flag_names.count(a)) {
                o.flags.insert(a);
            } else if (i + 1 < args.size()) {
                o.pairs.emplace_back(a, args[++i]);
            } else {
                c.syntax_error("Missing argument to '" + a + "'");
                return false;
            }
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

// The whole text must be a decimal number: "12x" and "" give false. A number too large for a long
// is clamped by strtol and still gives true, so callers check the range. v is written even on
// failure.
bool parse_int(const std::string& s, long& v) {
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0';
}

std::string medium_kind(const std::string& type) {
    return type == "hdd" ? "disk" : type == "dvddrive" ? "dvd" : "floppy";
}

bool refuse_state_on_full_disk(CALL& c, const MACHINE& m, const std::string& state_file,
                               const std::string& context) {
    double room = free_bytes_at(m.folder());
    // A negative figure does not block the save, and neither does room exactly equal to the VM's
    // memory. True means refused, with the error already in the reply.
    if (room < 0 || room >= memory_bytes(m))
        return false;
    c.fail("Failed to save the machine state to '" + state_file + "' (VERR_DISK_FULL)", FILE_ERROR,
           "ConsoleWrap", "IConsole", context);
    return true;
}

}  // namespace sim
