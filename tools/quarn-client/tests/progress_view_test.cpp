/*
 * Pins the exact text a user sees while a job runs and the single result line printed after it.
 * The formatters are compared directly with strings, while the view class writes to a temporary
 * stream that is read back byte by byte. Fields a test leaves unset show up in the expected
 * strings as well, so changing a default breaks these tests too.
 */
#include "progress_view.h"

#include <gtest/gtest.h>

#include "summary.h"

namespace {

TEST(ProgressView, LineAndDurations) {
    EXPECT_EQ("0:00", format_duration(0));
    // Fractions of a second are dropped, not rounded: 123.9 counts as 123 = 2 * 60 + 3, where
    // rounding would show 2:04.
    EXPECT_EQ("2:03", format_duration(123.9));
    EXPECT_EQ("1:02:03", format_duration(3723));
    EXPECT_EQ("0:00", format_duration(-5));
    PROGRESS_STATE s;
    s.run = 2;
    s.fraction_done = 0.4567;
    s.cpu_time = 83;
    s.elapsed = 130;
    s.state = "running";
    EXPECT_EQ("run 2 | 45.7% | cpu 1:23 | elapsed 2:10 | running | last: quit sent",
              format_progress_line(s, "quit sent", 0));
    // The text "run 2 | 45.7%" is exactly 13 characters, so a limit of 13 cuts the line there; 0
    // means no limit.
    EXPECT_EQ("run 2 | 45.7%", format_progress_line(s, "quit sent", 13));
    // A negative fraction stands for "not known yet". An empty state or last event vanishes
    // together with its separator.
    s.fraction_done = -1;
    s.state.clear();
    EXPECT_EQ("run 2 | --.-% | cpu 1:23 | elapsed 2:10", format_progress_line(s, "", 0));
}

std::string contents(FILE* f) {
    fflush(f);
    rewind(f);
    std::string out;
    for (int c; (c = fgetc(f)) != EOF;)
        out += static_cast<char>(c);
    return out;
}

// Live: the line is redrawn in place, an event clears it, prints its own line and redraws it.
// Plain: only the event lines.
TEST(ProgressView, LiveAndPlainOutput) {
    PROGRESS_STATE s;
    s.run = 1;
    s.fraction_done = 0.5;
    s.state = "running";
    for (bool live : {true, false}) {
        FILE* f = tmpfile();
        ASSERT_NE(nullptr, f);
        PROGRESS_VIEW view(f, live);
        view.update(s);
        view.update(s);  // unchanged: not drawn again
        view.event(1.5, "suspend sent");
        // In live mode close() erases the drawn line, which is the final escape sequence expected
        // below.
        view.close();
        std::string expected =
            live ? "\r\033[Krun 1 | 50.0% | cpu 0:00 | elapsed 0:00 | running"
                   "\r\033[K[     1.5] suspend sent\n"
                   "\r\033[Krun 1 | 50.0% | cpu 0:00 | elapsed 0:00 | running | last: suspend "
                   "sent"
                   "\r\033[K"
                 : "[     1.5] suspend sent\n";
        EXPECT_EQ(expected, contents(f)) << (live ? "live" : "plain");
        fclose(f);
    }
}

TEST(Summary, LineIsOneWordPerValue) {
    SESSION_SUMMARY s;
    s.outcome = "finished";
    s.finish_called = true;
    // The message must stay out of the line, since its blanks would break the split into words.
    s.finish_message = "message with blanks";
    s.runs = 2;
    s.restarts = 1;
    s.fraction_done = 1;
    EXPECT_EQ(
        "quarn-client result: outcome=finished finish_called=1 finish_status=0 exit_status=0 "
        "runs=2 restarts=1 temporary_exits=0 fraction_done=1.000000 cpu_time=0.000000 "
        "checkpoint_cpu_time=0.000000 elapsed=0.000000 status_reports=0 trickles=0 uploads=0 "
        "other_pid=0 lockfile_left=0 shm_left=0",
        summary_line(s));
    EXPECT_EQ(0, client_exit_code(s));
    s.finish_status = 1;
    EXPECT_EQ(1, client_exit_code(s));
    s.finish_status = 0;
    s.outcome = "interrupted";
    EXPECT_EQ(1, client_exit_code(s));
}

}  // namespace
