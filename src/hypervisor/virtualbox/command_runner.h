// The one way a hypervisor command runs: VBoxManage started from an argument
// vector (no shell), its merged output captured (bounded), a status code read from the
// text and the tool's end, a deadline on every attempt, transient failures retried, every
// attempt optionally traced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Hypervisor status codes the runner knows by value (32-bit, top bit set).
constexpr int HV_STATUS_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
constexpr int HV_STATUS_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
constexpr int HV_STATUS_RPC_UNAVAILABLE = static_cast<int>(0x800706BAu);

// A VBoxManage command, built as an argument list. Its text is rendered from
// the arguments as the command is built (values in double quotes, arguments
// separated by single blanks) and is never split again: a value holding
// blanks, quotes or shell characters stays one argument.
//
//   VBM_COMMAND c;
//   c.word("showvminfo").quoted(name).word("--machinereadable").blank();
//   // text: showvminfo "name" --machinereadable       (with trailing blank)
//   // argv: VBoxManage -q showvminfo name --machinereadable
struct VBM_COMMAND {
    std::vector<std::string> args;  // arguments after "VBoxManage -q"
    std::string text;               // the command text; "VBoxManage -q " is prepended by vbm_popen

    VBM_COMMAND() = default;
    // A literal argument, written as is.
    VBM_COMMAND& word(const std::string& literal);
    // A value, written in double quotes; the argument is the bare value.
    VBM_COMMAND& quoted(const std::string& value);
    // The trailing blank that many command texts end with.
    VBM_COMMAND& blank();
};

// What vbm_popen does around a command besides running it. The two transient codes
// (HV_STATUS_SESSION_LOCKED, HV_STATUS_SERVICE_UNREACHABLE) are retried under every policy.
struct VBM_POLICY {
    bool report_failure;  // a final failure is logged as "Error in {item} for VM", with notes
    bool retry_failures;  // every failure is retried, not only the transient codes
    bool trace;           // every attempt goes to "vbox_replay.txt" and "vbox_trace.txt"
};

// A step whose failure ends the operation: reported, retried, traced.
constexpr VBM_POLICY VBM_STOP{true, true, true};
// A step that is reported but tried once: start, save, power-off, snapshot restore and pruning.
constexpr VBM_POLICY VBM_SINGLE_TRY{true, false, true};
// Best effort whose result does not matter: traced, neither reported nor retried.
constexpr VBM_POLICY VBM_IGNORED{false, false, true};
// Best effort that is worth repeating: traced and retried, not reported.
constexpr VBM_POLICY VBM_IGNORED_RETRIED{false, true, true};
// The state poll, every second: tried once, neither reported nor traced.
constexpr VBM_POLICY VBM_SILENT{false, false, false};

// How long one attempt may take before the tool counts as hung, by kind of command. A hung
// VBoxSVC never answers, so the figures only need to lie well beyond the slowest healthy
// answer; a tool stopped too early costs more than one that is waited for:
// - queries and state polls answer within a second, a few seconds while the service starts;
//   a minute is far beyond that, and the loop waits no longer before it gives the VM up;
// - configuration waits behind the service's locks, which another client's media or snapshot
//   work can hold for minutes; ten minutes;
// - snapshot take, delete and restore, savestate and startvm (which restores a saved state)
//   write or read the guest's memory and merge differencing disks of many gigabytes, which
//   takes tens of minutes on a slow or busy disk; an hour.
constexpr double VBM_QUERY_SECONDS = 60;
constexpr double VBM_CONFIGURATION_SECONDS = 600;
constexpr double VBM_LONG_SECONDS = 3600;

// The deadline of a command from its arguments (those after "VBoxManage -q").
double vbm_deadline_seconds(const std::vector<std::string>& args);

// The most of one attempt's output that is kept (in memory, in `output`, in the trace): its
// first and its last part; a note in between says how many bytes were left out. Real outputs
// are a few kilobytes; the markers read from them sit at the start (listings, states) or at
// the end (the error report).
constexpr size_t VBM_OUTPUT_HEAD_BYTES = 128 * 1024;
constexpr size_t VBM_OUTPUT_TAIL_BYTES = 128 * 1024;

