// Several QEMU jobs started at the same moment on one host, each in its own slot: none takes
// another's VM name, port, pid file or QMP socket, and a QEMU killed under one job leaves the
// others running to the end with whole checkpoints while its own restart resumes.
#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "qemu_harness.h"
#include "util/xml.h"

namespace {

constexpr size_t JOBS = 3;
constexpr int KILLED = 1;  // its QEMU is killed after its first checkpoint

// One job's slot: the harness's fixture, used as a plain object so that several run at once.
class JOB_SLOT : public QemuJobTest {
  public:
    void TestBody() override {}
    void set_up() { SetUp(); }
    void tear_down() { TearDown(); }
    using QemuJobTest::checkpoint_then_step;
    using QemuJobTest::count_of;
    using QemuJobTest::guest_steps;
    using QemuJobTest::job_log;
    using QemuJobTest::prepare_slot;
    using QemuJobTest::qemu_pid;
    using QemuJobTest::qemu_processes;
    using QemuJobTest::release_guest;
    using QemuJobTest::restore_point;
    using QemuJobTest::root;
    using QemuJobTest::run_session;
    using QemuJobTest::slot_dir;
    using QemuJobTest::slot_file;
};

// What a running QEMU of a job was seen to hold, from its command line.
struct SEEN_QEMU {
    std::set<int> host_ports;     // forwarded ports and the VNC port
    std::set<std::string> files;  // pid file and QMP sockets, absolute
    std::set<std::string> names;  // the -name guest=
    std::string command_line;
    std::set<std::string> vm_folders;  // in the slot (the job removes them at its end)
    int checkpoints_read = 0;          // saved checkpoints read while the job ran
    std::string broken_checkpoint;     // why one of them did not read whole
};

std::vector<std::string> arguments_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

std::string cwd_of(int pid) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void note_qemu(int pid, SEEN_QEMU& seen) {
    std::vector<std::string> args = arguments_of(pid);
    std::string cwd = cwd_of(pid);
    if (args.empty() || cwd.empty())
        return;  // gone meanwhile
    auto absolute = [&](const std::string& p) { return p[0] == '/' ? p : cwd + "/" + p; };
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& opt = args[i];
        const std::string& value = args[i + 1];
        seen.command_line += opt + " ";
        if (opt == "-pidfile") {
            seen.files.insert(absolute(value));
        } else if (opt == "-qmp" && value.compare(0, 5, "unix:") == 0) {
            seen.files.insert(absolute(value.substr(5, value.find(',') - 5)));
        } else if (opt == "-name") {
            seen.names.insert(value.substr(0, value.find(',')));
        } else if (opt == "-vnc") {
            seen.host_ports.insert(5900 + atoi(value.c_str() + value.rfind(':') + 1));
        } else if (opt == "-netdev") {
            for (size_t at = value.find("hostfwd=tcp:"); at != std::string::npos;
                 at = value.find("hostfwd=tcp:", at + 1)) {
                size_t colon = value.find(':', at + 12);
                seen.host_ports.insert(atoi(value.c_str() + colon + 1));
            }
        }
    }
}

// The names of the VM folders in a slot.
std::vector<std::string> vm_folders(const std::string& slot) {
    std::vector<std::string> found;
    DIR* d = opendir(slot.c_str());
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).compare(0, 6, "quarn_") == 0 && e->d_type == DT_DIR)
            found.push_back(e->d_name);
    }
    closedir(d);
    return found;
}

// The saved checkpoint reads from its root to its end tag and holds its elapsed time.
bool checkpoint_is_whole(const std::string& text, std::string& why) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) {
        why = "empty";
        return false;
    }
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    bool closed = false;
    double elapsed = -1;  // 0 in the one written before the first checkpoint
    if (xp.expect_root("vbox_checkpoint")) {
        while (!xp.next_item()) {
            if (xp.item_is_tag && xp.item_equals("/vbox_checkpoint")) {
                closed = true;
                break;
            }
            if (xp.item_is_tag)
                xp.take_double("elapsed_time", elapsed);
        }
    }
    fclose(f);
    why = closed ? (elapsed >= 0 ? "" : "no elapsed time") : "not closed";
    return closed && elapsed >= 0;
}

