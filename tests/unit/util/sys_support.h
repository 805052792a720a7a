// Test support for the file and process helpers: the shared scratch folder, stderr capture,
// environment overrides, forked children and a lock held by another process.
#pragma once

#include <unistd.h>

#include <string>

#include "support/env_override.h"
#include "support/forked_child.h"
#include "support/scratch_files.h"
#include "support/stderr_capture.h"
#include "util/files.h"

// A namespace of its own, so that fixtures of the same name elsewhere never collide.
namespace sys_support {

using test_support::EnvOverride;
using test_support::run_in_child;
using test_support::ScratchDir;
using test_support::StderrCapture;

// Another process that holds the lock on path until it is told to go; with release it lets the
// lock go (deleting the file) before it ends, otherwise its end alone ends the lock.
class LockHolder {
  public:
    LockHolder(const std::string& path, bool release) {
        if (pipe(ready_) != 0 || pipe(done_) != 0)
            return;
        child_.start([&] {
            LOCK_FILE_HANDLE lock;
            char c = lock.acquire(path.c_str()) == 0 ? 'y' : 'n';
            (void)!write(ready_[1], &c, 1);
            (void)!read(done_[0], &c, 1);  // holds until told
            if (release)
                lock.release(path.c_str());
            return 0;
        });
        if (read(ready_[0], &answer_, 1) != 1)
            answer_ = 0;
    }
    ~LockHolder() {
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
            if (fd >= 0)
                close(fd);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // 'y' when it got the lock, 'n' when it did not, 0 when it never said.
    char answer() const { return answer_; }
    // Tells it to go; true once it has ended well.
    bool let_go() {
        (void)!write(done_[1], "x", 1);
        return child_.wait() == 0;
    }

  private:
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
    char answer_ = 0;
    test_support::ForkedChild child_;
};

// text starts with shape, where '9' stands for any digit, 'A' for an upper-case and 'a' for a
// lower-case letter, and every other character for itself.
inline bool starts_with_shape(const std::string& text, const std::string& shape) {
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
                  : shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
                  : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                                    : c == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace sys_support
