#include "driver/guest_exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "driver/file_value_cache.h"
#include "driver/trickle_handover.h"
#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "runtime/logical_names.h"
#include "runtime/runtime.h"
#include "util/durable_files.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/path_beneath.h"

namespace {

// Bounds on what the guest can make us read.
constexpr size_t MAX_TRIGGER_FILE_BYTES = 64 * 1024;
constexpr size_t MAX_TRICKLE_BYTES = 256 * 1024;
constexpr size_t LINE_PIECE = 1023;
constexpr size_t PROGRESS_TAIL_BYTES = 32;
// How far before those the reader looks for the start of the line they begin inside.
constexpr size_t PROGRESS_LOOKBACK_BYTES = 1024;
constexpr size_t PROGRESS_LINE = 255;

// The progress file's last value, read again only when the file changed. Two seconds cover
// the coarsest file time stamps a host keeps (FAT's).
constexpr double PROGRESS_SETTLE_SECONDS = 2;
FILE_VALUE_CACHE progress_cache(PROGRESS_SETTLE_SECONDS);

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Last periodic trickle-up, in elapsed seconds of this process.
double last_trickle_time = 0;
// The last look at the trickle trigger files left some waiting for the client to take an
// earlier trickle-up; the periodic one does not overtake them.
bool trigger_trickles_waiting = false;

// The slot's "shared" directory, itself no link; empty when there is none.
unique_fd open_shared_directory() {
    return unique_fd(open("shared", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Where a share keeps the guest's own file modes apart from the host's (QEMU's mapped security
// models: a guest's link, FIFO or device node is a plain file on the host that holds the link's
// target, or nothing), the file is what the guest's mode says. That mode is in an extended
// attribute of the file (little-endian), or, where the file system has none, in a line
// "virtfs.mode=<decimal>" of ".virtfs_metadata/<name>" beside it. A file with neither is the
// host's, and its host mode counts.
constexpr const char* GUEST_MODE_ATTRIBUTE = "user.virtfs.mode";
constexpr const char* GUEST_METADATA_DIR = ".virtfs_metadata";
constexpr size_t GUEST_METADATA_BYTES = 4096;

bool mode_is_regular(long long mode) {
    return mode >= 0 && S_ISREG(static_cast<mode_t>(mode));
}

// The mode in the metadata file of name, -1 for none, -2 for one that says nothing readable.
long long metadata_mode(int shared, const std::string& name) {
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    unique_fd fd(
        open_beneath(shared, dir + GUEST_METADATA_DIR + "/" + base, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (!fd)
        return errno == ENOENT ? -1 : -2;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -2;
    char text[GUEST_METADATA_BYTES];
    ssize_t n = read(fd.get(), text, sizeof text);
    if (n < 0)
        return -2;
    std::string lines = "\n" + std::string(text, static_cast<size_t>(n));
    size_t at = lines.find("\nvirtfs.mode=");
    if (at == std::string::npos)
        return -2;
    const char* digits = lines.c_str() + at + 13;
    char* end = nullptr;
    long long mode = strtoll(digits, &end, 10);
    return end != digits && mode >= 0 ? mode : -2;
}

bool guest_mode_says_regular(int shared, const std::string& name, int fd) {
    unsigned char mode[4];
    ssize_t n = fgetxattr(fd, GUEST_MODE_ATTRIBUTE, mode, sizeof mode);
    if (n == static_cast<ssize_t>(sizeof mode))
        return mode_is_regular(static_cast<long long>(mode[0]) | mode[1] << 8 | mode[2] << 16 |
                               static_cast<long long>(mode[3]) << 24);
    if (n >= 0 || (errno != ENODATA && errno != ENOTSUP))
        return false;
    long long from_metadata = metadata_mode(shared, name);
    return from_metadata == -1 || mode_is_regular(from_metadata);
}

// A guest file below "shared" opened for reading; empty when a link stands at any component of
// its name, or when it is anything but a regular file, on the host or in the guest's own mode
// (a FIFO does not block the open, a device node is never opened).
// The second half: the open of a name that stat_beneath found a regular file at, its identity
// as opened in st.
unique_fd open_found_guest_file(int shared, const std::string& name, struct stat& st) {
    unique_fd fd(open_beneath(shared, name, O_RDONLY | O_NONBLOCK));
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
               !guest_mode_says_regular(shared, name, fd.get())))
        fd.reset();
    return fd;
}

unique_fd open_guest_file(const std::string& name, struct stat& st) {
    unique_fd shared = open_shared_directory();
    if (!shared || !stat_beneath(shared.get(), name, st) || !S_ISREG(st.st_mode))
        return unique_fd();
    return open_found_guest_file(shared.get(), name, st);
}

unique_fd open_guest_file(const std::string& name) {
    struct stat st;
    return open_guest_file(name, st);
}

// Reads at most max_bytes of fd (see read_guest_file), of what it held when opened: its size
// then, in st, bounds the read (a file that grows meanwhile shows its new identity to the next
// look), so a small file takes a single read.
bool read_guest_descriptor(int fd, const struct stat& st, std::string& text, size_t max_bytes,
                           bool tail, bool* starts_file) {
    text.clear();
    off_t size = st.st_size > 0 ? st.st_size : 0;
    off_t start = 0;
    if (tail && size > static_cast<off_t>(max_bytes))
        start = size - static_cast<off_t>(max_bytes);
    if (starts_file)
        *starts_file = start == 0;
    size_t wanted = std::min(max_bytes, static_cast<size_t>(size - start));
    char buf[4096];
    while (text.size() < wanted) {
        size_t want = std::min(sizeof buf, wanted - text.size());
        ssize_t n = pread(fd, buf, want, start + static_cast<off_t>(text.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Splits text into lines of at most piece characters, each with its line break if it had one.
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
    if (!read_guest_file(name, text, MAX_TRIGGER_FILE_BYTES, false))
        return;
    std::vector<std::string> lines = split_lines(text, LINE_PIECE);
    if (!lines.empty())
        first = line_integer(lines[0]);
    if (lines.size() > 1)
        notice = line_integer(lines[1]) != 0;
    for (size_t i = 2; i < lines.size(); ++i)
        message += lines[i];
}

// The last progress value in tail, the end of the progress file (the whole file when
// starts_file): the last number found in the file's final PROGRESS_TAIL_BYTES, where the line
// that these begin inside counts whole. A line that began before tail is cut and no value.
double last_progress_value(const std::string& tail, bool starts_file) {
    size_t window = tail.size() > PROGRESS_TAIL_BYTES ? tail.size() - PROGRESS_TAIL_BYTES : 0;
    size_t start = 0;
    size_t line_break = window ? tail.rfind('\n', window - 1) : std::string::npos;
    if (line_break != std::string::npos) {
        start = line_break + 1;
    } else if (!starts_file) {
        size_t next = tail.find('\n', window);
        start = next == std::string::npos ? tail.size() : next + 1;
    }
    double value = 0;
    for (const std::string& line : split_lines(tail.substr(start), PROGRESS_LINE))
        leading_decimal(line, value);
    return value;
}

// Trigger files whose hand-over failed and said so.
std::set<std::string>& trickle_failures_logged() {
    static std::set<std::string> names;
    return names;
}

// Names whose upload is held up and said so: said once, tried again on later passes.
std::set<std::string>& upload_delays_logged() {
    static std::set<std::string> names;
    return names;
}

void log_upload_delay(const std::string& name, const std::string& why) {
    if (upload_delays_logged().insert(name).second)
        log_line("Intermediate file %s is not uploaded yet: %s; trying again later.", name.c_str(),
                 why.c_str());
}

enum class UPLOAD_COPY { COPIED, REFUSED, FAILED };

// The file the client will upload for name: what the logical name resolves to in the slot (the
// slot's own file of that name when no link file stands there), refused when the way there
// reaches "shared", which the guest can change at any moment.
bool resolve_upload_name(const std::string& name, const struct stat& shared, std::string& physical,
                         std::string& path) {
    return resolve_logical_name(name.c_str(), physical) == 0 &&
           resolve_path_avoiding(physical, shared, path);
}

// The same, saying why when the name is refused or cannot be followed yet.
UPLOAD_COPY upload_target(const std::string& name, const struct stat& shared, std::string& path) {
    std::string physical;
    errno = 0;
    if (resolve_upload_name(name, shared, physical, path))
        return UPLOAD_COPY::COPIED;
    if (errno == EXDEV) {
        log_line(
            "Intermediate file %s is not uploaded: its logical name leads into the shared "
            "folder, which the guest can change; it must name a file outside it.",
            name.c_str());
        return UPLOAD_COPY::REFUSED;
    }
    log_upload_delay(name, "its logical name leads to " + physical + ", which cannot be reached (" +
                               strerror(errno) + ")");
    return UPLOAD_COPY::FAILED;
}

// The guest's file as it is now (opened below "shared", no link, a regular file) copied
// through its descriptor into the file the client will upload: what the client reads is then
// out of the guest's reach, whatever it does with its own file afterwards.
UPLOAD_COPY copy_upload_file(const std::string& name) {
    unique_fd shared = open_shared_directory();
    struct stat shared_st;
    if (!shared || fstat(shared.get(), &shared_st) != 0)
        return UPLOAD_COPY::FAILED;
    std::string target;
    UPLOAD_COPY found = upload_target(name, shared_st, target);
    if (found != UPLOAD_COPY::COPIED)
        return found;
    unique_fd source = open_guest_file(name);
    struct stat st;
    if (!source || fstat(source.get(), &st) != 0)
        return UPLOAD_COPY::FAILED;
    int error = 0;
    int rc = copy_descriptor_atomically(source.get(), st.st_size, target, target + ".new", error);
    if (rc != 0) {
        log_upload_delay(name, "copying it to " + target + " failed: " + error_text(rc) + " (" +
                                   (error ? strerror(error) : "it shrank meanwhile") + ")");
        return UPLOAD_COPY::FAILED;
    }
    upload_delays_logged().erase(name);
    // Where the copy is the slot's file of the name itself, its first line is what the client
    // resolves the name by: a guest's "<soft_link>" there would send the client elsewhere.
    std::string physical, again;
    if (!resolve_upload_name(name, shared_st, physical, again) || again != target) {
        unlink(target.c_str());
        log_line(
            "Intermediate file %s is not uploaded: its content would make its logical name "
            "lead to another file.",
            name.c_str());
        return UPLOAD_COPY::REFUSED;
    }
    return UPLOAD_COPY::COPIED;
}

}  // namespace

bool guest_file_present(const std::string& name) {
    return static_cast<bool>(open_guest_file(name));
}

bool read_guest_file(const std::string& name, std::string& text, size_t max_bytes, bool tail,
                     bool* starts_file, struct stat* identity) {
    text.clear();
    struct stat st;
    unique_fd fd = open_guest_file(name, st);
    if (!fd)
        return false;
    if (identity)
        *identity = st;
    return read_guest_descriptor(fd.get(), st, text, max_bytes, tail, starts_file);
}

bool completion_file_present(VBOX_BASE& vm) {
    return !vm.completion_trigger_file.empty() && guest_file_present(vm.completion_trigger_file);
}

bool temporary_exit_file_present(VBOX_BASE& vm) {
    return !vm.temporary_exit_trigger_file.empty() &&
           guest_file_present(vm.temporary_exit_trigger_file);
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
    unique_fd shared = open_shared_directory();
    if (shared)
        remove_file_beneath(shared.get(), vm.temporary_exit_trigger_file);
}

void remove_completion_file(VBOX_BASE& vm) {
    unique_fd shared = open_shared_directory();
    if (shared && !vm.completion_trigger_file.empty())
        remove_file_beneath(shared.get(), vm.completion_trigger_file);
}

void read_fraction_done_file(double& fraction, VBOX_BASE& vm) {
    const std::string& name = vm.fraction_done_filename;
    unique_fd shared = open_shared_directory();
    struct stat st;
    if (!shared || !stat_beneath(shared.get(), name, st) || !S_ISREG(st.st_mode))
        return;
    double value = 0;
    if (progress_cache.known(name, st, value)) {
        fraction = value;
        return;
    }
    unique_fd fd = open_found_guest_file(shared.get(), name, st);
    std::string text;
    bool starts_file = false;
    if (!fd ||
        !read_guest_descriptor(fd.get(), st, text, PROGRESS_LOOKBACK_BYTES, true, &starts_file))
        return;
    value = std::min(1.0, std::max(0.0, last_progress_value(text, starts_file)));
    progress_cache.read(name, st, value, monotonic_seconds());
    fraction = value;
}

void send_trigger_trickles(VBOX_BASE& vm) {
    trigger_trickles_waiting = false;
    unique_fd shared = open_shared_directory();
    if (!shared)
        return;
    finish_interrupted_trickle_handover(shared.get());
    for (const std::string& name : vm.trickle_trigger_files) {
        struct stat st;
        // A directory is no trigger file, and nothing reached through a link is the guest's.
        if (!stat_beneath(shared.get(), name, st) || S_ISDIR(st.st_mode))
            continue;
        // Each waits, in order, until the client has taken the trickle-up before it.
        if (quarn_trickle_up_waiting()) {
            trigger_trickles_waiting = true;
            return;
        }
        // A trigger that could not be handed over is tried again on later passes, quietly.
        bool retry = trickle_failures_logged().count(name) != 0;
        if (!retry)
            log_line("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        // A link, anything but a regular file, or a file too large to send whole is dropped
        // unread.
        if (!read_guest_file(name, text, MAX_TRICKLE_BYTES + 1, false, nullptr, &st) ||
            text.size() > MAX_TRICKLE_BYTES) {
            log_line("ERROR: can't read trickle trigger file %s", name.c_str());
            trickle_failures_logged().erase(name);
            remove_file_beneath(shared.get(), name);
            continue;
        }
        int rc = hand_over_trigger_trickle(shared.get(), name, text, st);
        if (rc == 0) {
            trickle_failures_logged().erase(name);
            continue;
        }
        if (rc != ERR_IN_PROGRESS && !retry) {
            log_line("quarn_send_trickle_up() failed: %s (%d)", error_text(rc), rc);
            trickle_failures_logged().insert(name);
        }
        // Later trigger files wait behind this one, and so does the periodic trickle-up.
        trigger_trickles_waiting = true;
        return;
    }
}

void request_intermediate_uploads(VBOX_BASE& vm) {
    for (VBOX_UPLOAD_ENTRY& entry : vm.intermediate_uploads) {
        if (entry.closed || !guest_file_present(entry.file_name))
            continue;
        if (!entry.requested) {
            UPLOAD_COPY copy = copy_upload_file(entry.file_name);
            if (copy == UPLOAD_COPY::REFUSED)
                entry.closed = true;
            if (copy != UPLOAD_COPY::COPIED)
                continue;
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
    if (elapsed_time - last_trickle_time < interval || trigger_trickles_waiting)
        return;
    char body[512];
    snprintf(body, sizeof body, "<cpu_time>%f</cpu_time>", elapsed_time);
    int rc = quarn_send_trickle_up("cpu_time", body);
    // The client has not taken the last trickle-up yet: tried again on the next pass.
    if (rc == ERR_IN_PROGRESS)
        return;
    last_trickle_time = elapsed_time;
    log_line("Status Report: Trickle-Up Event.");
    if (rc)
        log_line("Sending Trickle-Up Event failed (%d).", rc);
}

SHARED_COPY copy_to_shared_directory(const std::string& name) {
    unique_fd shared = open_shared_directory();
    std::string last;
    unique_fd parent;
    if (shared)
        parent = open_parent_beneath(shared.get(), name, last);
    if (!parent)
        return SHARED_COPY::FAILED;
    struct stat st;
    if (fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode))
            return SHARED_COPY::ALREADY_THERE;
        // A link in the copy's place (the guest's) would send the copy wherever it points.
        if (unlinkat(parent.get(), last.c_str(), 0) != 0)
            return SHARED_COPY::FAILED;
    }
    unique_fd target(openat(parent.get(), last.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!target)
        return SHARED_COPY::FAILED;
    if (copy_file_into(name.c_str(), std::move(target)) != 0) {
        // Half a copy would count as already there in the next run.
        unlinkat(parent.get(), last.c_str(), 0);
        return SHARED_COPY::FAILED;
    }
    return SHARED_COPY::COPIED;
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
