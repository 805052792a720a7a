// A host disk that fills under a real guest: the slot is a small tmpfs, the test takes nearly all
// of its room after the first checkpoint, and the guest then writes its disk until QEMU's image
// meets the full file system. QEMU stops the VM (io-error, no space); the job waits paused and
// skips its checkpoints, and once the test frees the room it goes on and completes, its work
// whole. Every step follows what the job log shows.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "qemu_harness.h"
#include "support/small_file_system.h"

namespace {

using DiskFullQemu = QemuJobTest;

const char DISK_FULL_NOTE[] = "NOTE: The host's disk is full: the hypervisor paused the VM.";
const char ROOM_AGAIN_NOTE[] = "NOTE: The host's disk has room again";
const char SKIPPED_NOTE[] = "NOTE: Checkpoint skipped: the slot's disk has";

double free_bytes(const std::string& folder) {
    struct statvfs fs;
    return statvfs(folder.c_str(), &fs) == 0 ? double(fs.f_bavail) * double(fs.f_frsize) : -1;
}

// Gives path `bytes` of the file system (mode 0: as its content; FALLOC_FL_KEEP_SIZE: room kept
// beyond its end, which appends then use). false when it cannot.
bool allocate(const std::string& path, int mode, double bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && bytes > 0 && fallocate(fd, mode, 0, off_t(bytes)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string after(const std::string& text, const char* marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at);
}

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
        } else if (stage == SHORT_OF_ROOM && log.find(SKIPPED_NOTE) != std::string::npos) {
            // The checkpoint short of room was skipped; now the guest fills the rest.
            allocate(slot_dir + "/shared/diskwrite", 0, 1);
            stage = GUEST_WRITING;
        } else if (stage == GUEST_WRITING &&
                   count_of(after(log, DISK_FULL_NOTE), SKIPPED_NOTE) >= 2) {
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
