/*
 * Exercises the memory block that client and job share, in its two forms: a System V segment found
 * by key and a mapped file in a directory. Each form is attached a second time, as the job would
 * do it, and messages are passed between the two mappings. The rest is about cleanup: the block
 * must vanish after remove(), after the destructor, and when a killed owner leaves the work to its
 * guard process.
 */
#include "shared_block.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_files.h"
#include "util/process.h"

namespace {

using test_support::file_exists;
using test_support::ScratchDir;

// The job's side sees the block through its key exactly as the runtime attaches it.
TEST(SharedBlock, SystemVSegmentIsSharedAndRemoved) {
    SHARED_BLOCK b;
    std::string error;
    ASSERT_EQ(0, b.create_system_v(error)) << error;
    int key = b.system_v_key();
    EXPECT_EQ(key, b.init_data_key());
    // Key 0 is IPC_PRIVATE, which can't be used to find an existing segment, and -1 is what the
    // file form reports as its key, so neither may come out here.
    EXPECT_NE(0, key);
    EXPECT_NE(-1, key);
    EXPECT_TRUE(system_v_segment_exists(key));

    void* p = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &p));
    CLIENT_SHM* job = static_cast<CLIENT_SHM*>(p);
    ASSERT_TRUE(b.block()->control.send("<suspend/>"));
    char text[SHM_CHANNEL_TEXT_MAX + 1];
    ASSERT_TRUE(job->control.receive(text));
    EXPECT_STREQ("<suspend/>", text);
    ASSERT_TRUE(job->status.send("<fraction_done>0.5</fraction_done>"));
    // The status message just sent is still unread, so the failed receive below shows that clear()
    // dropped it.
    b.clear();
    EXPECT_FALSE(b.block()->status.receive(text));
    shmdt(p);

    b.remove();
    EXPECT_FALSE(system_v_segment_exists(key));
    EXPECT_EQ(nullptr, b.block());
    b.remove();  // again: harmless
}

TEST(SharedBlock, FileBlockIsSharedAndRemoved) {
    ScratchDir t;
    {
        SHARED_BLOCK b;
        std::string error;
        ASSERT_EQ(0, b.create_file(t.path(), error)) << error;
        EXPECT_EQ(-1, b.init_data_key());
        EXPECT_EQ(t / "quarn_mmap_file", b.file_path());
        void* p = nullptr;
        ASSERT_EQ(0, attach_shmem_file((t / "quarn_mmap_file").c_str(), &p));
        ASSERT_TRUE(b.block()->heartbeat.send("<heartbeat/>"));
        char text[SHM_CHANNEL_TEXT_MAX + 1];
        ASSERT_TRUE(static_cast<CLIENT_SHM*>(p)->heartbeat.receive(text));
        EXPECT_STREQ("<heartbeat/>", text);
    }
    EXPECT_FALSE(file_exists(t / "quarn_mmap_file"));  // the destructor removed it
}

// A client killed outright cannot clean up; its guard does.
TEST(SharedBlock, GuardRemovesTheBlockOfAKilledOwner) {
    ScratchDir t;
    for (bool use_file : {false, true}) {
        int pipe_fds[2];
        // The pipe makes the parent wait until the guard is running; a kill before that would
        // leave nobody to remove the block.
        ASSERT_EQ(0, pipe(pipe_fds));
        pid_t owner = fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
            close(pipe_fds[0]);
            SHARED_BLOCK* b = new SHARED_BLOCK;  // never destroyed: we die by SIGKILL
            std::string error;
            int rc = use_file ? b->create_file(t.path(), error) : b->create_system_v(error);
            if (rc == 0)
                rc = b->start_guard(error);
            int key = rc == 0 ? b->system_v_key() : 0;
            if (write(pipe_fds[1], &key, sizeof key) != sizeof key || rc)
                _exit(1);
            pause();
            _exit(0);
        }
        // If the parent kept its own write end open, the read below would block forever when the
        // child dies without writing.
        close(pipe_fds[1]);
        int key = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof key), read(pipe_fds[0], &key, sizeof key));
        close(pipe_fds[0]);
        if (use_file)
            EXPECT_TRUE(file_exists(t / "quarn_mmap_file"));
        else
            EXPECT_TRUE(system_v_segment_exists(key));
        kill(owner, SIGKILL);
        waitpid(owner, nullptr, 0);
        bool gone = false;
        // The guard works on its own time after the owner's death, so poll for up to 100 * 20 ms =
        // 2 s.
        for (int i = 0; i < 100 && !gone; i++) {
            gone = use_file ? !file_exists(t / "quarn_mmap_file") : !system_v_segment_exists(key);
            if (!gone)
                usleep(20000);
        }
        EXPECT_TRUE(gone) << (use_file ? "file" : "System V segment") << " left behind";
    }
}

// After a normal removal the guard must not touch anything (the segment's id may already be
// someone else's).
TEST(SharedBlock, GuardEndsAfterNormalRemoval) {
    SHARED_BLOCK b;
    std::string error;
    ASSERT_EQ(0, b.create_system_v(error)) << error;
    ASSERT_EQ(0, b.start_guard(error)) << error;
    b.remove();
    // The guard was reaped by remove(): no child of ours is left.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    // ECHILD means there is no child at all; a guard still running would give 0, an unreaped one
    // its pid. A child left over from an earlier test in this process would fail this as well.
    EXPECT_EQ(ECHILD, errno);
}

}  // namespace
