/*
 * Checks the log writers by catching what they put on stderr and comparing it with an expected
 * prefix shape and message. Tests of short calls wrap a capture around the call. Tests that need a
 * real log file redirect stderr inside a forked child, so the test process keeps its own, and the
 * parent reads the file after the child has ended. A child reports a failed setup through its exit
 * status, which the parent checks before it looks at the log.
 */
#include "util/log.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "support/scratch_files.h"
#include "support/small_file_system.h"
#include "support/stderr_capture.h"
#include "unit/util/sys_support.h"

namespace {

using namespace sys_support;

// The pid's digits are part of the shape, so its length is also the offset of the message: 21
// characters up to the bracket, the pid, then 3 more, which makes 28 for a four-digit pid. It is
// computed once in this process and so does not fit lines written by a forked child.
const std::string prefix_shape = "9999-99-99 99:99:99 (" + std::to_string(getpid()) + "): ";

TEST(LogLine, PrefixMessageAndLength) {
    struct {
        const char* format;
        const char* arg;
        std::string message;  // as written after the prefix
        // The result counts the formatted message alone, without the prefix or the added line
        // break: "\ntwo\nlines" gives 1 + 3 + 1 + 5 = 10. An empty message returns 0 but still
        // produces a line.
        int result;
    } cases[] = {
        {"VM is %s.", "online", "VM is online.", 13},
        {"\n%s", "two\nlines", "\ntwo\nlines", 10},
        {"%s", "", "", 0},
    };
    for (const auto& c : cases) {
        StderrCapture capture;
        int n = log_line(c.format, c.arg);
        std::string out = capture.text();
        EXPECT_EQ(c.result, n) << c.format;
        EXPECT_TRUE(starts_with_shape(out, prefix_shape)) << out;
        EXPECT_EQ(c.message + "\n", out.substr(prefix_shape.size())) << c.format;
    }
}

TEST(LogLine, LongMessageIsNotCut) {
    std::string big(20000, 'x');
    StderrCapture capture;
    EXPECT_EQ(20000, log_line("%s", big.c_str()));
    std::string out = capture.text();
    EXPECT_TRUE(starts_with_shape(out, prefix_shape)) << out.substr(0, 40);
    EXPECT_EQ(big + "\n", out.substr(prefix_shape.size()));
}

TEST(LogLine, NullFormatWritesNothing) {
    // Returns 0 like an empty message does, but here not even the prefix or the line break may
    // appear.
    const char* format = nullptr;
    StderrCapture capture;
    EXPECT_EQ(0, log_line(format, 0));
    EXPECT_EQ("", capture.text());
}

}  // namespace

