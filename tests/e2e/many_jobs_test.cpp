// Many jobs of one user started at the same moment on one host, their VMs all in one simulator
// state folder (as all VMs of a user share one VBoxSVC): none takes another's port, VM, lock or
// files, and one job's trouble (a hung tool, a kill, a full disk) stays its own: the others'
// passes keep their second and their checkpoints read whole all along.
#include <dirent.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/job_common.h"
#include "support/checkpoint_file.h"
#include "support/client_process.h"
#include "support/env_override.h"
#include "support/pass_lateness.h"
#include "support/scratch_files.h"
#include "support/small_file_system.h"
#include "util/text.h"

extern char** environ;

namespace {

using test_support::CHECKPOINT_SKIPPED_NOTE;
using test_support::DISK_FULL_NOTE;
using test_support::EnvOverride;
using test_support::lines_with;
using test_support::numbers_after;
using test_support::PathFirst;
using test_support::read_file;
using test_support::ROOM_AGAIN_NOTE;
using test_support::ScratchDir;
using test_support::text_after;

constexpr int JOBS = 9;
constexpr int SPEED = 50;
constexpr double REAL_TIMEOUT = 200;
constexpr int HUNG = 0;       // its state polls hang once: its run is given up and retried
constexpr int KILLED = 1;     // killed right after its checkpoint's snapshot: restarted
constexpr int DISK_FULL = 2;  // its slot is a small file system that fills beside it
// The full-disk job's VM has 32 MB: a checkpoint needs 96 MiB of room with the margin, which
// the slot's 160 MiB give until the filler takes all but a few.
constexpr size_t DISK_FULL_SLOT_BYTES = 160u << 20;
constexpr double LEFT_FREE = 4u << 20;
// The guests' writes come after the first checkpoint, due at 660 s at the latest (the offset is
// below 600); the others run on well past the full-disk job's wait and its end.
const char GUEST[] = "at 2 log booted\nat 1500 complete 0\n";
const char DISK_FULL_GUEST[] = "at 2 log booted\nat 1000 complete 0\n";
const char PLAN_DISK_WRITE[] = "disk-write 780 8388608\n";
// A pass may come at most 1 s of real time late, outside checkpoints. The job's clock runs SPEED
// times faster, so every real delay (a process start on a busy machine) shows SPEED times longer
// in it; a pass held up by another job's trouble would be late by that trouble's length (a 60 s
// hang, minutes of a full disk).
constexpr double MOST_LATE = 1.0 * SPEED;  // seconds of the job's clock

std::string vm_name_of(const std::string& result_name) {
    return "quarn_" + md5_of_block(reinterpret_cast<const unsigned char*>(result_name.data()),
                                   static_cast<int>(result_name.size()))
                          .substr(0, 16);
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The VMs the simulator still has registered, as `list vms` prints them.
std::string registered_vms() {
    return run_simulator({"list", "vms"});
}

struct ONE_JOB {
    std::string dir, job_dir, slot_dir, vm;
    int slot = 0;
    test_support::ClientProcess client;
    JOB_OUTCOME outcome;
    std::string log;
    test_support::CHECKPOINT_READS checkpoints;  // read while it runs: its end removes the file

    std::set<int> ports(const std::string& calls) const {
        std::set<int> all = numbers_after(log, "forwarding host port ");
        for (int p : numbers_after(lines_with(calls, vm), "--vrdeport "))
            all.insert(p);
        return all;
    }
};

class ManyJobs : public ::testing::Test {
  protected:
    ScratchDir root;
    std::string home = root.path() + "/vbox";
    std::string runtime_dir = root.path() + "/run";
    EnvOverride vbox_home{"VBOX_USER_HOME", home};
    EnvOverride xdg{"XDG_RUNTIME_DIR", runtime_dir};
    PathFirst path{GK_SIM_DIR};
    EnvOverride asan{"ASAN_OPTIONS", asan_options_for_faketime()};
    ONE_JOB jobs[JOBS];
    JOB_OUTCOME killed_run;  // the killed job's first client
    std::unique_ptr<test_support::SmallFileSystem> small_disk;
    bool disk_fills = false;  // the full-disk job's slot is a small file system
    // The full-disk job's course as the test drives it from its log.
    enum { BEFORE_CHECKPOINT, FILLED, FREED } disk_stage = BEFORE_CHECKPOINT;
    bool filled = false, freed = false;
    int others_running_when_freed = -1;

    bool untroubled(const ONE_JOB& j) const {
        return j.slot != HUNG && j.slot != KILLED && (j.slot != DISK_FULL || !disk_fills);
    }

    void SetUp() override {
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, mkdir(runtime_dir.c_str(), 0700));
        for (int i = 0; i < JOBS; ++i) {
            ONE_JOB& j = jobs[i];
            j.slot = i;
            j.dir = root.path() + "/" + std::to_string(i);
            j.job_dir = j.dir + "/job";
            j.slot_dir = j.dir + "/slot";
            j.vm = vm_name_of("manyjobs_" + std::to_string(i));
            ASSERT_EQ(0, mkdir(j.dir.c_str(), 0755));
            ASSERT_EQ(0, mkdir(j.job_dir.c_str(), 0755));
            std::string job = basic_job();
            if (i == DISK_FULL) {
                ASSERT_EQ(0, mkdir(j.slot_dir.c_str(), 0755));
                small_disk = std::make_unique<test_support::SmallFileSystem>(j.slot_dir,
                                                                             DISK_FULL_SLOT_BYTES);
                disk_fills = small_disk->mounted();  // without, an ordinary job
                job.replace(job.find("256"), 3, "32");
            }
            ASSERT_TRUE(test_support::write_file(
                j.job_dir + "/vbox_job.xml",
                "<vbox_job>\n" + job +
                    "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                    "<enable_remotedesktop/>\n</vbox_job>\n"));
            ASSERT_TRUE(test_support::write_file(j.job_dir + "/vm_image.vdi",
                                                 i == DISK_FULL ? DISK_FULL_GUEST : GUEST));
        }
        // One plan for the one state folder; each line names the one VM it troubles, but for
        // the guests' disk writes, which only the small file system cannot take.
        ASSERT_TRUE(test_support::write_file(
            home + "/sim-plan.txt", "hang 30:1 showvminfo " + jobs[HUNG].vm +
                                        " --machinereadable\n" + "kill-caller 1 after snapshot " +
                                        jobs[KILLED].vm + " take\n" + PLAN_DISK_WRITE));
    }

    // Fills the full-disk job's slot after its first checkpoint, and frees it again once the
    // wait has outlasted three due checkpoints.
    void drive_the_full_disk(const std::vector<bool>& done) {
        if (!disk_fills || disk_stage == FREED)
            return;
        const ONE_JOB& j = jobs[DISK_FULL];
        std::string log = read_file(j.slot_dir + "/stderr.txt");
        std::string filler = j.slot_dir + "/filler";
        if (disk_stage == BEFORE_CHECKPOINT && count_lines(log, "Checkpoint completed.") > 0) {
            filled = test_support::take_room(filler, LEFT_FREE);
            disk_stage = FILLED;
        } else if (disk_stage == FILLED &&
                   count_lines(text_after(log, DISK_FULL_NOTE), CHECKPOINT_SKIPPED_NOTE) >= 3) {
            freed = unlink(filler.c_str()) == 0;
            disk_stage = FREED;
            others_running_when_freed = 0;
            for (const ONE_JOB& other : jobs)
                others_running_when_freed +=
                    untroubled(other) && !done[static_cast<size_t>(other.slot)] ? 1 : 0;
        }
    }

    void start(ONE_JOB& j, bool existing_slot) {
        std::string error;
        std::vector<std::string> args = {
            "--plain",         "--verbose",
            "--job",           j.job_dir,
            "--slot",          j.slot_dir,
            "--restart-delay", "1",
            "--set",           "result_name=manyjobs_" + std::to_string(j.slot),
            "--set",           "slot=" + std::to_string(j.slot)};
        if (existing_slot)
            args.push_back("--existing-slot");
        ASSERT_TRUE(j.client.start(GK_QUARN_CLIENT, args, GK_GUESTKEEPER, {}, SPEED,
                                   j.dir + "/client.out", error))
            << error;
    }

    // Starts every job, and the killed one again in its slot once its client saw it die (the
    // client restarts only a job that asked for it).
    void run_all_at_once() {
        for (ONE_JOB& j : jobs)
            start(j, false);
        std::vector<bool> done(JOBS, false);
        int running = JOBS;
        for (double waited = 0; running > 0; waited += 0.1) {
            drive_the_full_disk(done);
            for (ONE_JOB& j : jobs) {
                int status = 0;
                j.checkpoints.read(read_file(j.slot_dir + "/vbox_checkpoint.xml"));
                if (done[static_cast<size_t>(j.slot)] || !j.client.ended(status))
                    continue;
                j.outcome = outcome_of(status, read_file(j.dir + "/client.out"));
                if (j.slot == KILLED && killed_run.client_status < 0) {
                    killed_run = j.outcome;
                    start(j, true);
                    continue;
                }
                done[static_cast<size_t>(j.slot)] = true;
                --running;
            }
            if (waited > REAL_TIMEOUT) {
                ADD_FAILURE() << running << " jobs did not end in time";
                break;  // the clients' destructors end what still runs
            }
            usleep(100000);
        }
        for (ONE_JOB& j : jobs)
            j.log = read_file(j.slot_dir + "/stderr.txt");
    }

    // What a held reservation would show: a port file whose lock someone still has.
    std::vector<std::string> held_reservations() const {
        std::vector<std::string> held;
        std::string folder = runtime_dir + "/guestkeeper-ports";
        for (const std::string& name : names_in(folder)) {
            int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0)
                held.push_back(name);
            if (fd >= 0)
                close(fd);
        }
        return held;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const ONE_JOB& j : jobs)
                fprintf(stderr, "---- job %d (%s) ----\n%s\n%s\n", j.slot, j.vm.c_str(),
                        j.outcome.output.c_str(), j.log.c_str());
        }
        std::vector<int> left = processes_using(home);
        for (int tries = 0; !left.empty() && tries < 30; ++tries) {
            usleep(100000);
            left = processes_using(home);
        }
        EXPECT_TRUE(left.empty()) << "processes left behind: " << left.size();
        kill_processes_using(left, home);
    }
};

