#include "driver/guest_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "unit/driver/driver_test_util.h"

namespace {

class GuestExchange : public SlotDirTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("shared", 0771), 0);
        vm.completion_trigger_file = "done";
        vm.temporary_exit_trigger_file = "later";
        vm.fraction_done_filename = "progress";
    }
    vboxmanage::VBOX_VM vm;
};

TEST_F(GuestExchange, CompletionFile) {
    struct {
        const char* text;
        int status;
        bool notice;
        const char* message;
    } cases[] = {
        {"0\n1\ndone\n", 0, true, "done\n"},
        {"3\n", 1, false, ""},
        {"0", 0, false, ""},
        {"-1\n0\nline one\nline two", 1, false, "line one\nline two"},
        {"soon\nyes\n", 0, false, ""},              // no numbers count as 0
        {"4294967296\n4294967296\n", 1, true, ""},  // too large for an int: still not 0
    };
    for (const auto& c : cases) {
        write_file("shared/done", c.text);
        ASSERT_TRUE(completion_file_present(vm));
        int status = 99;
        bool notice = false;
        std::string message = "old";
        read_completion_file(status, notice, message, vm);
        EXPECT_EQ(status, c.status) << c.text;
        EXPECT_EQ(notice, c.notice) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST_F(GuestExchange, TemporaryExitFileKeepsItsDelayAndIsRemoved) {
    write_file("shared/later", "3600\n0\nback in an hour\n");
    ASSERT_TRUE(temporary_exit_file_present(vm));
    int delay = 0;
    bool notice = true;
    std::string message;
    read_temporary_exit_file(delay, notice, message, vm);
    EXPECT_EQ(delay, 3600);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "back in an hour\n");
    remove_temporary_exit_file(vm);
    EXPECT_FALSE(temporary_exit_file_present(vm));
}

TEST_F(GuestExchange, SymbolicLinksAndDirectoriesDoNotCount) {
    write_file("outside", "0\n1\nfrom outside the shared folder\n");
    ASSERT_EQ(symlink("../outside", "shared/done"), 0);
    EXPECT_FALSE(completion_file_present(vm));
    int status = 7;
    bool notice = false;
    std::string message;
    read_completion_file(status, notice, message, vm);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(message, "");

    ASSERT_EQ(mkdir("shared/later", 0771), 0);
    EXPECT_FALSE(temporary_exit_file_present(vm));

    vm.completion_trigger_file.clear();  // no name: never present
    EXPECT_FALSE(completion_file_present(vm));
}

TEST_F(GuestExchange, ProgressFile) {
    struct {
        const char* text;
        double expected;
    } cases[] = {
        {"0.25\n0.5\n", 0.5},
        {"1.7\n", 1},
        {"no number here\n", 0},
        {"  0.75\n", 0.75},
        {"-3\n", 0},
        {"0.4\nnan\ninf\n0x1p-1\n", 0.4},  // only decimal numbers count
        // Only the last 32 bytes are read.
        {"0.9\n                                        \n0.3\n", 0.3},
    };
    for (const auto& c : cases) {
        write_file("shared/progress", c.text);
        double fraction = 0.123;
        read_fraction_done_file(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, c.expected) << c.text;
    }
    unlink("shared/progress");
    double fraction = 0.4;
    read_fraction_done_file(fraction, vm);
    EXPECT_DOUBLE_EQ(fraction, 0.4);  // unreadable: unchanged
}

TEST_F(GuestExchange, GuestFileReadsAreBounded) {
    write_file("shared/big", std::string(100000, 'x') + "END");
    std::string text;
    ASSERT_TRUE(read_guest_file("shared/big", text, 1000, false));
    EXPECT_EQ(text.size(), 1000u);
    ASSERT_TRUE(read_guest_file("shared/big", text, 3, true));
    EXPECT_EQ(text, "END");
}

TEST_F(GuestExchange, OversizedTrickleFileIsRemovedUnsent) {
    write_file("shared/report", std::string(300 * 1024, 'x'));
    vm.trickle_trigger_files = {"report"};
    send_trigger_trickles(vm);
    struct stat st;
    EXPECT_NE(lstat("shared/report", &st), 0);
    EXPECT_NE(lstat("trickle_up.xml", &st), 0) << "a cut body is never sent";
}

TEST_F(GuestExchange, SymlinkedTrickleFileIsRemovedUnread) {
    write_file("secret", "do not send");
    ASSERT_EQ(symlink("../secret", "shared/report"), 0);
    vm.trickle_trigger_files = {"report"};
    send_trigger_trickles(vm);
    struct stat st;
    EXPECT_NE(lstat("shared/report", &st), 0);
    EXPECT_EQ(read_file("secret"), "do not send");
    EXPECT_NE(lstat("trickle_up.xml", &st), 0);
}

TEST(FloppyInitData, LineFormat) {
    APP_INIT_DATA aid;
    strcpy(aid.user_name, "alice");
    strcpy(aid.authenticator, "abc123");
    aid.userid = 7;
    aid.hostid = 9;
    aid.user_total_credit = 1.5;
    aid.host_total_credit = 0.1;
    EXPECT_EQ(lumo_init_data_text(aid),
              "QUARN_USERNAME=alice\nQUARN_AUTHENTICATOR=abc123\nQUARN_USERID=7\n"
              "QUARN_HOSTID=9\nQUARN_USER_TOTAL_CREDIT=1.5\n"
              "QUARN_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

}  // namespace
