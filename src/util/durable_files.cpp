#include "util/durable_files.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include "util/errors.h"
#include "util/handles.h"

namespace {

int failed_step(int code, int& error) {
    error = errno;
    return code;
}

// Shares the source's blocks where the file system can (the destination is empty): whole
// files only, so a source that grew since it was measured is cut back to size.
bool reflinked(int from, int to, long long size) {
#ifdef FICLONE
    struct stat st;
    if (ioctl(to, FICLONE, from) != 0 || fstat(to, &st) != 0)
        return false;
    if (st.st_size == size || (st.st_size > size && ftruncate(to, size) == 0))
        return true;
    // It shrank meanwhile: the plain copy says so.
    if (ftruncate(to, 0) != 0)
        return false;
#else
    (void)from;
    (void)to;
    (void)size;
#endif
    return false;
}

// The kernel may decline copy_file_range between these two files: a loop of reads and writes
// then does the same.
bool copy_range_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF;
}

int read_write_copy(int from, int to, long long offset, long long size, int& error) {
    char buffer[65536];
    while (offset < size) {
        size_t want = static_cast<size_t>(std::min<long long>(sizeof buffer, size - offset));
        ssize_t n = pread(from, buffer, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed_step(ERR_READ_FAILED, error);
        if (n == 0) {
            error = 0;
            return ERR_WRONG_SIZE;
        }
        for (ssize_t written = 0; written < n;) {
            ssize_t w = write(to, buffer + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return failed_step(ERR_WRITE_FAILED, error);
            written += w;
        }
        offset += n;
    }
    return 0;
}

// Exactly size bytes of from into the empty file to.
int copy_bytes(int from, int to, long long size, int& error) {
    if (reflinked(from, to, size))
        return 0;
    loff_t in = 0;
    while (in < size) {
        ssize_t n = copy_file_range(from, &in, to, nullptr, static_cast<size_t>(size - in), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && in == 0 && copy_range_unsupported(errno))
            return read_write_copy(from, to, 0, size, error);
        if (n < 0)
            return failed_step(ERR_WRITE_FAILED, error);
        if (n == 0) {
            error = 0;
            return ERR_WRONG_SIZE;
        }
    }
    return 0;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int copy_descriptor_atomically(int from, long long size, const std::string& path,
                               const std::string& temporary, int& error) {
    error = 0;
    unique_fd to(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to)
        return failed_step(ERR_FOPEN_FAILED, error);
    int rc = copy_bytes(from, to.get(), size, error);
    if (rc == 0 && fsync(to.get()) != 0)
        rc = failed_step(ERR_FSYNC_FAILED, error);
    if (rc == 0 && !close_checked(to))
        rc = failed_step(ERR_WRITE_FAILED, error);
    if (rc == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        rc = failed_step(ERR_RENAME_FAILED, error);
    if (rc != 0) {
        to.reset();
        unlink(temporary.c_str());
        return rc;
    }
    // The rename itself lasts only once the folder is on the disk.
    if (!sync_directory(folder_of(path)))
        return failed_step(ERR_FSYNC_FAILED, error);
    return 0;
}

bool sync_directory(const std::string& path) {
    unique_fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && fsync(folder.get()) == 0;
}
