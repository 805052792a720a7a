/*
 * Turns text that VBoxManage prints and VM log text into values the program can act on: states,
 * ids, counters, versions, status codes and yes-or-no findings. The functions work on strings
 * alone and start no command, so the caller fetches the text first and passes it in. They keep no
 * state between calls; where a position must survive from one poll to the next, as for guest log
 * lines, the caller holds it and hands it back. The parse functions return false when the text
 * lacks the value and then leave their output arguments as they were. The last part weighs such
 * findings into a decision on hardware acceleration and on whether the host is ready, and collects
 * the messages that explain it.
 */
#include "hypervisor/virtualbox/vbox_output.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text.h"

// Where `marker` first begins a line of `text`, or npos.
static size_t line_starting_with(const std::string& text, const std::string& marker) {
    // The search resumes one character after a rejected hit, so a marker in the middle of a line
    // does not hide a later one that begins a line.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        if (at == 0 || text[at - 1] == '\n')
            return at;
    }
    return std::string::npos;
}

// The text from start to the end of its line, without the blanks around it.
static std::string rest_of_line(const std::string& text, size_t start) {
    // start may equal text.size(), which gives an empty result, but must not exceed it, or substr
    // throws. Callers pass the position just behind a marker they found, which keeps to that.
    size_t end = text.find('\n', start);
    std::string rest =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    trim_string(rest);
    return rest;
}

// The marker must begin a line, so the same characters inside another setting's value are passed
// over. VMState="running" gives running; without a closing quote the value runs to the end of the
// output.
bool parse_vm_state(const std::string& output, std::string& value) {
    static const std::string marker = "VMState=\"";
    size_t at = line_starting_with(output, marker);
    if (at == std::string::npos)
        return false;
    size_t start = at + marker.size();
    size_t end = output.find('"', start);
    value = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// The match is exact and case-sensitive. A state with no row, such as "poweroff", returns default
// flags with known set to false, so the caller must look at known before it relies on the flags.
VBOX_STATE_FLAGS map_vm_state(const std::string& value, bool& known) {
    struct ROW {
        const char* value;
        VBOX_STATE_FLAGS flags;
    };
    // The flags are filled by position, so each row depends on the order in which VBOX_STATE_FLAGS
    // declares its members; reordering them there changes the meaning of this table without a
    // compile error.
    static const ROW rows[] = {
        {"running", {true, false, false, false, false}},
        {"paused", {true, true, false, false, false}},
        {"starting", {true, false, false, false, false}},
        {"stopping", {true, false, false, false, false}},
        {"saving", {true, false, true, false, false}},
        {"restoring", {true, false, false, true, false}},
        {"livesnapshotting", {true, false, false, false, false}},
        {"deletingsnapshotlive", {true, false, false, false, false}},
        {"deletingsnapshotlivepaused", {true, false, false, false, false}},
        {"aborted", {false, false, false, false, true}},
        {"gurumeditation", {false, false, false, false, true}},
    };
    for (const ROW& row : rows) {
        if (value == row.value) {
            known = true;
            return row.flags;
        }
    }
    known = false;
    return VBOX_STATE_FLAGS{};
}

// Only the first occurrence of the marker counts, wherever it stands in a line. If nothing but
// blanks follows it on that line the result is false, even when a later occurrence has a value.
bool parse_marker_value(const std::string& output, const char* marker, std::string& value) {
    size_t at = output.find(marker);
    if (at == std::string::npos)
        return false;
    std::string text = rest_of_line(output, at + strlen(marker));
    if (text.empty())
        return false;
    value = text;
    return true;
}

bool parse_process_id(const std::string& log, int& pid) {
    static const std::string marker = "Process ID: ";
    // Hits are tried from the top of the log, and the first one that the guest did not write
    // decides the result.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        // The last line feed before the marker bounds the line on the left; without one, the
        // marker is on the first line, which starts at 0.
        size_t line_start = log.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        // The guest can print any text into this log, the marker included. Its lines carry "Guest
        // Log:" ahead of their text, so a process id found behind that prefix is not taken for the
        // VM's own.
        if (log.substr(line_start, at - line_start).find("Guest Log:") != std::string::npos)
            continue;
        std::string text = rest_of_line(log, at + marker.size());
        if (text.empty())
            return false;
        pid = atoi(text.c_str());
        return true;
    }
    return false;
}

