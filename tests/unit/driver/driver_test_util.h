// A fresh scratch slot as the current directory for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_files.h"

using test_support::read_file;

class SlotDirTest : public ::testing::Test {
  protected:
    // A file the test cannot write fails it.
    static void write_file(const std::string& path, const std::string& text) {
        ASSERT_TRUE(test_support::write_file(path, text)) << path;
    }

  private:
    test_support::ScratchDir slot_{test_support::ScratchDir::entered};
};
