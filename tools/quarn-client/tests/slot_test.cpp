/*
 * Tests the files that client and job exchange through a slot directory, and the parsing of
 * message texts. First a slot is filled from a job folder; later tests play the job by writing its
 * marker files and let the client's functions read, answer or take them. Upload requests and
 * trickles are used up when handled, so a second call must find nothing, while exit files have a
 * removal call of their own. The message tests need no directory and feed strings straight to the
 * parser.
 */
#include "slot.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "messages.h"
#include "support/scratch_files.h"
#include "util/errors.h"

namespace {

using test_support::file_exists;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

TEST(Slot, PrepareCopiesTheJobFolder) {
    ScratchDir t;
    mkdir((t / "job").c_str(), 0755);
    mkdir((t / "job/shared").c_str(), 0755);
    write_file(t / "job/vbox_job.xml", "<vbox_job/>\n");
    write_file(t / "job/shared/input.txt", "in");
    write_file(t / "job/.hidden", "no");
    symlink((t / "job/vbox_job.xml").c_str(), (t / "job/linked.xml").c_str());
    std::string error;
    // The slot directory does not exist yet; prepare_slot() has to create it, subfolders included.
    ASSERT_EQ(0, prepare_slot(t / "job", t / "slot", error)) << error;
    EXPECT_EQ("<vbox_job/>\n", read_file(t / "slot/vbox_job.xml"));
    EXPECT_EQ("in", read_file(t / "slot/shared/input.txt"));
    EXPECT_EQ("<vbox_job/>\n", read_file(t / "slot/linked.xml"));  // content, not a link
    struct stat st;
    // lstat() looks at the entry itself; stat() would follow a link and report the regular file
    // behind it.
    ASSERT_EQ(0, lstat((t / "slot/linked.xml").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(file_exists(t / "slot/.hidden"));

    // A link planted in the slot is replaced, not written through.
    write_file(t / "victim", "keep");
    unlink((t / "slot/vbox_job.xml").c_str());
    symlink((t / "victim").c_str(), (t / "slot/vbox_job.xml").c_str());
    // This second call runs over a slot that is already filled, so existing copies must not make
    // it fail.
    ASSERT_EQ(0, prepare_slot(t / "job", t / "slot", error)) << error;
    EXPECT_EQ("keep", read_file(t / "victim"));
    EXPECT_EQ("<vbox_job/>\n", read_file(t / "slot/vbox_job.xml"));

    // The job folder itself, or a folder inside it, is no slot: its files stay intact.
    EXPECT_EQ(ERR_INVALID_PARAM, prepare_slot(t / "job", t / "job", error));
    // The path goes through shared and back up, so it means job/slot, a folder that does not exist
    // yet. It must be refused all the same.
    EXPECT_EQ(ERR_INVALID_PARAM, prepare_slot(t / "job", t / "job/shared/../slot", error));
    EXPECT_NE(std::string::npos, error.find("lies inside the job folder")) << error;
    // Copying a file onto itself can empty it before it is read, so the contents are checked after
    // the refusals.
    EXPECT_EQ("<vbox_job/>\n", read_file(t / "job/vbox_job.xml"));
    EXPECT_EQ(ERR_INVALID_PARAM, prepare_slot(t / "job/shared", t / "job/shared", error));
    EXPECT_EQ("in", read_file(t / "job/shared/input.txt"));

    EXPECT_NE(0, prepare_slot(t / "missing", t / "slot2", error));
    EXPECT_NE(std::string::npos, error.find("missing"));
}

TEST(Slot, ExitFiles) {
    // Both files have the same layout: a number on the first line (exit status or delay), a text
    // on the second, and the word notice on an optional third. A blank third line, as in the third
    // row, leaves the notice off. No row has both files.
    struct {
        const char* finish;     // content of quarn_finish_called, or null
        const char* temporary;  // content of quarn_temporary_exit, or null
        bool finish_called;
        int status;
        const char* message;
        // Holds for whichever file is present: the check below joins the separate notice flags of
        // the two files.
        bool notice;
        bool temporary_exit;
        double delay;
        const char* reason;
        // A bad file still counts as present: an empty finish file means finished with status 0,
        // and "soon" means a temporary exit with delay 0. The problem is only reported through the
        // extra string.
        bool bad;
    } cases[] = {
        {"0\n", nullptr, true, 0, "", false, false, 0, "", false},
        {"1\nout of disk\nnotice\n", nullptr, true, 1, "out of disk", true, false, 0, "", false},
        {"1\nout of disk\n\n", nullptr, true, 1, "out of disk", false, false, 0, "", false},
        {"194\n", nullptr, true, 194, "", false, false, 0, "", false},
        {"", nullptr, true, 0, "", false, false, 0, "", true},
        {nullptr, "600\nWaiting to acquire lock\n", false, 0, "", false, true, 600,
         "Waiting to acquire lock", false},
        {nullptr, "300\n", false, 0, "", false, true, 300, "", false},
        {nullptr, "86400\nVM job unmanageable, restarting later.\nnotice\n", false, 0, "", true,
         true, 86400, "VM job unmanageable, restarting later.", false},
        {nullptr, "soon\n", false, 0, "", false, true, 0, "soon", true},
        {nullptr, nullptr, false, 0, "", false, false, 0, "", false},
    };
    for (const auto& c : cases) {
        ScratchDir t;
        if (c.finish)
            write_file(t / "quarn_finish_called", c.finish);
        if (c.temporary)
            write_file(t / "quarn_temporary_exit", c.temporary);
        EXIT_FILES f;
        std::string bad;
        read_exit_files(t.path(), f, bad);
        // A dash marks an absent file, which keeps it apart from an empty one: the empty finish
        // file gives "|-", no file at all "-|-".
        std::string label =
            std::string(c.finish ? c.finish : "-") + "|" + (c.temporary ? c.temporary : "-");
        EXPECT_EQ(c.finish_called, f.finish_called) << label;
        EXPECT_EQ(c.status, f.finish_status) << label;
        EXPECT_EQ(c.message, f.finish_message) << label;
        EXPECT_EQ(c.notice, f.finish_notice || f.temporary_notice) << label;
        EXPECT_EQ(c.temporary_exit, f.temporary_exit) << label;
        EXPECT_DOUBLE_EQ(c.delay, f.temporary_delay) << label;
        // The reason is compared only when the delay could be read; after a malformed one its text
        // is left open.
        if (c.temporary_exit && !c.bad) {
            EXPECT_EQ(c.reason, f.temporary_reason) << label;
        }
        EXPECT_EQ(c.bad, !bad.empty()) << label;
        // Also called when one or both files are absent, so it must cope with having nothing to
        // delete.
        remove_exit_files(t.path());
        EXPECT_FALSE(file_exists(t / "quarn_finish_called"));
        EXPECT_FALSE(file_exists(t / "quarn_temporary_exit"));
    }
}

TEST(Slot, UploadRequestsAreAnswered) {
    ScratchDir t;
    write_file(t / "result.txt", "data");
    // A file named quarn_ufr_ plus a logical name requests an upload. The answer is a status in
    // quarn_ufs_ plus the same name, and the request file is removed.
    write_file(t / "quarn_ufr_result.txt", "");
    write_file(t / "quarn_ufr_missing.txt", "");
    // A link file names the real file, the way the job resolves it.
    write_file(t / "linked", "<soft_link>result.txt</soft_link>\n");
    write_file(t / "quarn_ufr_linked", "");
    // An empty name and ".." are not usable file names: these two requests are deleted without any
    // answer.
    write_file(t / "quarn_ufr_", "");
    write_file(t / "quarn_ufr_..", "");
    std::vector<UPLOAD_ANSWER> answered;
    answer_upload_requests(t.path(), 0, answered);
    // Directory order is not fixed, so the answers are compared as a map and not as a sequence.
    std::map<std::string, int> got;
    for (const auto& a : answered)
        got[a.logical_name] = a.status;
    EXPECT_EQ((std::map<std::string, int>{
                  {"result.txt", 0}, {"missing.txt", ERR_NOT_FOUND}, {"linked", 0}}),
              got);
    EXPECT_EQ("<status>0</status>\n", read_file(t / "quarn_ufs_result.txt"));
    // The job sees the bare number, so the value of ERR_NOT_FOUND is pinned here as text.
    EXPECT_EQ("<status>-161</status>\n", read_file(t / "quarn_ufs_missing.txt"));
    EXPECT_FALSE(file_exists(t / "quarn_ufr_result.txt"));
    EXPECT_FALSE(file_exists(t / "quarn_ufr_"));
    EXPECT_FALSE(file_exists(t / "quarn_ufs_"));
    EXPECT_FALSE(file_exists(t / "quarn_ufr_.."));

    // Nothing requested: nothing answered.
    answer_upload_requests(t.path(), 0, answered);
    // The vector still held the three answers of the first call, so it must be emptied on entry
    // and not appended to.
    EXPECT_TRUE(answered.empty());
}

TEST(Slot, TrickleUpIsTakenOnce) {
    ScratchDir t;
    write_file(t / "trickle_up.xml", "<variety>progress</variety>\n<f>0.5</f>\n");
    std::string variety, body;
    ASSERT_TRUE(take_trickle_up(t.path(), variety, body));
    EXPECT_EQ("progress", variety);
    // Only the variety line is cut off; the rest is handed over unchanged, with its final newline.
    EXPECT_EQ("<f>0.5</f>\n", body);
    // The first call consumed the file, so the same trickle can't be delivered twice.
    EXPECT_FALSE(take_trickle_up(t.path(), variety, body));
    // Only the variety line: an empty body.
    write_file(t / "trickle_up.xml", "<variety>v</variety>\n");
    ASSERT_TRUE(take_trickle_up(t.path(), variety, body));
    EXPECT_EQ("", body);
}

TEST(Messages, StatusReports) {
    STATUS_REPORT r;
    ASSERT_TRUE(parse_status_report(
        "<current_cpu_time>1.234500e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n<other_pid>4321</other_pid>\n"
        "<bytes_sent>100.000000</bytes_sent>\n<bytes_received>2000.000000</bytes_received>\n",
        r));
    EXPECT_DOUBLE_EQ(12.345, r.current_cpu_time);
    EXPECT_DOUBLE_EQ(10, r.checkpoint_cpu_time);
    EXPECT_DOUBLE_EQ(0.5, r.fraction_done);
    EXPECT_EQ(4321, r.other_pid);
    EXPECT_DOUBLE_EQ(100, r.bytes_sent);
    EXPECT_DOUBLE_EQ(2000, r.bytes_received);
    EXPECT_FALSE(r.want_network);

    // The runtime's own form: no fraction until known, and the network wish.
    ASSERT_TRUE(
        parse_status_report("<current_cpu_time>2</current_cpu_time>\n"
                            "<checkpoint_cpu_time>0</checkpoint_cpu_time>\n"
                            "<want_network>1</want_network>\n",
                            r));
    // The report object is reused and held 0.5 from the first text, so parsing has to reset old
    // fields before it fills in new ones.
    EXPECT_FALSE(r.has_fraction_done);
    EXPECT_TRUE(r.want_network);

    // Malformed values are left out; a text with none of the three is no report.
    ASSERT_TRUE(
        parse_status_report("<current_cpu_time>x</current_cpu_time>"
                            "<fraction_done>inf</fraction_done>"
                            "<checkpoint_cpu_time>3</checkpoint_cpu_time>",
                            r));
    // The number parser must reject "inf" as well as "x", although strtod() accepts it. The
    // checkpoint time of 3 alone is enough to make this a report.
    EXPECT_FALSE(r.has_cpu_time);
    EXPECT_FALSE(r.has_fraction_done);
    EXPECT_FALSE(parse_status_report("<heartbeat/>", r));
    EXPECT_FALSE(parse_status_report("<fraction_done>0.5", r));  // no end tag
}

TEST(Messages, OneLine) {
    // A run of whitespace shrinks to one blank, so tab, return and newline between b and c give a
    // single one; at the end of the text it is dropped.
    EXPECT_EQ("a b c", one_line("a\n b\t\r\nc\n"));
    EXPECT_EQ("x?y", one_line("x\x01y"));
    // The limit counts the kept text only: 3 characters stay and the dots come on top, giving 6.
    EXPECT_EQ("abc...", one_line("abcdef", 3));
}

}  // namespace
