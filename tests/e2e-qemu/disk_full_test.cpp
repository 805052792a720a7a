// A host disk that fills under a real guest: the slot is a small tmpfs, the test takes nearly all
// of its room after the first checkpoint, and the guest then writes its disk until QEMU's image
// meets the full file system. QEMU stops the VM (io-error, no space); the job waits paused and
// skips its checkpoints, and once the test frees the room it goes on and completes, its work
// whole. Every step follows what the job log shows.
#include <fcntl.h>
#include <unistd.h>

#include "qemu_harness.h"
#include "support/small_file_system.h"
#include "support/text_lines.h"

namespace {

using DiskFullQemu = QemuJobTest;

using test_support::allocate;
using test_support::CHECKPOINT_SKIPPED_NOTE;
using test_support::DISK_FULL_NOTE;
using test_support::free_bytes;
using test_support::ROOM_AGAIN_NOTE;
using test_support::text_after;

TEST_F(DiskFullQemu, JobWaitsPausedOnAFullHostDiskAndCompletesOnceThereIsRoom) {
    REQUIRE_QEMU();
    // The VM's 256 MB make a checkpoint need 320 MiB of room; the slot's 640 MiB hold that
    // beside the images until the filler takes all but 4 MiB.
    test_support::SmallFileSystem disk(slot_dir, 640u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    prepare_slot();
    // A disk that QEMU fills leaves no byte for the job log either: room kept for it in advance
    // keeps the log readable (the client and the job only append to it).
    ASSERT_TRUE(allocate(slot_dir + "/stderr.txt", FALLOC_FL_KEEP_SIZE, 1 << 20));

    const std::string filler = slot_dir + "/filler";
    enum { BEFORE_CHECKPOINT, SHORT_OF_ROOM, GUEST_WRITING, ROOM_FREED } stage = BEFORE_CHECKPOINT;
    bool filled = false, freed = false;
    auto host = [&](double) {
        std::string log = job_log();
        if (stage == BEFORE_CHECKPOINT && log.find("Checkpoint completed.") != std::string::npos) {
            filled = allocate(filler, 0, free_bytes(slot_dir) - (4u << 20));
            stage = SHORT_OF_ROOM;
        } else if (stage == SHORT_OF_ROOM &&
                   log.find(CHECKPOINT_SKIPPED_NOTE) != std::string::npos) {
            // The checkpoint short of room was skipped; now the guest fills the rest.
            allocate(slot_dir + "/shared/diskwrite", 0, 1);
            stage = GUEST_WRITING;
        } else if (stage == GUEST_WRITING &&
                   count_of(text_after(log, DISK_FULL_NOTE), CHECKPOINT_SKIPPED_NOTE) >= 2) {
            freed = unlink(filler.c_str()) == 0;
            stage = ROOM_FREED;
        }
    };
    CLIENT_OUTCOME r = run_session("steps=50,step=1,diskwrite=16", {}, host);

    std::string log = job_log();
    ASSERT_TRUE(filled) << log;
    ASSERT_TRUE(freed) << log;
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("runs"), 1) << "no temporary exit";
    EXPECT_EQ(count_of(log, DISK_FULL_NOTE), 1) << log;
    EXPECT_EQ(count_of(log, ROOM_AGAIN_NOTE), 1) << log;
    EXPECT_EQ(count_of(log, "Checkpoint maintenance failed"), 0) << log;
    EXPECT_EQ(count_of(log, "VM Premature Shutdown Detected."), 0) << log;
    EXPECT_EQ(count_of(log, "gurumeditation"), 0) << "a full disk is no crash";
    EXPECT_NE(log.find("Guest Log: wrote 16 MB to the disk"), std::string::npos) << log;

    // The work is whole: one boot, every step once and in order.
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_EQ(steps.size(), 50u);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].boot, steps.front().boot) << "the guest booted again";
        EXPECT_EQ(steps[i].step, int(i) + 1);
    }
    EXPECT_EQ(finished_steps(), 50);
}

}  // namespace
