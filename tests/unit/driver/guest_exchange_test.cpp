#include "driver/guest_exchange.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "runtime/diagnostics.h"
#include "runtime/logical_names.h"
#include "support/stderr_capture.h"
#include "support/text_lines.h"
#include "unit/driver/driver_test_util.h"
#include "unit/runtime/runtime_test_support.h"
#include "util/files.h"
#include "util/process.h"

namespace {

// GoogleTest builds a new fixture object for each test, so changes to vm or to the files in the
// slot do not carry over to the next one.
class GuestExchange : public SlotDirTest {
  protected:
    void SetUp() override {
        // The base class has already entered the scratch folder when this runs, so "shared" is
        // made inside it. A failure here keeps the test body from running.
        ASSERT_EQ(mkdir("shared", 0771), 0);
        vm.completion_trigger_file = "done";
        vm.temporary_exit_trigger_file = "later";
        vm.fraction_done_filename = "progress";
    }
    vboxmanage::VBOX_VM vm;
};

// The first line is the status, the second the notice flag, and the rest the message with its line
// breaks kept. A status other than 0 comes back as 1, so both "3" and "-1" give 1. 4294967296 is 2
// to the power 32: cut to 32 bits it would be 0, which is why that row expects 1.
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
        // No row expects 99 or "old", so a call that leaves either variable untouched fails, also
        // where the message has to become empty.
        int status = 99;
        bool notice = false;
        std::string message = "old";
        read_completion_file(status, notice, message, vm);
        EXPECT_EQ(status, c.status) << c.text;
        EXPECT_EQ(notice, c.notice) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

// Same layout as the completion file, but the first number is a delay and keeps its value: 3600
// stays 3600 instead of becoming 1.
TEST_F(GuestExchange, TemporaryExitFileKeepsItsDelayAndIsRemoved) {
    write_file("shared/later", "3600\n0\nback in an hour\n");
    ASSERT_TRUE(temporary_exit_file_present(vm));
    int delay = 0;
    // Starts as true so that the 0 in the second line has to clear it.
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
    // A link's target is relative to the folder that holds the link, so "../outside" is the file
    // just written. The link does resolve, and its being a link is the only ground for refusing
    // it.
    ASSERT_EQ(symlink("../outside", "shared/done"), 0);
    EXPECT_FALSE(completion_file_present(vm));
    // A refused read does not leave the old value: the status goes from 7 to 0, while the message
    // stays empty.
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

// A share that keeps the guest's modes in an extended attribute (QEMU's mapped security model)
// turns a guest's link, FIFO or device node into a plain host file: the guest's mode decides.
TEST_F(GuestExchange, FilesCountByTheGuestsMappedModeWhereTheShareKeepsOne) {
    write_file("shared/probe", "x");
    uint32_t probe = 0100644;
    if (setxattr("shared/probe", "user.virtfs.mode", &probe, sizeof probe, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    struct {
        uint32_t mode;
        bool counts;
    } cases[] = {
        {0120777, false},  // a link, whose target text the host file holds
        {0010644, false},  // a FIFO
        {0020644, false},  // a character device
        {0060644, false},  // a block device
        {0040755, false},  // a directory
        {0100644, true},   // a regular file
        {0104755, true},   // set-user-id is a mode bit of a regular file, never the host's
    };
    for (const auto& c : cases) {
        write_file("shared/done", "/nonexistent/file");
        ASSERT_EQ(setxattr("shared/done", "user.virtfs.mode", &c.mode, sizeof c.mode, 0), 0);
        EXPECT_EQ(completion_file_present(vm), c.counts) << std::oct << c.mode;
        std::string text;
        EXPECT_EQ(read_guest_file("done", text, 100, false), c.counts) << std::oct << c.mode;
    }
    uint16_t short_mode = 0644;
    ASSERT_EQ(setxattr("shared/done", "user.virtfs.mode", &short_mode, sizeof short_mode, 0), 0);
    EXPECT_FALSE(completion_file_present(vm)) << "a mode that is no mode counts for nothing";
}

// Where the file system has no extended attributes, the mapped modes are lines of a metadata
// file beside the guest's file.
TEST_F(GuestExchange, FilesCountByTheGuestsModeInTheShareMetadataFile) {
    ASSERT_EQ(mkdir("shared/.virtfs_metadata", 0700), 0);
    write_file("shared/done", "/nonexistent/file");
    struct {
        const char* metadata;  // nullptr: none
        bool counts;
    } cases[] = {
        {nullptr, true},                                             // the host's own file
        {"virtfs.uid=0\nvirtfs.gid=0\nvirtfs.mode=41471\n", false},  // 0120777, a link
        {"virtfs.mode=4516\n", false},                               // 010644, a FIFO
        {"virtfs.uid=1000\nvirtfs.mode=33188\n", true},              // 0100644
        {"virtfs.uid=1000\n", false},                                // no mode
        {"virtfs.mode=x\n", false},
    };
    for (const auto& c : cases) {
        unlink("shared/.virtfs_metadata/done");
        if (c.metadata)
            write_file("shared/.virtfs_metadata/done", c.metadata);
        EXPECT_EQ(completion_file_present(vm), c.counts) << (c.metadata ? c.metadata : "none");
    }
}

// The last decimal number within reach wins and is limited to the range 0 to 1: 1.7 gives 1 and -3
// gives 0. In the row with 0.5 and a run of spaces, the spaces push the number out of the last 32
// bytes, so the result is 0. In the last row the end of the long line, read by itself, would be a
// huge number limited to 1; the expected 0 shows that it is dropped.
TEST_F(GuestExchange, ProgressFile) {
    struct {
        std::string text;
        double expected;
    } cases[] = {
        {"0.25\n0.5\n", 0.5},
        {"1.7\n", 1},
        {"no number here\n", 0},
        {"  0.75\n", 0.75},
        {"-3\n", 0},
        {"0.4\nnan\ninf\n0x1p-1\n", 0.4},  // only decimal numbers count
        // Only the last 32 bytes count.
        {"0.9\n                                        \n0.3\n", 0.3},
        {"0.5\n                                        \n", 0},
        // A line that these begin inside counts whole, never its cut end.
        {"0.333333333333333333333333333333333\n", 0.333333333333333333},
        {"0.1\n0.5000000000000000000000000000000000001\n", 0.5},
        {"0.9\n0." + std::string(2000, '3') + "\n", 0},  // cut beyond what is looked at
    };
    for (const auto& c : cases) {
        write_file("shared/progress", c.text);
        // A value no row expects, so a readable file without a number must really set 0.
        double fraction = 0.123;
        read_fraction_done_file(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, c.expected) << c.text;
    }
    // A missing file differs from one without a number: the first keeps the caller's value, the
    // second sets it to 0.
    unlink("shared/progress");
    double fraction = 0.4;
    read_fraction_done_file(fraction, vm);
    EXPECT_DOUBLE_EQ(fraction, 0.4);  // unreadable: unchanged
}

// The third argument is the most bytes to read, and true as the fourth takes them from the end.
// The file has 100003 bytes, so a limit of 3 from the end gives exactly "END". That also shows the
// text is replaced, as it held 1000 bytes before.
TEST_F(GuestExchange, GuestFileReadsAreBounded) {
    write_file("shared/big", std::string(100000, 'x') + "END");
    std::string text;
    ASSERT_TRUE(read_guest_file("big", text, 1000, false));
    EXPECT_EQ(text.size(), 1000u);
    ASSERT_TRUE(read_guest_file("big", text, 3, true));
    EXPECT_EQ(text, "END");
}

TEST_F(GuestExchange, OversizedTrickleFileIsRemovedUnsent) {
    // 307200 bytes, more than a trickle body may have. The file is removed although nothing was
    // sent.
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
    // lstat looks at the entry itself, so this shows that the link is gone. The next check shows
    // that the file it pointed to was left alone.
    EXPECT_NE(lstat("shared/report", &st), 0);
    EXPECT_EQ(read_file("secret"), "do not send");
    EXPECT_NE(lstat("trickle_up.xml", &st), 0);
}

// A guest that plants links at any component of the exchange names: "out" leads to a host
// folder holding files of the same names; "real" is a folder of the guest's own, in which "out"
// leads to the host folder again. Through a link nothing is found, read, sent or deleted.
TEST_F(GuestExchange, NoGuestPathIsFollowedThroughALink) {
    ASSERT_EQ(mkdir("host", 0700), 0);
    ASSERT_EQ(mkdir("shared/real", 0771), 0);
    const struct {
        const char* name;
        const char* text;
    } files[] = {{"done", "0\n1\nfrom the host\n"},
                 {"later", "60\n0\nfrom the host\n"},
                 {"progress", "0.9\n"},
                 {"report", "host secret"}};
    // The same texts lie in the host folder and in the guest's real folder, so following a link
    // would yield the values of a found file, which the rows with found false rule out.
    for (const auto& f : files) {
        write_file(std::string("host/") + f.name, f.text);
        write_file(std::string("shared/real/") + f.name, f.text);
    }
    // Both links lead to the same host folder; the second needs one more ".." because it lies one
    // folder deeper.
    ASSERT_EQ(symlink("../host", "shared/out"), 0);
    ASSERT_EQ(symlink("../../host", "shared/real/out"), 0);
    // In "out/" the file itself is a regular one and only the folder is a link, so checking the
    // last component is not enough. In "real/out/" the first component is a real folder, so
    // checking only that one is not enough either.
    struct {
        const char* folder;
        bool found;
    } cases[] = {{"real/", true}, {"out/", false}, {"real/out/", false}};
    for (const auto& c : cases) {
        std::string folder = c.folder;
        vm.completion_trigger_file = folder + "done";
        vm.temporary_exit_trigger_file = folder + "later";
        vm.fraction_done_filename = folder + "progress";
        vm.trickle_trigger_files = {folder + "report"};
        EXPECT_EQ(completion_file_present(vm), c.found) << folder;
        EXPECT_EQ(temporary_exit_file_present(vm), c.found) << folder;
        // The 7 must not survive: a delay file behind a link gives 0, whereas the progress value
        // below keeps its 0.25.
        int status = 7, delay = 7;
        bool notice = false;
        std::string message;
        read_completion_file(status, notice, message, vm);
        EXPECT_EQ(message, c.found ? "from the host\n" : "") << folder;
        read_temporary_exit_file(delay, notice, message, vm);
        EXPECT_EQ(delay, c.found ? 60 : 0) << folder;
        double fraction = 0.25;
        read_fraction_done_file(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, c.found ? 0.9 : 0.25) << folder;

        send_trigger_trickles(vm);
        // read_file gives an empty text for a missing file, so "" stands for no trickle at all.
        // The variety is the whole configured name, folder included.
        EXPECT_EQ(read_file("trickle_up.xml"),
                  c.found ? "<variety>real/report</variety>\nhost secret" : "")
            << folder;
        // Called for the link rows as well, where it must not delete host/later; the loop at the
        // end would notice that.
        remove_temporary_exit_file(vm);
        if (c.found) {
            EXPECT_FALSE(test_support::file_exists("shared/" + folder + "later"));
        }
        // Clears the way for the next row, which would otherwise find the trickle of this one.
        unlink("trickle_up.xml");
    }
    // Checked after all the rows. A deleted host file would read as empty and fail too, since none
    // of these texts is empty.
    for (const auto& f : files)
        EXPECT_EQ(read_file(std::string("host/") + f.name), f.text) << f.name;
}

// What the client uploads for a logical name: the file the name resolves to in the slot,
// opened the way the client opens it (following links).
std::string client_upload(const std::string& name) {
    std::string physical;
    EXPECT_EQ(resolve_logical_name(name.c_str(), physical), 0);
    std::string bytes;
    return load_file_string(physical.c_str(), bytes) == 0 ? bytes : "(nothing)";
}

// The guest's file is copied at request time into the file the logical name resolves to,
// outside "shared"; a guest that then swaps its file for a link to the volunteer's secrets
// changes nothing the client reads. A name that leads into "shared" is refused for good.
TEST_F(GuestExchange, UploadIsTheGuestsFileAsItWasWhenRequested) {
    write_file("init_data.xml", "<authenticator>volunteer key</authenticator>\n");
    ASSERT_EQ(mkdir("project", 0700), 0);
    ASSERT_EQ(symlink("shared", "into_shared"), 0);
    enum OUTCOME { COPIED, REFUSED, WAITS };
    struct {
        const char* name;
        const char* slot_entry;  // soft_link text of the slot's link file; "@" a symbolic link
        const char* copy;        // where the copy lands
        OUTCOME outcome;
    } cases[] = {
        {"plain.dat", nullptr, "plain.dat", COPIED},
        {"linked.dat", "project/linked_out.dat", "project/linked_out.dat", COPIED},
        {"symlinked.dat", "@project/symlinked_out.dat", "project/symlinked_out.dat", COPIED},
        {"into.dat", "shared/into.dat", nullptr, REFUSED},
        {"symlinked_into.dat", "@shared/symlinked_into.dat", nullptr, REFUSED},
        {"through.dat", "into_shared/through.dat", nullptr, REFUSED},
        {"shared_itself.dat", "shared", nullptr, REFUSED},
        {"no_folder.dat", "missing/out.dat", nullptr, WAITS},
        {"self_linking.dat", nullptr, nullptr, REFUSED},  // its first line is a soft_link
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        write_file("shared/" + name, c.outcome == REFUSED && !c.slot_entry
                                         ? "<soft_link>init_data.xml</soft_link>\n"
                                         : "guest bytes of " + name);
        if (c.slot_entry && c.slot_entry[0] == '@')
            ASSERT_EQ(symlink(c.slot_entry + 1, name.c_str()), 0);
        else if (c.slot_entry)
            write_file(name, std::string("<soft_link>") + c.slot_entry + "</soft_link>\n");
        vm.intermediate_uploads = {VBOX_UPLOAD_ENTRY(name)};
        std::string log = test_support::stderr_of([&] {
            request_intermediate_uploads(vm);
            request_intermediate_uploads(vm);  // the refusal and the wait are said once
        });
        const VBOX_UPLOAD_ENTRY& entry = vm.intermediate_uploads[0];
        EXPECT_EQ(entry.requested, c.outcome == COPIED) << name;
        EXPECT_EQ(entry.closed, c.outcome == REFUSED) << name;
        EXPECT_EQ(test_support::file_exists("quarn_ufr_" + name), c.outcome == COPIED) << name;
        EXPECT_EQ(test_support::count_lines(log, "is not uploaded"), c.outcome == COPIED ? 0 : 1)
            << name << ": " << log;
        EXPECT_EQ(log.find("Reporting an intermediate file. (" + name + ")") != std::string::npos,
                  c.outcome == COPIED)
            << log;
        if (c.outcome == REFUSED) {
            EXPECT_NE(log.find(c.slot_entry ? "leads into the shared folder"
                                            : "would make its logical name lead to another file"),
                      std::string::npos)
                << log;
        }

        // The guest swaps its file for a link to the init data after the request.
        ASSERT_EQ(unlink(("shared/" + name).c_str()), 0);
        ASSERT_EQ(symlink("../init_data.xml", ("shared/" + name).c_str()), 0);
        if (c.copy) {
            EXPECT_EQ(read_file(c.copy), "guest bytes of " + name) << name;
            EXPECT_EQ(client_upload(name), "guest bytes of " + name) << name;
            EXPECT_FALSE(test_support::file_exists(std::string(c.copy) + ".new")) << name;
        }
    }
    EXPECT_TRUE(is_symbolic_link("symlinked.dat")) << "the slot's own link is kept";
    EXPECT_FALSE(test_support::file_exists("self_linking.dat")) << "the refused copy is removed";
}

// A guest file that is a link, or swapped for one before the request, is never copied.
TEST_F(GuestExchange, UploadOfALinkIsNotRequested) {
    write_file("host_file", "host data");
    ASSERT_EQ(symlink("../host_file", "shared/planted.dat"), 0);
    vm.intermediate_uploads = {VBOX_UPLOAD_ENTRY("planted.dat")};
    request_intermediate_uploads(vm);
    EXPECT_FALSE(vm.intermediate_uploads[0].requested);
    EXPECT_FALSE(test_support::file_exists("planted.dat"));
    EXPECT_FALSE(test_support::file_exists("quarn_ufr_planted.dat"));
}

TEST_F(GuestExchange, CopyToSharedNeverWritesThroughALink) {
    ASSERT_EQ(mkdir("host", 0700), 0);
    // The slot's own "out" is a real folder holding the source file, while "out" below "shared" is
    // the guest's link to the host folder.
    ASSERT_EQ(mkdir("out", 0700), 0);
    write_file("host/keep", "host data");
    ASSERT_EQ(symlink("../host", "shared/out"), 0);
    // host/planted does not exist, so opening this link for writing in the ordinary way would
    // create it there.
    ASSERT_EQ(symlink("../host/planted", "shared/dangling.txt"), 0);
    ASSERT_EQ(symlink("../host/keep", "shared/linked.txt"), 0);
    write_file("shared/present.txt", "the guest's");
    for (const char* name : {"dangling.txt", "linked.txt", "present.txt", "out/input.txt"}) {
        write_file(name, "project data");
        // chmod sets the mode regardless of the umask, so the copy can be compared with exactly
        // 0640 below.
        ASSERT_EQ(chmod(name, 0640), 0);
    }
    // A link in the target's own place is replaced by a regular file, whereas a link in the folder
    // part makes the copy fail. A regular file that is already there keeps the guest's text.
    struct {
        const char* name;
        SHARED_COPY result;
        const char* shared_text;  // in "shared/" afterwards; null: nothing there
    } cases[] = {
        {"dangling.txt", SHARED_COPY::COPIED, "project data"},
        {"linked.txt", SHARED_COPY::COPIED, "project data"},
        {"present.txt", SHARED_COPY::ALREADY_THERE, "the guest's"},
        {"out/input.txt", SHARED_COPY::FAILED, nullptr},
        {"absent.txt", SHARED_COPY::FAILED, nullptr},  // no source: no empty copy either
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy_to_shared_directory(c.name), c.result) << c.name;
        std::string target = std::string("shared/") + c.name;
        struct stat st;
        // For "dangling.txt" and "linked.txt" this proves the replacement, as a link left in place
        // would not count as a regular file.
        bool there = lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(there, c.shared_text != nullptr) << c.name;
        if (c.shared_text) {
            EXPECT_EQ(read_file(target), c.shared_text) << c.name;
        }
        if (c.result == SHARED_COPY::COPIED) {
            // The mask drops the file type from st_mode and leaves the permission bits, which must
            // be those of the source.
            EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        }
    }
    // These three would show a write through the dangling link, through the linked folder and
    // through the link to an existing file, in that order.
    EXPECT_FALSE(test_support::file_exists("host/planted"));
    EXPECT_FALSE(test_support::file_exists("host/input.txt"));
    EXPECT_EQ(read_file("host/keep"), "host data");
}

// Not regular files where the guest's files belong: nothing is read, nothing waits.
TEST_F(GuestExchange, NonRegularGuestFilesAreRefusedAtOnce) {
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
    // blocking open would hang the test. The time limit below catches shorter waits.
    ASSERT_EQ(mkfifo("shared/done", 0600), 0);
    ASSERT_EQ(mkfifo("shared/progress", 0600), 0);
    ASSERT_EQ(mkdir("shared/report", 0771), 0);
    vm.trickle_trigger_files = {"report"};
    double start = now_seconds();
    EXPECT_FALSE(completion_file_present(vm));
    int status = 7;
    bool notice = false;
    std::string message;
    read_completion_file(status, notice, message, vm);
    EXPECT_EQ(status, 0);
    double fraction = 0.25;
    read_fraction_done_file(fraction, vm);
    EXPECT_DOUBLE_EQ(fraction, 0.25);
    send_trigger_trickles(vm);
    EXPECT_LT(now_seconds() - start, 0.5);
    // Unlike an oversized file or a link, a folder in the place of a trickle file stays where it
    // is.
    EXPECT_TRUE(is_directory("shared/report"));
    EXPECT_FALSE(test_support::file_exists("trickle_up.xml"));
}

// With a client that takes trickle-ups (the runtime started on a shared block), trigger files
// wait in order while the last trickle-up is still in "trickle_up.xml", and the periodic one
// neither overtakes them nor gets lost.
TEST(TriggerTrickles, WaitInOrderUntilTheClientTookTheLastOne) {
    runtime_test::TempSlot slot;
    slot.write_init_data();
    runtime_test::MappedBlock block(slot);
    ASSERT_EQ(mkdir((slot / "shared").c_str(), 0771), 0);
    slot.write("shared/a", "first");
    slot.write("shared/b", "second");
    runtime_test::Child child(slot, [] {
        quarn_start_diagnostics(QUARN_DIAG_DEFAULTS);
        ASSERT_EQ(quarn_start_runtime(runtime_test::driver_options()), 0);
        vboxmanage::VBOX_VM vm;
        vm.trickle_trigger_files = {"a", "b"};
        // Removing the file is what makes room for the next trickle, so each call of taken lets
        // one waiting trickle go out.
        auto taken = [](const char* expected) {
            EXPECT_EQ(read_file("trickle_up.xml"), expected);
            unlink("trickle_up.xml");  // as the client takes it
        };
        // Only "a" goes out: it fills trickle_up.xml, and "b" has to stay in "shared" for a later
        // call.
        send_trigger_trickles(vm);
        EXPECT_TRUE(test_support::file_exists("shared/b"));
        send_periodic_trickle(5000, 3600);  // behind b
        taken("<variety>a</variety>\nfirst");
        EXPECT_FALSE(test_support::file_exists("shared/a"));
        // trickle_up.xml is free at this point, so only the waiting "b" holds the periodic trickle
        // back.
        send_periodic_trickle(5001, 3600);  // still behind b, which came first
        EXPECT_FALSE(test_support::file_exists("trickle_up.xml"));
        send_trigger_trickles(vm);
        EXPECT_FALSE(test_support::file_exists("shared/b"));
        send_periodic_trickle(5002, 3600);  // the client has not taken b yet
        taken("<variety>b</variety>\nsecond");
        // Held back three times, it now goes out with the CPU time of this call, 5003, and not
        // with the 5000 of the first attempt.
        send_periodic_trickle(5003, 3600);
        taken("<variety>cpu_time</variety>\n<cpu_time>5003.000000</cpu_time>");
        send_periodic_trickle(5004, 3600);  // not due again
        EXPECT_FALSE(test_support::file_exists("trickle_up.xml"));
    });
    EXPECT_EQ(child.wait(), 0);
    std::string log = slot.read("stderr.txt");
    size_t a = log.find("Reporting a trickle. (a)");
    size_t b = log.find("Reporting a trickle. (b)");
    size_t periodic = log.find("Status Report: Trickle-Up Event.");
    // npos is the largest size_t value, so a missing "a" or "b" already breaks the chain of
    // comparisons; only the last position needs its own check.
    EXPECT_TRUE(a < b && b < periodic && periodic != std::string::npos) << log;
    // Searching from just behind the first match finds a repetition: the attempts that had to wait
    // must not have been logged as sent.
    EXPECT_EQ(log.find("Reporting a trickle. (b)", b + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("Status Report: Trickle-Up Event.", periodic + 1), std::string::npos) << log;
}

TEST(FloppyInitData, LineFormat) {
    APP_INIT_DATA aid;
    strcpy(aid.user_name, "alice");
    strcpy(aid.authenticator, "abc123");
    aid.userid = 7;
    aid.hostid = 9;
    aid.user_total_credit = 1.5;
    // 0.1 has no exact binary form and appears with 17 significant digits, enough to read back the
    // same double; 1.5 is exact and stays short.
    aid.host_total_credit = 0.1;
    EXPECT_EQ(lumo_init_data_text(aid),
              "QUARN_USERNAME=alice\nQUARN_AUTHENTICATOR=abc123\nQUARN_USERID=7\n"
              "QUARN_HOSTID=9\nQUARN_USER_TOTAL_CREDIT=1.5\n"
              "QUARN_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

}  // namespace
