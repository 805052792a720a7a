#include "util/handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Handles, UniqueFdClosesOnScopeExitAndMovesOwnership) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        unique_fd a(raw);
        unique_fd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(Handles, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        unique_fd a(raw);
        EXPECT_EQ(a.release(), raw);
    }
    EXPECT_TRUE(is_open(raw));
    close(raw);
}

TEST(Handles, CheckedCloseReportsTheCloseAndEmptiesTheHandle) {
    unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(close_checked(fd));
    EXPECT_FALSE(fd);
    EXPECT_TRUE(close_checked(fd));  // nothing held

    unique_fd stale(1000);  // not an open descriptor
    EXPECT_FALSE(close_checked(stale));

    // A stream whose buffered data cannot be written reports it at the close.
    unique_file full(fopen("/dev/full", "we"));
    ASSERT_TRUE(full);
    fputs("data", full.get());
    EXPECT_FALSE(close_checked(full));
    EXPECT_FALSE(full);
}

}  // namespace

namespace {

TEST(Handles, CheckedCloseReportsAWriteThatFailedBeforeTheClose) {
    // Unbuffered: the write fails at once and the close has nothing left to flush.
    unique_file full(fopen("/dev/full", "we"));
    ASSERT_TRUE(full);
    setvbuf(full.get(), nullptr, _IONBF, 0);
    EXPECT_EQ(EOF, fputs("data", full.get()));
    EXPECT_FALSE(close_checked(full));
}

}  // namespace
