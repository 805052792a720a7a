// Several QEMU jobs started at the same moment on one host, each in its own slot: none takes
// another's VM name, port, pid file or QMP socket, and one job's trouble stays its own: a QEMU
// killed under one job, a QEMU that stops answering under another and a full disk under a third
// leave every job running to the end with whole checkpoints, each troubled one recovering on its
// own, and the untroubled one's passes on time. Every step follows what the jobs show.
#include <fcntl.h>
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
#include "support/checkpoint_file.h"
#include "support/pass_lateness.h"
#include "support/small_file_system.h"
#include "support/text_lines.h"

namespace {

using test_support::CHECKPOINT_SKIPPED_NOTE;
using test_support::DISK_FULL_NOTE;
using test_support::numbers_after;
using test_support::ROOM_AGAIN_NOTE;
using test_support::text_after;

// At most four guests at once: CI has as few as two cores.
constexpr size_t JOBS = 4;
constexpr size_t KILLED = 1;     // its QEMU is killed after its first checkpoint
constexpr size_t DISK_FULL = 2;  // its slot is a small file system, filled after that checkpoint
// Its QEMU is stopped (SIGSTOP) after its first step, with no checkpoint due while the test
// runs: only its unanswered state polls can end the run, and the next boots afresh.
constexpr size_t FROZEN = 3;
constexpr double MOST_LATE = 1.0;  // seconds a pass may come late, outside checkpoints
// The VM's 256 MB make a checkpoint need 320 MiB of room; the slot's 640 MiB hold that beside
// the images until the filler takes all but 4 MiB.
constexpr size_t DISK_FULL_SLOT_BYTES = 640u << 20;
constexpr double LEFT_FREE = 4u << 20;
const char CHECKPOINT_DONE[] = "Checkpoint completed.";

// One job's slot: the harness's fixture, used as a plain object so that several run at once.
class JOB_SLOT : public QemuJobTest {
  public:
    void TestBody() override {}
    void set_up() { SetUp(); }
    void tear_down() { TearDown(); }
    using QemuJobTest::checkpoint_then_step;
    using QemuJobTest::count_of;
    using QemuJobTest::finished_steps;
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
    std::set<std::string> vm_folders;            // in the slot (the job removes them at its end)
    test_support::CHECKPOINT_READS checkpoints;  // read while the job ran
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

// The full-disk job's course, driven from its log: the test takes the room after its first
// checkpoint, lets the guest write once a checkpoint short of room was skipped, and frees the
// room once the paused VM has outlasted two due checkpoints.
struct FULL_DISK {
    enum { BEFORE_CHECKPOINT, SHORT_OF_ROOM, GUEST_WRITING, ROOM_FREED } stage = BEFORE_CHECKPOINT;
    bool filled = false, freed = false;

    void drive(JOB_SLOT& s) {
        std::string log = s.job_log();
        std::string filler = s.slot_dir + "/filler";
        if (stage == BEFORE_CHECKPOINT && log.find(CHECKPOINT_DONE) != std::string::npos) {
            filled = test_support::take_room(filler, LEFT_FREE);
            stage = SHORT_OF_ROOM;
        } else if (stage == SHORT_OF_ROOM &&
                   log.find(CHECKPOINT_SKIPPED_NOTE) != std::string::npos) {
            test_support::allocate(s.slot_dir + "/shared/diskwrite", 0, 1);
            stage = GUEST_WRITING;
        } else if (stage == GUEST_WRITING && JOB_SLOT::count_of(text_after(log, DISK_FULL_NOTE),
                                                                CHECKPOINT_SKIPPED_NOTE) >= 2) {
            freed = unlink(filler.c_str()) == 0;
            stage = ROOM_FREED;
        }
    }
    // Going on again: room, and a checkpoint taken since.
    bool recovered(const JOB_SLOT& s) const {
        return stage == ROOM_FREED &&
               JOB_SLOT::count_of(text_after(s.job_log(), ROOM_AGAIN_NOTE), CHECKPOINT_DONE) > 0;
    }
};

class ManyQemuJobs : public ::testing::Test {};

TEST_F(ManyQemuJobs, JobsStartedTogetherShareNothingAndOnesTroubleStaysItsOwn) {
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
    }
    // Gone before the slots' folders go.
    test_support::SmallFileSystem disk(slots.all[DISK_FULL]->slot_dir, DISK_FULL_SLOT_BYTES);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    for (size_t j = 0; j < JOBS; ++j)
        slots.all[j]->prepare_slot(
            "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>" +
            std::string(j == FROZEN
                            ? "\n<minimum_checkpoint_interval>3600</minimum_checkpoint_interval>"
                            : ""));
    // A disk that QEMU fills leaves no byte for the job log either: room kept for it in advance
    // keeps the log readable (the client and the job only append to it).
    ASSERT_TRUE(test_support::allocate(slots.all[DISK_FULL]->slot_dir + "/stderr.txt",
                                       FALLOC_FL_KEEP_SIZE, 1 << 20));

