#include "util/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "util/errors.h"
#include "util/path_beneath.h"
#include "util/process.h"
#include "util/text.h"

extern "C" {
__attribute__((visibility("default"))) char quarn_failed_file[4096];
}

namespace {

// Uniform in [0, 1). Per thread, so that the timer thread and the main thread never share
// generator state; seeded per process so that colliding processes do not retry in step.
double random_fraction() {
    thread_local std::minstd_rand generator(static_cast<unsigned>(std::random_device{}()) ^
                                            static_cast<unsigned>(getpid()));
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// lstat() existence: a dangling symbolic link is still something to delete.
bool entry_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// open() flags of an fopen() mode.
int open_flags_of(const char* mode) {
    int flags = strchr(mode, '+') ? O_RDWR : 0;
    if (mode[0] == 'w')
        flags |= (flags ? 0 : O_WRONLY) | O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        flags |= (flags ? 0 : O_WRONLY) | O_CREAT | O_APPEND;
    return flags;
}

// What a file opened with these flags may be: a regular file; for writing also a character
// device (an output that the slot's owner sends to /dev/null, say), whose writes never stall.
bool fit_for(int flags, const struct stat& st) {
    return S_ISREG(st.st_mode) || ((flags & O_ACCMODE) != O_RDONLY && S_ISCHR(st.st_mode));
}

// fopen() of a regular file, close-on-exec from the start (so a child spawned by another thread
// at that moment cannot inherit it). Anything else (a directory, a FIFO, a socket, for reading a
// device) is refused at once with not_regular set, without waiting for a peer: the open does not
// block, and the descriptor blocks again only once it is known to be fit.
FILE* open_regular(const char* path, const char* mode, bool& not_regular) {
    not_regular = false;
    int flags = open_flags_of(mode) | O_CLOEXEC;
    int fd = open(path, flags | O_NONBLOCK, 0666);
    // A lease held by another process makes a non-blocking open of a regular file fail; such a
    // file is opened the ordinary way, waiting for the lease to be broken.
    if (fd < 0 && errno == EWOULDBLOCK)
        fd = open(path, flags, 0666);
    if (fd < 0) {
        // A directory, or a FIFO without a reader for writing: never a regular file.
        not_regular = errno == EISDIR || errno == ENXIO;
        return nullptr;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !fit_for(flags, st)) {
        not_regular = true;
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

// Copies src into dst in 64 KiB blocks, then gives dst src's owner, group and mode (through its
// descriptor, never a name that a link could redirect) and closes both.
int copy_open_files(unique_file src, unique_file dst) {
    int result = 0;
    char buffer[65536];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, src.get());
        if (n == 0) {
            // A read error is not the end of the file: the copy would be silently short.
            if (ferror(src.get()))
                result = ERR_FREAD_FAILED;
            break;
        }
        if (fwrite(buffer, 1, n, dst.get()) < n) {
            result = ERR_FWRITE_FAILED;
            break;
        }
    }
    // Owner and mode of the file actually read (a link's own mode would be 0777).
    struct stat st;
    if (fstat(fileno(src.get()), &st) == 0) {
        if (fchown(fileno(dst.get()), st.st_uid, st.st_gid) != 0) {
            // Only the owner or root may give a file away; the mode still applies.
        }
        fchmod(fileno(dst.get()), st.st_mode & 07777);
    }
    src.reset();
    // The last buffered block is written by fclose; its failure loses data too.
    if (!close_checked(dst) && result == 0)
        result = ERR_FWRITE_FAILED;
    return result;
}

// Deletes with unlink_once (0 or -1 with errno), retrying after random waits of up to 2 s for
// about 5 s. path is what quarn_failed_file reports when it stays.
template <typename UNLINK>
int unlink_retrying(UNLINK unlink_once, const char* path) {
    if (unlink_once() == 0 || errno == ENOENT)
        return 0;
    double start = now_seconds();
    do {
        sleep_seconds(random_fraction() * 2);
        // Gone meanwhile (another process removed it): nothing left to delete.
        if (unlink_once() == 0 || errno == ENOENT)
            return 0;
    } while (now_seconds() < start + 5);
    copy_bounded(quarn_failed_file, path, sizeof quarn_failed_file);
    return ERR_UNLINK_FAILED;
}

}  // namespace

bool path_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool is_directory(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symbolic_link(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int size_of_file(const char* path, double& size) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

FILE* open_file_retrying(const char* path, const char* mode) {
    if (!path || !mode)
        return nullptr;
    if (strchr(mode, 'r') && !path_exists(path))
        return nullptr;
    bool not_regular = false;
    FILE* f = open_regular(path, mode, not_regular);
    for (int retry = 0; !f && !not_regular && retry < 5; ++retry) {
        int error = errno;
        sleep_seconds(random_fraction());
        if (error != EINTR)
            return nullptr;
        f = open_regular(path, mode, not_regular);
    }
    return f;
}

int copy_file(const char* from, const char* to) {
    unique_file src(open_file_retrying(from, "r"));
    if (!src)
        return ERR_FOPEN_FAILED;
    unique_file dst(open_file_retrying(to, "w"));
    if (!dst)
        return ERR_FOPEN_FAILED;
    return copy_open_files(std::move(src), std::move(dst));
}

int copy_file_into(const char* from, unique_fd to) {
    unique_file src(open_file_retrying(from, "r"));
    if (!src || !to)
        return ERR_FOPEN_FAILED;
    unique_file dst(fdopen(to.get(), "w"));
    if (!dst)
        return ERR_FOPEN_FAILED;
    to.release();
    return copy_open_files(std::move(src), std::move(dst));
}

namespace {

// The code of the step that failed, its errno kept in error before anything else (the closing
// of the stream) can change it.
int failed_step(int code, int& error) {
    error = errno;
    return code;
}

// content under the name path, closed; 0 or the code of the step that failed.
int write_whole_file(const char* path, const std::string& content, bool sync, int& error) {
    unique_file f(open_file_retrying(path, "w"));
    if (!f)
        return failed_step(ERR_FOPEN_FAILED, error);
    if (fwrite(content.data(), 1, content.size(), f.get()) != content.size() ||
        fflush(f.get()) != 0)
        return failed_step(ERR_FWRITE_FAILED, error);
    if (sync && fsync(fileno(f.get())) != 0)
        return failed_step(ERR_FSYNC_FAILED, error);
    if (!close_checked(f))
        return failed_step(ERR_FWRITE_FAILED, error);
    return 0;
}

}  // namespace

int write_file_atomically(const char* path, const char* temporary, const std::string& content,
                          bool sync, int& error) {
    int result = write_whole_file(temporary, content, sync, error);
    if (result == 0 && rename(temporary, path) != 0)
        result = failed_step(ERR_RENAME_FAILED, error);
    if (result != 0 && result != ERR_FOPEN_FAILED)
        unlink(temporary);
    return result;
}

int sync_parent_directory(const std::string& path, int& error) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0)
        return failed_step(ERR_FSYNC_FAILED, error);
    return 0;
}

int write_record_atomically(const std::string& name, const std::string& content, int& error) {
    std::string temporary = name + ".new";
    int result = write_file_atomically(name.c_str(), temporary.c_str(), content, true, error);
    if (result)
        return result;
    // Without it the rename may be lost to a power cut while later deletions persist.
    return sync_parent_directory(name, error);
}

int remove_records(const std::initializer_list<const char*>& names) {
    int result = 0;
    const char* last = nullptr;
    for (const char* name : names) {
        if (remove_file_retrying(name) != 0)
            result = ERR_UNLINK_FAILED;
        last = name;
    }
    int error = 0;
    if (last && sync_parent_directory(last, error) != 0 && result == 0)
        result = ERR_FSYNC_FAILED;
    return result;
}

int make_directory(const char* path) {
    if (!path)
        return ERR_MKDIR_FAILED;
    if (is_directory(path))
        return 0;
    // mkdir then chmod gives 0771 whatever the umask, without touching the process-wide umask
    // that other threads' file creations depend on.
    if (mkdir(path, 0771) != 0)
        return ERR_MKDIR_FAILED;
    unique_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        fchmod(fd.get(), 0771);
    return 0;
}

int remove_file_retrying(const char* path) {
    if (!path || !entry_exists(path))
        return 0;
    return unlink_retrying([path] { return unlink(path); }, path);
}

int remove_file_beneath(int dirfd, const std::string& name) {
    std::string last;
    unique_fd parent = open_parent_beneath(dirfd, name, last);
    struct stat st;
    if (!parent || fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        // A link on the way: what it leads to is not ours to delete, now or after a wait.
        copy_bounded(quarn_failed_file, name.c_str(), sizeof quarn_failed_file);
        return ERR_UNLINK_FAILED;
    }
    int at = parent.get();
    return unlink_retrying([at, &last] { return unlinkat(at, last.c_str(), 0); }, name.c_str());
}

void make_absolute_path(const char* relative, char* out) {
    if (!getcwd(out, 4096))
        out[0] = '\0';
    if (relative && *relative) {
        append_bounded(out, "/", 4096);
        append_bounded(out, relative, 4096);
    }
}

int load_file_alloc(const char* path, char** text, unsigned max_len, bool tail) {
    *text = nullptr;
    double file_size;
    int retval = size_of_file(path, file_size);
    if (retval)
        return retval;
    bool not_regular = false;
    unique_file f(open_regular(path, "rb", not_regular));
    if (!f)
        return ERR_FOPEN_FAILED;
    size_t size = static_cast<size_t>(file_size);
    if (max_len && size > max_len) {
        if (tail)
            fseeko(f.get(), static_cast<off_t>(size - max_len), SEEK_SET);
        size = max_len;
    }
    char* block = static_cast<char*>(malloc(size + 1));
    if (!block)
        return ERR_MALLOC_FAILED;
    size_t n = fread(block, 1, size, f.get());
    block[n] = '\0';
    *text = block;
    return 0;
}

int load_file_string(const char* path, std::string& text, unsigned max_len, bool tail) {
    text.clear();
    char* block = nullptr;
    int retval = load_file_alloc(path, &block, max_len, tail);
    if (retval)
        return retval;
    text = block;
    free(block);
    return 0;
}

namespace {

bool lock_whole_file(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The locked file is still the one that the path names. A descriptor kept from an earlier
// attempt may lead to a file that its holder has deleted on release: a lock on it would
// exclude nobody who opens the path now.
bool still_named_by(int fd, const char* path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(path, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A file replaced this often while we lock it is as good as held by others.
constexpr int LOCK_ATTEMPTS = 3;

}  // namespace

int LOCK_FILE_HANDLE::acquire(const char* path) {
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (!fd) {
            fd.reset(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
            if (!fd)
                return ERR_OPEN_FAILED;
        }
        if (!lock_whole_file(fd.get()))
            return ERR_FCNTL_FAILED;
        if (still_named_by(fd.get(), path)) {
            locked = true;
            return 0;
        }
        fd.reset();  // the file went away under the lock: lock the one the path names now
    }
    return ERR_FCNTL_FAILED;
}

int LOCK_FILE_HANDLE::release(const char* path) {
    // The file goes while the lock still holds it, so nobody waiting can lock a file that is
    // about to disappear. Nothing was written to it: the lock ends with the descriptor.
    remove_file_retrying(path);
    fd.reset();
    locked = false;
    return 0;
}

DIRECTORY_LISTER::DIRECTORY_LISTER(const std::string& path) : dir(opendir(path.c_str())) {}

bool DIRECTORY_LISTER::next_entry(std::string& name) {
    if (!dir)
        return false;
    while (struct dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        name = entry->d_name;
        return true;
    }
    return false;
}
