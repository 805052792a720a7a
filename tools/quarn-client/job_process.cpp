/*
 * Starts the job with fork and exec, follows it until it ends, and passes signals to it or to its
 * process group. start learns through a close-on-exec pipe whether the program really ran, and
 * only then stores the child in pid_. From there pid_ stays positive until poll collects the exit,
 * and the signal methods refuse to act without it. poll is the one place that gives out the wait
 * status, and wait_for is a loop around it.
 */
#include "job_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/errors.h"
#include "util/process.h"

// The negative pid addresses the whole group. The wait afterwards removes the zombie and is
// repeated when a signal interrupts it.
JOB_PROCESS::~JOB_PROCESS() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int JOB_PROCESS::start(const std::vector<std::string>& argv, const std::string& slot_dir,
                       std::string& error) {
    if (pid_ > 0 || argv.empty() || argv[0].empty()) {
        error = "no program to start";
        return ERR_EXEC_FAILED;
    }
    // Everything the child needs is built before fork: it runs only async-signal-safe calls.
    std::string program = argv[0];
    // The child changes into the slot before exec, which would give a relative path another
    // meaning. With "/work" as current directory, "bin/job" becomes "/work/bin/job"; the job still
    // sees "bin/job" as its argv[0].
    if (program.find('/') != std::string::npos && program[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            error = std::string("getcwd: ") + strerror(errno);
            return ERR_EXEC_FAILED;
        }
        program = std::string(cwd) + "/" + program;
    }
    std::vector<std::string> args = argv;
    // These pointers lead into the strings of args, which must stay unchanged until exec.
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    std::string out_path = slot_dir + "/stdout.txt", err_path = slot_dir + "/stderr.txt";

    int report[2];
    // A successful exec closes the write end, so the parent reads end of file. A failed step sends
    // two ints instead: the step number and errno.
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return ERR_FORK_FAILED;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return ERR_FORK_FAILED;
    }
    if (pid == 0) {
        close(report[0]);
        setpgid(0, 0);
        // Blocked and ignored signals survive exec. Without this reset the job would inherit, for
        // example, the SIGPIPE that main ignores.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
            ::signal(sig, SIG_DFL);
        // Indexes the steps table in the parent; the two must keep the same order.
        int step = 0;
        int fd;
        if (chdir(slot_dir.c_str()) != 0)
            goto failed;
        step = 1;
        fd = open("/dev/null", O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            goto failed;
        close(fd);
        step = 2;
        fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            goto failed;
        close(fd);
        step = 3;
        fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (fd < 0 || dup2(fd, 2) < 0)
            goto failed;
        close(fd);
        step = 4;
        if (program.find('/') != std::string::npos)
            execv(program.c_str(), cargv.data());
        else
            execvp(program.c_str(), cargv.data());
    failed:
        int msg[2] = {step, errno};
        ssize_t ignored = write(report[1], msg, sizeof msg);
        (void)ignored;
        // _exit skips the exit handlers and does not flush stdio buffers copied from the parent,
        // which would print their text twice.
        _exit(127);
    }
    // While the parent held its own write end open, the read below would never see end of file.
    close(report[1]);
    // Also set here, so the group exists before we ever signal it.
    setpgid(pid, pid);
    int msg[2];
    ssize_t n;
    do {
        n = read(report[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof msg)) {
        static const char* const steps[] = {"can't enter the slot", "can't open /dev/null",
                                            "can't open stdout.txt", "can't open stderr.txt",
                                            "can't run"};
        const char* what = msg[0] >= 0 && msg[0] <= 4 ? steps[msg[0]] : "can't start";
        error =
            std::string(what) + " " + (msg[0] == 0 ? slot_dir : program) + ": " + strerror(msg[1]);
        // The failed child is reaped here and pid_ stays unset, so start can be called again.
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return ERR_EXEC_FAILED;
    }
    pid_ = pid;
    return 0;
}

// The status is handed over once: later calls return true at once and leave the argument
// untouched.
bool JOB_PROCESS::poll(int& status) {
    if (pid_ <= 0)
        return true;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    pid_ = -1;
    return true;
}

// Polls before looking at the clock, so a timeout of 0 still checks once. The 50 ms sleep means
// the end may be noticed that much late.
bool JOB_PROCESS::wait_for(double timeout, int& status) {
    double end = now_seconds() + timeout;
    while (!poll(status)) {
        if (now_seconds() >= end)
            return false;
        usleep(50000);
    }
    return true;
}

// The guard matters: pid_ is -1 without a job, and kill(-1, sig) would signal every process the
// user may signal.
int JOB_PROCESS::signal(int sig) {
    if (pid_ <= 0)
        return ERR_KILL_FAILED;
    return kill(pid_, sig) == 0 ? 0 : ERR_KILL_FAILED;
}

// Once the job itself is reaped this fails, even if processes it started still live in the group.
int JOB_PROCESS::signal_group(int sig) {
    if (pid_ <= 0)
        return ERR_KILL_FAILED;
    return kill(-pid_, sig) == 0 ? 0 : ERR_KILL_FAILED;
}

// On Linux a raw status of 256 reads "exited with status 1", and 9 reads "killed by signal 9
// (Killed)".
std::string describe_wait_status(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + (name ? name : "?") +
               ")";
    }
    return "ended with wait status " + std::to_string(status);
}