TEST_F(ManyJobs, NoneCrossesAnotherAndOnesTroubleStaysItsOwn) {
    run_all_at_once();
    std::string calls = read_file(home + "/sim-calls.log");

    std::map<int, int> port_owner;
    double worst_late = -1;
    for (const ONE_JOB& j : jobs) {
        SCOPED_TRACE("job " + std::to_string(j.slot));
        EXPECT_EQ(j.outcome["outcome"], "finished") << j.outcome.output;
        EXPECT_EQ(j.outcome["finish_status"], "0");
        EXPECT_EQ(j.outcome["lockfile_left"], "0");
        EXPECT_EQ(j.outcome["shm_left"], "0");
        EXPECT_EQ(j.outcome.number("runs"), j.slot == HUNG ? 2 : 1);

        // Its own VM, built once (the killed job's restart found it), and no other job's.
        EXPECT_EQ(
            count_lines(j.log, "Create VM. (" + j.vm + ", slot#" + std::to_string(j.slot) + ")"),
            1);
        EXPECT_EQ(count_lines(calls, "createvm --name " + j.vm + " "), 1);
        for (const ONE_JOB& other : jobs) {
            if (&other != &j) {
                EXPECT_EQ(j.log.find(other.vm), std::string::npos) << other.vm;
            }
        }

        std::set<int> ports = j.ports(calls);
        EXPECT_EQ(ports.size(), 2u) << "the web forward and the remote desktop";
        for (int p : ports) {
            auto taken = port_owner.emplace(p, j.slot);
            EXPECT_TRUE(taken.second)
                << "port " << p << " also went to job " << taken.first->second;
        }

        // Whatever befell it, its checkpoint file read whole whenever it was there.
        EXPECT_EQ(j.checkpoints.broken, "");
        if (untroubled(j)) {
            // The others' runs went on untroubled, each pass on its second, their checkpoints
            // whole.
            EXPECT_EQ(j.outcome.number("temporary_exits"), 0);
            EXPECT_GE(count_lines(j.log, "Checkpoint completed."), 1) << j.log;
            EXPECT_GT(j.checkpoints.whole, 0);
            EXPECT_EQ(lines_with(j.log, "ERROR"), "");
            double late = test_support::worst_pass_lateness(j.outcome.output);
            EXPECT_GE(late, -1.0) << "no two status reports in a row";
            EXPECT_LE(late, MOST_LATE) << "a pass came that late (seconds of the job's clock)";
            worst_late = std::max(worst_late, late);
        }
    }
    printf("the untroubled jobs' latest pass: %.1f s late on the job's clock, %.0f ms real\n",
           worst_late, worst_late * 1000 / SPEED);
    EXPECT_EQ(killed_run["exit_status"], "-9") << killed_run.output;
    EXPECT_NE(jobs[HUNG].log.find("ERROR: VBoxManage did not answer within 60 seconds"),
              std::string::npos);

    // The full disk paused its own job alone, which waited, skipped its checkpoints meanwhile,
    // went on once there was room and took checkpoints again; the others ran on throughout.
    if (disk_fills) {
        const ONE_JOB& j = jobs[DISK_FULL];
        EXPECT_TRUE(filled) << j.log;
        EXPECT_TRUE(freed) << j.log;
        EXPECT_EQ(others_running_when_freed, JOBS - 3);
        EXPECT_EQ(j.outcome.number("temporary_exits"), 0);
        EXPECT_EQ(count_lines(j.log, DISK_FULL_NOTE), 1) << j.log;
        EXPECT_EQ(count_lines(j.log, ROOM_AGAIN_NOTE), 1) << j.log;
        EXPECT_GE(count_lines(text_after(j.log, ROOM_AGAIN_NOTE), "Checkpoint completed."), 1)
            << j.log;
        EXPECT_EQ(count_lines(j.log, "Checkpoint maintenance failed"), 0) << j.log;
        for (const ONE_JOB& other : jobs) {
            if (other.slot != DISK_FULL) {
                EXPECT_EQ(count_lines(other.log, "host's disk"), 0) << "job " << other.slot;
            }
        }
    }
    EXPECT_EQ(registered_vms(), "");
    EXPECT_TRUE(held_reservations().empty()) << "a port is still reserved";
}

}  // namespace
