/*
 * Runs client sessions on real QEMU guests for the tests and reads back what they leave. A fixture
 * makes a scratch root with a slot in it, and prepare_slot fills the slot before run_session
 * starts the client as a child process and polls it to its end. During that polling the caller's
 * watch can read the job log, the guest's steps or the checkpoint, and answer with cue or release
 * files. The slot directory is the state shared by client, guest and test, so the readers parse
 * its files afresh on each call. Teardown checks that no VM or lock file outlived the test, then
 * removes the root.
 */
#include "qemu_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/scratch_files.h"
#include "support/text_lines.h"

extern char** environ;

namespace {

// Seconds as a fraction, so 12 s and 500000000 ns give 12.5. The monotonic clock keeps deadlines
// right when the host's wall clock is set during a run.
double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Replaces the whole content. An empty text still creates the file, which the cue and release
// files rely on. Nothing is reported when the file cannot be opened, so its directory has to exist
// first.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool program_on_path(const char* name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries are skipped rather than read as the current directory.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The arguments come back separated by NUL bytes, as /proc holds them, so a search works within
// one argument but not across two. A process that has gone gives an empty string.
std::string command_line_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Stops at the first thing missing and names it in why_not, which stays untouched when the result
// is true.
bool qemu_available(std::string& why_not) {
    for (const char* tool : {"qemu-system-x86_64", "qemu-img"}) {
        if (!program_on_path(tool)) {
            why_not = std::string(tool) + " is not installed";
            return false;
        }
    }
    if (access(GK_QEMU_GUEST_IMAGE, R_OK) != 0) {
        why_not = std::string("no guest image at ") + GK_QEMU_GUEST_IMAGE +
                  " (tools/guest-image/cached-image.sh builds it)";
        return false;
    }
    return true;
}

// Unlike the map's own operator, this adds no entry for an unknown key. The marker text makes a
// failed comparison show that the pair was absent.
std::string CLIENT_OUTCOME::operator[](const std::string& key) const {
    auto it = result.find(key);
    return it == result.end() ? std::string("<missing>") : it->second;
}

int CLIENT_OUTCOME::number(const std::string& key) const {
    auto it = result.find(key);
    // The odd default keeps an absent pair apart from a real 0 or -1. A value that is present but
    // not numeric reads as 0.
    return it == result.end() ? -99999 : atoi(it->second.c_str());
}

void LOG_WATCH::look(const std::string& log, double seconds) {
    // The first hit is kept: once seen_at is set, the log is not counted again. With occurrence 2,
    // a log holding the text once leaves seen_at at -1.
    if (seen_at < 0 && test_support::count_of(log, text) >= static_cast<size_t>(occurrence))
        seen_at = seconds;
}

void QemuJobTest::SetUp() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/gk-e2e-qemu-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    slot_dir = root + "/slot";
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
}

void QemuJobTest::TearDown() {
    // A VM that was just powered off may take a moment to leave /proc, longer on a busy host;
    // the limit is only a safety net.
    std::vector<int> left = qemu_processes();
    for (double until = monotonic_now() + 60; !left.empty() && monotonic_now() < until;) {
        usleep(100000);
        left = qemu_processes();
    }
    // An EXPECT, not an ASSERT, so that the kill, the lock file check and the clean-up below still
    // run. HasFailure then counts these checks too, and the job log is printed for a leftover VM
    // as well.
    EXPECT_TRUE(left.empty()) << "QEMU processes left behind: " << left.size();
    for (int pid : left)
        kill(pid, SIGKILL);
    EXPECT_FALSE(access((slot_dir + "/quarn_lockfile").c_str(), F_OK) == 0)
        << "lock file left in the slot";
    if (HasFailure())
        fprintf(stderr, "---- job log ----\n%s\n", job_log().c_str());
    if (getenv("GK_E2E_KEEP"))
        fprintf(stderr, "kept %s\n", root.c_str());
    else
        test_support::remove_tree(root);
}

void QemuJobTest::prepare_slot(const std::string& extra) {
    write_text(slot_dir + "/vbox_job.xml",
               "<vbox_job>\n"
               "  <hypervisor>qemu</hypervisor>\n"
               "  <os_name>Linux26</os_name>\n"
               "  <memory_size_mb>256</memory_size_mb>\n"
               "  <enable_shared_directory/>\n"
               "  <enable_floppyio/>\n"
               "  <minimum_checkpoint_interval>5</minimum_checkpoint_interval>\n"
               "  <fraction_done_filename>progress</fraction_done_filename>\n"
               "  <completion_trigger_file>completion</completion_trigger_file>\n"
               "  <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n" +
                   extra + "\n</vbox_job>\n");
    std::string image = slot_dir + "/vm_image.vdi";
    {
        std::ifstream in(GK_QEMU_GUEST_IMAGE, std::ios::binary);
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    // The streams above are closed by the end of their block before this: a buffered write that
    // landed later would set the file's time anew.
    struct timespec epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), epoch, 0), 0);
}