std::set<int> numbers_after(const std::string& text, const std::string& marker) {
    std::set<int> numbers;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        numbers.insert(atoi(text.c_str() + at + marker.size()));
    return numbers;
}

class ManyQemuJobs : public ::testing::Test {};

TEST_F(ManyQemuJobs, JobsStartedTogetherShareNothingAndOneKilledQemuStaysItsOwn) {
    REQUIRE_QEMU();
    struct SLOTS {
        std::vector<std::unique_ptr<JOB_SLOT>> all;
        ~SLOTS() {
            for (auto& s : all)
                s->tear_down();
        }
    } slots;
    for (size_t j = 0; j < JOBS; ++j) {
        slots.all.push_back(std::make_unique<JOB_SLOT>());
        slots.all.back()->set_up();
        ASSERT_FALSE(slots.all.back()->root.empty());
        slots.all.back()->prepare_slot(
            "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>");
    }

    std::mutex seen_lock;
    std::vector<SEEN_QEMU> seen(JOBS);
    std::vector<CLIENT_OUTCOME> outcomes(JOBS);
    std::atomic<int> killed_pid{0};
    std::atomic<bool> killed_resumed{false};
    std::atomic<int> unclear_looks{0};
    std::vector<int> checkpoints_at_kill(JOBS, -1);
    std::vector<char> stopped(JOBS, 0);  // each written by its own session only

    auto watch_job = [&](size_t j) {
        JOB_SLOT* job = slots.all[j].get();
        CHECKPOINT_THEN_STEP ready;
        return [&, j, job, ready](double) mutable {
            JOB_SLOT& s = *job;
            std::vector<int> running = s.qemu_processes();
            // Read while the job runs: the job removes its checkpoint and VM at its end. The
            // checkpoint is replaced whole, so every read of it must parse.
            std::string checkpoint = s.slot_file("vbox_checkpoint.xml");
            std::string why;
            bool whole = checkpoint.empty() || checkpoint_is_whole(checkpoint, why);
            {
                std::lock_guard<std::mutex> hold(seen_lock);
                for (int pid : running)
                    note_qemu(pid, seen[j]);
                for (const std::string& folder : vm_folders(s.slot_dir))
                    seen[j].vm_folders.insert(folder);
                seen[j].checkpoints_read += checkpoint.empty() ? 0 : 1;
                if (!whole && seen[j].broken_checkpoint.empty())
                    seen[j].broken_checkpoint = why + ": " + checkpoint;
            }
            if (j == KILLED) {
                if (!killed_pid && s.checkpoint_then_step(ready) &&
                    s.count_of(s.job_log(), "Checkpoint completed.") > 0) {
                    // Only the one QEMU whose command line names this slot.
                    if (running.size() != 1 || running[0] != s.qemu_pid()) {
                        ++unclear_looks;  // tried again at the next look
                        return;
                    }
                    std::lock_guard<std::mutex> hold(seen_lock);
                    for (size_t o = 0; o < JOBS; ++o)
                        checkpoints_at_kill[o] = slots.all[o]->count_of(slots.all[o]->job_log(),
                                                                        "Checkpoint completed.");
                    killed_pid = running[0];
                    kill(running[0], SIGKILL);
                } else if (killed_pid && !stopped[j] && s.restore_point(s.guest_steps()) > 0) {
                    killed_resumed = true;
                    s.release_guest("stop");
                    stopped[j] = 1;
                }
                return;
            }
            // The others go on until the killed job has resumed and they have checkpointed
            // again since the kill.
            if (stopped[j] || !killed_resumed)
                return;
            int at_kill;
            {
                std::lock_guard<std::mutex> hold(seen_lock);
                at_kill = checkpoints_at_kill[j];
            }
            if (s.count_of(s.job_log(), "Checkpoint completed.") > at_kill) {
                s.release_guest("stop");
                stopped[j] = 1;
            }
        };
    };

    std::vector<std::thread> sessions;
    for (size_t j = 0; j < JOBS; ++j) {
        sessions.emplace_back([&, j] {
            outcomes[j] = slots.all[j]->run_session(
                "steps=300,step=1,stopon=stop",
                {"--set", "result_name=manyqemu_" + std::to_string(j)}, watch_job(j));
        });
    }
    for (std::thread& t : sessions)
        t.join();

    ASSERT_NE(killed_pid, 0) << "no checkpoint came in the job to be killed, or its QEMU was "
                                "not told apart from its pid file ("
                             << unclear_looks << " looks)";
    EXPECT_TRUE(killed_resumed) << "the killed job's restart took no step from its checkpoint";

    std::set<std::string> names;
    std::map<int, int> port_owner;
    std::map<std::string, int> file_owner;
    for (size_t j = 0; j < JOBS; ++j) {
        JOB_SLOT& s = *slots.all[j];
        const CLIENT_OUTCOME& r = outcomes[j];
        SCOPED_TRACE("job " + std::to_string(j));
        EXPECT_EQ(r["outcome"], "finished") << r.output;
        EXPECT_EQ(r["finish_status"], "0");
        EXPECT_TRUE(stopped[j]) << "the guest was not let go";
        EXPECT_EQ(r.number("runs"), j == KILLED ? 2 : 1);
        std::string log = s.job_log();
        EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos);
        EXPECT_EQ(log.find("could not take snapshot"), std::string::npos);
        EXPECT_EQ(log.find("ended without a shutdown") != std::string::npos, j == KILLED);
        EXPECT_EQ(JOB_SLOT::count_of(log, "Restore completed."), j == KILLED ? 1 : 0);
        EXPECT_GT(seen[j].checkpoints_read, 0);
        EXPECT_EQ(seen[j].broken_checkpoint, "");

        // One VM folder, named after this job's result, the same in both runs.
        std::vector<std::string> folders(seen[j].vm_folders.begin(), seen[j].vm_folders.end());
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(names.insert(folders[0]).second) << "VM name taken twice: " << folders[0];
        ASSERT_FALSE(seen[j].command_line.empty()) << "its QEMU was never seen";
        EXPECT_EQ(seen[j].names, std::set<std::string>{"guest=" + folders[0]})
            << seen[j].command_line;
        // The ports it logged are the ones its QEMU was given, and no other job's.
        std::set<int> logged = numbers_after(log, "forwarding host port ");
        EXPECT_FALSE(logged.empty());
        for (int port : logged)
            EXPECT_EQ(seen[j].host_ports.count(port), 1u) << port;
        EXPECT_GT(seen[j].host_ports.size(), logged.size()) << "no VNC port";
        for (int port : seen[j].host_ports) {
            auto taken = port_owner.emplace(port, j);
            EXPECT_TRUE(taken.second)
                << "port " << port << " also used by job " << taken.first->second;
        }
        // Its pid file and sockets lie in its own VM folder.
        EXPECT_EQ(seen[j].files.size(), 3u);
        for (const std::string& file : seen[j].files) {
            EXPECT_EQ(file.compare(0, s.slot_dir.size() + 1 + folders[0].size() + 1,
                                   s.slot_dir + "/" + folders[0] + "/"),
                      0)
                << file;
            auto taken = file_owner.emplace(file, j);
            EXPECT_TRUE(taken.second) << file << " also used by job " << taken.first->second;
        }
        for (size_t o = 0; o < JOBS; ++o) {
            if (o == j)
                continue;
            EXPECT_EQ(seen[j].command_line.find(slots.all[o]->root + "/"), std::string::npos)
                << "names job " << o << "'s folder";
        }
        // Each guest went on without a new boot; the killed one from its checkpoint.
        std::vector<GUEST_STEP> steps = s.guest_steps();
        ASSERT_FALSE(steps.empty());
        for (const GUEST_STEP& step : steps)
            EXPECT_EQ(step.boot, steps.front().boot);
        size_t restored = JOB_SLOT::restore_point(steps);
        if (j == KILLED) {
            ASSERT_GT(restored, 0u);
            EXPECT_GT(steps[restored].step, 1);
        } else {
            EXPECT_EQ(restored, 0u) << "a job whose QEMU was not killed went back";
        }
    }
}

}  // namespace
