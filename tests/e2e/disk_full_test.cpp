// A host disk that fills while a job runs: the slot is a small tmpfs that the test fills up
// beside the job, the guest's write then meets the full disk and the simulated VirtualBox
// pauses the VM by itself. The job waits, keeps its work and skips its checkpoints while the disk
// is short; once the test frees the room it resumes and ends as it would have without the wait.
// Everything here follows what the job log shows, never the clock.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e/harness.h"
#include "support/small_file_system.h"

namespace {

using test_support::CHECKPOINT_SKIPPED_NOTE;
using test_support::DISK_FULL_NOTE;
using test_support::ROOM_AGAIN_NOTE;
using test_support::take_room;
using test_support::text_after;

const char CHECKPOINT_DONE[] = "Checkpoint completed.";

// The job's VM has 32 MB: a checkpoint needs 96 MiB of room with the margin, which the slot's
// 160 MiB give until the filler takes all but a few.
const size_t SLOT_BYTES = 160u << 20;
const double LEFT_FREE = 4u << 20;

class DiskFull : public JobTest {
  protected:
    // Waits until the job log satisfies `ready`, or the job has ended.
    template <typename READY>
    bool wait_for_log(READY ready) {
        while (!job_over_) {
            if (ready(job_log()))
                return true;
            usleep(50000);
        }
        return false;
    }

    std::atomic<bool> job_over_{false};
};

TEST_F(DiskFull, PausedVmWaitsForRoomSkipsItsCheckpointsAndEndsWithTheRightElapsedTime) {
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
    test_support::SmallFileSystem disk(slot_dir, SLOT_BYTES);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";

    // Progress follows the elapsed time: 900 s of guest time make 0.45 when the wait counts for
    // nothing.
    job_file(
        "<os_name>Linux26</os_name>\n<memory_size_mb>32</memory_size_mb>\n"
        "<job_duration>2000</job_duration>\n<enable_shared_directory/>\n"
        "<completion_trigger_file>completion</completion_trigger_file>\n"
        "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n");
    guest_script("at 2 log booted\nat 900 complete 0\n");
    // After the first checkpoint, which comes at 660 s at the latest (the offset is below 600).
    fault_plan("disk-write 780 8388608\n");

    const std::string filler = slot_dir + "/filler";
    bool filled = false, freed = false;
    std::thread host([&] {
        if (!wait_for_log([](const std::string& log) {
                return log.find(CHECKPOINT_DONE) != std::string::npos;
            }))
            return;
        filled = take_room(filler, LEFT_FREE);
        // The wait outlasts three due checkpoints before the room comes back.
        if (!wait_for_log([](const std::string& log) {
                return count_lines(text_after(log, DISK_FULL_NOTE), CHECKPOINT_SKIPPED_NOTE) >= 3;
            }))
            return;
        freed = unlink(filler.c_str()) == 0;
    });
    JOB_OUTCOME r = run();
    job_over_ = true;
    host.join();

    std::string log = job_log();
    ASSERT_TRUE(filled) << log;
    ASSERT_TRUE(freed) << log;
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("temporary_exits"), 0) << r.output;
    EXPECT_EQ(count_lines(log, DISK_FULL_NOTE), 1) << log;
    EXPECT_EQ(count_lines(log, ROOM_AGAIN_NOTE), 1) << log;
    // A checkpoint counts again once there is room.
    EXPECT_GE(count_lines(text_after(log, ROOM_AGAIN_NOTE), CHECKPOINT_DONE), 1) << log;
    EXPECT_EQ(count_lines(log, "Checkpoint maintenance failed"), 0) << log;
    // The wait stopped the clock: the job's 900 s are about 0.45 of its duration, where the wait's
    // three checkpoint intervals would have added 0.09.
    double fraction = std::stod(r["fraction_done"]);
    EXPECT_GT(fraction, 0.43) << r.output;
    EXPECT_LT(fraction, 0.49) << r.output;
    // The VM was not resumed on every pass of the wait: once after it, and once per snapshot.
    std::string calls = this->calls();
    EXPECT_LE(count_lines(calls, " resume"), count_lines(calls, " take ") + 1) << calls;
}

}  // namespace

namespace {

// The guest asks for a temporary exit while the slot is short of room for the saved state: the
// VM is powered off instead, its last checkpoint kept, and the next run goes on from that
// checkpoint. With room again, the same request (the guest's time passes 780 s again after the
// restore) saves the state as usual; the client stops restarting the job there.
TEST_F(DiskFull, TemporaryExitWithoutRoomForTheSavedStateKeepsTheLastCheckpoint) {
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
    test_support::SmallFileSystem disk(slot_dir, SLOT_BYTES);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    job_file(
        "<os_name>Linux26</os_name>\n<memory_size_mb>32</memory_size_mb>\n"
        "<enable_shared_directory/>\n"
        "<completion_trigger_file>completion</completion_trigger_file>\n"
        "<temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n"
        "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n");
    guest_script("at 2 log booted\nat 780 temporary-exit 1\n");
    keep_registration = true;  // the job is not over: its VM stays, saved

    const std::string filler = slot_dir + "/filler";
    bool filled = false, freed = false;
    const char not_saved[] = "NOTE: The VM's state is not saved: the slot's disk has";
    std::thread host([&] {
        if (!wait_for_log([](const std::string& log) {
                return log.find(CHECKPOINT_DONE) != std::string::npos;
            }))
            return;
        filled = take_room(filler, LEFT_FREE);
        if (!wait_for_log(
                [&](const std::string& log) { return log.find(not_saved) != std::string::npos; }))
            return;
        freed = unlink(filler.c_str()) == 0;
    });
    JOB_OUTCOME r = run({"--max-restarts", "1"});
    job_over_ = true;
    host.join();

    std::string log = job_log();
    ASSERT_TRUE(filled) << log;
    ASSERT_TRUE(freed) << log;
    EXPECT_EQ(r["outcome"], "restart_limit") << r.output;
    EXPECT_EQ(r["finish_called"], "0");
    EXPECT_EQ(r.number("temporary_exits"), 2) << r.output;
    EXPECT_EQ(count_lines(log, not_saved), 1) << log;
    EXPECT_EQ(count_lines(log, "Restore completed."), 1) << log;
    // Powered off the first time, saved the second; never taken apart.
    std::string calls = this->calls();
    EXPECT_EQ(count_lines(calls, " savestate"), 1) << calls;
    EXPECT_LT(calls.find(" poweroff"), calls.find(" savestate")) << calls;
    EXPECT_EQ(count_lines(calls, "unregistervm"), 0) << calls;
    EXPECT_NE(registered_vms(), "");
}

}  // namespace
