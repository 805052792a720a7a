/*
 * Checks what quarn_start_diagnostics does to a process: where stderr and stdout go, which signals
 * get a handler, and what a crash leaves in the log and the exit status. Redirected streams,
 * installed handlers and real crashes would disturb the test program itself, so they happen in a
 * forked Child running in a TempSlot of its own. The parent waits for the child and then reads the
 * files it left. An expectation that fails inside a child reaches the parent only as exit status
 * 1, so the result of wait() carries the child's checks too.
 */
#include "runtime/diagnostics.h"

#include <signal.h>
#include <sys/mman.h>

#include "runtime_test_support.h"
#include "util/errors.h"

using namespace runtime_test;

namespace {

TEST(Diagnostics, DriverFlagsAppendToStderrTxt) {
    TempSlot slot;
    // Old content that has to survive in front of the new text; a truncating open would lose these
    // 100 characters.
    std::string earlier(100, 'x');
    slot.write("stderr.txt", earlier);
    slot.write("stdout.txt", "kept");
    Child child(slot, [] {
        EXPECT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), 0);
        fputs("after", stderr);
        fputs("to stdout", stdout);
        EXPECT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), ERR_INVALID_PARAM);
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(slot.read("stderr.txt"), earlier + "after");
    EXPECT_FALSE(slot.has("stderr.old"));
    EXPECT_EQ(slot.read("stdout.txt"), "kept") << "stdout is left alone";
}

TEST(Diagnostics, FlagCombinations) {
    // 0xa0 is 0x80 | 0x20 and 0x140 is 0x100 | 0x40: both pairs are refused, though each of the
    // four bits is accepted in another combination. A refused call leaves "old" in stderr.txt.
    // With 0x80 the file ends up as "E" alone, and adding 0x08 keeps the old text in stderr.old.
    struct {
        int flags;
        int result;
        bool stderr_file;
        bool stdout_file;
        bool saved;
    } cases[] = {
        {0xa0, ERR_INVALID_PARAM, false, false, false},
        {0x140, ERR_INVALID_PARAM, false, false, false},
        {0x80 | 0x100, 0, true, true, false},
        {0x40, 0, false, true, false},
        {0x08 | 0x80, 0, true, false, true},
    };
    for (const auto& c : cases) {
        TempSlot slot;
        slot.write("stderr.txt", "old");
        int flags = c.flags, result = c.result;
        Child child(slot, [flags, result] {
            EXPECT_EQ(quarn_start_diagnostics(flags), result);
            fputs("E", stderr);
            fputs("O", stdout);
            // Set up once, even when that failed.
            EXPECT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), ERR_INVALID_PARAM);
        });
        EXPECT_EQ(child.wait(), 0) << std::hex << c.flags;
        EXPECT_EQ(slot.read("stderr.txt"), c.stderr_file ? "E" : "old") << std::hex << c.flags;
        // Comparing the whole condition with the table also covers the false rows: there the file
        // must be absent or hold something else.
        EXPECT_EQ(slot.has("stdout.txt") && slot.read("stdout.txt") == "O", c.stdout_file)
            << std::hex << c.flags;
        EXPECT_EQ(slot.has("stderr.old") && slot.read("stderr.old") == "old", c.saved)
            << std::hex << c.flags;
    }
}

TEST(Diagnostics, PerUserDirectoryIsCreated) {
    TempSlot slot;
    // Only the home directory is made here, so .QUARN has to come from the call. HOME is changed
    // in the child alone, which leaves the parent's environment as it was.
    std::string home = slot / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    Child child(slot, [home] {
        setenv("HOME", home.c_str(), 1);
        EXPECT_EQ(quarn_start_diagnostics(0x2000 | 0x20), 0);
        fputs("here", stderr);
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(home + "/.QUARN/stderr.txt"), "here");
    EXPECT_FALSE(slot.has("stderr.txt"));
}

TEST(Diagnostics, IgnoredSignalsStayIgnored) {
    TempSlot slot;
    Child child(slot, [] {
        // Must come before the start, since the test is about a choice the process already made.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), 0);
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        for (int s : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS}) {
            sigaction(s, nullptr, &now);
            EXPECT_EQ(now.sa_handler, &quarn_catch_signal) << s;
        }
        sigaction(SIGHUP, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "SIGHUP is the application's choice";
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(Diagnostics, CrashEndsWithStackTraceAndStatus193) {
    TempSlot slot;
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), 0);
        fputs("before\n", stderr);
        // A real fault: a store into a page that allows no access.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    });
    EXPECT_EQ(child.wait(), 193);
    std::string log = slot.read("stderr.txt");
    const std::string head = "before\nSIGSEGV: segmentation violation\nStack trace (";
    ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
    // The frame count is not fixed, so the header is checked in pieces: the text before the
    // number, the number as a range, then the rest of the line.
    int frames = 0;
    char rest[16] = "";
    ASSERT_EQ(sscanf(log.c_str() + head.size(), "%d%15[^\n]", &frames, rest), 2) << log;
    EXPECT_STREQ(rest, " frames):");
    EXPECT_GT(frames, 2);
    EXPECT_LE(frames, 64);
    const std::string tail = "\nExiting...\n";
    // A log shorter than the tail would make the unsigned subtraction below wrap around, and
    // substr would throw.
    ASSERT_GT(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

TEST(Diagnostics, SignalTexts) {
    struct {
        int signal;
        const char* text;
        int status;  // -1: the handler returns
    } cases[] = {
        {SIGHUP, "SIGHUP: terminal line hangup\n", -1},
        {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n", -1},
        {SIGINT, "SIGINT: interrupt program\n", 193},
        {SIGABRT, "SIGABRT: abort called\n", 193},
        {SIGUSR1, "unknown signal 10\n", 193},
    };
    for (const auto& c : cases) {
        TempSlot slot;
        int signal_number = c.signal;
        Child child(slot, [signal_number] {
            ASSERT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), 0);
            // The handler is called as a plain function, with no signal raised. Status 7 means
            // that it returned, and differs from both 193 and the 1 of a failed start.
            quarn_catch_signal(signal_number);
            _exit(7);
        });
        EXPECT_EQ(child.wait(), c.status < 0 ? 7 : c.status) << c.text;
        std::string log = slot.read("stderr.txt");
        EXPECT_EQ(log.compare(0, strlen(c.text), c.text), 0) << log;
    }
}

TEST(Diagnostics, CrashDuringRuntimeExitKeepsItsStatus) {
    TempSlot slot;
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_diagnostics(QUARN_DIAG_DEFAULTS), 0);
        // Replaces the usual 193, so the crash that follows ends the process with 194.
        quarn_set_diagnostics_exit_code(194);
        raise(SIGSEGV);
    });
    EXPECT_EQ(child.wait(), 194);
}

}  // namespace
