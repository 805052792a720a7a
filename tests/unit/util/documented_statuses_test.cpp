// The negative statuses that the README and the manual page list, with the value a shell sees:
// the process exit status keeps only the status's low eight bits.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/scratch_files.h"
#include "util/errors.h"

namespace {

using Statuses = std::map<int, int>;  // status -> the exit status a shell sees

Statuses statuses_in(const std::string& text, const std::regex& row) {
    Statuses found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            found[-std::stoi(m[1])] = std::stoi(m[2]);
    }
    return found;
}

TEST(DocumentedStatuses, EachNegativeStatusIsSeenAsItsLowByte) {
    Statuses readme = statuses_in(test_support::read_file(GK_SOURCE_DIR "/README.md"),
                                  std::regex(R"(\| -(\d+) \| (\d+) \| .*)"));
    Statuses manual = statuses_in(test_support::read_file(GK_SOURCE_DIR "/docs/guestkeeper.1"),
                                  std::regex(R"re(\.BR \\-(\d+) " \(seen as (\d+)\)")re"));
    ASSERT_GE(readme.size(), 4u);
    EXPECT_EQ(readme, manual) << "the README and the manual page list different statuses";
    for (const auto& [status, seen] : readme) {
        EXPECT_EQ(seen, status & 0xff) << status;
        EXPECT_NE(std::string(error_text(status)), "Error " + std::to_string(status))
            << status << " is no code of the error table";
    }
}

}  // namespace
