#include "util/path_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace {

// The components of a path in order; empty ones and "." are dropped, so every resolver here
// sees the same name.
std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

// The components of a name below a directory; false with errno for a name that could leave it
// or names nothing.
bool split_beneath(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    if (!name.empty() && name[0] == '/') {
        errno = EXDEV;
        return false;
    }
    parts = components_of(name);
    for (const std::string& part : parts) {
        if (part == "..") {
            errno = EXDEV;
            return false;
        }
    }
    if (parts.empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string name;
    for (size_t i = 0; i < count; ++i)
        name += (i ? "/" : "") + parts[i];
    return name;
}

// A directory component that would not open as one: a link says so as itself.
bool is_link_at(int dirfd, const std::string& part) {
    struct stat st;
    return fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens each directory from the one before, so a component swapped for a link meanwhile is
// refused, not followed.
int walk(int dirfd, const std::vector<std::string>& parts, int flags, mode_t mode) {
    unique_fd held;
    int at = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int error = errno;
            // With O_DIRECTORY and O_NOFOLLOW a link fails as ENOTDIR; it is reported as ELOOP, as
            // openat2 does. The saved copy is needed because the check itself may change errno.
            errno = error == ENOTDIR && is_link_at(at, parts[i]) ? ELOOP : error;
            return -1;
        }
        // Closes the previous directory, no longer needed once next is open. The caller's dirfd is
        // never put in held, so it stays open.
        held.reset(next);
        at = next;
    }
    int fd = openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    // Closing the last directory could overwrite the errno of the open.
    int error = errno;
    held.reset();
    errno = error;
    return fd;
}

#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// Cleared once the kernel (or a seccomp filter) turns openat2 down.
std::atomic<bool> have_openat2{true};

// -1 with errno ENOSYS when openat2 cannot be used here.
int open_by_openat2(int dirfd, const std::string& name, int flags, mode_t mode) {
    if (!have_openat2) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    int fd = static_cast<int>(syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
    // Both errors become ENOSYS, the one value that makes open_beneath fall back.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        have_openat2 = false;
        errno = ENOSYS;
    }
    return fd;
}
#else
int open_by_openat2(int, const std::string&, int, mode_t) {
    errno = ENOSYS;
    return -1;
}
#endif

}  // namespace

int open_beneath(int dirfd, const std::string& name, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!split_beneath(name, parts))
        return -1;
    int fd = open_by_openat2(dirfd, joined(parts, parts.size()), flags, mode);
    // Any other error, such as ELOOP, is the final answer and must not be tried again by the walk.
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    return walk(dirfd, parts, flags, mode);
}

int open_beneath_by_walk(int dirfd, const std::string& name, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!split_beneath(name, parts))
        return -1;
    return walk(dirfd, parts, flags, mode);
}

bool stat_beneath(int dirfd, const std::string& name, struct stat& st) {
    unique_fd fd(open_beneath(dirfd, name, O_PATH));
    return fd && fstat(fd.get(), &st) == 0;
}

unique_fd open_parent_beneath(int dirfd, const std::string& name, std::string& last) {
    std::vector<std::string> parts;
    if (!split_beneath(name, parts))
        return unique_fd();
    last = parts.back();
    // The parent is dirfd itself; a duplicate lets the result be closed without closing the
    // caller's descriptor. For "a/b/c", last is "c" and "a/b" is opened below.
    if (parts.size() == 1)
        return unique_fd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    return unique_fd(open_beneath(dirfd, joined(parts, parts.size() - 1), O_PATH | O_DIRECTORY));
}

namespace {

constexpr int MAX_LINKS_FOLLOWED = 40;

// path's components in front of those still pending.
void push_components(const std::string& path, std::deque<std::string>& pending) {
    std::vector<std::string> parts = components_of(path);
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

bool read_link(const std::string& path, std::string& target) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return false;
    target.assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

bool resolve_path_avoiding(const std::string& path, const struct stat& avoid,
                           std::string& resolved) {
    std::string at;  // resolved so far; "" is the root
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        at = std::string(cwd) == "/" ? "" : cwd;
    }
    std::deque<std::string> pending;
    push_components(path, pending);
    int links = 0;
    while (!pending.empty()) {
        std::string part = pending.front();
        pending.pop_front();
        if (part == "..") {
            at.resize(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
            continue;
        }
        std::string next = at + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT || !pending.empty())
                return false;
            at = next;  // the file to be created
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > MAX_LINKS_FOLLOWED) {
                errno = ELOOP;
                return false;
            }
            if (!read_link(next, target))
                return false;
            if (!target.empty() && target[0] == '/')
                at.clear();
            push_components(target, pending);
            continue;
        }
        if (st.st_dev == avoid.st_dev && st.st_ino == avoid.st_ino) {
            errno = EXDEV;
            return false;
        }
        if (!pending.empty() && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        at = next;
    }
    resolved = at.empty() ? "/" : at;
    return true;
}
