// Files for the client whose data does not land (the disk is full when they are closed): the
// caller hears of it, and nothing cut is left where the client would read it.
#include <unistd.h>

#include "runtime/graphics.h"
#include "runtime/trickle.h"
#include "runtime_test_support.h"
#include "util/errors.h"

using namespace runtime_test;

namespace {

// name in the slot leads to /dev/full: it opens, and every write to it fails.
void make_full(const TempSlot& slot, const std::string& name) {
    ASSERT_EQ(0, symlink("/dev/full", (slot / name).c_str())) << name;
}

TEST(FailedWrites, WriterReportsTheFailureAndNoCutFileReplacesAGoodOne) {
    struct {
        const char* file;
        std::function<int()> write;
        int result;
        bool file_left;  // the link (the written name) is still there afterwards
    } cases[] = {
        // A trickle-up is written under a temporary name, removed when it does not land.
        {"trickle_up.xml.new", [] { return quarn_send_trickle_up("progress", "<p>1</p>\n"); },
         ERR_WRITE_FAILED, false},
        {"trickle_up.xml.new", [] { return quarn_send_trickle_up("empty", ""); }, ERR_WRITE_FAILED,
         false},
        {"quarn_temporary_exit", [] { return quarn_exit_temporarily(300, "later", true); },
         ERR_FOPEN_FAILED, false},
        {"graphics_status.xml.tmp", [] { return quarn_write_graphics_status(1, 2, 0.5); }, 0,
         false},
    };
    for (const auto& c : cases) {
        TempSlot slot;
        make_full(slot, c.file);
        slot.write("graphics_status.xml", "previous");
        auto write = c.write;
        int expected = c.result;
        // A distinct status: the temporary exit would end the child with 0 had it succeeded.
        Child child(slot, [write, expected] { _exit(write() == expected ? 42 : 43); });
        EXPECT_EQ(42, child.wait()) << c.file;
        EXPECT_EQ(c.file_left, slot.has(c.file)) << c.file;
        EXPECT_FALSE(slot.has("trickle_up.xml")) << c.file;
        EXPECT_EQ("previous", slot.read("graphics_status.xml")) << c.file;
    }
}

// What the job does after its finish file (it removes its records) runs only once the file
// landed whole.
void leave_a_mark() {
    FILE* f = fopen("after_finish", "we");
    if (f)
        fclose(f);
}

// The finish file cannot stop the exit: the status still ends the process, and the log says
// why the file is missing; the job's records are kept for the run that ends the job again.
TEST(FailedWrites, FinishFileThatDoesNotLandIsLoggedAndTheExitGoesOn) {
    for (bool full : {false, true}) {
        TempSlot slot;
        slot.write_init_data();
        MappedBlock block(slot);
        if (full)
            make_full(slot, "quarn_finish_called.new");
        Child child(slot, [] {
            if (quarn_start_runtime(driver_options()) != 0)
                _exit(100);
            quarn_set_after_finish(leave_a_mark);
            quarn_finish(1);
        });
        EXPECT_EQ(1, child.wait());
        std::string log = slot.read("stderr.txt");
        EXPECT_EQ(full, log.find(" Can't write quarn_finish_called: ") != std::string::npos) << log;
        EXPECT_EQ(!full, slot.has("quarn_finish_called"));
        EXPECT_EQ(!full, slot.has("after_finish")) << "full: " << full;
        EXPECT_FALSE(slot.has("quarn_lockfile"));
    }
}

}  // namespace
