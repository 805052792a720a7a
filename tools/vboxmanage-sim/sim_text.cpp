/*
 * Supplies the text, file, time and process helpers that the rest of the simulator builds on. Text
 * helpers turn lists of fields into single lines and back, and split or quote command words. File
 * helpers report failure through their return value and hold descriptors in unique_fd, so early
 * returns do not leak them. Replacing a file goes through a temporary one and a rename, which lets
 * readers work without a lock. A process's start time serves, together with its pid, as its
 * identity.
 */
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "sim.h"

namespace sim {

// Escapes whatever would break a record apart, so split_fields gets the same fields back. A field
// holding a real tab is written as backslash and t, and real tabs appear just between fields.
std::string join_fields(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        for (char c : fields[i]) {
            switch (c) {
                case '\t':
                    line += "\\t";
                    break;
                case '\n':
                    line += "\\n";
                    break;
                case '\r':
                    line += "\\r";
                    break;
                // Without doubling, a field that holds a backslash followed by t would come back
                // as a tab.
                case '\\':
                    line += "\\\\";
                    break;
                default:
                    line += c;
            }
        }
    }
    return line;
}

// Starts with one empty field, so even an empty line yields one and callers may read element 0.
// Two tabs in a row give an empty field between them.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            // Any other escaped character stands for itself, which also turns a doubled backslash
            // into one. A lone backslash at the end of the line falls to the last branch and is
            // kept.
            char n = line[++i];
            fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Unlike split_fields, this keeps the backslash of an escape it does not know: "C:\dir" stays as
// it is, while "a\nb" becomes two lines.
std::string unescape_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            if (n == 'n' || n == 't' || n == '\\') {
                out += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// An empty argument is quoted as well, since it would otherwise vanish from the rendered line.
std::string render_argument(const std::string& arg) {
    bool plain = !arg.empty() && arg.find_first_of(" \"\\\t\n\r") == std::string::npos;
    if (plain)
        return arg;
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// False means a quote was left open; words then holds those completed before it. Quotes count at
// the start of a word, where "" gives an empty word. Elsewhere they are ordinary characters, as
// are backslashes outside quotes: log "a b" c\d gives the three words log, a b and c\d.
bool split_words(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            return true;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Inside quotes a backslash takes the next character literally, so an escaped
                // quote does not end the word and \n is the letter n.
                if (c == '\\' && i < line.size())
                    c = line[i++];
                word += c;
            }
            if (!closed)
                return false;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                word += line[i++];
        }
        words.push_back(word);
    }
}

// With no flags set, * also matches slashes and a leading dot. An fnmatch error counts as no
// match.
bool glob_match(const std::string& pattern, const std::string& text) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::string new_uuid() {
    static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32) ^
                               uint64_t(time(nullptr)));
    uint64_t a = rng(), b = rng();
    a = (a & 0xffffffffffff0fffULL) | 0x4000ULL;  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b: a leading f is
    // masked to 3 and then becomes b.
    b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32),
             unsigned((a >> 16) & 0xffff), unsigned(a & 0xffff), unsigned(b >> 48),
             (unsigned long long)(b & 0xffffffffffffULL));
    return buf;
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// Closing can report a write error that write itself did not, so writers check it. Holding no
// descriptor counts as success.
bool unique_fd::close_checked() {
    return fd_ < 0 || ::close(release()) == 0;
}

// A limit of 0 means no limit. True says that the file could be opened; a read error afterwards
// ends the text just as end of file does.
bool read_file(const std::string& path, std::string& out, size_t limit) {
    out.clear();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[8192];
    while (limit == 0 || out.size() < limit) {
        size_t want = sizeof buf;
        // Trims the last read to the limit: with 4096 allowed and 3000 read, 1096 more are
        // requested.
        if (limit && limit - out.size() < want)
            want = limit - out.size();
        ssize_t n = read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return true;
}

// write may take just part of the data, so the loop goes on from where it stopped. A return of 0
// counts as failure, or the loop might not end.
static bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Readers see the old contents or the new, not a mixture. The temporary file sits in the same
// folder because rename cannot cross file systems, and the pid in its name keeps processes from
// sharing one.
bool write_file_atomic(const std::string& path, const std::string& data) {
    std::string dir = dir_name(path);
    std::string tmp = dir + "/.sim-" + base_name(path) + "." + std::to_string(getpid()) + ".tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    bool ok = write_all(fd.get(), data);
    // close_checked stands first so that the file is closed even when writing failed, and its
    // result is known before the rename.
    ok = fd.close_checked() && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// O_APPEND moves each write to the current end of the file, so processes sharing a log do not
// overwrite one another.
bool append_file(const std::string& path, const std::string& data) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    return write_all(fd.get(), data);
}

// stat follows links, so a link to nothing counts as missing.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool dir_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first. The recursion stops at an existing folder, or where dir_name
// returns its own argument, as for "/" and ".".
bool make_dirs(const std::string& path) {
    if (path.empty() || dir_exists(path))
        return true;
    std::string parent = dir_name(path);
    if (parent != path && !make_dirs(parent))
        return false;
    // Another process may have created the folder since the check, so EEXIST is success.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Blocks open to ordinary users, in bytes. The -1 for failure is below any amount needed, so a
// caller comparing sizes sees no room.
double free_bytes_at(const std::string& path) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0)
        return -1;
    return double(fs.f_bavail) * double(fs.f_frsize);
}

// An existing path comes back with links and dots resolved. A missing one is just made absolute:
// in /tmp, "x/../y" becomes "/tmp/x/../y".
std::string absolute_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved))
        return resolved;
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Meant for differences: setting the system clock does not move it, and its zero point has no
// meaning.
double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) {
    if (seconds <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
    // nanosleep stores the time left in ts, so a signal does not shorten or restart the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Returns 0 for a process that is gone, and also for a zombie, which has ended but still has its
// /proc entry. Waiting for a killed process therefore does not depend on its parent collecting it.
unsigned long long process_start_time(int pid) {
    if (pid <= 0)
        return 0;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096))
        return 0;
    // The command name may itself contain spaces and parentheses, so counting fields starts after
    // the last one. Adding 2 skips it and the space.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size())
        return 0;
    // Fields after the command name: state is the first, start time the 20th.
    std::vector<std::string> fields;
    std::string rest = stat.substr(close_paren + 2);
    size_t pos = 0;
    while (pos < rest.size() && fields.size() < 20) {
        size_t end = rest.find(' ', pos);
        if (end == std::string::npos)
            end = rest.size();
        fields.push_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return 0;
    return strtoull(fields[19].c_str(), nullptr, 10);
}

}  // namespace sim
