// Trigger files' trickle-ups on a full disk and after a kill in the middle of a hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "driver/guest_exchange.h"
#include "hypervisor/vbox_vm.h"
#include "support/small_file_system.h"
#include "support/stderr_capture.h"
#include "support/text_lines.h"
#include "unit/driver/driver_test_util.h"

namespace {

using test_support::count_lines;
using test_support::file_exists;
using test_support::stderr_of;

class TriggerHandover : public SlotDirTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("shared", 0771), 0);
        vm.trickle_trigger_files = {"report"};
    }
    std::string send() {
        return stderr_of([&] { send_trigger_trickles(vm); });
    }
    vboxmanage::VBOX_VM vm;
};

// The record a run killed in the middle of a hand-over leaves for the trigger file as it is.
void leave_handover_record(const std::string& name) {
    struct stat st;
    ASSERT_EQ(lstat(("shared/" + name).c_str(), &st), 0);
    char line[128];
    snprintf(line, sizeof line, "%ju %ju %jd %jd %jd\n", static_cast<uintmax_t>(st.st_dev),
             static_cast<uintmax_t>(st.st_ino), static_cast<intmax_t>(st.st_size),
             static_cast<intmax_t>(st.st_mtim.tv_sec), static_cast<intmax_t>(st.st_mtim.tv_nsec));
    ASSERT_TRUE(test_support::write_file("vbox_trickle_handover.txt", line + name));
}

// Killed after the trickle-up was handed over, before the trigger file was removed: the next
// run removes the trigger and sends nothing again. Killed before the hand-over (the staged
// file still there): the trickle-up is sent as usual. A trigger the guest rewrote since is a
// new trickle either way.
TEST_F(TriggerHandover, AnInterruptedHandOverIsFinishedNotRepeated) {
    const char* const sent = "<variety>report</variety>\n<step>1</step>";
    struct {
        const char* name;
        bool staged;     // the killed run had only staged it
        bool rewritten;  // the guest wrote the trigger anew after the kill
        bool sent_again;
    } cases[] = {
        {"handed over", false, false, false},
        {"only staged", true, false, true},
        {"handed over, then rewritten", false, true, true},
    };
    for (const auto& c : cases) {
        write_file("shared/report", "<step>1</step>");
        leave_handover_record("report");
        if (c.staged) {
            write_file("trickle_up.xml.new", sent);
        } else {
            write_file("trickle_up.xml", sent);
            ASSERT_EQ(unlink("trickle_up.xml"), 0);  // the client took it
        }
        if (c.rewritten) {
            ASSERT_EQ(unlink("shared/report"), 0);
            write_file("shared/report", "<step>2</step>");
        }
        std::string log = send();
        EXPECT_EQ(count_lines(log, "Reporting a trickle. (report)"), c.sent_again ? 1 : 0)
            << c.name << ": " << log;
        EXPECT_EQ(count_lines(log, "was handed over before the last run ended"),
                  c.sent_again ? 0 : 1)
            << c.name << ": " << log;
        EXPECT_EQ(file_exists("trickle_up.xml"), c.sent_again) << c.name;
        if (c.sent_again) {
            EXPECT_EQ(read_file("trickle_up.xml"), c.rewritten ? "<variety>report</variety>\n"
                                                                 "<step>2</step>"
                                                               : sent)
                << c.name;
        }
        EXPECT_FALSE(file_exists("shared/report")) << c.name;
        EXPECT_FALSE(file_exists("vbox_trickle_handover.txt")) << c.name;
        EXPECT_FALSE(file_exists("trickle_up.xml.new")) << c.name;
        unlink("trickle_up.xml");
    }
}

// A trickle-up that the full disk does not take keeps its trigger file, which is sent once
// there is room again; the failure is logged once, not on every try.
TEST_F(TriggerHandover, AFullDiskKeepsTheTriggerForALaterPass) {
    ASSERT_EQ(mkdir("small", 0700), 0);
    test_support::SmallFileSystem disk("small", 4 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    ASSERT_EQ(chdir("small"), 0);
    ASSERT_EQ(mkdir("shared", 0771), 0);
    write_file("shared/report", "<step>1</step>");
    ASSERT_TRUE(test_support::fill_up("filler"));
    std::string log = send() + send() + send();
    EXPECT_EQ(count_lines(log, "Reporting a trickle. (report)"), 1) << log;
    EXPECT_EQ(count_lines(log, "quarn_send_trickle_up() failed: write() failed (-103)"), 1) << log;
    EXPECT_EQ(read_file("shared/report"), "<step>1</step>");
    for (const char* left : {"trickle_up.xml", "trickle_up.xml.new", "vbox_trickle_handover.txt",
                             "vbox_trickle_handover.txt.new"})
        EXPECT_FALSE(file_exists(left)) << left;

    ASSERT_EQ(unlink("filler"), 0);
    log = send();
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>report</variety>\n<step>1</step>");
    EXPECT_FALSE(file_exists("shared/report"));
    EXPECT_FALSE(file_exists("vbox_trickle_handover.txt"));
    ASSERT_EQ(chdir(".."), 0);
}

}  // namespace
