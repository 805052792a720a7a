// A fresh scratch slot as the current directory for each test, and job-log capture.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_files.h"
#include "support/stderr_capture.h"

using test_support::read_file;
using test_support::write_file;

class SlotTest : public ::testing::Test {
  protected:
    // The message parts of the job-log lines written to stderr while f runs.
    template <class F>
    static std::vector<std::string> logged(F&& f) {
        std::istringstream lines(test_support::stderr_of(f));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            size_t p = line.find("): ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 3));
        }
        return out;
    }

    test_support::ScratchDir slot_{test_support::ScratchDir::entered};
};
