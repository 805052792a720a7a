// Everything written to standard error (descriptor 2) while the object lives, kept in an unnamed
// temporary file and read back on request.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

class StderrCapture {
  public:
    StderrCapture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        if (!file_ || saved_ < 0 || dup2(fileno(file_), STDERR_FILENO) < 0) {
            perror("cannot capture standard error");
            abort();
        }
    }
    ~StderrCapture() {
        restore();
        fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written so far; standard error goes back to where it went before.
    std::string text() {
        restore();
        std::string all;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

    FILE* file_ = nullptr;
    int saved_ = -1;
};

// What f writes to standard error.
template <typename F>
std::string stderr_of(F&& f) {
    StderrCapture capture;
    f();
    return capture.text();
}

}  // namespace test_support
