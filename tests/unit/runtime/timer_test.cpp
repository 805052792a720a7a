/*
 * Checks the runtime's timer-driven side by playing the client against it: control and heartbeat
 * messages, checkpoints, suspension, stop signals, status reports and client watching. A test
 * writes the init data and, where the case needs one, maps the shared block before it forks a
 * child, because the runtime looks for both when it starts. The child starts the runtime and plays
 * the worker, while the parent or a second thread of the child plays the client through the
 * block's channels. The verdict comes back mainly as the child's exit status, helped by marker
 * files, the block and the log in the slot. The client-watching test re-runs the whole program
 * under a fast clock, because its waits are too long for real time.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "runtime/runtime_state.h"
#include "runtime_test_support.h"
#include "util/errors.h"
#include "util/log.h"

using namespace runtime_test;

namespace {

// Inside a child whose runtime may end it: a failed check ends it with code.
void check(bool condition, int code) {
    // _exit works from whichever thread calls it and ends the process at once. A recorded gtest
    // failure would be lost if the runtime then ended the process with the very status the test
    // expects, so each check needs a code that differs from the expected ones.
    if (!condition)
        _exit(code);
}

// The rows of the step table below are brace-initialised in this field order, so {0, 1, 0, 1}
// means quit and reread are set. Reordering the fields would silently change the expectations.
struct Snapshot {
    int suspended, quit, abort, reread;
};
// The flags are read one after another without a lock, so the result is consistent only once the
// runtime has finished applying a message.
Snapshot snapshot() {
    return {runtime_status.suspended, runtime_status.quit_request, runtime_status.abort_request,
            runtime_status.reread_app_info};
}
bool operator==(const Snapshot& a, const Snapshot& b) {
    return a.suspended == b.suspended && a.quit == b.quit && a.abort == b.abort &&
           a.reread == b.reread;
}

// A thread of the child that plays the client; SIGALRM stays with the worker.
std::thread client_thread(std::function<void()> body) {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // A new thread inherits the mask in force at its creation, so the block must come first.
    // Blocking inside the thread would leave a moment in which it could take a SIGALRM meant for
    // the worker.
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread t(std::move(body));
    // Puts the caller's own mask back instead of just unblocking, so a caller that already had
    // SIGALRM blocked keeps it blocked. A SIGALRM held back meanwhile is delivered to the worker
    // from here on.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

TEST(ControlChannel, DriverOptionsOnlyRecordRequests) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    // The pointer is captured by value and stays valid in the child, since fork keeps the mapping
    // at the same address and MAP_SHARED lets both sides see each other's writes.
    Child child(slot, [shm] {
        // A failed ASSERT only leaves the lambda. The child then ends with status 1 because of the
        // recorded failure, and the parent's check on wait() reports it.
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        // The rows build on each other: one runtime receives them in turn and its flags carry
        // over. The abort row expects {0, 1, 1, 1} because reread and quit were set by the two
        // rows before it, so rows can't be moved or removed alone.
        struct {
            const char* message;
            Snapshot after;
        } steps[] = {
            {"<suspend/>", {1, 0, 0, 0}},
            {"<resume/>", {0, 0, 0, 0}},
            {"<suspend/><resume/>", {0, 0, 0, 0}},
            {"<resume/>\n<suspend/>", {0, 0, 0, 0}},  // resume is applied after suspend
            {"<reread_app_info/>", {0, 0, 0, 1}},
            {"<quit/>", {0, 1, 0, 1}},
            {"<abort/>", {0, 1, 1, 1}},
            {"<suspend/>", {1, 1, 1, 1}},  // quit and abort are never cleared
            {"<resume/>", {0, 1, 1, 1}},
        };
        for (const auto& step : steps) {
            ASSERT_TRUE(deliver(shm->control, step.message)) << step.message;
            // deliver() returns as soon as the channel is empty, which shows that the message was
            // taken but not yet that the flags were updated. The pause covers that gap.
            usleep(200000);
            Snapshot now = snapshot();
            EXPECT_TRUE(now == step.after)
                << step.message << ": suspended " << now.suspended << " quit " << now.quit
                << " abort " << now.abort << " reread " << now.reread;
        }
        // The request comes from the worker and is cleared only by the client's message, so
        // pending must be true before the message and turn false after it.
        quarn_request_network();
        EXPECT_TRUE(quarn_network_pending());
        ASSERT_TRUE(deliver(shm->control, "<network_available/>"));
        EXPECT_TRUE(wait_for([] { return !quarn_network_pending(); }, 2));
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(HeartbeatChannel, ResourceHints) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        // The memory values carry over from row to row: a message without them, or with unusable
        // ones, must leave 1234.5 and 2e9 in place. The network flag is different, as it is worked
        // out afresh for each message.
        struct {
            const char* message;
            double wss, max_wss;
            int network_suspended;
        } steps[] = {
            {"<heartbeat/><wss>1234.5</wss><max_wss>2e9</max_wss>"
             "<suspend_network>1</suspend_network>",
             1234.5, 2e9, 1},
            {"<heartbeat/>", 1234.5, 2e9, 0},  // any message clears the network suspension
            {"<suspend_network/>", 1234.5, 2e9, 1},
            {"<wss>1e999</wss><max_wss>nan</max_wss>", 1234.5, 2e9, 0},  // not finite: ignored
            {"<max_wss>4096</max_wss><suspend_network>0</suspend_network>", 1234.5, 4096, 0},
        };
        for (const auto& step : steps) {
            ASSERT_TRUE(deliver(shm->heartbeat, step.message)) << step.message;
            usleep(200000);
            // Exact comparison of doubles is sound here, as 1234.5, 2e9 and 4096 can all be
            // represented without rounding.
            EXPECT_EQ(runtime_status.wss, step.wss) << step.message;
            EXPECT_EQ(runtime_status.max_wss, step.max_wss) << step.message;
            EXPECT_EQ(runtime_status.network_suspended, step.network_suspended) << step.message;
        }
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(ControlChannel, ActingRuntimeExitsAtTheNextTick) {
    struct {
        const char* message;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}, {"<quit/><abort/>", 0}};
    // Each message ends its runtime, so every case needs a new slot, block and child. The last
    // case holds both requests and expects 0, not 194, so quit has to win over abort.
    for (const auto& c : cases) {
        TempSlot slot;
        slot.write_init_data();
        MappedBlock block(slot);
        CLIENT_SHM* shm = block.get();
        const char* message = c.message;
        double started = now_seconds();
        Child child(slot, [shm, message] {
            check(quarn_start_runtime(acting_options()) == 0, 100);
            check(deliver(shm->control, message), 101);
            // The runtime must end the process during this sleep. Reaching the next line gives
            // 102, and the parent's limit of 2.5 s is shorter than the sleep, so a late exit fails
            // as well.
            sleep_seconds(3);
            _exit(102);
        });
        EXPECT_EQ(child.wait(), c.status) << c.message;
        EXPECT_LT(now_seconds() - started, 2.5) << c.message;
        EXPECT_FALSE(slot.has("quarn_lockfile")) << c.message;
    }
}

TEST(ControlChannel, ExitDeferredByCriticalSection) {
    struct {
        const char* message;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    for (const auto& c : cases) {
        TempSlot slot;
        slot.write_init_data({{"checkpoint_period", "1"}});
        MappedBlock block(slot);
        CLIENT_SHM* shm = block.get();
        const char* message = c.message;
        Child child(slot, [shm, message] {
            check(quarn_start_runtime(acting_options()) == 0, 100);
            // A true result from quarn_checkpoint_due() also enters the critical section, which
            // lasts until quarn_checkpoint_done(). With a period of 1 s that happens well within
            // the 5 s allowed.
            check(wait_for([] { return quarn_checkpoint_due(); }, 5), 101);
            check(deliver(shm->control, message), 102);
            sleep_seconds(0.5);  // several ticks: the exit must wait
            // Exactly one of the two flags must be set: the request has been recorded, yet the
            // process is still running.
            check(runtime_status.quit_request + runtime_status.abort_request == 1, 103);
            // The exit status can't tell a deferred quit from an immediate one, since both give 0.
            // This file, written into the slot after the wait, proves that the child got this far.
            write_file("inside", "");
            // Leaving the critical section applies the request, so this call is expected not to
            // return. 104 means it did.
            quarn_checkpoint_done();
            _exit(104);
        });
        EXPECT_EQ(child.wait(), c.status) << c.message;
        EXPECT_TRUE(slot.has("inside")) << c.message;
    }
}

TEST(Checkpoint, CountdownAndCriticalSectionDepth) {
    TempSlot slot;
    slot.write_init_data({{"checkpoint_period", "2"}});
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        check(quarn_start_runtime(acting_options()) == 0, 100);
        double started = now_seconds();
        check(!quarn_checkpoint_due(), 101);
        check(wait_for([] { return quarn_checkpoint_due(); }, 6), 102);  // depth 1
        double waited = now_seconds() - started;
        // The period is 2 s. The lower limit allows for a coarse tick and the upper one for a slow
        // machine.
        check(waited > 1.5 && waited < 5, 103);
        // Asking again while a checkpoint is still due enters the section a second time, so two
        // done calls are needed before the quit can take effect.
        check(quarn_checkpoint_due(), 104);  // still due: depth 2
        check(deliver(shm->control, "<quit/>"), 105);
        sleep_seconds(0.3);
        quarn_checkpoint_done();  // depth 1: the quit still waits
        write_file("after_first_done", "");
        // The first done call restarted the countdown, so nothing is due although the section is
        // still held at depth 1. A false result doesn't enter the section again, which keeps the
        // count right for the last done call.
        check(!quarn_checkpoint_due(), 106);
        sleep_seconds(1);
        check(!quarn_checkpoint_due(), 107);  // a fresh countdown of 2 s
        quarn_checkpoint_done();              // depth 0: the quit is applied
        _exit(108);
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(slot.has("after_first_done"));
}

TEST(Suspension, WorkerStopsInItsHandlerUntilResumed) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        check(quarn_start_runtime(acting_options()) == 0, 100);
        std::thread client = client_thread([shm] {
            usleep(300000);
            deliver(shm->control, "<suspend/>");
            usleep(1500000);
            deliver(shm->control, "<resume/>");
        });
        // The worker does nothing but sleep for 10 ms at a time, so the longest gap between two
        // passes shows how long it was held in its handler. The 3 s window covers the suspension,
        // which starts after about 0.3 s and lasts about 1.5 s.
        double last = now_seconds(), longest = 0, end = last + 3;
        while (now_seconds() < end) {
            usleep(10000);
            double now = now_seconds();
            longest = std::max(longest, now - last);
            last = now;
        }
        client.join();
        // The limit is below the nominal 1.5 s to leave room for the time the messages take, but
        // far above an ordinary pass of about 10 ms.
        EXPECT_GE(longest, 1.0);
        EXPECT_EQ(runtime_status.suspended, 0);
    });
    EXPECT_EQ(child.wait(), 0);
}

// The worker waits inside its handler while suspended; a quit must still end
// the process, since the timer thread that could resume it is gone.
TEST(Suspension, QuitWhileSuspendedEndsTheProcess) {
    struct {
        const char* message;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    for (const auto& c : cases) {
        TempSlot slot;
        slot.write_init_data();
        MappedBlock block(slot);
        CLIENT_SHM* shm = block.get();
        const char* message = c.message;
        double started = now_seconds();
        Child child(slot, [shm, message] {
            check(quarn_start_runtime(acting_options()) == 0, 100);
            std::thread client = client_thread([shm, message] {
                deliver(shm->control, "<suspend/>");
                usleep(500000);
                deliver(shm->control, message);
            });
            // The process is expected to end while this thread may still be waiting in deliver(),
            // so nobody can join it. Destroying a std::thread that is still joinable would call
            // std::terminate.
            client.detach();
            // The sleep is longer than the parent's limit of 4 s, so a worker that stays stuck or
            // is merely resumed can't pass for one that was ended.
            sleep_seconds(6);
            _exit(101);
        });
        EXPECT_EQ(child.wait(), c.status) << c.message;
        EXPECT_LT(now_seconds() - started, 4) << c.message;
    }
}

// The worker is suspended inside its handler wherever the signal finds it; a
// lookup in a long upload-status list is almost always holding the list's
// lock then. A status notice that the timer thread takes meanwhile must not
// keep it from reading the resume.
TEST(Suspension, WorkerInsideARuntimeCallStillResumes) {
    TempSlot slot;
    slot.write_init_data();
    // The list is made long so that a lookup takes a while and the suspend signal is likely to
    // arrive in the middle of one.
    for (int i = 0; i < 1000; ++i)
        slot.write("quarn_ufs_f" + std::to_string(i), "<status>0</status>\n");
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        check(quarn_start_runtime(acting_options()) == 0, 100);
        check(quarn_upload_file("result.dat") == 0, 101);
        check(deliver(shm->trickle_down, "<upload_file_status/>"), 102);
        // Finding the last file's status shows that the notice has been worked through and the
        // list is filled before the suspension begins.
        check(wait_for([] { return quarn_get_upload_status("f999") == 0; }, 5), 103);
        std::atomic<bool> done{false};
        std::thread client = client_thread([shm, &done] {
            usleep(200000);
            check(deliver(shm->control, "<suspend/>"), 104);
            // Waits for the flag, so that the second notice is taken while the worker is already
            // being held.
            check(wait_for([] { return runtime_status.suspended == 1; }, 2), 105);
            usleep(300000);
            check(deliver(shm->trickle_down, "<upload_file_status/>"), 106);
            usleep(1200000);  // a whole-second pass and more
            // If the timer thread were stuck on the list's lock, it would never take this message,
            // and deliver() would give up after 5 s with code 107.
            check(deliver(shm->control, "<resume/>"), 107);
            done = true;
        });
        long lookups = 0;
        while (!done) {
            // The name matches none of f0 to f999, so no entry can end the search early.
            quarn_get_upload_status("absent");
            ++lookups;
        }
        client.join();
        check(lookups > 0 && runtime_status.suspended == 0, 108);
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(Suspension, DeferredUntilCriticalSectionIsLeft) {
    TempSlot slot;
    slot.write_init_data({{"checkpoint_period", "1"}});
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        check(quarn_start_runtime(acting_options()) == 0, 100);
        ASSERT_TRUE(wait_for([] { return quarn_checkpoint_due(); }, 5));
        // Written by the client thread just before it sends the resume and read by the worker
        // after the join.
        std::atomic<double> resumed_at{0};
        std::thread client = client_thread([shm, &resumed_at] {
            deliver(shm->control, "<suspend/>");
            usleep(1500000);
            resumed_at = now_seconds();
            deliver(shm->control, "<resume/>");
        });
        sleep_seconds(0.5);
        EXPECT_EQ(runtime_status.suspended, 0) << "inside the critical section";
        quarn_checkpoint_done();  // applies the suspension and waits for the resume
        double left = now_seconds();
        client.join();
        EXPECT_GT(resumed_at.load(), 0);
        // If the done call returned without waiting, left would be earlier than the resume, which
        // the client sends about 1.5 s after the suspend. The join above makes sure that
        // resumed_at is set before the comparison.
        EXPECT_GE(left, resumed_at.load());
        EXPECT_EQ(runtime_status.suspended, 0);
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(StatusReports, DriverReportTexts) {
    TempSlot slot;
    // The driver's fractions must arrive as given: 0.25 is expected as 2.5e-01, not mapped into
    // the range from 0.5 to 0.7. The runtime's own report at finish does use the range's end, as a
    // later test shows.
    slot.write_init_data({{"fraction_done_start", "0.5"}, {"fraction_done_end", "0.7"}});
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        // The process id and the byte counts are left out of the text when they are zero, so the
        // first case has three lines and the second adds only other_pid and bytes_sent.
        struct {
            double cpu, checkpoint, fraction;
            int pid;
            double sent, received;
            const char* text;
        } cases[] = {
            {10, 5, 0.25, 0, 0, 0,
             "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
             "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
             "<fraction_done>2.500000e-01</fraction_done>\n"},
            {1.5, 0, 1, 4242, 1024, 0,
             "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
             "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
             "<fraction_done>1.000000e+00</fraction_done>\n"
             "<other_pid>4242</other_pid>\n"
             "<bytes_sent>1024.000000</bytes_sent>\n"},
            {0, 0, 0, 0, 0, 2048.5,
             "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
             "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
             "<fraction_done>0.000000e+00</fraction_done>\n"
             "<bytes_received>2048.500000</bytes_received>\n"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(
                quarn_send_status_full(c.cpu, c.checkpoint, c.fraction, c.pid, c.sent, c.received),
                0);
            // The refused report must also leave the unread one untouched. The comparison below
            // would show a 99 if it had been overwritten.
            EXPECT_EQ(quarn_send_status(99, 99, 0.99), ERR_WRITE_FAILED) << "previous unread";
            char out[SHM_CHANNEL_TEXT_MAX + 1];
            ASSERT_TRUE(shm->status.receive(out));
            EXPECT_STREQ(out, c.text);
        }
    });
    EXPECT_EQ(child.wait(), 0);
}

// A job busy in one long step repeats its last report, once the client took the one before.
TEST(StatusReports, TheLastReportIsRepeated) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    CLIENT_SHM* shm = block.get();
    Child child(slot, [shm] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        char out[SHM_CHANNEL_TEXT_MAX + 1];
        EXPECT_EQ(quarn_repeat_status(), 0);
        EXPECT_FALSE(shm->status.receive(out)) << "nothing before the first report";
        ASSERT_EQ(quarn_send_status_full(3, 2, 0.5, 77, 0, 0), 0);
        EXPECT_EQ(quarn_repeat_status(), ERR_WRITE_FAILED) << "previous unread";
        ASSERT_TRUE(shm->status.receive(out));
        // Copied because the next receive reuses the buffer.
        std::string first = out;
        EXPECT_EQ(quarn_repeat_status(), 0);
        ASSERT_TRUE(shm->status.receive(out));
        EXPECT_EQ(first, out);
    });
    EXPECT_EQ(child.wait(), 0);
}

// A stop signal from outside is the client's quit; a second one ends the process at once,
// releasing the slot's lock.
TEST(StopSignals, FirstIsAQuitRequestSecondEndsAtOnce) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempSlot slot;
        slot.write_init_data();
        MappedBlock block(slot);
        Child child(slot, [sig] {
            ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
            kill(getpid(), sig);
            // The signal is sent to the process and may be handled by another thread, so the flag
            // needn't be set when kill() returns.
            check(wait_for([] { return runtime_status.quit_request != 0; }, 5), 101);
            // After the first signal the runtime only records the request and still holds its
            // lock, leaving the worker time to finish.
            check(access("quarn_lockfile", F_OK) == 0, 102);
            kill(getpid(), sig);
            sleep_seconds(5);
            _exit(103);  // still running
        });
        // The expected 0 also shows that the runtime ended the process itself. Death by the
        // signal's default action would give 128 + sig, for example 143 for SIGTERM.
        EXPECT_EQ(child.wait(), 0) << sig;
        EXPECT_NE(access((slot / "quarn_lockfile").c_str(), F_OK), 0) << sig;
    }
}

TEST(StatusReports, RuntimeOwnReportsAndTheLastOneAtFinish) {
    TempSlot slot;
    slot.write_init_data(
        {{"fraction_done_start", "0.2"}, {"fraction_done_end", "0.6"}, {"wu_cpu_time", "100"}});
    MappedBlock block(slot);
    Child child(slot, [] {
        // Unlike the driver's options, the second field is off and the fourth is on. The runtime
        // then sends reports itself, and the child never calls quarn_send_status().
        RUNTIME_OPTIONS options{1, 0, 1, 1, 0, 0};
        if (quarn_start_runtime(options) != 0)
            _exit(100);
        quarn_request_network();
        quarn_record_network_usage(5, 0);
        sleep_seconds(1.5);
        quarn_finish(0);
    });
    std::vector<std::string> reports;
    // The parent has to keep emptying the channel while the child runs, because an unread report
    // blocks the next one.
    while (!child.exited()) {
        char out[SHM_CHANNEL_TEXT_MAX + 1];
        if (block->status.receive(out))
            reports.push_back(out);
        usleep(5000);
    }
    EXPECT_EQ(child.wait(), 0);
    ASSERT_GE(reports.size(), 2u);
    double cpu = 0;
    // The CPU time used can't be predicted, so it is read from the report and put into the
    // expected text. It starts from the 100 s in wu_cpu_time, hence the range from 100 to 110.
    ASSERT_EQ(sscanf(reports.front().c_str(), "<current_cpu_time>%le", &cpu), 1);
    EXPECT_GE(cpu, 100);
    EXPECT_LT(cpu, 110);
    char expected[1024];
    snprintf(expected, sizeof expected,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
             "<want_network>1</want_network>\n"
             "<bytes_sent>5.000000</bytes_sent>\n",
             cpu);
    EXPECT_EQ(reports.front(), expected);
    // At finish the fraction is the end of the job's range, 0.6, not 1.
    EXPECT_NE(reports.back().find("<want_network>1</want_network>\n"
                                  "<fraction_done>6.000000e-01</fraction_done>\n"),
              std::string::npos)
        << reports.back();
}

TEST(Announcements, UrlFirstThenAddressOnceTheChannelIsEmpty) {
    TempSlot slot;
    slot.write_init_data();
    MappedBlock block(slot);
    Child child(slot, [] {
        ASSERT_EQ(quarn_start_runtime(driver_options()), 0);
        // The address is announced first on purpose, yet the URL must be the first to arrive, so
        // the order can't come from the order of the calls.
        quarn_announce_remote_desktop("localhost:5901");
        quarn_announce_web_graphics("http://localhost:8080/");
        sleep_seconds(4);
    });
    char out[SHM_CHANNEL_TEXT_MAX + 1];
    ASSERT_TRUE(wait_for([&] { return block->graphics.has_message(); }, 3));
    // has_message() leaves the URL in the channel. It stays unread for more than a second, giving
    // the runtime time to try the address too early.
    usleep(1200000);  // the address must not overwrite the URL
    ASSERT_TRUE(block->graphics.receive(out));
    EXPECT_STREQ(out, "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    ASSERT_TRUE(wait_for([&] { return block->graphics.receive(out); }, 2));
    EXPECT_STREQ(out, "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    EXPECT_EQ(child.wait(), 0);
}

// Client watching runs on a fast clock: 30 s without heartbeat, 10 s between
// client-process probes.
void watch_client(const RUNTIME_OPTIONS& options) {
    if (quarn_start_runtime(options) != 0)
        _exit(100);
    // Marks the start in the log, so that the parent can measure the time to the heartbeat line on
    // the fast clock.
    log_runtime_message("scenario start\n");
    double end = now_seconds() + 100;
    while (now_seconds() < end) {
        // With the driver's options the runtime only sets this flag and leaves the exit to the
        // program, hence status 3. An acting runtime exits by itself with 0 before the loop gets
        // to report it.
        if (runtime_status.no_heartbeat)
            _exit(3);
        sleep_seconds(0.1);
    }
    _exit(4);
}
// Registered during static initialisation, so the re-run program finds the scenario by name once
// its tests start. The names must match those in the case table below.
ScenarioRegistration watch_driver("watch_driver", [] { watch_client(driver_options()); });
ScenarioRegistration watch_acting("watch_acting", [] { watch_client(acting_options()); });

TEST(ClientWatch, HeartbeatLossAndClientDeath) {
    if (!have_faketime())
        GTEST_SKIP() << "faketime is not installed";
    enum Client { SILENT, HEARTBEATS, WSS_ONLY, LIVE_PID, DYING_PID, NO_BLOCK };
    struct Case {
        const char* what;
        const char* scenario;
        Client client;
        int status;  // 3: no_heartbeat set, 4: still running after 100 s, 0: exited by itself
        const char* line;
    } cases[] = {
        {"no heartbeat, driver", "watch_driver", SILENT, 3,
         " No heartbeat from client for 30 sec - exiting\n"},
        {"no heartbeat, acting", "watch_acting", SILENT, 0,
         " No heartbeat from client for 30 sec - exiting\n"},
        {"heartbeats", "watch_driver", HEARTBEATS, 4, nullptr},
        {"messages without heartbeat", "watch_driver", WSS_ONLY, 3,
         " No heartbeat from client for 30 sec - exiting\n"},
        {"standalone is not watched", "watch_acting", NO_BLOCK, 4, nullptr},
        {"live client pid, no heartbeat", "watch_driver", LIVE_PID, 4, nullptr},
        {"client process ends", "watch_driver", DYING_PID, 3,
         " QUARN client no longer exists - exiting\n"},
    };
    // Members are destroyed in reverse order: the runtime child first, then the client process,
    // then the mapping, and the slot's directory last.
    struct Run {
        const Case* c;
        TempSlot slot;
        std::unique_ptr<MappedBlock> block;
        std::unique_ptr<Child> client_process;
        std::unique_ptr<Child> child;
    };
    std::vector<std::unique_ptr<Run>> runs;
    // All cases run side by side, so the test takes about as long as its slowest case and not the
    // sum of them.
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>();
        run->c = &c;
        std::map<std::string, std::string> fields;
        if (c.client == LIVE_PID || c.client == DYING_PID) {
            // Stands in for the client process: it does nothing but exist until it is killed, so
            // its pid can be probed.
            run->client_process = std::make_unique<Child>(run->slot, [] {
                for (;;)
                    pause();
            });
            fields["client_pid"] = std::to_string(run->client_process->pid());
        }
        run->slot.write_init_data(fields);
        // Without the block file the runtime has no client to listen to and runs standalone, so it
        // must still be running after 100 s.
        if (c.client != NO_BLOCK)
            run->block = std::make_unique<MappedBlock>(run->slot);
        std::vector<std::string> environment;
        std::vector<std::string> argv = fast_clock_command(c.scenario, environment);
        run->child = std::make_unique<Child>(run->slot, argv, environment);
        runs.push_back(std::move(run));
    }
    double started = now_seconds();
    auto all_done = [&] {
        for (auto& run : runs)
            if (!run->child->exited())
                return false;
        return true;
    };
    // This loop runs on the real clock. The scenarios' 100 s take about 5 s here, so the limit of
    // 30 s is reached only if a child hangs.
    while (!all_done() && now_seconds() - started < 30) {
        for (auto& run : runs) {
            if (run->c->client == HEARTBEATS)
                (*run->block)->heartbeat.send("<heartbeat/>");
            if (run->c->client == WSS_ONLY)
                (*run->block)->heartbeat.send("<wss>1000</wss>");
            // 2 s here are about 40 s for the child, which is past the 30 s heartbeat limit. The
            // runtime must therefore have been kept going by the live pid alone, and a probe must
            // then notice the death before the 100 s are over.
            if (run->c->client == DYING_PID && now_seconds() - started > 2)
                run->client_process.reset();  // killed and reaped
        }
        usleep(250000);  // 5 s on the fast clock
    }
    for (auto& run : runs) {
        const Case& c = *run->c;
        std::string log = run->slot.read("stderr.txt");
        // The children have normally ended by now. One that is still running gives -1 after a
        // second and fails the comparison.
        EXPECT_EQ(run->child->wait(1), c.status) << c.what << ":\n" << log;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ":\n" << log;
            EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos)
                << c.what << ":\n"
                << log;
        } else {
            EXPECT_EQ(log.find("client dead"), std::string::npos) << c.what << ":\n" << log;
        }
        // Guards against giving up too early. A missing marker yields -1 and fails as well.
        if (c.client == SILENT || c.client == WSS_ONLY) {
            EXPECT_GE(seconds_between(log, "scenario start", c.line), 30) << c.what << log;
        }
    }
}

}  // namespace
