#include "driver/guest_exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/handles.h"
#include "util/log.h"

namespace {

// Bounds on what the guest can make us read.
constexpr size_t MAX_TRIGGER_FILE_BYTES = 64 * 1024;
constexpr size_t MAX_TRICKLE_BYTES = 256 * 1024;
constexpr size_t LINE_PIECE = 1023;
constexpr size_t PROGRESS_TAIL_BYTES = 32;
constexpr size_t PROGRESS_LINE = 255;

// Last periodic trickle-up, in elapsed seconds of this process.
double last_trickle_time = 0;

// An empty handle when the path is a link or names anything but a regular file.
unique_fd open_no_follow(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd;
}

// Splits text into lines of at most LINE_PIECE characters, each with its line break if it had one.
std::vector<std::string> split_lines(const std::string& text, size_t piece) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t stop = end == std::string::npos ? text.size() : end + 1;
        if (stop - pos > piece)
            stop = pos + piece;
        lines.push_back(text.substr(pos, stop - pos));
        pos = stop;
    }
    return lines;
}

// The integer value of a line; text that is no number counts as 0, and values beyond an int
// are held at its limits instead of wrapping.
int line_integer(const std::string& line) {
    long long value = strtoll(line.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A decimal number at the start of the line (after blanks): no "nan", "inf" or hexadecimal.
bool leading_decimal(const std::string& line, double& value) {
    const char* p = line.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (!isdigit(static_cast<unsigned char>(*digits)) && *digits != '.')
        return false;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        return false;
    char* end = nullptr;
    double v = strtod(p, &end);
    if (end == p || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// The shared reader of the completion and temporary-exit files: the first line's integer, the
// notice of the second line and the rest as the message.
void read_trigger_file(const std::string& name, int& first, bool& notice, std::string& message) {
    first = 0;
    message.clear();
    std::string text;
    if (!read_guest_file(shared_path(name), text, MAX_TRIGGER_FILE_BYTES, false))
        return;
    std::vector<std::string> lines = split_lines(text, LINE_PIECE);
    if (!lines.empty())
        first = line_integer(lines[0]);
    if (lines.size() > 1)
        notice = line_integer(lines[1]) != 0;
    for (size_t i = 2; i < lines.size(); ++i)
        message += lines[i];
}

}  // namespace

std::string shared_path(const std::string& name) {
    return "shared/" + name;
}

bool guest_file_present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_guest_file(const std::string& path, std::string& text, size_t max_bytes, bool tail) {
    text.clear();
    unique_fd fd = open_no_follow(path);
    if (!fd)
        return false;
    if (tail) {
        off_t size = lseek(fd.get(), 0, SEEK_END);
        off_t start =
            size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
        lseek(fd.get(), start, SEEK_SET);
    }
    char buf[4096];
    bool ok = true;
    while (text.size() < max_bytes) {
        size_t want = std::min(sizeof buf, max_bytes - text.size());
        ssize_t n = read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return ok;
}

bool completion_file_present(VBOX_BASE& vm) {
    return !vm.completion_trigger_file.empty() &&
           guest_file_present(shared_path(vm.completion_trigger_file));
}

bool temporary_exit_file_present(VBOX_BASE& vm) {
    return !vm.temporary_exit_trigger_file.empty() &&
           guest_file_present(shared_path(vm.temporary_exit_trigger_file));
}

void read_completion_file(int& status, bool& notice, std::string& message, VBOX_BASE& vm) {
    int first = 0;
    read_trigger_file(vm.completion_trigger_file, first, notice, message);
    status = first != 0 ? 1 : 0;
}

void read_temporary_exit_file(int& delay, bool& notice, std::string& message, VBOX_BASE& vm) {
    read_trigger_file(vm.temporary_exit_trigger_file, delay, notice, message);
}

void remove_temporary_exit_file(VBOX_BASE& vm) {
    remove_file_retrying(shared_path(vm.temporary_exit_trigger_file).c_str());
}

void read_fraction_done_file(double& fraction, VBOX_BASE& vm) {
    std::string text;
    if (!read_guest_file(shared_path(vm.fraction_done_filename), text, PROGRESS_TAIL_BYTES, true))
        return;
    double value = 0;
    for (const std::string& line : split_lines(text, PROGRESS_LINE))
        leading_decimal(line, value);
    if (value < 0)
        value = 0;
    if (value > 1)
        value = 1;
    fraction = value;
}

void send_trigger_trickles(VBOX_BASE& vm) {
    for (const std::string& name : vm.trickle_trigger_files) {
        std::string path = shared_path(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        log_line("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        // A link, anything but a regular file, or a file too large to send whole is dropped
        // unread.
        if (!read_guest_file(path, text, MAX_TRICKLE_BYTES + 1, false) ||
            text.size() > MAX_TRICKLE_BYTES) {
            log_line("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            int rc = quarn_send_trickle_up(name.c_str(), text.c_str());
            if (rc)
                log_line("quarn_send_trickle_up() failed: %s (%d)", error_text(rc), rc);
        }
        remove_file_retrying(path.c_str());
    }
}

void request_intermediate_uploads(VBOX_BASE& vm) {
    for (VBOX_UPLOAD_ENTRY& entry : vm.intermediate_uploads) {
        if (entry.closed || !guest_file_present(shared_path(entry.file_name)))
            continue;
        if (!entry.requested) {
            log_line("Reporting an intermediate file. (%s)", entry.file_name.c_str());
            int rc = quarn_upload_file(entry.file_name);
            if (rc) {
                log_line("quarn_upload_file() failed: %s", error_text(rc));
                entry.closed = true;
            } else {
                entry.requested = true;
            }
        } else if (quarn_get_upload_status(entry.file_name) == 0) {
            log_line("Intermediate file uploaded. (%s)", entry.file_name.c_str());
            entry.closed = true;
        }
    }
}

void send_periodic_trickle(double elapsed_time, double interval) {
    if (elapsed_time - last_trickle_time < interval)
        return;
    last_trickle_time = elapsed_time;
    log_line("Status Report: Trickle-Up Event.");
    char body[512];
    snprintf(body, sizeof body, "<cpu_time>%f</cpu_time>", last_trickle_time);
    int rc = quarn_send_trickle_up("cpu_time", body);
    if (rc)
        log_line("Sending Trickle-Up Event failed (%d).", rc);
}

std::string lumo_init_data_text(const APP_INIT_DATA& aid) {
    char line[512];
    std::string text;
    text += std::string("QUARN_USERNAME=") + aid.user_name + "\n";
    text += std::string("QUARN_AUTHENTICATOR=") + aid.authenticator + "\n";
    snprintf(line, sizeof line, "QUARN_USERID=%d\n", aid.userid);
    text += line;
    snprintf(line, sizeof line, "QUARN_HOSTID=%d\n", aid.hostid);
    text += line;
    snprintf(line, sizeof line, "QUARN_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += line;
    snprintf(line, sizeof line, "QUARN_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += line;
    return text;
}

void write_floppy_init_data(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    if (!vm.enable_floppyio)
        return;
    std::string text;
    if (vm.enable_lumo_dataformat) {
        text = lumo_init_data_text(aid);
    } else if (load_file_string("init_data.xml", text) != 0) {
        log_line("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    vm.floppy_send(text);
}

void announce_web_application(VBOX_BASE& vm) {
    if (vm.pf_host_port == 0 || path_exists("graphics_app"))
        return;
    char url[256];
    snprintf(url, sizeof url, "http://localhost:%d", vm.pf_host_port);
    log_line("Detected: Web Application Enabled (%s)", url);
    quarn_announce_web_graphics(url);
}

void announce_remote_desktop(VBOX_BASE& vm) {
    if (vm.remote_desktop_port == 0)
        return;
    char address[256];
    snprintf(address, sizeof address, "localhost:%d", vm.remote_desktop_port);
    log_line("Detected: Remote Desktop Enabled (%s)", address);
    quarn_announce_remote_desktop(address);
}
