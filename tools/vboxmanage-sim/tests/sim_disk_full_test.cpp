// A host disk that fills, as VirtualBox meets it: the guest's write that does not fit pauses the
// VM from inside, with the real log lines; saved states fail with VERR_DISK_FULL while the disk
// is short; a resume holds once there is room. The slot is a small tmpfs that the test fills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "support/small_file_system.h"
#include "support/text_lines.h"

namespace {

using namespace sim_fixture;
using test_support::count_of;

const char DISK_FULL_ERROR[] = "errorID=DevAHCI_DISKFULL";

// The lines of the real log of such a pause, which has no time stamps.
std::vector<std::string> real_pause_lines() {
    std::string text;
    sim::read_file(std::string(GK_SOURCE_DIR) +
                       "/tests/fixtures/vboxmanage-real/"
                       "vbox-log-excerpt-disk-full-paused-unknownhost-vunknown.txt",
                   text);
    return test_support::lines_of(text);
}

// Takes all but `left` bytes of the file system that holds folder, in the file at path.
bool take_room(const std::string& folder, const std::string& path, double left) {
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0)
        return false;
    double take = double(fs.f_bavail) * double(fs.f_frsize) - left;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && take > 0 && fallocate(fd, 0, 0, off_t(take)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

TEST_F(Sim, AWriteThatMeetsAFullDiskPausesTheVmUntilAResumeFindsRoom) {
    test_support::SmallFileSystem disk(slot, 64u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    mkdir((slot + "/shared").c_str(), 0755);
    write_file(home + "/sim-plan.txt", "disk-write 0.5 8388608\n");
    const std::string script_text = "at 100 poweroff\n";
    build("vm", script_text);
    const std::string image = slot + "/vm.vdi";
    const long long script_size = static_cast<long long>(script_text.size());
    ASSERT_TRUE(take_room(slot, slot + "/filler", 4u << 20));
    start("vm");

    ASSERT_TRUE(eventually([&] { return state("vm") == "paused"; }));
    std::string log = vm_log("vm");
    std::vector<std::string> real = real_pause_lines();
    ASSERT_EQ(real.size(), 3u);
    for (const std::string& line : real)  // each after its own time stamp, in the real order
        EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << line << "\nnot in\n" << log;
    EXPECT_LT(log.find(real[0]), log.find(real[2]));
    double paused_at = guest_time("vm");
    EXPECT_EQ(sim::file_size(image), script_size);  // nothing of the write that did not fit

    // The VM's 256 MB do not fit either: its saved states fail as the real tool's do.
    for (auto cmd : {std::vector<std::string>{"snapshot", "vm", "take", "s1"},
                     std::vector<std::string>{"controlvm", "vm", "savestate"}}) {
        RUN r = run(cmd);
        EXPECT_EQ(r.status, 1) << cmd[0];
        EXPECT_NE(r.output.find("(VERR_DISK_FULL)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos) << r.output;
    }
    EXPECT_EQ(state("vm"), "paused");
    EXPECT_EQ(run({"snapshot", "vm", "list"}).status, 1);  // none was taken

    // A resume on the full disk meets it again at once.
    ASSERT_EQ(run({"controlvm", "vm", "resume"}).output, "");
    ASSERT_TRUE(eventually([&] { return count_of(vm_log("vm"), DISK_FULL_ERROR) == 2; }));
    EXPECT_TRUE(eventually([&] { return state("vm") == "paused"; }));
    EXPECT_LT(guest_time("vm"), paused_at + 0.5);

    // With room again the resume holds, the write lands and guest time goes on.
    ASSERT_EQ(unlink((slot + "/filler").c_str()), 0);
    ASSERT_EQ(run({"controlvm", "vm", "resume"}).output, "");
    EXPECT_TRUE(eventually([&] { return guest_time("vm") > paused_at + 1; }));
    EXPECT_EQ(state("vm"), "running");
    EXPECT_EQ(count_of(vm_log("vm"), DISK_FULL_ERROR), 2u);
    EXPECT_EQ(sim::file_size(image), script_size + 8388608);
    std::string script;
    ASSERT_TRUE(sim::read_file(image, script, 65536));
    std::vector<std::string> problems;
    EXPECT_EQ(sim::parse_guest_script(script, problems).events.size(), 1u);
    EXPECT_TRUE(problems.empty());
    run({"controlvm", "vm", "poweroff"});
}

}  // namespace
