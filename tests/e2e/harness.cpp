/*
 * Runs a whole job in a scratch folder and then checks what it left behind. Constructing a
 * scenario makes the folder and points this process's environment into it, so programs started
 * from here inherit that setting. The writers put the job's files in place, run() starts the
 * client and polls it until it ends, and the last result line of its output becomes a map of keys
 * and values. The destructor does the checking while folder and environment still exist, finding
 * stray processes through the environment that /proc shows for them.
 */
#include "e2e/harness.h"

#include "support/client_process.h"
#include "support/env_override.h"
#include "support/scratch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace {

using test_support::EnvOverride;
using test_support::PathFirst;
using test_support::read_file;
using test_support::ScratchDir;

double monotonic_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::map<std::string, std::string> parse_result_line(const std::string& output);

}  // namespace

namespace {

// Whether the live process pid runs with home as its VBOX_USER_HOME (zombies are already gone
// in all that matters).
bool process_uses(const std::string& pid, const std::string& home) {
    // The entries in environ are separated by NUL bytes and each is compared whole, so a home of
    // /tmp/a does not match a process using /tmp/ab.
    std::string needle = "VBOX_USER_HOME=" + home;
    std::string env = read_file("/proc/" + pid + "/environ");
    size_t pos = 0;
    while (pos < env.size()) {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(pos, end - pos, needle) == 0) {
            std::string stat = read_file("/proc/" + pid + "/stat");
            // The command name stands in parentheses and may itself hold spaces or a ')', so the
            // last ')' is the one that ends it. In "12 (a) b) S 1" the state is the S two
            // characters further on.
            size_t paren = stat.rfind(')');
            return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

std::vector<int> processes_using(const std::string& home) {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d)
        return pids;
    while (dirent* e = readdir(d)) {
        // atoi gives 0 for entries that are no process, such as "self", and the test for pid > 0
        // drops them. The calling process is left out too, so the list can be handed to
        // kill_processes_using.
        int pid = atoi(e->d_name);
        if (pid > 0 && pid != getpid() && process_uses(e->d_name, home))
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

void kill_processes_using(const std::vector<int>& pids, const std::string& home) {
    for (int pid : pids) {
        // The pid may name another process by now: the kill goes through a handle on the
        // process, and only once the process behind the handle is seen to use home.
        int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle < 0)
            continue;
        // The environment is read by pid, not through the handle. Signal 0 sent afterwards
        // succeeds only if the handle's process still exists, which means the pid had not passed
        // to another process when its environment was read. The order open, read, probe, kill must
        // stay.
        if (process_uses(std::to_string(pid), home) &&
            syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) == 0)
            syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        close(handle);
    }
}

namespace {

std::map<std::string, std::string> parse_result_line(const std::string& output) {
    std::map<std::string, std::string> result;
    // The search runs from the end, so the last result line counts when the output holds several.
    const std::string marker = "quarn-client result:";
    size_t pos = output.rfind(marker);
    if (pos == std::string::npos)
        return result;
    // Without a closing newline end is npos; the length worked out from it is then larger than
    // what remains, and substr stops at the end of the output.
    size_t end = output.find('\n', pos);
    std::istringstream words(output.substr(pos + marker.size(), end - pos - marker.size()));
    std::string word;
    while (words >> word) {
        // The first '=' splits the word, so "a=b=c" gives key a and value b=c. Words without '='
        // are skipped, and a repeated key keeps its last value.
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            result[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return result;
}

}  // namespace

std::string asan_options_for_faketime() {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    // A setting already there is kept whatever its value. Otherwise "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    if (asan.find("verify_asan_link_order") == std::string::npos)
        asan.append(asan.empty() ? "" : ":").append("verify_asan_link_order=0");
    return asan;
}

JOB_OUTCOME outcome_of(int client_status, const std::string& output) {
    JOB_OUTCOME outcome;
    outcome.client_status = client_status;
    outcome.output = output;
    outcome.result = parse_result_line(output);
    return outcome;
}

std::string JOB_OUTCOME::operator[](const std::string& key) const {
    auto it = result.find(key);
    return it == result.end() ? std::string("<missing>") : it->second;
}

int JOB_OUTCOME::number(const std::string& key) const {
    auto it = result.find(key);
    return it == result.end() ? -99999 : atoi(it->second.c_str());
}

// The order of the members matters: vbox_home is built from dir, and home from vbox_home.
// Destruction runs in reverse, so dir goes last, after the environment overrides.
struct JOB_SCENARIO::PLACE {
    ScratchDir dir;
    std::string vbox_home = dir / "vbox";
    EnvOverride home{"VBOX_USER_HOME", vbox_home};
    PathFirst path{GK_SIM_DIR};
    EnvOverride asan{"ASAN_OPTIONS", asan_options_for_faketime()};
};

JOB_SCENARIO::JOB_SCENARIO() : place_(new PLACE) {
    root = place_->dir.path();
    job_dir = root + "/job";
    slot_dir = root + "/slot";
    vbox_home = place_->vbox_home;
    EXPECT_EQ(mkdir(job_dir.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(vbox_home.c_str(), 0755), 0);
}

JOB_SCENARIO::~JOB_SCENARIO() {
    // Must run in the destructor's body, before place_ is destroyed: the checks start the
    // simulator and read files in the folder.
    check_nothing_left();
    if (getenv("GK_E2E_KEEP"))
        place_->dir.keep();
}

// keep_registration and ran_ travel with the folders, so each job is later checked by its own
// rules. Only the pointer to the PLACE moves; no environment variable is changed here.
void JOB_SCENARIO::swap(JOB_SCENARIO& other) {
    std::swap(place_, other.place_);
    std::swap(root, other.root);
    std::swap(job_dir, other.job_dir);
    std::swap(slot_dir, other.slot_dir);
    std::swap(vbox_home, other.vbox_home);
    std::swap(keep_registration, other.keep_registration);
    std::swap(ran_, other.ran_);
}

void JOB_SCENARIO::check_nothing_left() {
    if (!keep_registration) {
        EXPECT_EQ(registered_vms(), "") << "a VM is still registered";
    }
    // The state folder's removal ends any VM process the simulator still runs.
    // A VM process that was just powered off may take a moment to end, longer on a busy
    // machine; only one that stays counts as left behind.
    std::vector<int> left = processes_using(vbox_home);
    // Looks again every tenth of a second for at most 30 real seconds, and not at all when nothing
    // was left at the first look.
    for (double until = monotonic_seconds() + 30; !left.empty() && monotonic_seconds() < until;) {
        usleep(100000);
        left = processes_using(vbox_home);
    }
    EXPECT_TRUE(left.empty()) << "processes left behind: " << left.size();
    kill_processes_using(left, vbox_home);
    EXPECT_FALSE(slot_has("quarn_lockfile")) << "lock file left in the slot";
    // Comes last so that failures of the checks above also bring out the log.
    if (ran_ && ::testing::Test::HasFailure()) {
        fprintf(stderr, "---- job log ----\n%s\n---- calls ----\n%s\n", job_log().c_str(),
                calls().c_str());
    }
}

void JOB_SCENARIO::write_file(const std::string& path, const std::string& text) {
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(test_support::write_file(path, text)) << path;
}

void JOB_SCENARIO::job_file(const std::string& body) {
    write_file(job_dir + "/vbox_job.xml", "<vbox_job>\n" + body + "\n</vbox_job>\n");
}

void JOB_SCENARIO::guest_script(const std::string& text) {
    write_file(job_dir + "/vm_image.vdi", text);
}

void JOB_SCENARIO::control_script(const std::string& text) {
    write_file(root + "/control.txt", text);
}

void JOB_SCENARIO::fault_plan(const std::string& text) {
    write_file(vbox_home + "/sim-plan.txt", text);
}

JOB_OUTCOME JOB_SCENARIO::run(const std::vector<std::string>& client_args,
                              const std::vector<std::string>& job_args, int speed,
                              double real_timeout) {
    JOB_OUTCOME outcome;
    ran_ = true;
    std::vector<std::string> args = {"--plain", "--verbose", "--job",           job_dir,
                                     "--slot",  slot_dir,    "--restart-delay", "1"};
    struct stat st;
    // The client gets a script only if control_script() wrote one before the run.
    if (stat((root + "/control.txt").c_str(), &st) == 0) {
        args.push_back("--script");
        args.push_back(root + "/control.txt");
    }
    args.insert(args.end(), client_args.begin(), client_args.end());

    std::string out_path = root + "/client.out";
    test_support::ClientProcess client;
    std::string error;
    if (!client.start(GK_QUARN_CLIENT, args, GK_GUESTKEEPER, job_args, speed, out_path, error)) {
        ADD_FAILURE() << error;
        return outcome;
    }
    int status = 0;
    // Counts the sleeps, not a clock: the default of 300 allows about 3000 looks.
    double waited = 0;
    while (!client.finished(status)) {
        if (waited > real_timeout) {
            outcome.timed_out = true;
            client.stop(status);
            break;
        }
        usleep(100000);
        waited += 0.1;
    }
    // A normal exit gives its code, an end by signal the negated signal number, so SIGKILL reads
    // as -9.
    outcome.client_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    outcome.output = read_file(out_path);
    outcome.result = parse_result_line(outcome.output);
    EXPECT_FALSE(outcome.timed_out) << "the job did not end in time:\n" << outcome.output;
    // Also fails when the client printed no result line, as the lookup then gives "<missing>".
    EXPECT_EQ(outcome["shm_left"], "0") << "shared block left behind";
    return outcome;
}

std::string JOB_SCENARIO::job_log() const {
    return read_file(slot_dir + "/stderr.txt");
}

std::string JOB_SCENARIO::calls() const {
    return read_file(vbox_home + "/sim-calls.log");
}

std::string JOB_SCENARIO::slot_file(const std::string& name) const {
    return read_file(slot_dir + "/" + name);
}

bool JOB_SCENARIO::slot_has(const std::string& name) const {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as present.
    return lstat((slot_dir + "/" + name).c_str(), &st) == 0;
}

std::string JOB_SCENARIO::registered_vms() const {
    return vboxmanage({"list", "vms"});
}

std::string run_simulator(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe failed>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> words = {std::string(GK_SIM_DIR) + "/VBoxManage", "-q"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into words, which must not change until the program has been spawned.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process has to give up its write end first, or the read below would never see the end
    // of the output.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reading comes before waitpid: a child with more output than the pipe holds would block on
    // writing while this process waited for it to end.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc == 0)
        waitpid(pid, nullptr, 0);
    return text;
}

std::string JOB_SCENARIO::vboxmanage(const std::vector<std::string>& args) const {
    return run_simulator(args);
}
