// The one way a hypervisor command runs: VBoxManage started from an argument
// vector (no shell), its merged output captured, a status code read from the
// text, transient failures retried, every attempt optionally traced.
#pragma once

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

// Runs `command` up to six times (see the retry rules in the .cpp), as `policy` says. On
// return command.text holds the full command line beginning with "VBoxManage -q ".
// `output` receives the merged standard output and error of the last attempt (plus the
// notes when an error is reported). Result: 0, a negative error code (-108 when the tool
// cannot be started) or a hypervisor status code. Blocks for the tool's own run time
// (no limit) plus retry sleeps: up to 5 s for ordinary failures when retried, up to 31 s
// for the transient codes.
int vbm_popen(VBM_COMMAND& command, std::string& output, const char* item, VBM_POLICY policy);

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
