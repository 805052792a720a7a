/*
 * Checks that copy_descriptor_atomically either gives the target exactly the measured bytes or
 * leaves the old target in place, with the temporary file gone in both cases. One test runs a
 * table in which the source is as long as measured, longer, shorter or empty. The other fills a
 * small mounted file system so that a real write fails, then makes room and repeats the same call.
 */
#include "util/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "support/small_file_system.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"

namespace {

using namespace sys_support;

// lstat looks at the name itself, so even a dangling link left behind would count.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The copy holds the measured bytes from the file's start, whatever the descriptor's offset;
// one that cannot be made whole leaves the old file and no temporary behind.
TEST(CopyDescriptorAtomically, CopiesTheMeasuredBytesOrLeavesTheOldFile) {
    struct {
        const char* name;
        const char* source;
        // What the caller measured, which may differ from the source's length: of 20 bytes the
        // first 11 are copied, while 5 bytes cannot fill 11 and give ERR_WRONG_SIZE.
        long long size;
        int result;
        const char* after;
    } cases[] = {
        {"whole", "guest bytes", 11, 0, "guest bytes"},
        {"grown since measured", "guest bytes and more", 11, 0, "guest bytes"},
        {"shrank since measured", "guest", 11, ERR_WRONG_SIZE, "old"},
        {"empty", "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        dir.write("source", c.source);
        dir.write("target", "old");
        unique_fd from(open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(from);
        // A copy that began at this offset would yield "st bytes" instead of "guest bytes".
        ASSERT_EQ(lseek(from.get(), 3, SEEK_SET), 3);
        int error = -1;
        EXPECT_EQ(copy_descriptor_atomically(from.get(), c.size, dir / "target", dir / "target.new",
                                             error),
                  c.result)
            << c.name;
        EXPECT_EQ(test_support::read_file(dir / "target"), c.after) << c.name;
        EXPECT_FALSE(exists(dir / "target.new")) << c.name;
    }
}

// On a full disk the copy fails, the file that was there stays, and so does nothing else.
TEST(CopyDescriptorAtomically, AFullDiskLeavesTheOldFile) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "small").c_str(), 0700), 0);
    // Twice the size of the copy, so it is the filler that makes the first attempt fail, and the
    // second fits once the filler is gone.
    test_support::SmallFileSystem disk(dir / "small", 256 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    dir.write("source", std::string(128 * 1024, 'g'));
    dir.write("small/target", "old");
    ASSERT_TRUE(test_support::fill_up(dir / "small/filler"));
    unique_fd from(open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
    int error = 0;
    int rc = copy_descriptor_atomically(from.get(), 128 * 1024, dir / "small/target",
                                        dir / "small/target.new", error);
    EXPECT_EQ(rc, ERR_WRITE_FAILED);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(test_support::read_file(dir / "small/target"), "old");
    EXPECT_FALSE(exists(dir / "small/target.new"));
    ASSERT_EQ(unlink((dir / "small/filler").c_str()), 0);
    // Uses the same descriptor again, so the failed attempt must not have spoiled it for a full
    // copy.
    EXPECT_EQ(copy_descriptor_atomically(from.get(), 128 * 1024, dir / "small/target",
                                         dir / "small/target.new", error),
              0)
        << "once there is room again";
    EXPECT_EQ(test_support::read_file(dir / "small/target"), std::string(128 * 1024, 'g'));
}

}  // namespace
