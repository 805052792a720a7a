/*
 * Checks that a checkpoint on disk is either the new one or the previous one, whatever step of the
 * write fails. The program defines its own fsync() and rename(), which pass through to the kernel
 * unless a test switches on a fault. Most failure tests write a good checkpoint first, make the
 * next update fail, and then compare the file with FIRST_CHECKPOINT. Other tests cover the exact
 * text written, the reading of odd or damaged files, and the record that ties a checkpoint to its
 * job.
 */
#include "jobs/vbox_checkpoint.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "support/job_compare.h"
#include "unit/jobs/slot_fixture.h"

using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// How this test program's rename() misbehaves: it stands in for the C library's, so the
// checkpoint writer's rename can be made to fail or to die half way.
enum class RenameFault { none, fail, kill };
// Read by the rename() below on each call in this process, so a test sets it after the writes that
// must succeed. A forked child has its own copy.
std::atomic<RenameFault> rename_fault{RenameFault::none};
// And its fsync(), which can be made to fail on folders only.
std::atomic<bool> folder_sync_fails{false};

}  // namespace

// Declared without noexcept by the C library: it is a cancellation point.
extern "C" int fsync(int fd) {
    struct stat st;
    // Regular files still sync, so the temporary file's own sync succeeds and the error appears at
    // the folder, after the rename.
    if (folder_sync_fails.load() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    // The system call is made directly because calling fsync() here would call this function
    // again.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
    switch (rename_fault.load()) {
        case RenameFault::fail:
            errno = EIO;
            return -1;
        case RenameFault::kill:
            // SIGKILL cannot be caught, so the process ends here with no clean-up and the rename
            // below is not done.
            raise(SIGKILL);
            break;
        case RenameFault::none:
            break;
    }
    // Does what rename() does, relative to the current directory, without calling this function
    // again.
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

const char FIRST_CHECKPOINT[] =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>125.500000</elapsed_time>\n"
    "    <cpu_time>30.000000</cpu_time>\n"
    "    <webapi_port>0</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

class VboxCheckpointTest : public SlotTest {
  protected:
    void TearDown() override {
        // The switches are globals that outlive the fixture. Resetting them here also covers a
        // test that an ASSERT ended early, which would otherwise pass its fault on to the next
        // test.
        rename_fault = RenameFault::none;
        folder_sync_fails = false;
    }
    // The previous checkpoint is still there and still parses to its values.
    void expect_first_checkpoint_intact() {
        EXPECT_EQ(read_file("vbox_checkpoint.xml"), FIRST_CHECKPOINT);
        // A fresh object is needed: parse() keeps fields the file does not mention, so reusing cp
        // could hide a value missing from the file.
        VBOX_CHECKPOINT back;
        EXPECT_EQ(back.parse(), 0);
        EXPECT_EQ(back.elapsed_time, 125.5);
        EXPECT_EQ(back.cpu_time, 30);
    }
    VBOX_CHECKPOINT cp;
};

TEST_F(VboxCheckpointTest, WritesFilesByteForByteAndPortFilesOnce) {
    EXPECT_EQ(cp.update(125.5, 30), 0);
    EXPECT_EQ(read_file("vbox_checkpoint.xml"), FIRST_CHECKPOINT);
    EXPECT_EQ(read_file("vbox_webapi.xml"), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    EXPECT_FALSE(std::filesystem::exists("vbox_checkpoint.xml.new"));

    cp.webapi_port = 8080;
    cp.remote_desktop_port = 5901;
    // Two extremes of the number format: 0.0000004 rounds to 0.000000 at six decimals, and 1e6 is
    // written out as 1000000.000000 without an exponent.
    EXPECT_EQ(cp.update(0.0000004, 1e6), 0);
    EXPECT_EQ(read_file("vbox_checkpoint.xml"),
              "<vbox_checkpoint>\n"
              "    <elapsed_time>0.000000</elapsed_time>\n"
              "    <cpu_time>1000000.000000</cpu_time>\n"
              "    <webapi_port>8080</webapi_port>\n"
              "    <remote_desktop_port>5901</remote_desktop_port>\n"
              "</vbox_checkpoint>\n");
    // The port files still say 0 although both ports have changed: an existing port file is not
    // written again.
    EXPECT_EQ(read_file("vbox_webapi.xml"), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");

    // A missing port file is written by the next checkpoint with the ports of that moment.
    std::filesystem::remove("vbox_webapi.xml");
    EXPECT_EQ(cp.write(), 0);
    EXPECT_EQ(read_file("vbox_webapi.xml"), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
}

TEST_F(VboxCheckpointTest, ParsesBackWhatWasWrittenAndKeepsUnmentionedFields) {
    cp.elapsed_time = 3600.25;
    cp.cpu_time = 1799.5;
    cp.webapi_port = 34567;
    cp.remote_desktop_port = 45678;
    ASSERT_EQ(cp.write(), 0);
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_TRUE(test_support::same_fields(back, cp));

    write_file("vbox_checkpoint.xml",
               "<?xml version=\"1.0\"?>\n<vbox_checkpoint>\n<elapsed_time>5</elapsed_time>\n"
               "<extra>1</extra>\n</vbox_checkpoint>\n");
    // `back` still holds the values of the first parse, so cpu_time and the port must survive a
    // file that names neither. The unknown element is reported as three pieces: its tag, its
    // content and its closing tag.
    std::vector<std::string> log = logged([&] { EXPECT_EQ(back.parse(), 0); });
    EXPECT_EQ(back.elapsed_time, 5);
    EXPECT_EQ(back.cpu_time, 1799.5);
    EXPECT_EQ(back.remote_desktop_port, 45678);
    EXPECT_THAT(log, ElementsAre("VBOX_CHECKPOINT::parse(): unexpected text extra",
                                 "VBOX_CHECKPOINT::parse(): unexpected text 1",
                                 "VBOX_CHECKPOINT::parse(): unexpected text /extra"));
    back.clear();
    EXPECT_EQ(back.elapsed_time, 0);
    EXPECT_EQ(back.cpu_time, 0);
    EXPECT_EQ(back.webapi_port, 0);
    EXPECT_EQ(back.remote_desktop_port, 0);
}

// A value that cannot be a time or a port counts as absent: the field keeps its value.
TEST_F(VboxCheckpointTest, UnreadableValuesAreLoggedAndLeftOut) {
    // The log shows the parsed number printed again, not the file's own text: -infinity comes out
    // as -inf and -0.5 as -0.500000.
    struct {
        const char* element;
        const char* logged;
    } cases[] = {
        {"<elapsed_time>nan</elapsed_time>", "unreadable elapsed_time nan, left out"},
        {"<elapsed_time>-nan</elapsed_time>", "unreadable elapsed_time -nan, left out"},
        {"<elapsed_time>inf</elapsed_time>", "unreadable elapsed_time inf, left out"},
        {"<cpu_time>-infinity</cpu_time>", "unreadable cpu_time -inf, left out"},
        {"<cpu_time>-0.5</cpu_time>", "unreadable cpu_time -0.500000, left out"},
        {"<webapi_port>-1</webapi_port>", "unreadable webapi_port -1, left out"},
        {"<remote_desktop_port>-5901</remote_desktop_port>",
         "unreadable remote_desktop_port -5901, left out"},
    };
    for (const auto& c : cases) {
        write_file("vbox_checkpoint.xml",
                   std::string("<vbox_checkpoint>\n") + c.element + "\n</vbox_checkpoint>\n");
        VBOX_CHECKPOINT back;
        // Start values other than 0, the cleared state, so that a field reset by a bad value would
        // be noticed.
        back.elapsed_time = 700;
        back.cpu_time = 30;
        back.webapi_port = 8080;
        back.remote_desktop_port = 5901;
        std::vector<std::string> log = logged([&] { EXPECT_EQ(back.parse(), 0) << c.element; });
        EXPECT_THAT(log, ElementsAre(std::string("VBOX_CHECKPOINT::parse(): ") + c.logged))
            << c.element;
        EXPECT_EQ(back.elapsed_time, 700) << c.element;
        EXPECT_EQ(back.cpu_time, 30) << c.element;
        EXPECT_EQ(back.webapi_port, 8080) << c.element;
        EXPECT_EQ(back.remote_desktop_port, 5901) << c.element;
    }
}

TEST_F(VboxCheckpointTest, MissingOrBrokenFilesFail) {
    std::vector<std::string> log = logged([&] { EXPECT_EQ(cp.parse(), -108); });
    EXPECT_THAT(log,
                ElementsAre("VBOX_JOB::parse(): can't open checkpoint file vbox_checkpoint.xml"));

    // A file that opens but has another root element gives -112, where a missing file gave -108.
    write_file("vbox_checkpoint.xml", "<vbox_job></vbox_job>");
    EXPECT_EQ(cp.parse(), -112);

    // Cut short: an error, with the values read so far kept.
    write_file("vbox_checkpoint.xml", "<vbox_checkpoint><cpu_time>7.5</cpu_time><webapi_port>");
    EXPECT_EQ(cp.parse(), -112);
    EXPECT_EQ(cp.cpu_time, 7.5);
}

TEST_F(VboxCheckpointTest, FailedRenameKeepsPreviousFile) {
    ASSERT_EQ(cp.update(125.5, 30), 0);
    rename_fault = RenameFault::fail;
    // The temporary file has been written by the time rename() fails, so the writer must also
    // remove it, as checked below.
    std::vector<std::string> log = logged([&] { EXPECT_EQ(cp.update(999, 999), -109); });
    EXPECT_THAT(log, ElementsAre(StartsWith("ERROR: can't write vbox_checkpoint.xml: ")));
    expect_first_checkpoint_intact();
    EXPECT_FALSE(std::filesystem::exists("vbox_checkpoint.xml.new"));
}

TEST_F(VboxCheckpointTest, ProcessKilledBeforeRenameKeepsPreviousFile) {
    ASSERT_EQ(cp.update(125.5, 30), 0);
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and it could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child's memory alone, so the parent's rename() still works for the last
        // update of this test.
        rename_fault = RenameFault::kill;
        cp.update(999, 999);
        // Reached only if update() came back without dying in rename(); the signal check in the
        // parent then fails. _exit keeps the child from running the rest of the test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The new text was fully written, only not yet published.
    EXPECT_NE(read_file("vbox_checkpoint.xml.new").find("999.000000"), std::string::npos);
    expect_first_checkpoint_intact();
    // The next write starts over and succeeds.
    EXPECT_EQ(cp.update(1, 2), 0);
    EXPECT_FALSE(std::filesystem::exists("vbox_checkpoint.xml.new"));
}

// The new file is renamed in when the folder's sync fails; the write fails, so the file must still
// name the last checkpoint.
TEST_F(VboxCheckpointTest, FailedFolderSyncPutsThePreviousCheckpointBack) {
    ASSERT_EQ(cp.update(125.5, 30), 0);
    // Switched on after the first update, which needs a working folder sync to leave a good
    // checkpoint behind.
    folder_sync_fails = true;
    std::vector<std::string> log = logged([&] { EXPECT_EQ(cp.update(999, 999), -217); });
    folder_sync_fails = false;
    EXPECT_THAT(log, ElementsAre("ERROR: can't write vbox_checkpoint.xml: Input/output error"));
    expect_first_checkpoint_intact();
}

TEST_F(VboxCheckpointTest, UnwritableTemporaryFileKeepsPreviousFile) {
    ASSERT_EQ(cp.update(125.5, 30), 0);
    // A directory under the temporary name makes opening it for writing fail, even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir("vbox_checkpoint.xml.new", 0700), 0);
    std::vector<std::string> log = logged([&] { EXPECT_EQ(cp.update(999, 999), -108); });
    EXPECT_THAT(log, ElementsAre("ERROR: can't write vbox_checkpoint.xml: Is a directory"));
    expect_first_checkpoint_intact();
}

}  // namespace

namespace {

// Builds an identity by hand with the machine and job file fixed, so two of them can differ in the
// image alone and how_jobs_differ has one possible answer.
JOB_IDENTITY job_with_image(const char* image) {
    JOB_IDENTITY id;
    id.machine = "quarn_a";
    id.image = image;
    id.job_file = "digest";
    return id;
}

TEST_F(VboxCheckpointTest, CheckpointBelongsToTheJobItsRecordNames) {
    const JOB_IDENTITY mine = job_with_image("1:2:3.0"), other = job_with_image("1:2:4.0");
    std::string why;
    // With no checkpoint in the slot there is nothing to disown, so the answer is false. Once a
    // checkpoint exists, a missing record turns it to true, as shown further down.
    EXPECT_FALSE(checkpoint_of_other_job(mine, why)) << "no checkpoint yet";
    // Must come before update(), which writes the record from the identity given here.
    cp.belongs_to(mine);
    ASSERT_EQ(cp.update(125.5, 30), 0);
    EXPECT_EQ(read_file("vbox_checkpoint_job.txt"), mine.text() + "\n");
    EXPECT_FALSE(checkpoint_of_other_job(mine, why));
    EXPECT_TRUE(checkpoint_of_other_job(other, why));
    EXPECT_EQ(why, "another disk image");

    ASSERT_EQ(unlink("vbox_checkpoint_job.txt"), 0);
    EXPECT_TRUE(checkpoint_of_other_job(mine, why)) << "a checkpoint that names no job";

    EXPECT_EQ(remove_checkpoint_files(), 0);
    for (const char* name : {"vbox_checkpoint.xml", "vbox_webapi.xml", "vbox_remote_desktop.xml"})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

// A checkpoint file whose job is not on record would be another job's to the next run.
TEST_F(VboxCheckpointTest, NoCheckpointFileWithoutItsJobsRecord) {
    // Blocks the record's temporary file, not the checkpoint's. Since the checkpoint file is then
    // absent too, the record must be written first and its failure must stop the write.
    ASSERT_EQ(mkdir("vbox_checkpoint_job.txt.new", 0700), 0);
    cp.belongs_to(job_with_image("1:2:3.0"));
    std::vector<std::string> log = logged([&] { EXPECT_EQ(cp.update(125.5, 30), -108); });
    EXPECT_THAT(log, ElementsAre("ERROR: can't write vbox_checkpoint_job.txt: Is a directory"));
    EXPECT_FALSE(std::filesystem::exists("vbox_checkpoint.xml"));
    ASSERT_EQ(rmdir("vbox_checkpoint_job.txt.new"), 0);
    // cp still holds the identity from belongs_to(), so a plain retry is enough once the obstacle
    // is gone.
    EXPECT_EQ(cp.update(125.5, 30), 0) << "the next write records the job first";
    EXPECT_TRUE(std::filesystem::exists("vbox_checkpoint_job.txt"));
}

}  // namespace
