// The QEMU process's lifecycle without QEMU: a child that dies with its parent, and a pid file
// that names a process only while that process holds its lock.
#include "hypervisor/qemu/qemu_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hypervisor/qemu/deadline.h"
#include "qemu_test_support.h"
#include "util/errors.h"

namespace {

// Waits for the end of our child pid (a safety bound keeps a broken build from hanging).
bool reaped_within(pid_t pid, double seconds) {
    DEADLINE deadline(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (deadline.passed())
            return false;
        usleep(2000);
    }
    return true;
}

// A child that takes the lock of path as QEMU does, writes its pid there, says so on ready_fd
// and waits to be killed.
pid_t start_lock_holder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
            _exit(1);
        std::string text = std::to_string(getpid()) + "\n";
        if (write(fd, text.data(), text.size()) < 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok ? pid : -1;
}

TEST(QemuChild, DiesWhenItsParentIsKilled) {
    // The child's orphan comes to us, so its end can be seen and reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(report[0]);
        QEMU_CHILD child;
        std::string why;
        if (child.start({"sleep", "300"}, "/dev/null", {}, why) != 0)
            _exit(1);
        pid_t pid = child.pid();
        if (write(report[1], &pid, sizeof pid) != sizeof pid)
            _exit(1);
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    close(report[0]);
    kill(parent, SIGKILL);
    ASSERT_TRUE(reaped_within(parent, 30));
    EXPECT_TRUE(reaped_within(grandchild, 2)) << "the child outlived its parent";
    if (kill(grandchild, 0) == 0) {
        kill(grandchild, SIGKILL);
        reaped_within(grandchild, 30);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(QemuChild, EndsAreSeenAndOutputIsAppended) {
    qemu_test::ScratchDir dir;
    qemu_test::write_file("out.log", "before\n");
    QEMU_CHILD child;
    std::string why;
    ASSERT_EQ(
        child.start({"sh", "-c", "echo \"$LC_ALL\"; exit 3"}, "out.log", {"LC_ALL=C.UTF-8"}, why),
        0)
        << why;
    DEADLINE deadline(30);
    while (child.running() && !deadline.passed())
        usleep(2000);
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.pid(), 0) << "a reaped pid is no longer ours";
    EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 3);
    EXPECT_EQ(qemu_test::read_all("out.log"), "before\nC.UTF-8\n");
    EXPECT_TRUE(child.kill_and_reap(1)) << "nothing left to kill";

    QEMU_CHILD missing;
    EXPECT_EQ(missing.start({"no-such-program-guestkeeper"}, "out.log", {}, why), ERR_EXEC_FAILED);
    EXPECT_NE(why.find("no-such-program-guestkeeper"), std::string::npos);
}

TEST(QemuChild, KillAndReapEndsARunningChild) {
    QEMU_CHILD child;
    std::string why;
    ASSERT_EQ(child.start({"sleep", "300"}, "/dev/null", {}, why), 0) << why;
    EXPECT_TRUE(child.running());
    EXPECT_EQ(getpgid(child.pid()), child.pid()) << "a group of its own";
    EXPECT_TRUE(child.kill_and_reap(30));
    EXPECT_FALSE(child.running());
}

TEST(PidFileLock, OnlyTheLockHolderIsNamedAndSignalled) {
    qemu_test::ScratchDir dir;
    // A stale file naming a live process that holds no lock: the number means nothing.
    pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        pause();
        _exit(0);
    }
    qemu_test::write_file("stale.pid", std::to_string(stranger) + "\n");
    EXPECT_EQ(pid_file_holder("stale.pid"), 0);
    EXPECT_EQ(signal_pid_file_holder("stale.pid", stranger, SIGKILL), ERR_NOT_FOUND);
    EXPECT_EQ(pid_file_holder("missing.pid"), 0);

    pid_t holder = start_lock_holder("held.pid");
    ASSERT_GT(holder, 0);
    EXPECT_EQ(pid_file_holder("held.pid"), holder);
    EXPECT_EQ(signal_pid_file_holder("held.pid", stranger, SIGKILL), ERR_NOT_FOUND)
        << "a pid that does not hold the lock is never signalled";
    EXPECT_EQ(signal_pid_file_holder("held.pid", holder, SIGKILL), 0);
    EXPECT_TRUE(reaped_within(holder, 30));
    EXPECT_EQ(pid_file_holder("held.pid"), 0) << "the lock dies with its holder";

    EXPECT_FALSE(reaped_within(stranger, 0.2)) << "the stranger was signalled";
    kill(stranger, SIGKILL);
    reaped_within(stranger, 30);
}

}  // namespace
