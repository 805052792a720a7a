/*
 * Checks how resolve_logical_name turns a logical name into a path. A file whose first line is a
 * soft_link element gives the path inside it, without the surrounding blanks; otherwise the name
 * itself is the answer, even when no such file exists. Both overloads, string and sized buffer,
 * must agree.
 */
#include "runtime/logical_names.h"

#include <unistd.h>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"

namespace {

using namespace sys_support;

TEST(ResolveLogicalName, BothForms) {
    ScratchDir dir;
    // The target holds a soft_link element itself, so following a second step, from linkfile or
    // through the symlink, would give a visibly wrong path.
    std::string target = dir.write("real_file", "<soft_link>should not be read</soft_link>\n");
    dir.write("linkfile", "<soft_link>" + dir.path() + "/real_file</soft_link>\nmore\n");
    dir.write("spaced", "<soft_link>  /x/y  </soft_link>\n");
    dir.write("plain", "just data\n");
    dir.write("second_line", "first\n<soft_link>/elsewhere</soft_link>\n");
    dir.write("empty", "");
    symlink(target.c_str(), (dir / "symlink").c_str());

    struct {
        const char* name;
        std::string expected;  // "" means the logical name itself
    } cases[] = {
        {"linkfile", dir.path() + "/real_file"},
        {"spaced", "/x/y"},
        {"plain", ""},
        {"second_line", ""},
        {"empty", ""},
        {"missing", ""},
        {"symlink", ""},  // the link is opened itself; its target is never read
    };
    for (const auto& c : cases) {
        std::string logical = dir / c.name;
        std::string expected = c.expected.empty() ? logical : c.expected;

        // Starts with other text, so a call that returns 0 without setting the output is caught.
        std::string physical = "old";
        EXPECT_EQ(0, resolve_logical_name(logical.c_str(), physical)) << c.name;
        EXPECT_EQ(expected, physical) << c.name;

        char buffer[512];
        EXPECT_EQ(0, resolve_logical_name(logical.c_str(), buffer, sizeof buffer)) << c.name;
        EXPECT_EQ(expected, buffer) << c.name;
    }
}

// Size 8 leaves room for seven characters and the terminator, whether the result is the name
// itself or a path read from a link file. Cutting still returns 0.
TEST(ResolveLogicalName, BufferFormCutsToSize) {
    ScratchDir dir;
    char buffer[8];
    EXPECT_EQ(0, resolve_logical_name("abcdefghijkl", buffer, 8));
    EXPECT_STREQ("abcdefg", buffer);

    std::string linkfile = dir.write("l", "<soft_link>/very/long/path</soft_link>\n");
    EXPECT_EQ(0, resolve_logical_name(linkfile.c_str(), buffer, 8));
    EXPECT_STREQ("/very/l", buffer);
}

TEST(ResolveLogicalName, NullNameLeavesOutputUntouched) {
    std::string physical = "untouched";
    EXPECT_EQ(ERR_NULL_POINTER, resolve_logical_name(nullptr, physical));
    EXPECT_EQ("untouched", physical);
    char buffer[16] = "untouched";
    EXPECT_EQ(ERR_NULL_POINTER, resolve_logical_name(nullptr, buffer, sizeof buffer));
    EXPECT_STREQ("untouched", buffer);
}

}  // namespace
