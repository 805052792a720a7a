// Fixtures for the QEMU backend's unit tests: a scratch working directory and small file
// helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratch_files.h"

namespace qemu_test {

using scratch::read_all;

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh directory that is the working directory for the object's life.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/gk-qemu-test-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
        char cwd[4096];
        previous = getcwd(cwd, sizeof cwd) ? cwd : "/";
        if (!path.empty() && chdir(path.c_str()) != 0)
            path.clear();
    }
    ~ScratchDir() {
        if (chdir(previous.c_str()) != 0) {
        }
        if (!path.empty())
            scratch::remove_tree(path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path;
    std::string previous;
};

// Standard error (the job log) into a file for the object's life; text() reads it so far.
class StderrCapture {
  public:
    StderrCapture() {
        char tmpl[] = "/tmp/gk-qemu-stderr-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        unlink(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() {
        fflush(stderr);
        return read_all(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace qemu_test
