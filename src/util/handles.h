// Owning handles for descriptors and streams: closed on scope exit, or closed on purpose with
// the close's own result where the data written through them must be known to have landed.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

// Closes a FILE on scope exit: unique_file f(open_file_retrying(p, "r"));
struct file_closer {
    void operator()(FILE* f) const {
        if (f)
            fclose(f);
    }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Closes a directory stream on scope exit: unique_dir d(opendir(path));
struct dir_closer {
    void operator()(DIR* d) const {
        if (d)
            closedir(d);
    }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// A file descriptor owned by one scope; move-only. A negative value holds nothing.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what it holds (the result is not looked at) and takes fd.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Closes the stream or descriptor now and says whether everything written through it landed:
// false when the close failed (buffered data may be lost, or a deferred write error surfaced)
// or, for a stream, when an earlier write on it had failed. The handle is empty afterwards in
// every case; an empty handle closes as true.
bool close_checked(unique_file& file);
bool close_checked(unique_fd& fd);
