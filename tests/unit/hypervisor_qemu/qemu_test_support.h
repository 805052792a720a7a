// Fixtures for the QEMU backend's unit tests, on the project's shared test helpers.
#pragma once

#include <string>

#include "support/scratch_files.h"
#include "support/stderr_capture.h"

namespace qemu_test {

using test_support::read_file;
using test_support::StderrCapture;
using test_support::write_file;

inline std::string read_all(const std::string& path) {
    return read_file(path);
}

// A fresh directory that is the working directory for the object's life.
class ScratchDir : public test_support::ScratchDir {
  public:
    ScratchDir() : test_support::ScratchDir(entered) {}
};

inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace qemu_test
