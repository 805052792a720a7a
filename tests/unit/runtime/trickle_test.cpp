/*
 * Checks trickle-up messages, upload requests and upload status by looking at the files they leave
 * in the slot and the notices on the shared channels. The child runs the sending side, and the
 * parent, or the child itself in the status test, acts as the client that reads notices and
 * removes or supplies files. Parent and child are coordinated only by time, so the waits on one
 * side must fit within the limits on the other.
 */
#include "runtime/trickle.h"

#include "runtime_test_support.h"
#include "util/errors.h"

using namespace runtime_test;

namespace {

TEST(TrickleUp, FileForms) {
    TempSlot slot;
    Child child(slot, [] {
        // The file holds the variety in a line of its own, followed by the text exactly as given;
        // with an empty text only the variety line remains.
        EXPECT_EQ(quarn_send_trickle_up("progress", "<p>0.5</p>\n"), 0);
        EXPECT_EQ(read_file("trickle_up.xml"), "<variety>progress</variety>\n<p>0.5</p>\n");
        // Standalone (no runtime started): no client would ever take it, so the next replaces it.
        EXPECT_FALSE(quarn_trickle_up_waiting());
        EXPECT_EQ(quarn_send_trickle_up("empty", ""), 0);
        EXPECT_EQ(read_file("trickle_up.xml"), "<variety>empty</variety>\n");
        EXPECT_EQ(quarn_send_trickle_up(nullptr, "x"), ERR_NULL_POINTER);

        EXPECT_EQ(quarn_upload_file("result.dat"), 0);
        EXPECT_TRUE(file_exists("quarn_ufr_result.dat"));
        // An upload request is just an empty file whose name carries the requested name after the
        // prefix.
        EXPECT_EQ(read_file("quarn_ufr_result.dat"), "");
        EXPECT_EQ(quarn_upload_file(static_cast<const char*>(nullptr)), ERR_NULL_POINTER);
        // The slash puts the request into a directory that does not exist, so the file cannot be
        // created.
        EXPECT_EQ(quarn_upload_file(std::string("missing_dir/x")), ERR_FOPEN_FAILED);
    });
    EXPECT_EQ(child.wait(), 0);
}

// Notices wait for the client to empty the channel and then go out as one message, trickle-up
// first. A second trickle-up waits until the client has taken the first (by removing the file)
// and then gets a notice of its own.
TEST(TrickleUp, NoticesRetryWhileChannelIsFullAndTrickleUpsWaitForTheClient) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    // Occupies the channel before the runtime starts, so its first notice cannot go out yet.
    ASSERT_TRUE(block->trickle_up.send("not yet read"));
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        ASSERT_EQ(quarn_send_trickle_up("a", "first"), 0);
        EXPECT_TRUE(quarn_trickle_up_waiting());
        // Refused without touching the waiting file, which the parent later finds still holding
        // the first text.
        EXPECT_EQ(quarn_send_trickle_up("b", "second"), ERR_IN_PROGRESS);
        ASSERT_EQ(quarn_upload_file("out.zip"), 0);
        // Succeeds only once the parent has removed the file. That happens after roughly 4 to 6 s
        // of its waits, hence the limit of 8 s.
        EXPECT_TRUE(wait_for([] { return quarn_send_trickle_up("b", "second") == 0; }, 8));
        // The second notice is sent by the timer thread, so the process has to live on for a while
        // after the call.
        sleep_seconds(2);
    });
    char out[SHM_CHANNEL_TEXT_MAX + 1];
    usleep(2500000);  // two whole-second passes with the channel full
    ASSERT_TRUE(block->trickle_up.receive(out));
    EXPECT_STREQ(out, "not yet read");
    ASSERT_TRUE(wait_for([&] { return block->trickle_up.receive(out); }, 2));
    EXPECT_STREQ(out, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>a</variety>\nfirst");
    usleep(1500000);
    EXPECT_FALSE(block->trickle_up.has_message()) << "nothing new until the client took it";
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>a</variety>\nfirst");

    // Removing the file is how the client shows it has taken the trickle-up; reading the notice
    // alone does not free the place for the next.
    ASSERT_EQ(unlink((slot / "trickle_up.xml").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return block->trickle_up.receive(out); }, 3));
    EXPECT_STREQ(out, "<have_new_trickle_up/>\n");
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>b</variety>\nsecond");
    EXPECT_EQ(child.wait(), 0);
}

