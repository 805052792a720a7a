/*
 * Checks how the runtime starts and how it ends a process. Startup reads init_data.xml, takes the
 * slot lock and attaches the client's block, and falls back to standalone mode when the data or
 * block is unusable. The exits leave a small file for the client and drop the lock. Each run is a
 * separate process in its own slot, judged by its exit status, its log and the files left behind.
 * The lock test re-runs the program under faketime, because its wait lasts 35 seconds.
 */
#include <climits>
#include <memory>

#include "runtime/runtime_state.h"
#include "runtime_test_support.h"
#include "util/errors.h"
#include "util/files.h"

using namespace runtime_test;

namespace {

// Each case spoils one thing the startup needs. Starting still returns 0 in all of them; the
// fallback shows only in the mode, the null block and the log line.
TEST(RuntimeStartup, UnusableInitDataOrBlockMeansStandalone) {
    struct Case {
        const char* what;
        std::function<void(TempSlot&)> prepare;
        const char* line;
    } cases[] = {
        {"no init data", [](TempSlot&) {},
         "Can't open init data file - running in standalone mode\n"},
        {"init data without end tag",
         [](TempSlot& s) { s.write("init_data.xml", "<app_init_data>\n<slot>3</slot>\n"); },
         "Can't parse init data file - running in standalone mode\n"},
        {"no mmap file", [](TempSlot& s) { s.write_init_data(); },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"empty mmap file",
         [](TempSlot& s) {
             s.write_init_data();
             s.write("quarn_mmap_file", "");
         },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"no shm_key element (key 0)",
         [](TempSlot& s) { s.write("init_data.xml", "<app_init_data>\n</app_init_data>\n"); },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (auto& c : cases) {
        TempSlot slot;
        c.prepare(slot);
        Child child(slot, [] {
            EXPECT_EQ(quarn_start_runtime(driver_options()), 0);
            EXPECT_TRUE(quarn_in_standalone_mode());
            EXPECT_EQ(quarn_client_shm(), nullptr);
            // The driver asked for 1; without a client there is nothing to watch, so the startup
            // has to clear it.
            EXPECT_EQ(runtime_state::options.watch_client, 0);
            EXPECT_EQ(quarn_send_status(1, 1, 0.5), 0);
        });
        EXPECT_EQ(child.wait(), 0) << c.what;
        EXPECT_NE(slot.read("stderr.txt").find(c.line), std::string::npos)
            << c.what << ":\n"
            << slot.read("stderr.txt");
        // The empty-file case puts the file there itself, so only a file with content counts as a
        // failure.
        EXPECT_FALSE(slot.has("quarn_mmap_file") && slot.read("quarn_mmap_file").size())
            << c.what << ": the block is never created by the job";
    }
}

// Values below 1 give the default of 300, fractions are dropped (59.9 becomes 59), and a value too
// large for int ends at INT_MAX.
TEST(RuntimeStartup, CheckpointIntervalFromInitData) {
    struct {
        const char* period;  // nullptr: no element
        int seconds;
    } cases[] = {{nullptr, 300}, {"0", 300},   {"-5", 300},    {"0.5", 300},
                 {"1", 1},       {"59.9", 59}, {"3600", 3600}, {"1e30", INT_MAX}};
    for (const auto& c : cases) {
        TempSlot slot;
        if (c.period)
            slot.write_init_data({{"checkpoint_period", c.period}});
        else
            slot.write_init_data();
        int expected = c.seconds;
        Child child(slot, [expected] {
            // Reading the file is enough to set the interval, so no lock or shared block is needed
            // here.
            EXPECT_EQ(quarn_read_init_data_file(), 0);
            EXPECT_EQ(runtime_state::checkpoint_interval(), expected);
        });
        EXPECT_EQ(child.wait(), 0) << (c.period ? c.period : "absent");
    }
    // With no file at all the read reports an error, yet the default interval is still in place.
    TempSlot empty;
    Child child(empty, [] {
        EXPECT_EQ(quarn_read_init_data_file(), ERR_FOPEN_FAILED);
        EXPECT_EQ(runtime_state::checkpoint_interval(), 300);
    });
    EXPECT_EQ(child.wait(), 0);
}

// Each exit writes its file byte for byte, removes the slot lock and ends the
// process with its status.
TEST(RuntimeExit, FinishAndTemporaryExitFiles) {
    struct Case {
        const char* what;
        std::function<void()> leave;
        const char* file;
        const char* content;
        int status;
        // The finish calls take about two seconds before the process ends, while the temporary
        // exits have no minimum. The expected texts differ as well: a finish message without
        // notice is followed by an empty line, a temporary reason is not, and a null reason drops
        // the notice even when it is asked for.
        double at_least_seconds;
    } cases[] = {
        {"finish 0", [] { quarn_finish(0); }, "quarn_finish_called", "0\n", 0, 1.9},
        {"finish with notice", [] { quarn_finish_with_message(1, "ran out of disk", true); },
         "quarn_finish_called", "1\nran out of disk\nnotice\n", 1, 1.9},
        {"finish with message", [] { quarn_finish_with_message(1, "ran out of disk", false); },
         "quarn_finish_called", "1\nran out of disk\n\n", 1, 1.9},
        {"temporary, no reason", [] { quarn_exit_temporarily(300, nullptr, true); },
         "quarn_temporary_exit", "300\n", 0, 0},
        {"temporary with notice", [] { quarn_exit_temporarily(600, "VM busy", true); },
         "quarn_temporary_exit", "600\nVM busy\nnotice\n", 0, 0},
        {"temporary without notice", [] { quarn_exit_temporarily(86400, "later", false); },
         "quarn_temporary_exit", "86400\nlater\n", 0, 0},
    };
    // Members are destroyed in reverse order, so the child goes first and the slot directory last.
    struct Run {
        TempSlot slot;
        std::unique_ptr<MappedBlock> block;
        std::unique_ptr<Child> child;
        double started;
    };
    // All children are started before the first wait, so the delays of the finish cases overlap
    // instead of adding up.
    std::vector<std::unique_ptr<Run>> runs;
    for (auto& c : cases) {
        auto run = std::make_unique<Run>();
        run->slot.write_init_data();
        run->block = std::make_unique<MappedBlock>(run->slot);
        // Taken before the fork, so the measured time covers the child's whole life.
        run->started = now_seconds();
        auto leave = c.leave;
        run->child = std::make_unique<Child>(run->slot, [leave] {
            if (quarn_start_runtime(driver_options()) != 0 || quarn_in_standalone_mode())
                _exit(100);
            // The lock must exist at this point, otherwise its absence after the exit would prove
            // nothing. The relative name works because the child runs in the slot directory.
            if (!file_exists("quarn_lockfile"))
                _exit(101);
            leave();
            // Reached only if the exit call returns, which none of them should. Statuses 100 to
            // 102 lie outside the expected 0 and 1, so each failing step can be told apart.
            _exit(102);
        });
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        Run& run = *runs[i];
        EXPECT_EQ(run.child->wait(), c.status) << c.what;
        EXPECT_GE(now_seconds() - run.started, c.at_least_seconds) << c.what;
        EXPECT_EQ(run.slot.read(c.file), c.content) << c.what;
        EXPECT_FALSE(run.slot.has("quarn_lockfile")) << c.what;
    }
    EXPECT_NE(runs[0]->slot.read("stderr.txt").find(" called quarn_finish(0)\n"),
              std::string::npos);
}

// A process that is not the primary one still ends with the status it was given, here 3, but
// leaves the finish file unwritten.
TEST(RuntimeExit, FinishOfSecondaryProcessWritesNoFile) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    Child child(slot, [] {
        RUNTIME_OPTIONS options = driver_options();
        options.primary_process = 0;
        quarn_start_runtime(options);
        quarn_finish(3);
    });
    EXPECT_EQ(child.wait(), 3);
    EXPECT_FALSE(slot.has("quarn_finish_called"));
    EXPECT_FALSE(slot.has("quarn_lockfile"));
}

// A second process in a locked slot waits 35 s, tries once more, then asks
// to be restarted in 600 s. Run under a fast clock.
ScenarioRegistration start_primary("start_primary", [] {
    // If the lock stays taken, this call does not return: it ends the process with status 0 after
    // writing the temporary exit file.
    if (quarn_start_runtime(driver_options()) != 0)
        _exit(100);
    _exit(quarn_in_standalone_mode() ? 102 : 101);  // got the lock
});

TEST(RuntimeStartup, LockedSlotWaitsThenExitsTemporarily) {
    if (!have_faketime())
        GTEST_SKIP() << "faketime is not installed";
    struct {
        const char* what;
        // 1e9 stands for never: the release below is skipped for it.
        double hold_seconds;  // real seconds the other holder keeps the lock
        int status;
    } cases[] = {{"held throughout", 1e9, 0}, {"released during the wait", 0.3, 101}};
    for (const auto& c : cases) {
        TempSlot slot;
        slot.write_init_data();
        // Without the block the second process would start standalone and give 102 instead of 101.
        MappedBlock block(slot);
        auto holder = std::make_unique<LOCK_FILE_HANDLE>();
        ASSERT_EQ(holder->acquire((slot / "quarn_lockfile").c_str()), 0);
        std::vector<std::string> environment;
        // At 20 times the speed the 35 s wait takes about 1.75 real seconds, so a release 0.3 s
        // into it (6 s on the child's clock) falls well before the second try.
        std::vector<std::string> argv = fast_clock_command("start_primary", environment);
        Child child(slot, argv, environment);
        double started = now_seconds();
        if (c.hold_seconds < 1e9) {
            // Waits for the log line first, so the lock is released only after the child's first
            // attempt has failed.
            wait_for(
                [&] { return slot.read("stderr.txt").find("waiting 35s") != std::string::npos; },
                10);
            usleep(static_cast<useconds_t>(c.hold_seconds * 1e6));
            holder.reset();  // closing the descriptor drops the lock
        }
        EXPECT_EQ(child.wait(60), c.status) << c.what;
        std::string log = slot.read("stderr.txt");
        EXPECT_NE(log.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos)
            << c.what << ":\n"
            << log;
        if (c.status == 0) {
            EXPECT_EQ(slot.read("quarn_temporary_exit"), "600\nWaiting to acquire lock\n");
            // Both times come from the log and so follow the fast clock. The range allows for
            // whole-second stamps and some delay around the 35 s.
            int waited = seconds_between(log, "waiting 35s", "- exiting");
            EXPECT_GE(waited, 34) << log;
            EXPECT_LE(waited, 40) << log;
            // The process that gave up never owned the lock, so its exit must not remove the file.
            EXPECT_TRUE(slot.has("quarn_lockfile")) << "the holder's lock file stays";
            // A wait on the real clock would take at least 35 s and break this limit.
            EXPECT_LT(now_seconds() - started, 30) << "the wait runs on the fast clock";
        } else {
            EXPECT_EQ(log.find("- exiting"), std::string::npos) << log;
            EXPECT_FALSE(slot.has("quarn_temporary_exit"));
        }
    }
}

}  // namespace