namespace {

using namespace sys_support;

// Every form of the log writer: its prefix and the message as written after it.
TEST(LogWriter, EachFormPutsItsPrefixBeforeTheMessage) {
    const std::string pid = std::to_string(getpid());
    struct {
        const char* what;
        std::function<void()> write;
        std::string prefix_shape;
        std::string message;
    } cases[] = {
        {"runtime", [] { log_runtime_message("Can't acquire lockfile (%d) - exiting\n", -154); },
         "99:99:99 (" + pid + "): ", "Can't acquire lockfile (-154) - exiting\n"},
        {"runtime without line break",
         [] { log_runtime_message("start_timer_thread(): pthread_create(): %d", 11); },
         "99:99:99 (" + pid + "): ", "start_timer_thread(): pthread_create(): 11"},
        {"library", [] { log_library_message("no start tag in %s\n", "app init data"); },
         "99-Aaa-9999 99:99:99: ", "no start tag in app init data\n"},
        {"text", [] { log_text("procinfo_setup(): can't open %s\n", "/proc"); }, "",
         "procinfo_setup(): can't open /proc\n"},
        {"system error",
         [] {
             // Set right before the call, inside the captured function, because setting up the
             // capture may itself change errno.
             errno = ENOENT;
             log_system_error("shmat");
         },
         "", std::string("shmat: ") + strerror(ENOENT) + "\n"},
        {"raw", [] { log_raw(std::string("Stack trace (3 frames):\n")); }, "",
         "Stack trace (3 frames):\n"},
    };
    for (const auto& c : cases) {
        std::string out = test_support::stderr_of(c.write);
        EXPECT_TRUE(starts_with_shape(out, c.prefix_shape)) << c.what << ": " << out;
        // Clamping the start keeps substr from throwing when the output is shorter than the
        // prefix, so the case fails with a readable mismatch and the loop goes on.
        EXPECT_EQ(c.message, out.substr(std::min(out.size(), c.prefix_shape.size()))) << c.what;
    }
}

TEST(LogWriter, RawWritesKeepErrnoAndTakeExactBytes) {
    int saved_errno = 0;
    std::string out = test_support::stderr_of([&] {
        errno = EAGAIN;
        // The length is passed explicitly because the zero byte in the middle would end a C string
        // after "a". errno is copied on the next line, before the end of the capture can disturb
        // it.
        log_raw("a\0b", 3);
        saved_errno = errno;
    });
    EXPECT_EQ(EAGAIN, saved_errno);
    EXPECT_EQ(std::string("a\0b", 3), out);
}

// Two threads writing long messages at once: every line arrives whole.
TEST(LogWriter, MessagesOfTwoThreadsNeverInterleave) {
    test_support::ScratchDir dir;
    std::string path = dir / "log";
    int status = run_in_child([&] {
        if (!freopen(path.c_str(), "w", stderr))
            return 2;
        // Without a buffer in stdio, what the writer prints goes straight to the file and does not
        // wait for a flush at exit.
        setbuf(stderr, nullptr);
        auto writer = [](char letter) {
            std::string text(3000, letter);
            for (int i = 0; i < 200; ++i)
                log_runtime_message("%s\n", text.c_str());
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
        return 0;
    });
    ASSERT_EQ(0, status);
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        size_t colon = line.find("): ");
        ASSERT_NE(colon, std::string::npos) << lines;
        std::string text = line.substr(colon + 3);
        ASSERT_EQ(3000u, text.size()) << lines;
        // Each thread writes one letter only, so any character that differs from the first one
        // comes from the other thread's message.
        EXPECT_EQ(std::string::npos, text.find_first_not_of(text[0])) << lines;
    }
    // Two threads with 200 messages each; a lost or split line would change the count.
    EXPECT_EQ(400, lines);
}

}  // namespace

namespace {

using namespace sys_support;

// The disk fills up in the middle of a line: that line and every later one are left out, and
// the log ends with the last whole line. On a full tmpfs when this process may mount one,
// otherwise with a file-size limit, which cuts a write short the same way.
TEST(LogWriter, ALineThatDoesNotFitIsNotWrittenAtAll) {
    ScratchDir dir;
    test_support::SmallFileSystem disk(dir.path(), 64 * 1024);
    std::string path = dir / "stderr.txt";
    std::string text(300, 'x');
    int status = run_in_child([&] {
        if (!freopen(path.c_str(), "a", stderr))
            return 2;
        setbuf(stderr, nullptr);
        log_line("first");  // the log's first block, with room left in it
        // The 100 lines come to roughly 34 KB and would fit into the 64 KiB file system, so the
        // filler has to use up the space first. Without the mount, the size limit takes that role.
        if (disk.mounted()) {
            if (!test_support::fill_up(dir / "filler"))
                return 3;
        } else {
            // By default this signal ends a process that writes past its file-size limit. Ignored,
            // it lets the write fail with EFBIG, so the logger's own handling is what gets tested.
            signal(SIGXFSZ, SIG_IGN);
            // With a four-digit pid the first line takes 34 bytes and the next ones 336 or 337, so
            // 14 numbered lines fit below 5000 and the fifteenth would cross it.
            struct rlimit limit = {5000, 5000};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (int i = 0; i < 100; ++i)
            log_line("line %d %s", i, text.c_str());
        return 0;
    });
    ASSERT_EQ(0, status);
    std::string log = test_support::read_file(path);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ('\n', log.back()) << "the log ends in a cut line";
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        size_t colon = line.find("): ");
        // The shape stops at the bracket because the lines carry the child's pid, not the one in
        // prefix_shape.
        ASSERT_TRUE(starts_with_shape(line, "9999-99-99 99:99:99 (") && colon != std::string::npos)
            << line;
        std::string message = line.substr(colon + 3);
        if (count > 0) {
            EXPECT_EQ("line " + std::to_string(count - 1) + " " + text, message);
        }
        ++count;
    }
    EXPECT_GT(count, 2);
    // All 100 numbered lines plus "first" would make 101.
    EXPECT_LT(count, 101) << "the disk never filled";
}

}  // namespace
