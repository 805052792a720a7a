// A fresh temporary slot directory as the current directory, and job-log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class SlotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gk_jobs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        slot_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(slot_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(slot_, ec);
    }

    static void write_file(const std::string& name, const std::string& content) {
        std::ofstream(name, std::ios::binary) << content;
    }
    static std::string read_file(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The message parts of the job-log lines written to stderr while f runs.
    template <class F>
    static std::vector<std::string> logged(F&& f) {
        ::testing::internal::CaptureStderr();
        f();
        std::istringstream lines(::testing::internal::GetCapturedStderr());
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            size_t p = line.find("): ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 3));
        }
        return out;
    }

    std::string slot_;
    std::filesystem::path old_cwd_;
};