// A run that ended before its notice went out leaves a trickle-up nobody announced: the next
// run announces it once, and its own waits behind it.
TEST(TrickleUp, OneLeftByAnEarlierRunIsAnnouncedOnce) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    slot.write("trickle_up.xml", "<variety>old</variety>\nleft behind");
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        // Three tries a second apart cover the time before and after the old file is announced;
        // the announcement must not make room for a new one.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(quarn_send_trickle_up("new", "mine"), ERR_IN_PROGRESS);
            sleep_seconds(1);
        }
        EXPECT_TRUE(wait_for([] { return quarn_send_trickle_up("new", "mine") == 0; }, 8));
        sleep_seconds(2);
    });
    char out[SHM_CHANNEL_TEXT_MAX + 1];
    ASSERT_TRUE(wait_for([&] { return block->trickle_up.receive(out); }, 3));
    EXPECT_STREQ(out, "<have_new_trickle_up/>\n");
    // Several whole-second passes go by with the file still there, any of which could wrongly
    // announce it again.
    usleep(3000000);
    EXPECT_FALSE(block->trickle_up.has_message()) << "announced once";
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>old</variety>\nleft behind");
    ASSERT_EQ(unlink((slot / "trickle_up.xml").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return block->trickle_up.receive(out); }, 3));
    EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>new</variety>\nmine");
    EXPECT_EQ(child.wait(), 0);
}

TEST(UploadStatus, StatusFilesArrivingOnNotice) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        ASSERT_EQ(quarn_upload_file("result.dat"), 0);
        // A request by itself yields no status; that takes a status file and a notice.
        EXPECT_EQ(quarn_get_upload_status("result.dat"), ERR_NOT_FOUND);
        struct {
            const char* file;
            const char* content;
        } files[] = {
            {"quarn_ufs_result.dat", "<status>0</status>\n"},
            {"quarn_ufs_log.txt", "<file_upload_status><status>-127</status>\n"},
            {"quarn_ufs_weird", "<status>12abc\n"},
            {"quarn_ufs_untagged", "0\n"},
            {"quarn_ufs_empty", ""},
            {"quarn_ufs_second_line", "\n<status>0</status>\n"},
            {"quarn_ufs_not_a_number", "<status>ok</status>\n"},
            {"quarn_ufr_result.dat", "<status>5</status>\n"},  // a request, not a status
        };
        for (const auto& f : files)
            write_file(f.file, f.content);
        ASSERT_TRUE(deliver(shm->trickle_down, "<upload_file_status/>"));
        ASSERT_TRUE(wait_for([] { return quarn_get_upload_status("result.dat") == 0; }, 2));
        // The files may be read in any order, so finding result.dat does not mean the others are
        // done.
        usleep(200000);
        struct {
            const char* name;
            int status;
        } expected[] = {{"result.dat", 0},
                        {"log.txt", -127},
                        {"weird", 12},
                        {"untagged", ERR_NOT_FOUND},
                        {"empty", ERR_NOT_FOUND},
                        {"second_line", ERR_NOT_FOUND},
                        {"not_a_number", ERR_NOT_FOUND},
                        {"result", ERR_NOT_FOUND}};
        for (const auto& e : expected)
            EXPECT_EQ(quarn_get_upload_status(e.name), e.status) << e.name;
        // A later notice appends the files again; the first record stays the answer.
        write_file("quarn_ufs_result.dat", "<status>-1</status>\n");
        ASSERT_TRUE(deliver(shm->trickle_down, "<upload_file_status/>"));
        // The answer is expected to stay 0, so there is no change to wait for.
        usleep(300000);
        EXPECT_EQ(quarn_get_upload_status("result.dat"), 0);
    });
    EXPECT_EQ(child.wait(), 0);
    std::string log = slot.read("stderr.txt");
    // Each rejected file must be named in the log; weird is not in this list because its number
    // was accepted.
    for (const char* name : {"untagged", "empty", "second_line", "not_a_number"}) {
        std::string line = std::string(" handle_upload_file_status: can't parse quarn_ufs_") + name;
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("can't parse quarn_ufs_result.dat"), std::string::npos) << log;
}

}  // namespace
