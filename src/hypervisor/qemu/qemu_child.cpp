/*
 * Runs one program as a direct child and finds or signals whoever holds the lock on a pid file.
 * Everything that allocates memory happens in start() before the fork; become_program() then only
 * makes system calls up to exec. After that, running() is the one place that reaps, so
 * kill_and_reap() and the destructor both work through it, and pid_ is nonzero just while the
 * child is unreaped. The pid file functions share no state with the class and also work for a
 * process that is not our child.
 */
#include "hypervisor/qemu/qemu_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hypervisor/qemu/deadline.h"
#include "util/errors.h"
#include "util/handles.h"

extern char** environ;

namespace {

// The program's path as PATH finds it, looked up before the fork (the child may only make
// async-signal-safe calls). Empty when there is none.
std::string find_program(const std::string& name) {
    // As in a shell, a name with a slash is a path and is not searched for.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= lets an empty last entry count, which means the current folder: for "/bin:" the first
    // pass ends at 4, the second starts at 5, the size, and tries "./name".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        // The name's length decides a match: for "PATH=/bin" it is 4, so the override "PATH=/x"
        // replaces it, while "PATHEXT=1" has no '=' at index 4 and does not.
        size_t name_len = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
        bool overridden = false;
        for (const std::string& o : overrides)
            overridden = overridden || (o.size() > name_len && o[name_len] == '=' &&
                                        o.compare(0, name_len, *e, name_len) == 0);
        if (!overridden)
            env.emplace_back(*e);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until
// exec. The null at the end is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts)
        p.push_back(&t[0]);
    p.push_back(nullptr);
    return p;
}

// The forked child, up to exec: async-signal-safe calls only.
[[noreturn]] void become_program(const char* program, char* const* argv, char* const* envp,
                                 int null_fd, int output_fd, pid_t parent) {
    setpgid(0, 0);
    // Dies with us; a parent that died before the request would never send it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    // Exec resets handlers but keeps ignored signals ignored, so each one is set back here. The
    // calls for SIGKILL and SIGSTOP fail, which does no harm.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(null_fd, 0) < 0 || dup2(output_fd, 1) < 0 || dup2(output_fd, 2) < 0)
        _exit(127);
    execve(program, argv, envp);
    // start() does not wait for exec, so a failure here shows up only later, as exit status 127.
    _exit(127);
}

int pidfd_open_process(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    // The same errno as from a kernel without the call, so the caller has one fallback case for
    // both.
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

QEMU_CHILD::~QEMU_CHILD() {
    if (pid_ > 0)
        kill_and_reap(5);
}

// Call it only while pid() is 0: a successful start overwrites pid_, and an earlier child could no
// longer be reaped.
int QEMU_CHILD::start(const std::vector<std::string>& argv, const std::string& output_file,
                      const std::vector<std::string>& environment, std::string& why) {
    if (argv.empty()) {
        why = "no program";
        return ERR_EXEC_FAILED;
    }
    std::string program = find_program(argv[0]);
    if (program.empty()) {
        why = "can't find " + argv[0] + " in PATH";
        return ERR_EXEC_FAILED;
    }
    unique_fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    unique_fd output_fd(
        open(output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!null_fd || !output_fd) {
        why = "can't open " + std::string(null_fd ? output_file : "/dev/null") + ": " +
              strerror(errno);
        return ERR_FOPEN_FAILED;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(environment);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + strerror(errno);
        return ERR_FORK_FAILED;
    }
    if (pid == 0)
        become_program(program.c_str(), arg_pointers.data(), env_pointers.data(), null_fd.get(),
                       output_fd.get(), parent);
    // Also here, so that a signal sent to its group right after the fork finds it there.
    setpgid(pid, pid);
    pid_ = pid;
    reaped_ = false;
    status_ = 0;
    return 0;
}

bool QEMU_CHILD::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR))
        return true;
    // Reaped here, or (ECHILD) by someone else: either way the pid is no longer ours.
    reaped_ = true;
    // With ECHILD there is no status to keep, so 0 stands in for it.
    status_ = r == pid_ ? status : 0;
    pid_ = 0;
    return false;
}

bool QEMU_CHILD::kill_and_reap(double patience_seconds) {
    if (!running())
        return true;
    // If the child ends just before this, it stays a zombie until running() reaps it, so the pid
    // cannot have passed to another process.
    kill(pid_, SIGKILL);
    DEADLINE deadline(patience_seconds);
    while (running()) {
        // Giving up leaves pid_ set, so a later call can go on waiting for the same child.
        if (deadline.passed())
            return false;
        usleep(5000);
    }
    return true;
}

int pid_file_holder(const std::string& pid_file) {
    unique_fd fd(open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return 0;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    // Asks whether a write lock on the whole file (start and length 0) would be refused; it
    // conflicts with read and write locks alike. Nothing is locked by asking, and a lock of our
    // own process does not count.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    // 0 for a holder outside our pid namespace: not one we could name.
    return lock.l_pid > 0 ? static_cast<int>(lock.l_pid) : 0;
}

int signal_pid_file_holder(const std::string& pid_file, int pid, int sig) {
    // kill() takes 0 and negative numbers as process groups, so they must not get that far.
    if (pid <= 0)
        return ERR_NOT_FOUND;
    unique_fd process(pidfd_open_process(pid));
    bool have_pidfd = static_cast<bool>(process);
    if (!have_pidfd && errno != ENOSYS)
        return ERR_NOT_FOUND;  // no such process
    // Checked after the descriptor was taken: the process it names held the lock then.
    if (pid_file_holder(pid_file) != pid)
        return ERR_NOT_FOUND;
    int rc = have_pidfd ? pidfd_signal(process.get(), sig) : kill(pid, sig);
    return rc == 0 ? 0 : ERR_KILL_FAILED;
}