// Runs `command` up to six times (see the retry rules in the .cpp), as `policy` says. On
// return command.text holds the full command line beginning with "VBoxManage -q ".
// `output` receives the merged standard output and error of the last attempt (plus the
// notes when an error is reported, and a note of the runner's own when the tool died, failed
// silently or did not answer). Result: 0, a negative error code or a hypervisor status code.
// The tool's end counts as well as its text: -108 when it cannot be started, -125 when a
// signal ended it and -106 when it exited non-zero without printing anything (unless the
// text names a status code), ERR_TOOL_TIMEOUT when it did not answer within
// vbm_deadline_seconds (it is then killed with its process group, and not tried again).
// While the tool runs, the client's quit and abort requests and a lost client are watched
// (see vbm_obey_client_with), and the client's last status report is repeated every second.
// Blocks for the tool's run time (at most its deadline per attempt) plus retry sleeps: up to
// 5 s for ordinary failures when retried, up to 31 s for the transient codes.
int vbm_popen(VBM_COMMAND& command, std::string& output, const char* item, VBM_POLICY policy);

// How many commands of this process did not answer within their deadline. A caller that
// must not go on after a hung tool compares it before and after its steps.
unsigned vbm_timeout_count();

// How a client's request is carried out when it comes while a command runs (a quit, an abort,
// or the client gone: a call can hang for its whole deadline, an hour for a snapshot). The
// tool is then killed with its process group and reaped, and `obey` runs; it normally ends the
// process (when it returns, the command fails with ERR_TOOL_STOPPED). Commands are watched only
// while an `obey` is set and no VBM_OBEYING_CLIENT is held; the commands that `obey` itself
// gives are each allowed at most VBM_OBEY_SECONDS, and skipped after one of them missed it (as
// under VBM_STOP_AFTER_HANG), since the service that held the stopped call may hold them too.
// A healthy power-off answers within seconds. nullptr stops the watch.
constexpr double VBM_OBEY_SECONDS = 30;
void vbm_obey_client_with(void (*obey)());

// Held while the caller carries out a client's request itself: its commands are not stopped
// for the very request they carry out.
class VBM_OBEYING_CLIENT {
  public:
    VBM_OBEYING_CLIENT();
    ~VBM_OBEYING_CLIENT();
    VBM_OBEYING_CLIENT(const VBM_OBEYING_CLIENT&) = delete;
    VBM_OBEYING_CLIENT& operator=(const VBM_OBEYING_CLIENT&) = delete;
};

// While one exists, a command that misses its deadline marks the service as hung, and every
// later command fails at once with ERR_TOOL_TIMEOUT (logged) instead of waiting out a deadline
// of its own: a sequence of steps (the tear-down) then ends within one deadline. Nested holds
// share the mark, which the last one clears.
class VBM_STOP_AFTER_HANG {
  public:
    VBM_STOP_AFTER_HANG();
    ~VBM_STOP_AFTER_HANG();
    VBM_STOP_AFTER_HANG(const VBM_STOP_AFTER_HANG&) = delete;
    VBM_STOP_AFTER_HANG& operator=(const VBM_STOP_AFTER_HANG&) = delete;
    // Whether a command missed its deadline since the first hold was taken.
    static bool service_hung();
};

// Status code derived from a command's output: the code the text shows (see
// status_code_in_output), overridden by HV_STATUS_RPC_UNAVAILABLE when the text
// names RPC_S_SERVER_UNAVAILABLE. `code` is the starting value (0, or -108 after
// a failed start).
int vbm_status_from_output(const std::string& output, int code = 0);

// Appends one entry for a command to "vbox_replay.txt" and "vbox_trace.txt"
// in the current directory. Silent when the files cannot be opened.
void vbm_trace(const std::string& command_line, int code, const std::string& output);

// Name of the program vbm_popen starts (found through PATH).
extern const char* const VBM_PROGRAM;
