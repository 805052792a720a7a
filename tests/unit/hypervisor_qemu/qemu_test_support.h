// Fixtures for the QEMU backend's unit tests: a scratch working directory and small file
// helpers.
#pragma once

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

}  // namespace qemu_test
