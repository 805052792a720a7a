/*
 * Picks values out of the job's messages by searching for literal tags, without a real XML parser,
 * and makes messages fit for a log line. parse_status_report reads its numbers through
 * element_number, which gets the raw text from element_text. A bad element affects only its own
 * field.
 */
#include "messages.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// Writes out only on success, so callers keep their default. White space around the number is
// accepted: " 0.5 " gives 0.5, while "0.5s" fails.
bool element_number(const std::string& text, const char* tag, double& out) {
    std::string value;
    if (!element_text(text, tag, value))
        return false;
    const char* s = value.c_str();
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || errno || !std::isfinite(v))
        return false;
    while (*end == ' ' || *end == '\n' || *end == '\t' || *end == '\r')
        end++;
    if (*end)
        return false;
    out = v;
    return true;
}

}  // namespace

// The start tag must match exactly, so one with attributes is not found. The end tag is searched
// for only after it.
bool element_text(const std::string& text, const char* tag, std::string& out) {
    std::string open = std::string("<") + tag + ">";
    std::string close = std::string("</") + tag + ">";
    size_t start = text.find(open);
    if (start == std::string::npos)
        return false;
    start += open.size();
    size_t end = text.find(close, start);
    if (end == std::string::npos)
        return false;
    out = text.substr(start, end - start);
    return true;
}

bool parse_status_report(const std::string& text, STATUS_REPORT& out) {
    out = STATUS_REPORT();
    out.has_cpu_time = element_number(text, "current_cpu_time", out.current_cpu_time);
    out.has_checkpoint_cpu_time =
        element_number(text, "checkpoint_cpu_time", out.checkpoint_cpu_time);
    out.has_fraction_done = element_number(text, "fraction_done", out.fraction_done);
    double pid = 0;
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. A fraction is cut off.
    if (element_number(text, "other_pid", pid) && pid >= 0 && pid <= 2147483647.0)
        out.other_pid = static_cast<int>(pid);
    element_number(text, "bytes_sent", out.bytes_sent);
    element_number(text, "bytes_received", out.bytes_received);
    double want = 0;
    out.want_network = element_number(text, "want_network", want) && want != 0;
    return out.has_cpu_time || out.has_checkpoint_cpu_time || out.has_fraction_done;
}

// Runs of blanks shrink to one and those at either end vanish: "a", two line breaks, "b" becomes
// "a b". Bytes from 0x80 up pass unchanged.
std::string one_line(const std::string& text, size_t max_len) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (u < 0x20 || u == 0x7f)
            c = '?';
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    // The limit counts bytes and leaves out the dots, so a shortened result has max_len + 3 of
    // them.
    if (out.size() > max_len)
        out = out.substr(0, max_len) + "...";
    return out;
}
