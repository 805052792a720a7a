#include "driver/file_value_cache.h"

#include <gtest/gtest.h>

namespace {

struct stat identity(long long mtime_ns) {
    struct stat st {};
    st.st_dev = 8;
    st.st_ino = 1234;
    st.st_size = 7;
    st.st_mtim = {1700000000, mtime_ns};
    st.st_ctim = {1700000000, mtime_ns};
    return st;
}

// A file rewritten within one tick of its file system's clock keeps its identity: what was
// read counts only once a read at least the settling time after the identity was first seen.
TEST(FileValueCache, ARewriteThatKeepsTheTimesIsStillRead) {
    FILE_VALUE_CACHE cache(2);
    const struct stat st = identity(0);
    double value = -1;
    cache.read("progress", st, 0.25, 100);
    EXPECT_FALSE(cache.known("progress", st, value)) << "not yet settled";
    // Rewritten in the same tick: the same identity, another value, read again.
    cache.read("progress", st, 0.5, 101);
    EXPECT_FALSE(cache.known("progress", st, value)) << "1 s is within a coarse tick";
    cache.read("progress", st, 0.75, 102);
    ASSERT_TRUE(cache.known("progress", st, value));
    EXPECT_DOUBLE_EQ(value, 0.75) << "the value of the read that settled it";
}

TEST(FileValueCache, AnyChangeOfIdentityOrNameIsReadAgain) {
    FILE_VALUE_CACHE cache(2);
    const struct stat st = identity(0);
    cache.read("progress", st, 0.25, 100);
    cache.read("progress", st, 0.25, 103);
    double value = -1;
    ASSERT_TRUE(cache.known("progress", st, value));
    EXPECT_DOUBLE_EQ(value, 0.25);
    struct stat changed[6] = {st, st, st, st, st, st};
    changed[0].st_dev = 9;
    changed[1].st_ino = 1235;
    changed[2].st_size = 8;
    changed[3].st_mtim.tv_nsec = 1;
    changed[4].st_ctim.tv_nsec = 1;
    changed[5].st_mtim.tv_sec = 1700000001;
    for (const struct stat& c : changed)
        EXPECT_FALSE(cache.known("progress", c, value));
    EXPECT_FALSE(cache.known("other", st, value));
    // A new identity starts its settling time anew.
    cache.read("progress", changed[3], 0.5, 104);
    EXPECT_FALSE(cache.known("progress", changed[3], value));
    EXPECT_FALSE(cache.known("progress", st, value)) << "the old identity is forgotten";
}

}  // namespace
