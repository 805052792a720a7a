/*
 * Compares the build id the program finds in its own memory with the one readelf prints for its
 * executable, and checks the line written for crash reports. The first test covers the full id and
 * its truncation, the second the text and the load address.
 */
#include "util/build_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/scratch_files.h"

namespace {

// What binutils reads from the file of this test program.
std::string build_id_of_file() {
    char exe[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = 0;
    std::string command = std::string("readelf -n '") + exe + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string id;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string text(line);
        size_t at = text.find("Build ID: ");
        if (at != std::string::npos)
            id = text.substr(at + 10, text.find_last_not_of("\n ") - at - 9);
    }
    pclose(p);
    return id;
}

TEST(BuildId, MatchesTheNoteInTheFileAndIsCutToFit) {
    std::string expected = build_id_of_file();
    ASSERT_FALSE(expected.empty()) << "the test program carries no build id";

    char id[129];
    ASSERT_EQ(program_build_id(id, sizeof id), expected.size());
    EXPECT_EQ(id, expected);

    char small[7];
    // Seven bytes hold six digits and the terminating zero.
    EXPECT_EQ(program_build_id(small, sizeof small), 6u);
    EXPECT_EQ(std::string(small), expected.substr(0, 6));
    EXPECT_EQ(program_build_id(small, 0), 0u);
}

TEST(BuildId, LineForTheCrashHandler) {
    char id[129];
    ASSERT_GT(program_build_id(id, sizeof id), 0u);
    test_support::ScratchDir dir;
    std::string path = dir / "line";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    write_build_id_line(fileno(f));
    fclose(f);

    std::string line = dir.read("line");
    std::string head = std::string("Build ID: ") + id + ", load bias 0x";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    EXPECT_EQ(line.back(), '\n');
    // The bias is where this program's ELF header was loaded, less its link address.
    unsigned long bias = std::stoul(line.substr(head.size()), nullptr, 16);
    // Segments are mapped in whole pages, so the bias must be a multiple of the page size.
    EXPECT_EQ(bias % static_cast<unsigned long>(sysconf(_SC_PAGESIZE)), 0u) << line;
}

}  // namespace