// The ids come back in reverse order of the listing, so a child, which VBoxManage lists below its
// parent, comes before it. With A above B and the star of the current snapshot on B, the result is
// only A, or B then A when delete_all is set.
std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_all) {
    std::vector<std::string> uuids;
    // The added line feed gives the first line of the listing a left bound. An empty listing then
    // has one feed and no line, and the loop below does not run.
    std::string text = " \n" + listing;
    // Line feeds bound the lines; the text before the first and after the last is not a line.
    std::vector<size_t> feeds;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            feeds.push_back(i);
    }
    // k is tested before it is decremented, so it runs from the last feed down to 1 and feeds[k -
    // 1] stays valid.
    for (size_t k = feeds.size(); k-- > 1;) {
        std::string line = text.substr(feeds[k - 1] + 1, feeds[k] - feeds[k - 1] - 1);
        if (line.find("does not have any snapshots") != std::string::npos)
            break;
        // The star is looked for in the whole line, so a snapshot whose name contains one is also
        // kept unless delete_all is set.
        if (!delete_all && line.find('*') != std::string::npos)
            continue;
        size_t at = line.find("(UUID: ");
        if (at == std::string::npos)
            continue;
        // 7 is the length of "(UUID: ".
        size_t start = at + 7;
        size_t end = line.find(')', start);
        uuids.push_back(
            line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return uuids;
}

// VBoxManage can exit with status 1 for this case, which vbm_popen does not turn into an error as
// long as text was printed, so the text is what tells an empty listing from a failed one.
bool listing_says_no_snapshots(const std::string& listing) {
    return listing.find("does not have any snapshots") != std::string::npos;
}

// A counter text read as a decimal number; hexadecimal, "inf", "nan" and out-of-range texts
// give 0, so one odd counter can't turn the reported traffic into NaN or infinity.
static double decimal_counter(const std::string& text) {
    // The sign is skipped only for the checks below; strtod gets the whole text and reads the sign
    // itself.
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Demanding a digit or a point here keeps out "inf" and "nan", which strtod would accept, and
    // also empty text.
    if (i >= text.size() || !(isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        return 0;
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        return 0;
    // strtod reads the longest numeric start, so "12abc" counts as 12. A value too large for a
    // double, such as "1e999", comes back infinite and is replaced by 0.
    double value = strtod(text.c_str(), nullptr);
    return std::isfinite(value) ? value : 0;
}

// Adds up the quoted value behind each c=" in the output: c="10" followed by c="5" gives 15, and
// output without counters gives 0.
double sum_counter_values(const std::string& output) {
    double sum = 0;
    size_t at = 0;
    while ((at = output.find("c=\"", at)) != std::string::npos) {
        size_t start = at + 3;
        size_t end = output.find('"', start);
        std::string number =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        sum += decimal_counter(number);
        // An unterminated last value is still added. The loop must end here, because npos + 1
        // wraps to 0 and the search would start over from the beginning without end.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return sum;
}

// A read of a file's tail usually begins in the middle of a line, and that partial line is
// removed. A text well short of the limit is taken to be the whole file and keeps its first line:
// with a limit of 8000, 7884 bytes stay untouched and 7885 are trimmed.
void trim_log_tail(std::string& text, bool tail, unsigned limit) {
    if (!tail)
        return;
    // Below 115 bytes of limit (a whole-file read has limit 0) nothing is trimmed.
    if (limit < 115 || text.size() < limit - 115)
        return;
    // Without a line feed the text is one fragment with no complete line to keep.
    size_t feed = text.find('\n');
    if (feed == std::string::npos)
        text.clear();
    else
        text.erase(0, feed + 1);
}

// Returns the guest lines that earlier calls have not returned, though each poll may read the same
// part of the log again. stamp is the newest time returned and lines_at_stamp the number of lines
// returned with it; the caller must pass both back unchanged. The count is needed because several
// lines can share one stamp, and it works only while the text read still holds the first of them.
std::vector<std::string> newer_guest_log_lines(const std::string& log,
                                               std::array<int32_t, 4>& stamp, int& lines_at_stamp) {
    std::vector<std::string> lines;
    int seen_at_stamp = 0;  // lines of this read that carry `stamp`
    size_t start = 0;
    for (;;) {
        size_t feed = log.find('\n', start);
        if (feed == std::string::npos)
            break;  // an unfinished last line is read on a later poll
        // Drops the carriage return of a CRLF line end. The test feed > start keeps an empty line
        // from looking at the character before its own start.
        size_t end = feed > start && log[feed - 1] == '\r' ? feed - 1 : feed;
        std::string line = log.substr(start, end - start);
        start = feed + 1;
        size_t at = line.find("Guest Log:");
        if (at == std::string::npos)
            continue;
        int h = 0, m = 0, s = 0, f = 0;
        // Lines without the full time prefix cannot be ordered and are skipped. %d reads "08" as
        // decimal 8, where %i would take the leading zero for octal.
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f) != 4)
            continue;
        std::array<int32_t, 4> seen{{h, m, s, f}};
        // Arrays compare element by element, hours first, so this is a comparison of times. If one
        // line was returned for the stamp and this read shows two, the first brings seen_at_stamp
        // to 1 and is skipped, the second brings it to 2 and is returned. Older lines are skipped.
        if (seen > stamp) {
            stamp = seen;
            seen_at_stamp = lines_at_stamp = 1;
        } else if (seen == stamp && ++seen_at_stamp > lines_at_stamp) {
            lines_at_stamp = seen_at_stamp;
        } else {
            continue;
        }
        // The time prefix is cut off; the returned text begins with "Guest Log:".
        lines.push_back(line.substr(at));
    }
    return lines;
}

// Looks behind "(Version: " for three numbers joined by points. The scan does not stop at the
// first such triple, so the last one in the text is the result.
bool parse_version_numbers(const std::string& version_text, int& major, int& minor, int& release) {
    static const char marker[] = "(Version: ";
    size_t at = version_text.find(marker);
    if (at == std::string::npos)
        return false;
    const std::string text = version_text.substr(at + sizeof(marker) - 1);
    bool found = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            continue;
        // Start only where a dotted number starts: not inside one. The line feeds are gone,
        // so a version may directly follow a sentence's full stop ("set.4.3.12").
        auto digit_at = [&](size_t k) { return isdigit(static_cast<unsigned char>(text[k])) != 0; };
        if (i > 0 && digit_at(i - 1))
            continue;
        // In "4.3.12" the 3 follows a digit and a point, so no new number starts there. In
        // "set.4.3.12" the point before the 4 follows a letter, so the 4 does start one.
        if (i > 1 && text[i - 1] == '.' && digit_at(i - 2))
            continue;
        int numbers[3];
        size_t p = i;
        int n = 0;
        for (; n < 3; ++n) {
            if (n > 0) {
                if (p >= text.size() || text[p] != '.')
                    break;
                ++p;
            }
            // At most nine digits are read per number, which keeps the value within an int. A
            // longer first or second number is then followed by a digit instead of a point, and
            // this start is given up.
            size_t digits = p;
            long value = 0;
            while (p < text.size() && isdigit(static_cast<unsigned char>(text[p])) &&
                   p - digits < 9)
                value = value * 10 + (text[p++] - '0');
            // A point without a digit behind it, as in "4.3.", ends the attempt with n below 3.
            if (p == digits)
                break;
            numbers[n] = static_cast<int>(value);
        }
        if (n == 3) {
            major = numbers[0];
            minor = numbers[1];
            release = numbers[2];
            found = true;
        }
    }
    return found;
}

// One text of the matching row is enough, and it may stand anywhere in the log, at any age. A
// finding that has no row gives false, so a new LOG_FINDING value needs a row here.
bool vm_log_shows(const std::string& log, LOG_FINDING finding) {
    struct ROW {
        LOG_FINDING finding;
        std::vector<const char*> texts;
    };
    static const ROW rows[] = {
        // VirtualBox 5 and later report a VT-x disabled in the BIOS as ALL_VMX_DISABLED.
        {LOG_FINDING::accel_disabled,
         {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
          "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED"}},
        {LOG_FINDING::accel_in_use, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"}},
        // 4.x names no status for a missing VT-x. Only its VMSetError line counts: a Windows
        // host that falls back to Hyper-V logs "...fall back to NEM: VT-x is not available"
        // and runs on.
        {LOG_FINDING::accel_unsupported,
         {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM", "VMSetError: VT-x is not available"}},
        // Windows hosts name the status E_FAIL, Linux and macOS hosts NS_ERROR_FAILURE;
        // 7.x writes hrc= for rc=.
        {LOG_FINDING::power_up_failure,
         {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
          "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))",
          "Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))",
          "Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))"}},
        {LOG_FINDING::host_out_of_memory,
         {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"}},
        {LOG_FINDING::guest_out_of_memory, {"EXIT_OUT_OF_MEMORY"}},
        // The error's id names the device that met the full disk before the suffix.
        {LOG_FINDING::disk_full, {"_DISKFULL"}},
    };
    for (const ROW& row : rows) {
        if (row.finding != finding)
            continue;
        for (const char* text : row.texts) {
            if (log.find(text) != std::string::npos)
                return true;
        }
    }
    return false;
}

// Tells a VM that is still held up by a full disk from one that has run again since: an error at
// offset 500 counts after a running mark at 300, but not before one at 900. With no running mark,
// the error alone is enough.
bool log_shows_disk_full_pause(const std::string& log) {
    size_t error = log.rfind("_DISKFULL");
    if (error == std::string::npos)
        return false;
    size_t ran = std::string::npos;
    // The log can word the change to running in two ways; the later of the two last hits is the
    // one that counts.
    for (const char* text : {"to 'RUNNING'", "Machine state changed to 'Running'"}) {
        size_t at = log.rfind(text);
        if (at != std::string::npos && (ran == std::string::npos || at > ran))
            ran = at;
    }
    return ran == std::string::npos || error > ran;
}

// The hexadecimal number in the parentheses opening at `open`, up to the next ")" (or the
// end of the text); a leading "0x" is accepted.
static bool hex_in_parentheses(const std::string& text, size_t open, int& code) {
    size_t start = open + 1;
    size_t end = text.find(')', start);
    std::string hex =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    char* stop = nullptr;
    unsigned long long value = strtoull(hex.c_str(), &stop, 16);
    // No hexadecimal digit was read, so code keeps its previous value.
    if (stop == hex.c_str())
        return false;
    // Narrowing to 32 bits and then to int gives the same negative values as the HV_STATUS
    // constants: 0x80BB0007 becomes -2135228409, equal to HV_STATUS_SESSION_LOCKED.
    code = static_cast<int>(static_cast<uint32_t>(value));
    return true;
}

// Where the first "code NAME (0x" or "Code NAME (0x" begins its parentheses, or npos.
static size_t named_code(const std::string& output) {
    // Searching without the first letter finds "code" and "Code" in one pass, in text order.
    for (size_t at = output.find("ode "); at != std::string::npos;
         at = output.find("ode ", at + 1)) {
        if (at == 0 || (output[at - 1] != 'c' && output[at - 1] != 'C'))
            continue;
        // A blank or line end must precede the word, so that "opcode " is not taken for it; at the
        // very start of the text nothing needs to precede it.
        if (at > 1 && !isspace(static_cast<unsigned char>(output[at - 2])))
            continue;
        // The name is a status name such as NS_ERROR_FAILURE; "exit code 1 (0x1)" has none.
        size_t name = at + 4, p = name;
        if (p >= output.size() || !isupper(static_cast<unsigned char>(output[p])))
            continue;
        while (p < output.size() &&
               (isupper(static_cast<unsigned char>(output[p])) ||
                isdigit(static_cast<unsigned char>(output[p])) || output[p] == '_'))
            ++p;
        // p is at the blank behind the name, so p + 1 is the opening parenthesis that
        // hex_in_parentheses expects.
        if (output.compare(p, 4, " (0x") == 0)
            return p + 1;
    }
    return std::string::npos;
}

// A code with a status name goes before an earlier bare one: in "exit code 1 (0x1)" followed by
// "code NS_ERROR_FAILURE (0x80004005)" the second wins. Only without a named code is the first
// "(0x" used. When neither is found, code stays as it was, which lets vbm_status_from_output keep
// its starting value.
bool status_code_in_output(const std::string& output, int& code) {
    size_t named = named_code(output);
    if (named != std::string::npos && hex_in_parentheses(output, named, code))
        return true;
    size_t first = output.find("(0x");
    return first != std::string::npos && hex_in_parentheses(output, first, code);
}

// The pack is accepted under either name, and the listing must also mention its VBoxVRDP module;
// the name alone is not enough.
bool extension_packs_offer_vrdp(const std::string& listing) {
    bool oracle_pack = listing.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                       listing.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    return oracle_pack && listing.find("VBoxVRDP") != std::string::npos;
}

int truncated_memory_mb(double memory_size_mb) {
    // A cast of a value outside the int range is undefined.
    if (std::isnan(memory_size_mb))
        return 0;
    if (memory_size_mb >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (memory_size_mb <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(memory_size_mb);
}

// Strictly greater: equal versions give false. A lower part counts only when the parts above it
// are equal.
static bool version_greater(int a_major, int a_minor, int a_release, int b_major, int b_minor,
                            int b_release) {
    if (a_major != b_major)
        return a_major > b_major;
    if (a_minor != b_minor)
        return a_minor > b_minor;
    return a_release > b_release;
}

// The checks do not exclude one another; each one that applies adds its message and sets off, so
// the messages can name several reasons for one decision.
ACCEL_DECISION decide_acceleration(const ACCEL_INPUT& in, std::vector<std::string>& messages) {
    bool off = false;
    const std::string& p = in.p_features;
    // vmx is the CPU flag of Intel's virtualization extension and svm that of AMD's; either one is
    // enough.
    if (p.find("vmx") == std::string::npos && p.find("svm") == std::string::npos) {
        messages.push_back(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.");
        off = true;
    }
    if (p.find("hypervisor") != std::string::npos) {
        messages.push_back(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
        off = true;
    }
    if (version_greater(in.major_version, in.minor_version, in.release, 7, 2, 16)) {
        if (in.vm_extensions_disabled) {
            messages.push_back(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.");
            off = true;
        }
    } else if (in.cpu_count_text == "1") {
        messages.push_back(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
            "support.");
        messages.push_back(
            "NOTE: Upgrading to QUARN 7.2.16 or better may re-enable hardware acceleration.");
        off = true;
    }
    if (!off)
        return ACCEL_DECISION::keep;
    // VirtualBox marks 64-bit guest types with "_64", as in "Linux26_64". Such a guest cannot run
    // without hardware acceleration, so switching it off is possible only for the other types.
    if (in.os_name.find("_64") == std::string::npos) {
        messages.push_back("Disabling hardware acceleration support for virtualization.");
        return ACCEL_DECISION::disable;
    }
    messages.push_back(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.");
    return ACCEL_DECISION::unsupported;
}

// The checks run one after another: warnings collects the text of each that applies, while message
// holds that of the last. A non-zero code alone makes the result false but sets no message, so the
// caller must not expect one with every failure.
bool assess_host_info(const std::string& output, int code, std::string& message,
                      std::vector<std::string>& warnings) {
    bool ready = code == 0;
    if (output.empty()) {
        warnings.push_back(
            "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        warnings.push_back("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // VBoxManage can print this warning along with a complete host listing and succeed, so it is
    // looked for even when code is 0 and the processor count is there.
    static const char no_driver[] = "WARNING: The vboxdrv kernel module is not loaded.";
    if (output.find(no_driver) != std::string::npos) {
        warnings.push_back(no_driver);
        warnings.push_back("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}