    std::mutex seen_lock;
    std::vector<SEEN_QEMU> seen(JOBS);
    std::vector<CLIENT_OUTCOME> outcomes(JOBS);
    // The QEMU killed or stopped under KILLED and FROZEN, and whether each troubled job has
    // gone on again since.
    std::vector<std::atomic<int>> hit_pid(JOBS);
    std::vector<std::atomic<bool>> recovered(JOBS);
    std::atomic<int> unclear_looks{0};
    FULL_DISK full_disk;                 // only its job's session drives it
    std::vector<char> stopped(JOBS, 0);  // each written by its own session only
    auto all_recovered = [&] {
        return recovered[KILLED] && recovered[DISK_FULL] && recovered[FROZEN];
    };

    auto watch_job = [&](size_t j) {
        JOB_SLOT* job = slots.all[j].get();
        CHECKPOINT_THEN_STEP ready;
        int checkpoints_at_recovery = -1;
        return [&, j, job, ready, checkpoints_at_recovery](double) mutable {
            JOB_SLOT& s = *job;
            std::vector<int> running = s.qemu_processes();
            // Read while the job runs: the job removes its checkpoint and VM at its end. The
            // checkpoint is replaced whole, so every read of it must parse.
            std::string checkpoint = s.slot_file("vbox_checkpoint.xml");
            {
                std::lock_guard<std::mutex> hold(seen_lock);
                for (int pid : running)
                    note_qemu(pid, seen[j]);
                for (const std::string& folder : vm_folders(s.slot_dir))
                    seen[j].vm_folders.insert(folder);
                seen[j].checkpoints.read(checkpoint);
            }
            if (stopped[j])
                return;
            std::string log = s.job_log();
            if (j == KILLED || j == FROZEN) {
                std::vector<GUEST_STEP> steps = s.guest_steps();
                bool due = j == KILLED ? s.checkpoint_then_step(ready) &&
                                             s.count_of(log, CHECKPOINT_DONE) > 0
                                       : !steps.empty();
                if (!hit_pid[j] && due) {
                    // Only the one QEMU whose command line names this slot.
                    if (running.size() != 1 || running[0] != s.qemu_pid()) {
                        ++unclear_looks;  // tried again at the next look
                        return;
                    }
                    hit_pid[j] = running[0];
                    kill(running[0], j == KILLED ? SIGKILL : SIGSTOP);
                } else if (hit_pid[j] && !steps.empty()) {
                    // A step again: back from the checkpoint, or from a new boot.
                    recovered[j] = j == KILLED ? s.restore_point(steps) > 0
                                               : steps.back().boot != steps.front().boot;
                }
            } else if (j == DISK_FULL) {
                full_disk.drive(s);
                recovered[j] = full_disk.recovered(s);
            } else if (all_recovered()) {
                // The untroubled go on until every trouble is over and they have checkpointed
                // again since.
                int checkpoints = s.count_of(log, CHECKPOINT_DONE);
                if (checkpoints_at_recovery < 0)
                    checkpoints_at_recovery = checkpoints;
                if (checkpoints > checkpoints_at_recovery) {
                    s.release_guest("stop");
                    stopped[j] = 1;
                }
                return;
            }
            if (recovered[j]) {
                s.release_guest("stop");
                stopped[j] = 1;
            }
        };
    };

