// Whole sessions: quarn-client runs the test job program through the protocol.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "shared_block.h"
#include "support/faketime.h"
#include "support/scratch_files.h"
#include "support/text_lines.h"
#include "util/child_process.h"

namespace {

using test_support::count_of;
using test_support::file_exists;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

const std::string client_path = std::string(GK_BINARY_DIR) + "/bin/quarn-client";
const std::string testapp_path = std::string(GK_BINARY_DIR) + "/bin/quarn_testapp";

// The number that follows each occurrence of marker in text, in order.
std::vector<double> numbers_after(const std::string& text, const std::string& marker) {
    std::vector<double> out;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const char* start = text.c_str() + at + marker.size();
        char* end = nullptr;
        double v = strtod(start, &end);
        if (end != start)
            out.push_back(v);
    }
    return out;
}

int first_int_after(const std::string& text, const std::string& marker) {
    std::vector<double> v = numbers_after(text, marker);
    return v.empty() ? 0 : static_cast<int>(v[0]);
}

struct SESSION_RESULT {
    int exit_code = -1;
    std::string output;
    std::map<std::string, std::string> summary;  // from --summary
    int shm_key = 0;                             // from the first output line
};

// Runs quarn-client in slot dir t/slot with the given client options and test program
// arguments. interrupt_after > 0 sends SIGINT (signal) that many seconds after the start.
SESSION_RESULT run_session(const ScratchDir& t, std::vector<std::string> client_args,
                           const std::vector<std::string>& app_args, const std::string& script,
                           double interrupt_after = 0, int sig = SIGINT, int clock_speed = 1) {
    std::vector<std::string> argv;
    if (clock_speed > 1) {
        // Every clock of the client and the job runs that much faster.
        test_support::remove_stale_faketime_files();
        argv = {"faketime", "-f", "+0 x" + std::to_string(clock_speed)};
    }
    std::vector<std::string> client = {client_path,
                                       "--slot",
                                       t / "slot",
                                       "--summary",
                                       t / "summary.txt",
                                       "--restart-delay",
                                       "0.2",
                                       "--checkpoint-period",
                                       "1"};
    argv.insert(argv.end(), client.begin(), client.end());
    if (!script.empty()) {
        write_file(t / "script.txt", script);
        argv.push_back("--script");
        argv.push_back(t / "script.txt");
    }
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    argv.push_back("--");
    argv.push_back(testapp_path);
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    SESSION_RESULT r;
    CHILD_PROCESS process;
    SPAWN_OPTIONS spawn;
    spawn.capture_output = true;
    if (process.spawn(argv, spawn) != 0)
        return r;
    if (interrupt_after > 0) {
        usleep(static_cast<useconds_t>(interrupt_after * 1e6));
        process.signal(sig);
    }
    process.read_output(r.output);
    int status = 0;
    process.wait(status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(read_file(t / "summary.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r.summary[line.substr(0, eq)] = line.substr(eq + 1);
    }
    r.shm_key = first_int_after(r.output, "System V key ");
    return r;
}

std::string job_log(const ScratchDir& t) {
    return read_file(t / "slot/stderr.txt");
}

// The whole protocol in one session: suspend and resume, a quit with its restart, the job's
// own temporary exit with its restart, a preference change, a trickle, an upload, a finish;
// nothing is left behind.
TEST(ClientSession, SuspendResumeQuitRestartFinish) {
    ScratchDir t;
    mkdir((t / "job").c_str(), 0755);
    write_file(t / "job/input.txt", "input");
    SESSION_RESULT r =
        run_session(t, {"--job", t / "job"},
                    {"--seconds", "5", "--temporary-exit-at", "0.8", "--trickle-at", "0.2",
                     "--upload-at", "0.3"},
                    "at 0.7 suspend\n"
                    "at 2 resume\n"
                    "at 2.5 prefs cpu_usage_limit=40\n"
                    // Reports come every 0.2 of progress: the quit goes out 1 s before 0.8.
                    "when fraction 0.4 quit\n");
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ("finished", r.summary["outcome"]) << r.output;
    EXPECT_EQ("0", r.summary["finish_status"]);
    EXPECT_EQ("3", r.summary["runs"]) << r.output;
    EXPECT_EQ("2", r.summary["restarts"]);
    EXPECT_EQ("2", r.summary["temporary_exits"]);  // the quit and the job's own
    EXPECT_EQ("1.000000", r.summary["fraction_done"]);
    EXPECT_EQ("1", r.summary["trickles"]);
    EXPECT_EQ("1", r.summary["uploads"]);
    EXPECT_EQ("0", r.summary["shm_left"]);
    EXPECT_EQ("0", r.summary["lockfile_left"]);
    EXPECT_NE(std::string::npos, r.output.find("quarn-client result: outcome=finished"));
    // Not a terminal: the progress shows as plain lines.
    EXPECT_NE(std::string::npos, r.output.find("] progress 100.0%, cpu ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("] script line 2: resume\n")) << r.output;
    ASSERT_NE(0, r.shm_key) << r.output;
    EXPECT_FALSE(system_v_segment_exists(r.shm_key));

    EXPECT_EQ("input", read_file(t / "slot/input.txt"));
    EXPECT_EQ("<status>0</status>\n", read_file(t / "slot/quarn_ufs_testapp_output.txt"));
    std::string log = job_log(t);
    // Progress stood still while suspended.
    std::vector<double> suspended = numbers_after(log, "suspended at ");
    std::vector<double> resumed = numbers_after(log, "resumed at ");
    ASSERT_EQ(1u, suspended.size()) << log;
    ASSERT_EQ(1u, resumed.size()) << log;
    EXPECT_EQ(suspended[0], resumed[0]);
    EXPECT_NE(std::string::npos, log.find("preferences re-read, cpu_usage_limit 40.0")) << log;
    EXPECT_NE(std::string::npos, log.find("quit requested, exiting temporarily")) << log;
    EXPECT_NE(std::string::npos, log.find("called quarn_finish(0)")) << log;
    EXPECT_NE(
        std::string::npos,
        read_file(t / "slot/init_data.xml").find("<cpu_usage_limit>40.000000</cpu_usage_limit>"));
    // The restarted runs went on from their checkpoints, with the CPU time spent so far.
    std::vector<double> starts = numbers_after(log, "starting at ");
    std::vector<double> cpus = numbers_after(log, ", cpu ");
    ASSERT_EQ(3u, starts.size()) << log;
    EXPECT_EQ(0, starts[0]);
    EXPECT_GT(starts[1], 0);
    EXPECT_GE(starts[2], 0.8);
    EXPECT_GT(cpus[1], 0);
    EXPECT_GE(cpus[2], cpus[1]);
}

// An event can wait for what the job shows instead of a time: its first checkpoint, or a file
// (the one the test program writes at its checkpoints). It goes out once, in the run named;
// a file that never comes sends nothing.
TEST(ClientSession, EventsWaitForTheJob) {
    struct {
        const char* trigger;
        const char* file;  // in the scratch folder, for "when file"
        bool fires;
    } cases[] = {
        {"when checkpoint", "", true},
        {"when file", "slot/testapp_state.txt", true},
        {"when file", "never", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " " + c.file);
        ScratchDir t;
        std::string line = std::string("run 1 ") + c.trigger;
        if (*c.file)
            line += " " + (t / c.file);
        SESSION_RESULT r =
            run_session(t, {}, {"--seconds", "3", "--temporary-exit-at", "-1"}, line + " quit\n");
        ASSERT_EQ(0, r.exit_code) << r.output;
        EXPECT_EQ("finished", r.summary["outcome"]) << r.output;
        EXPECT_EQ(c.fires ? "2" : "1", r.summary["runs"]) << r.output;
        EXPECT_EQ(c.fires ? 1u : 0u, count_of(r.output, "] script line 1: quit\n")) << r.output;
        if (!*c.file) {  // the checkpoint is the one the job reported
            EXPECT_LT(r.output.find("] checkpoint at cpu "),
                      r.output.find("] script line 1: quit"));
        }
    }
}

// The shared file instead of System V; the client's pid instead of heartbeats; the network
// suspension reaches the job through the heartbeat channel either way.
TEST(ClientSession, MmapFileAndClientPid) {
    ScratchDir t;
    SESSION_RESULT r = run_session(t, {"--mmap", "--client-pid"},
                                   {"--seconds", "2.5", "--temporary-exit-at", "-1"},
                                   "at 0.5 suspend_network\nat 1.5 resume_network\n");
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ("finished", r.summary["outcome"]);
    EXPECT_EQ(0, r.shm_key);
    EXPECT_FALSE(file_exists(t / "slot/quarn_mmap_file"));
    std::string init_data = read_file(t / "slot/init_data.xml");
    EXPECT_NE(std::string::npos, init_data.find("<shm_key>-1</shm_key>"));
    EXPECT_EQ(std::string::npos, init_data.find("<client_pid>0</client_pid>"));
    std::string log = job_log(t);
    EXPECT_NE(std::string::npos, log.find("network suspended\nquarn-testapp: network resumed"))
        << log;

    // The same network suspension with heartbeats.
    ScratchDir t2;
    r = run_session(t2, {}, {"--seconds", "2.5", "--temporary-exit-at", "-1"},
                    "at 0.5 suspend_network\nat 1.5 resume_network\n");
    ASSERT_EQ(0, r.exit_code) << r.output;
    log = job_log(t2);
    EXPECT_NE(std::string::npos, log.find("network suspended\nquarn-testapp: network resumed"))
        << log;
}

// Sessions longer than the job's 30 s heartbeat deadline and 10 s client probe (with the
// clocks sped up): heartbeats, or the client's pid, keep the job alive; when the heartbeats
// stop, the job leaves and its restart finishes.
TEST(ClientSession, HeartbeatsKeepTheJobAlive) {
    if (access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime is not installed";
    ScratchDir t;
    SESSION_RESULT r = run_session(t, {}, {"--seconds", "120", "--temporary-exit-at", "-1"},
                                   "at 50 stop_heartbeat\nrun 2 at 0 start_heartbeat\n", 0, 0, 10);
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ("2", r.summary["runs"]) << r.output;
    std::string log = job_log(t);
    EXPECT_NE(std::string::npos, log.find("No heartbeat from client for 30 sec - exiting")) << log;
    EXPECT_NE(std::string::npos, log.find("client gone, exiting temporarily")) << log;
    // The first run lasted past 30 s on heartbeats alone; the loss came only after they
    // stopped.
    std::vector<double> starts = numbers_after(log, "starting at ");
    ASSERT_EQ(2u, starts.size()) << log;
    EXPECT_GT(starts[1], 0.4) << log;
}

TEST(ClientSession, ClientPidKeepsTheJobAlive) {
    if (access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime is not installed";
    ScratchDir t;
    SESSION_RESULT r = run_session(t, {"--client-pid"},
                                   {"--seconds", "40", "--temporary-exit-at", "-1"}, "", 0, 0, 10);
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ("1", r.summary["runs"]) << r.output;
    EXPECT_EQ(std::string::npos, job_log(t).find("client gone")) << job_log(t);
}

// However the session ends, the shared block goes with it.
TEST(ClientSession, EndsWithoutFinishing) {
    struct {
        const char* label;
        std::vector<std::string> app_args;
        std::string script;
        double interrupt_after;
        int sig;
        const char* outcome;
        const char* exit_status;
        int client_exit;
    } cases[] = {
        {"crash", {"--crash-at", "0.1"}, "", 0, 0, "crashed", "193", 1},
        {"abort", {}, "at 0.5 abort\n", 0, 0, "aborted", "194", 1},
        {"killed job", {}, "at 0.5 kill\n", 0, 0, "crashed", "-9", 1},
        {"finish status",
         {"--seconds", "0.5", "--finish-status", "3"},
         "",
         0,
         0,
         "finished",
         "3",
         1},
        {"interrupt", {"--seconds", "30"}, "", 1, SIGINT, "interrupted", "0", 1},
        {"terminate", {"--seconds", "30"}, "", 1, SIGTERM, "interrupted", "0", 1},
        {"restart limit",
         {"--seconds", "30"},
         "at 0.5 quit\nrun 2 at 0.5 quit\n",
         0,
         0,
         "restart_limit",
         "0",
         1},
    };
    for (const auto& c : cases) {
        ScratchDir t;
        std::vector<std::string> client_args = {"--max-restarts", "1"};
        SESSION_RESULT r =
            run_session(t, client_args, c.app_args, c.script, c.interrupt_after, c.sig);
        EXPECT_EQ(c.client_exit, r.exit_code) << c.label << "\n" << r.output;
        EXPECT_EQ(c.outcome, r.summary["outcome"]) << c.label << "\n" << r.output;
        EXPECT_EQ(c.exit_status, r.summary["exit_status"]) << c.label;
        EXPECT_EQ("0", r.summary["shm_left"]) << c.label;
        ASSERT_NE(0, r.shm_key) << c.label << "\n" << r.output;
        EXPECT_FALSE(system_v_segment_exists(r.shm_key)) << c.label;
    }
}

// A client killed outright cannot clean up: its guard removes the segment.
TEST(ClientSession, KilledClientLeavesNoSegment) {
    ScratchDir t;
    SESSION_RESULT r = run_session(t, {}, {"--seconds", "30"}, "", 1, SIGKILL);
    ASSERT_NE(0, r.shm_key) << r.output;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        gone = !system_v_segment_exists(r.shm_key);
        usleep(20000);
    }
    EXPECT_TRUE(gone);
    // The orphaned job is ours to end.
    int job_pid = first_int_after(r.output, "(pid ");
    if (job_pid > 0)
        kill(-job_pid, SIGKILL);
}

// A session on an existing slot runs the job there as it is: the job folder is not copied again.
TEST(ClientSession, ExistingSlotIsTakenAsItIs) {
    ScratchDir t;
    ASSERT_EQ(0, mkdir((t / "job").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "slot").c_str(), 0755));
    write_file(t / "job/state.txt", "as the project gave it\n");
    write_file(t / "slot/state.txt", "as the crashed run left it\n");
    SESSION_RESULT r =
        run_session(t, {"--job", t / "job", "--existing-slot"}, {"--seconds", "0.3"}, "");
    EXPECT_EQ("finished", r.summary["outcome"]) << r.output;
    EXPECT_EQ("as the crashed run left it\n", read_file(t / "slot/state.txt"));
}

TEST(ClientSession, SetupErrors) {
    ScratchDir t;
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{client_path, "--slot", t / "slot", "--", t / "no-such-program"}, "can't run"},
        {{client_path, "--slot", t / "slot", "--script", t / "none", "--", testapp_path},
         "can't read control script"},
        {{client_path, "--slot", t / "slot", "--set", "bogus=1", "--", testapp_path},
         "unknown init data setting"},
        {{client_path, "--slot", t / "missing/slot", "--", testapp_path}, "can't create slot"},
        {{client_path, "--slot", t / "missing", "--existing-slot", "--", testapp_path},
         "is not a directory left by an earlier session"},
        {{client_path, "--bogus"}, "unknown option"},
    };
    for (const auto& c : cases) {
        CHILD_PROCESS client;
        SPAWN_OPTIONS spawn;
        spawn.capture_output = true;
        ASSERT_EQ(0, client.spawn(c.args, spawn));
        std::string out;
        client.read_output(out);
        int status = 0;
        client.wait(status);
        EXPECT_EQ(2, WEXITSTATUS(status)) << out;
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        // Past the command line, the result line still comes.
        if (c.args[1] != "--bogus") {
            EXPECT_NE(std::string::npos, out.find("quarn-client result: outcome=start_failed"))
                << out;
        }
        int key = first_int_after(out, "System V key ");
        if (key) {
            EXPECT_FALSE(system_v_segment_exists(key)) << out;
        }
    }
}

// On a terminal the progress is one line redrawn in place; the summary still follows it.
TEST(ClientSession, LiveViewOnATerminal) {
    ScratchDir t;
    int master = -1, slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    std::vector<std::string> args = {client_path,  "--slot",    t / "slot", "--",
                                     testapp_path, "--seconds", "1.5",      "--temporary-exit-at",
                                     "-1"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status)) << out;
    EXPECT_NE(std::string::npos, out.find("\r\033[Krun 1 | ")) << out;
    EXPECT_NE(std::string::npos, out.find(" | running | last: run 1 started")) << out;
    EXPECT_NE(std::string::npos, out.find("quarn-client result: outcome=finished")) << out;
    // No progress line is left standing in front of the summary.
    EXPECT_NE(std::string::npos, out.find("\r\033[Kjob finished with status 0")) << out;
}

}  // namespace
