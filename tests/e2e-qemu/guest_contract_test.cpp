// What a guest may do to its share on QEMU: keep it mounted (checkpoints are then skipped, the
// job goes on), leave links, FIFOs, device nodes and set-user-id files in it (none of them counts
// on the host), and the snapshot image that stays bounded however many checkpoints come.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "qemu_harness.h"
#include "support/program_run.h"

namespace {

using GuestContract = QemuJobTest;

// Size of the VM's snapshot image, -1 while there is none.
std::string state_image(const std::string& slot_dir) {
    glob_t found;
    std::string path;
    if (glob((slot_dir + "/quarn_*/vmstate.qcow2").c_str(), 0, nullptr, &found) == 0 &&
        found.gl_pathc == 1)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

long long state_image_size(const std::string& slot_dir) {
    struct stat st;
    std::string path = state_image(slot_dir);
    return !path.empty() && stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Snapshots the image holds now, read beside the running QEMU (-U); -1 when it cannot be read.
int snapshots_held(const std::string& slot_dir) {
    std::string path = state_image(slot_dir);
    if (path.empty())
        return -1;
    test_support::ProgramRun list =
        test_support::run_program({"qemu-img", "snapshot", "-l", "-U", path});
    if (!WIFEXITED(list.wait_status) || WEXITSTATUS(list.wait_status) != 0)
        return -1;
    std::istringstream lines(list.output);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += !line.empty() && isdigit(static_cast<unsigned char>(line[0]));
    return count;
}

TEST_F(GuestContract, AGuestThatKeepsTheShareMountedCompletesWithoutCheckpoints) {
    REQUIRE_QEMU();
    prepare_slot();
    // The first try waits out the retries (20 s), the next comes an interval later.
    CLIENT_OUTCOME r = run_session("steps=50,step=1,keep=1");
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("runs"), 1) << "a refused checkpoint never stops the VM";
    std::string log = job_log();
    EXPECT_GE(count_of(log, "Creating new snapshot for VM."), 2) << "tried again an interval on";
    EXPECT_EQ(count_of(log, "while the guest keeps the shared folder mounted"), 1)
        << "said once, with what the guest must do";
    EXPECT_NE(log.find("the guest must mount the 9p share"), std::string::npos);
    EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos);
    EXPECT_EQ(log.find("Powering off VM."), log.rfind("Powering off VM."))
        << "powered off only at the end";
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(restore_point(steps), 0u) << "one run from boot to the end";
    EXPECT_EQ(steps.back().step, 50);
}

TEST_F(GuestContract, LinksFifosDeviceNodesAndSetuidFilesOfTheGuestCountForNothing) {
    REQUIRE_QEMU();
    prepare_slot(
        "  <trickle_trigger_file>trickle_link</trickle_trigger_file>\n"
        "  <trickle_trigger_file>trickle_device</trickle_trigger_file>");
    CLIENT_OUTCOME r = run_session("steps=14,step=1,plant=1");
    std::string log = job_log();
    ASSERT_NE(log.find("Guest Log: planted"), std::string::npos) << log;
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r["trickles"], "0") << "a link's target or a device was sent";
    EXPECT_EQ(log.find("VM Temporary Exit File Detected."), std::string::npos) << "the FIFO";
    EXPECT_NE(log.find("can't read trickle trigger file trickle_link"), std::string::npos);
    EXPECT_NE(log.find("can't read trickle trigger file trickle_device"), std::string::npos);
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().step, 14) << "the planted link ended the job early";
    EXPECT_EQ(finished_steps(), 14);

    // On the host each is a plain file of the slot's user, without the guest's mode bits.
    for (const char* name : {"setuid", "temporary_exit"}) {
        struct stat st;
        ASSERT_EQ(lstat((slot_dir + "/shared/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07000, 0u) << name;
    }
}

TEST_F(GuestContract, TheSnapshotImageStaysBoundedOverManyCheckpoints) {
    REQUIRE_QEMU();
    prepare_slot();
    // As each checkpoint completes: the snapshots the image holds (old ones pruned) and its size.
    // How much of the guest's memory a snapshot holds depends on what the guest touched by then,
    // so the size is bounded by whole memory images, not by an early snapshot.
    std::vector<long long> sizes;
    int most_held = 0;
    int share_checks = 0;  // each snapshot first asks whether a 9p request is under way
    CLIENT_OUTCOME r = run_session("steps=45,step=1", {}, [&](double) {
        int taken = count_of(job_log(), "Checkpoint completed.");
        while (static_cast<int>(sizes.size()) < taken) {
            sizes.push_back(state_image_size(slot_dir));
            most_held = std::max(most_held, snapshots_held(slot_dir));
        }
        share_checks = std::max(share_checks, count_of(slot_file("qemu_trace.txt"),
                                                       "Command: qmp x-query-virtio-queue-status"));
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_GE(sizes.size(), 5u) << "too few checkpoints to tell";
    ASSERT_GT(sizes[1], 0);
    // Two snapshots live at the peak (the new one before the old is pruned).
    EXPECT_GE(most_held, 1) << "the snapshot list could not be read";
    EXPECT_LE(most_held, 2) << "old snapshots are not pruned";
    EXPECT_GE(share_checks, static_cast<int>(sizes.size()) - 1)
        << "snapshots taken without looking at the share's requests";
    const long long memory = 256LL << 20, margin = 64LL << 20;
    EXPECT_LE(sizes.back(), 2 * memory + margin)
        << "after checkpoint 2: " << sizes[1] << ", after " << sizes.size() << ": " << sizes.back();
}

// The slot on a file system without user extended attributes (ramfs; so are tmpfs before Linux
// 6.6, FAT and NFSv3): only where this process may mount one.
class SlotWithoutXattrs : public QemuJobTest {
  protected:
    void SetUp() override {
        QemuJobTest::SetUp();
        mounted = mount("ramfs", slot_dir.c_str(), "ramfs", 0, "mode=0755") == 0;
    }
    void TearDown() override {
        QemuJobTest::TearDown();
        if (mounted) {
            umount2(slot_dir.c_str(), MNT_DETACH);
            rmdir(slot_dir.c_str());
            rmdir(root.c_str());
        }
    }
    bool mounted = false;
};

TEST_F(SlotWithoutXattrs, TheGuestWritesItsFilesAndItsLinksStillCountForNothing) {
    REQUIRE_QEMU();
    if (!mounted)
        GTEST_SKIP() << "cannot mount a ramfs here";
    prepare_slot("  <trickle_trigger_file>trickle_link</trickle_trigger_file>");
    CLIENT_OUTCOME r = run_session("steps=10,step=1,plant=1");
    std::string log = job_log();
    EXPECT_NE(log.find("QEMU's mapped-file model"), std::string::npos);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["trickles"], "0");
    EXPECT_EQ(log.find("VM Temporary Exit File Detected."), std::string::npos);
    std::vector<GUEST_STEP> steps = guest_steps();
    ASSERT_FALSE(steps.empty()) << "the guest could not write into the share";
    EXPECT_EQ(steps.back().step, 10);
    EXPECT_EQ(finished_steps(), 10);
    EXPECT_GT(atof(r["fraction_done"].c_str()), 0.5) << r.output;
}

}  // namespace
