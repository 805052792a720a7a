// Readers of the hypervisor's printed output and log files. Pure functions on
// text, so they can be checked on recorded output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The five state flags a VMState value maps to.
struct VBOX_STATE_FLAGS {
    bool is_online = false;
    bool is_paused = false;
    bool is_saving = false;
    bool is_restoring = false;
    bool is_crashed = false;
};

// The value of VMState="..." in machine-readable output, read from the first line that
// begins with it (a multi-line description or a key such as VMStateChangeTime is never
// taken for it); false when absent.
bool parse_vm_state(const std::string& output, std::string& value);
// Flags for a VMState value; `known` is false for values outside the table.
VBOX_STATE_FLAGS map_vm_state(const std::string& value, bool& known);

// The process id after "Process ID: " in a VM log; false when missing or empty. Guest lines
// ("Guest Log: ... main     Process ID: 756") name the guest's processes and are passed over.
bool parse_process_id(const std::string& log, int& pid);

// The trimmed text after `marker` up to the line end; false when the marker
// is missing or the value empty.
bool parse_marker_value(const std::string& output, const char* marker, std::string& value);

// Identifiers to delete from a snapshot listing, in deletion order (from the
// last line to the first); the current snapshot ("*") is kept unless
// delete_all. Stops at a "does not have any snapshots" line.
std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_all);
// The listing says the VM has no snapshots (some builds add a failure code to that answer).
bool listing_says_no_snapshots(const std::string& listing);

// Sum of every c="..." counter in debugvm statistics output.
double sum_counter_values(const std::string& output);

// Tail trimming of a log read: with tail set and a text of at least
// limit - 115 bytes, drop everything up to and including the first line feed.
void trim_log_tail(std::string& text, bool tail, unsigned limit);

// Guest log lines of `log` not relayed yet, in order. A line is known by the host's time
// stamp at its start: newer than `stamp`, or the same stamp as the newest relayed line but
// beyond the `lines_at_stamp` lines already relayed with it (the host stamps the guest lines
// it writes at once with one time). Both advance past the lines returned. Each returned
// text starts at "Guest Log:" and has no line end (a CRLF log's carriage return is dropped).
std::vector<std::string> newer_guest_log_lines(const std::string& log,
                                               std::array<int32_t, 4>& stamp, int& lines_at_stamp);

// The installed version inside a version text: the last group of three
// dot-separated numbers (warnings printed before the version may name other
// versions). False when there is none.
bool parse_version_numbers(const std::string& version_text, int& major, int& minor, int& release);

// The failure texts of a VM log (any one text of a finding suffices).
enum class LOG_FINDING {
    accel_disabled,
    accel_in_use,
    accel_unsupported,
    power_up_failure,
    host_out_of_memory,
    guest_out_of_memory,
    disk_full,  // a device's write met a full host disk (a runtime error such as DevAHCI_DISKFULL)
};
bool vm_log_shows(const std::string& log, LOG_FINDING finding);
// The hypervisor paused the VM because the host's disk is full, and it has not run since: the
// log's last disk-full runtime error comes after its last change of state to running.
bool log_shows_disk_full_pause(const std::string& log);

// The status code shown in a command's output: the code of the first "code NAME (0x...)"
// (the "Details: code ..." line, or "Code ..." when the tool names the failure itself),
// else the first "(0x...)" (a start failure's first one is the VM's exit code, not the
// failure's). False, leaving `code` as it is, when neither reads as a hexadecimal number.
bool status_code_in_output(const std::string& output, int& code);

// "list extpacks" names the Oracle extension pack (by its name before 7.1 or after) and a
// VRDP module.
bool extension_packs_offer_vrdp(const std::string& listing);

// The job's memory size in MB truncated to an integer, held at the int limits (NaN gives 0).
int truncated_memory_mb(double memory_size_mb);

// The hardware acceleration decision taken when a VM is built.
enum class ACCEL_DECISION {
    keep,         // nothing changed
    disable,      // "--hwvirtex off"
    unsupported,  // 64-bit guest that cannot run without acceleration: -178
};
struct ACCEL_INPUT {
    std::string p_features;  // host processor features (lower case)
    int major_version = 0;   // client version
    int minor_version = 0;
    int release = 0;
    bool vm_extensions_disabled = false;
    std::string cpu_count_text;
    std::string os_name;
};
// The decision and the log messages to write before acting on it, in order.
ACCEL_DECISION decide_acceleration(const ACCEL_INPUT& in, std::vector<std::string>& messages);

// Host check of "list hostinfo" output; false with a message to hand to the
// user. `warnings` receives the log lines in order.
bool assess_host_info(const std::string& output, int code, std::string& message,
                      std::vector<std::string>& warnings);