void QemuJobTest::control_script(const std::string& text) {
    write_text(root + "/control.txt", text);
}

std::string QemuJobTest::cue_path(const std::string& name) const {
    return root + "/cue." + name;
}

void QemuJobTest::give_cue(const std::string& name) {
    write_text(cue_path(name), "");
}

void QemuJobTest::release_guest(const std::string& name) {
    // The shared folder has to exist by now, since write_text makes no directories.
    write_text(slot_dir + "/shared/" + name, "");
}

double QemuJobTest::checkpoint_elapsed() const {
    std::string checkpoint = slot_file("vbox_checkpoint.xml");
    size_t at = checkpoint.find("<elapsed_time>");
    // 14 is the length of "<elapsed_time>", and atof stops at the closing tag:
    // "<elapsed_time>42.5</elapsed_time>" gives 42.5.
    return at == std::string::npos ? 0 : atof(checkpoint.c_str() + at + 14);
}

bool QemuJobTest::checkpoint_then_step(CHECKPOINT_THEN_STEP& w) const {
    // A checkpoint saved after a step was seen holds that step: the VM is stopped for the
    // snapshot, so no step lands between its stop and the file. The steps are read before the
    // checkpoint each time, so that a checkpoint saved in between counts as the older one.
    size_t steps = guest_steps().size();
    if (!w.stepped) {
        w.stepped = steps > 0;
        // Refreshed on each look until a step shows, so the value kept is the one read just after
        // the first step was seen.
        w.checkpoint_at_step = checkpoint_elapsed();
        return false;
    }
    if (!w.checkpointed) {
        w.checkpointed = checkpoint_elapsed() > w.checkpoint_at_step;
        // Counted again after the checkpoint was read, so the number covers each step the
        // checkpoint can hold. If 3 steps were read at the top and a fourth came before this line,
        // 4 is stored, and the result turns true at 5.
        w.steps_at_checkpoint = guest_steps().size();
        return false;
    }
    return steps > w.steps_at_checkpoint;
}

int QemuJobTest::finished_steps() const {
    std::string completion = slot_file("shared/completion");
    size_t at = completion.find("guest finished ");
    // 15 is the length of "guest finished ", so "guest finished 30 steps" gives 30.
    return at == std::string::npos ? -1 : atoi(completion.c_str() + at + 15);
}

