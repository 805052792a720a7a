#include "util/log.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"

namespace {

using namespace sys_support;

const std::string prefix_shape = "9999-99-99 99:99:99 (" + std::to_string(getpid()) + "): ";

TEST(LogLine, PrefixMessageAndLength) {
    struct {
        const char* format;
        const char* arg;
        std::string message;  // as written after the prefix
        int result;
    } cases[] = {
        {"VM is %s.", "online", "VM is online.", 13},
        {"\n%s", "two\nlines", "\ntwo\nlines", 10},
        {"%s", "", "", 0},
    };
    for (const auto& c : cases) {
        StderrCapture capture;
        int n = log_line(c.format, c.arg);
        std::string out = capture.text();
        EXPECT_EQ(c.result, n) << c.format;
        EXPECT_TRUE(starts_with_shape(out, prefix_shape)) << out;
        EXPECT_EQ(c.message + "\n", out.substr(prefix_shape.size())) << c.format;
    }
}

TEST(LogLine, LongMessageIsNotCut) {
    std::string big(20000, 'x');
    StderrCapture capture;
    EXPECT_EQ(20000, log_line("%s", big.c_str()));
    std::string out = capture.text();
    EXPECT_TRUE(starts_with_shape(out, prefix_shape)) << out.substr(0, 40);
    EXPECT_EQ(big + "\n", out.substr(prefix_shape.size()));
}

TEST(LogLine, NullFormatWritesNothing) {
    const char* format = nullptr;
    StderrCapture capture;
    EXPECT_EQ(0, log_line(format, 0));
    EXPECT_EQ("", capture.text());
}

}  // namespace
