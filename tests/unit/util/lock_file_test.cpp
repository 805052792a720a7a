// The slot lock between processes at the moment one of them lets it go: a process must never
// lock a file that is about to be deleted, or two jobs would share the slot.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/errors.h"
#include "util/files.h"

namespace {

// While set, this test program's unlink() first asks another process whether the file it is
// about to delete can be locked.
std::atomic<bool> probe_unlink{false};
std::atomic<int> lockable_at_unlink{-1};  // 1: another process could lock it, 0: it could not

bool another_process_can_lock(const char* path) {
    return sys_support::run_in_child([path] {
               LOCK_FILE_HANDLE other;
               return other.acquire(path) == 0 ? 1 : 0;
           }) == 1;
}

}  // namespace

extern "C" int unlink(const char* path) noexcept {
    if (probe_unlink.exchange(false)) {
        int saved = errno;
        lockable_at_unlink = another_process_can_lock(path) ? 1 : 0;
        errno = saved;
    }
    return unlinkat(AT_FDCWD, path, 0);
}

namespace {

using sys_support::ScratchDir;

TEST(LockFileRelease, TheFileIsDeletedWhileStillLocked) {
    ScratchDir dir;
    std::string path = dir / "quarn_lockfile";
    LOCK_FILE_HANDLE lock;
    ASSERT_EQ(0, lock.acquire(path.c_str()));
    probe_unlink = true;
    EXPECT_EQ(0, lock.release(path.c_str()));
    EXPECT_EQ(0, lockable_at_unlink.load()) << "the lock was let go before its file was deleted";
    EXPECT_FALSE(path_exists(path.c_str()));
    EXPECT_EQ(-1, lock.fd.get());
}

// A second process waits with the descriptor of its failed attempt while the holder releases
// (deleting the file); a third then comes. Only one of the two may hold the slot.
TEST(LockFileRelease, AWaiterWithAnOldDescriptorAndANewcomerNeverBothHoldIt) {
    ScratchDir dir;
    std::string path = dir / "quarn_lockfile";
    sys_support::LockHolder holder(path, true);
    ASSERT_EQ('y', holder.answer());

    LOCK_FILE_HANDLE waiter;
    EXPECT_EQ(ERR_FCNTL_FAILED, waiter.acquire(path.c_str()));
    ASSERT_TRUE(holder.let_go());

    EXPECT_EQ(0, waiter.acquire(path.c_str()));
    EXPECT_TRUE(path_exists(path.c_str())) << "the waiter holds a file that nobody else sees";
    EXPECT_FALSE(another_process_can_lock(path.c_str())) << "a newcomer locked the slot too";
    EXPECT_EQ(0, waiter.release(path.c_str()));
}

}  // namespace