CLIENT_OUTCOME QemuJobTest::run_session(const std::string& guest,
                                        const std::vector<std::string>& extra_args,
                                        const std::function<void(double)>& watch, double timeout) {
    CLIENT_OUTCOME outcome;
    std::vector<std::string> args = {GK_QUARN_CLIENT,
                                     "--plain",
                                     "--slot",
                                     slot_dir,
                                     "--restart-delay",
                                     "1",
                                     "--checkpoint-period",
                                     "5",
                                     "--max-restarts",
                                     "5",
                                     "--set",
                                     "wu_name=gkguest:" + guest};
    if (!kvm_allowed) {
        args.push_back("--set");
        args.push_back("vm_extensions_disabled=1");
    }
    // The script is passed on only if control_script wrote one before the session. It stays in the
    // root, so a later session of the same test gets it too.
    if (access((root + "/control.txt").c_str(), R_OK) == 0) {
        args.push_back("--script");
        args.push_back(root + "/control.txt");
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("--");
    args.push_back(GK_GUESTKEEPER);

    // These pointers lead into the strings of args, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string out_path = root + "/client.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so a second session in the same test adds to the first one's output.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // Has to follow the open above: it copies descriptor 1 as it is then, which sends stderr to
    // the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the child a new process group whose id is its own pid. The kill on timeout
    // needs that to reach the client's children that stayed in the group without hitting the test
    // itself.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, GK_QUARN_CLIENT, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns the error number itself, so rc and not errno is turned into text.
        ADD_FAILURE() << "cannot start quarn-client: " << strerror(rc);
        return outcome;
    }
    double started = monotonic_now();
    int status = 0;
    for (;;) {
        // With WNOHANG this returns 0 while the client runs, which lets the loop go on to the time
        // limit and the watch.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        double seconds = monotonic_now() - started;
        if (seconds > timeout) {
            outcome.timed_out = true;
            kill(-pid, SIGKILL);
            // A blocking wait reaps the killed client, so that no zombie is left and status is
            // filled in.
            waitpid(pid, &status, 0);
            break;
        }
        // An empty function tests false. The watch runs on this thread, so a slow one delays both
        // the next look and the timeout check.
        if (watch)
            watch(seconds);
        usleep(200000);
    }
    // A client ended by a signal, as after a timeout, has no exit code and gives -1.
    outcome.client_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.output = test_support::read_file(out_path);
    // The last result line belongs to this session, as the file may hold earlier ones above it.
    size_t at = outcome.output.rfind("quarn-client result:");
    if (at != std::string::npos) {
        std::stringstream pairs(outcome.output.substr(at + 20, outcome.output.find('\n', at) - at));
        std::string pair;
        while (pairs >> pair) {
            size_t eq = pair.find('=');
            if (eq != std::string::npos)
                outcome.result[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    EXPECT_FALSE(outcome.timed_out) << "the session did not end in " << timeout << " s";
    return outcome;
}

std::string QemuJobTest::job_log() const {
    return slot_file("stderr.txt");
}

std::string QemuJobTest::slot_file(const std::string& name) const {
    return test_support::read_file(slot_dir + "/" + name);
}

std::vector<GUEST_STEP> QemuJobTest::guest_steps() const {
    std::vector<GUEST_STEP> steps;
    std::stringstream lines(slot_file("shared/steps.log"));
    std::string line;
    while (std::getline(lines, line)) {
        GUEST_STEP s;
        std::stringstream words(line);
        std::string w;
        while (words >> w) {
            if (w.compare(0, 5, "boot=") == 0)
                s.boot = w.substr(5);
            else if (w.compare(0, 5, "step=") == 0)
                s.step = atoi(w.c_str() + 5);
            else if (w.compare(0, 8, "carrier=") == 0)
                s.carrier = w == "carrier=none" ? -1 : atoi(w.c_str() + 8);
        }
        if (!s.boot.empty())
            steps.push_back(s);
    }
    return steps;
}

size_t QemuJobTest::restore_point(const std::vector<GUEST_STEP>& steps) {
    for (size_t i = 1; i < steps.size(); ++i) {
        if (steps[i].step <= steps[i - 1].step)
            return i;
    }
    return 0;
}

int QemuJobTest::qemu_pid() const {
    DIR* d = opendir(slot_dir.c_str());
    if (!d)
        return 0;
    int pid = 0;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "quarn_", 6) == 0) {
            // The pid file lies in a subdirectory whose name starts with "quarn_". An empty file
            // is passed over, and of several the last one read wins.
            std::string text = test_support::read_file(slot_dir + "/" + e->d_name + "/qemu.pid");
            if (!text.empty())
                pid = atoi(text.c_str());
        }
    }
    closedir(d);
    return pid;
}

double QemuJobTest::qemu_cpu_seconds() const {
    int pid = qemu_pid();
    std::string stat = pid ? test_support::read_file("/proc/" + std::to_string(pid) + "/stat") : "";
    // The process name stands in parentheses and may itself hold spaces or ")", so counting starts
    // after the last one.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::stringstream fields(stat.substr(paren + 2));
    std::string f;
    double ticks = 0;
    // After the name: state, then ten fields, then user and system time.
    for (int i = 0; i < 13 && fields >> f; ++i) {
        // Index 0 is the state and 1 to 10 are the ten fields, so 11 and 12 are user and system
        // time, in clock ticks. At 100 ticks a second, 150 and 50 give 2 seconds.
        if (i >= 11)
            ticks += atof(f.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<int> QemuJobTest::qemu_processes() const {
    std::vector<int> found;
    DIR* d = opendir("/proc");
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string cmdline = command_line_of(pid);
        std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        // A zombie has ended and merely waits for its parent to reap it, so it does not count as a
        // VM left behind.
        bool zombie =
            paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        // Matches a program started by its bare name; a first argument with a directory in front
        // would not fit.
        if (!zombie && cmdline.compare(0, 11, "qemu-system") == 0 &&
            cmdline.find(slot_dir + "/") != std::string::npos)
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

int QemuJobTest::count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string http_get(int port, double timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double deadline = monotonic_now() + timeout;
    std::string response;
    // On a non-blocking socket this normally returns before the connection stands, so its result
    // is not used. A refused connection shows up when the send fails, which leaves the response
    // empty.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    bool sent = false;
    for (;;) {
        // Worked out anew on each pass, so the time limit covers connecting, sending and reading
        // together. When it runs out, whatever has arrived by then is returned.
        int left = static_cast<int>((deadline - monotonic_now()) * 1000);
        if (left <= 0)
            break;
        pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        if (!sent) {
            // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would otherwise
            // end the whole test program. The size less 1 leaves out the string's closing NUL.
            if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) <= 0)
                break;
            sent = true;
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // With HTTP/1.0 the server closes the connection after its answer, so 0 bytes is the
        // normal end of the response.
        if (n <= 0)
            break;
        response.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return response;
}
