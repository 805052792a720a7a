#include "util/port_reservation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "util/errors.h"
#include "util/handles.h"
#include "util/log.h"

namespace {

// A file unlinked between our open and our lock: open the one the name gives now.
constexpr int OPEN_ATTEMPTS = 3;

std::string port_file_name(int port) {
    return std::to_string(port);
}

// One reservation: its file stays locked until the name is gone. A forked child that ends
// with exit() shares the lock but not the reservation: only the reserving process removes it.
struct HELD_FILE {
    unique_fd fd;
    std::string path;
    pid_t owner = getpid();

    HELD_FILE() = default;
    HELD_FILE(unique_fd file, std::string where) : fd(std::move(file)), path(std::move(where)) {}
    HELD_FILE(HELD_FILE&&) = default;
    HELD_FILE& operator=(HELD_FILE&&) = default;
    ~HELD_FILE() {
        if (fd && owner == getpid())
            unlink(path.c_str());
    }
};

struct HELD_PORTS {
    std::mutex lock;
    // A normal exit removes what it holds; an _exit or a kill leaves stale files.
    std::map<int, HELD_FILE> files;
    bool folder_refusal_logged = false;
};

HELD_PORTS& held_ports() {
    static HELD_PORTS held;
    return held;
}

// The folder, opened without following a link, and only when it is this user's alone: a
// folder that others can write could hand us their files.
unique_fd open_own_folder(std::string& why) {
    std::string path = port_reservation_folder();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = path + ": " + strerror(errno);
        return unique_fd();
    }
    unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0) {
        why = path + ": " + strerror(errno);
        return unique_fd();
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        why = path + ": not this user's own folder (owner or mode)";
        return unique_fd();
    }
    return dir;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is still the file that name gives in dir.
bool still_named_by(int dir, const std::string& name, int fd) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, named);
}

// Who holds it, for a person who looks into the folder: never used to signal anyone.
void write_owner(int fd) {
    char cwd[PATH_MAX];
    std::string text = std::to_string(getpid()) + " ";
    text += getcwd(cwd, sizeof cwd) ? cwd : "";
    text += "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0) {
        // The lock is the reservation; the text is only a note.
    }
}

bool is_port_name(const char* name) {
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Removes the files of reservations whose holders are gone. The lock is held while the name
// goes, so no one can take over a file that is about to disappear.
void remove_stale_files(int dir) {
    int listing = dup(dir);
    if (listing < 0)
        return;
    unique_dir entries(fdopendir(listing));
    if (!entries) {
        close(listing);
        return;
    }
    while (struct dirent* entry = readdir(entries.get())) {
        if (!is_port_name(entry->d_name))
            continue;
        unique_fd fd(openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            still_named_by(dir, entry->d_name, fd.get()))
            unlinkat(dir, entry->d_name, 0);
    }
}

// 0 and the locked file, ERR_FCNTL_FAILED while someone holds it, ERR_OPEN_FAILED.
int lock_port_file(int dir, int port, unique_fd& held) {
    std::string name = port_file_name(port);
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        unique_fd fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return ERR_OPEN_FAILED;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? ERR_FCNTL_FAILED : ERR_OPEN_FAILED;
        if (still_named_by(dir, name, fd.get())) {
            held = std::move(fd);
            return 0;
        }
    }
    return ERR_FCNTL_FAILED;
}

void log_folder_refusal_once(HELD_PORTS& held, const std::string& why) {
    if (held.folder_refusal_logged)
        return;
    held.folder_refusal_logged = true;
    log_line("Host ports are picked without reservations (%s).", why.c_str());
}

}  // namespace

std::string port_reservation_folder() {
    const char* runtime_dir = getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && runtime_dir[0] == '/')
        return std::string(runtime_dir) + "/guestkeeper-ports";
    return "/tmp/guestkeeper-ports-" + std::to_string(geteuid());
}

int reserve_port(int port) {
    HELD_PORTS& held = held_ports();
    std::lock_guard<std::mutex> guard(held.lock);
    if (held.files.count(port))
        return ERR_FCNTL_FAILED;
    std::string why;
    unique_fd dir = open_own_folder(why);
    if (!dir) {
        log_folder_refusal_once(held, why);
        return 0;
    }
    remove_stale_files(dir.get());
    unique_fd file;
    int rc = lock_port_file(dir.get(), port, file);
    if (rc == ERR_OPEN_FAILED) {
        log_folder_refusal_once(
            held, port_reservation_folder() + "/" + port_file_name(port) + ": " + strerror(errno));
        return 0;
    }
    if (rc)
        return rc;
    write_owner(file.get());
    held.files[port] =
        HELD_FILE(std::move(file), port_reservation_folder() + "/" + port_file_name(port));
    return 0;
}

bool reclaim_port(int& port) {
    if (port == 0 || reserve_port(port) == 0)
        return true;
    port = 0;
    return false;
}

void release_port(int port) {
    HELD_PORTS& held = held_ports();
    std::lock_guard<std::mutex> guard(held.lock);
    auto it = held.files.find(port);
    if (it == held.files.end())
        return;
    held.files.erase(it);
}