    std::vector<std::thread> sessions;
    for (size_t j = 0; j < JOBS; ++j) {
        std::string guest = "steps=400,step=1,stopon=stop";
        if (j == DISK_FULL)
            guest += ",diskwrite=16";
        sessions.emplace_back([&, j, guest] {
            outcomes[j] = slots.all[j]->run_session(
                guest, {"--verbose", "--set", "result_name=manyqemu_" + std::to_string(j)},
                watch_job(j));
        });
    }
    for (std::thread& t : sessions)
        t.join();

    for (size_t j : {KILLED, FROZEN}) {
        ASSERT_NE(hit_pid[j], 0) << "no checkpoint came in job " << j
                                 << ", or its QEMU was not told apart from its pid file ("
                                 << unclear_looks << " looks)";
        EXPECT_TRUE(recovered[j]) << "job " << j << "'s restart took no step from its checkpoint";
    }
    ASSERT_TRUE(full_disk.filled) << slots.all[DISK_FULL]->job_log();
    ASSERT_TRUE(full_disk.freed) << slots.all[DISK_FULL]->job_log();
    EXPECT_TRUE(recovered[DISK_FULL]) << "no checkpoint once there was room again";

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
        bool restarted = j == KILLED || j == FROZEN;
        EXPECT_EQ(r.number("runs"), restarted ? 2 : 1);
        std::string log = s.job_log();
        EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos);
        EXPECT_EQ(log.find("could not take snapshot"), std::string::npos);
        EXPECT_EQ(log.find("VM Premature Shutdown Detected."), std::string::npos);
        EXPECT_EQ(log.find("ended without a shutdown") != std::string::npos, j == KILLED);
        EXPECT_EQ(log.find("did not answer a state poll") != std::string::npos, j == FROZEN);
        EXPECT_EQ(log.find("host's disk") != std::string::npos, j == DISK_FULL);
        EXPECT_EQ(JOB_SLOT::count_of(log, "Restore completed."), j == KILLED ? 1 : 0);
        EXPECT_GT(seen[j].checkpoints.whole, 0);
        EXPECT_EQ(seen[j].checkpoints.broken, "");
        // Each pass on its second, but the frozen QEMU's own while its polls went unanswered.
        if (j != FROZEN) {
            double late = test_support::worst_pass_lateness(r.output);
            EXPECT_GE(late, -1.0) << "no two status reports in a row";
            EXPECT_LE(late, MOST_LATE) << "a pass came that many seconds late";
            printf("job %zu: its latest pass came %.1f s late\n", j, late);
        }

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
        // Each guest went on without a new boot, the killed one from its checkpoint; the frozen
        // one, which had none, booted once more and went on from its first step.
        std::vector<GUEST_STEP> steps = s.guest_steps();
        ASSERT_FALSE(steps.empty());
        size_t restored = JOB_SLOT::restore_point(steps);
        for (size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(steps[i].boot, steps[j == FROZEN && i >= restored ? restored : 0].boot);
        if (j == FROZEN) {
            ASSERT_GT(restored, 0u);
            EXPECT_NE(steps[restored].boot, steps.front().boot);
            EXPECT_EQ(steps[restored].step, 1);
        } else if (j == KILLED) {
            ASSERT_GT(restored, 0u);
            EXPECT_GT(steps[restored].step, 1);
        } else {
            EXPECT_EQ(restored, 0u) << "a job whose QEMU was not troubled went back";
        }
        EXPECT_EQ(s.finished_steps(), steps.back().step);
    }

    // The full disk paused its own VM, which waited, and went on once there was room; the
    // frozen QEMU was ended, never asked.
    std::string disk_log = slots.all[DISK_FULL]->job_log();
    EXPECT_EQ(JOB_SLOT::count_of(disk_log, DISK_FULL_NOTE), 1) << disk_log;
    EXPECT_EQ(JOB_SLOT::count_of(disk_log, ROOM_AGAIN_NOTE), 1) << disk_log;
    EXPECT_NE(disk_log.find("Guest Log: wrote 16 MB to the disk"), std::string::npos);
    std::string frozen_log = slots.all[FROZEN]->job_log();
    EXPECT_NE(frozen_log.find("VM task failed to get an answer from QEMU"), std::string::npos);
    EXPECT_NE(frozen_log.find("VM was successfully terminated."), std::string::npos);
}

}  // namespace
