#include "util/log.h"

#include <unistd.h>

#include <regex>
#include <string>

#include "gtest/gtest.h"

namespace {

const std::string prefix_pattern =
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \()" + std::to_string(getpid()) + R"(\): )";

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
        testing::internal::CaptureStderr();
        int n = log_line(c.format, c.arg);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, n) << c.format;
        EXPECT_TRUE(std::regex_match(out, std::regex(prefix_pattern + R"(([^]*)\n)"))) << out;
        EXPECT_EQ(c.message + "\n", out.substr(out.find("): ") + 3)) << c.format;
    }
}

TEST(LogLine, LongMessageIsNotCut) {
    std::string big(20000, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(20000, log_line("%s", big.c_str()));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(big + "\n", out.substr(out.find("): ") + 3));
}

TEST(LogLine, NullFormatWritesNothing) {
    const char* format = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, log_line(format));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
