#include "util/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "gtest/gtest.h"
#include "unit/util/sys_support.h"
#include "util/child_process.h"
#include "util/errors.h"

namespace {

using namespace sys_support;

void on_alarm(int) {}

double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void burn_cpu(double seconds) {
    volatile unsigned long x = 0;
    while (cpu_seconds() < seconds) {
        for (int i = 0; i < 100000; ++i)
            x = x + static_cast<unsigned long>(i);
    }
}

// A forked child that optionally renames itself and burns some CPU, then waits to be killed.
// The handle kills and reaps it.
struct ForkedChild {
    pid_t pid = -1;
    explicit ForkedChild(const char* name = nullptr, double cpu = 0) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            if (name)
                prctl(PR_SET_NAME, name);
            burn_cpu(cpu);
            (void)!write(ready[1], "x", 1);
            for (;;)
                pause();
        }
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
    }
    ~ForkedChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A pid that no process has right now: one of a child that was just reaped.
int vanished_pid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

char proc_state(int pid) {
    std::string text;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), text);
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(SleepSeconds, DurationsAndNonPositive) {
    struct {
        double seconds, min, max;
    } cases[] = {
        {0, 0, 0.005},
        {-3, 0, 0.005},
        {std::nan(""), 0, 0.005},
        {0.3, 0.285, 0.6},
    };
    for (const auto& c : cases) {
        double start = now_seconds();
        sleep_seconds(c.seconds);
        double took = now_seconds() - start;
        EXPECT_GE(took, c.min) << c.seconds;
        EXPECT_LE(took, c.max) << c.seconds;
    }
}

TEST(SleepSeconds, FrequentSignalsDoNotShortenTheWait) {
    // 1.5 s covers both the whole-second and the fractional part; SIGALRM every 20 ms
    // without SA_RESTART interrupts each of them.
    int result = run_in_child([] {
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
        struct itimerval timer = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        double start = now_seconds();
        sleep_seconds(1.5);
        double took = now_seconds() - start;
        return took >= 1.48 && took < 2.2 ? 0 : 1 + static_cast<int>(took * 10);
    });
    EXPECT_EQ(0, result);
}

TEST(KillProcess, KillsAChild) {
    CHILD_PROCESS child;
    ASSERT_EQ(0, child.spawn({"sleep", "30"}));
    EXPECT_EQ(0, kill_process(child.pid()));
    int status = 0;
    ASSERT_EQ(0, child.wait(status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST(KillProcess, NoSuchProcessOrGroupPidIsAFailure) {
    // Above any pid_max: no process can have it, so a faulty kill hits nothing.
    EXPECT_EQ(ERR_KILL_FAILED, kill_process(INT_MAX));
    // pid 0 would hit our own process group: checked in a child that leads its own group,
    // so a wrong kill only ends that child.
    int result = run_in_child([] {
        setpgid(0, 0);
        return kill_process(0) == ERR_KILL_FAILED ? 0 : 1;
    });
    EXPECT_EQ(0, result);
}

TEST(ProcessExists, LiveVanishedAndOtherUsers) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_FALSE(process_exists(vanished_pid()));
    // Another user's process exists even though we may not signal it.
    ForkedChild other;
    int result = run_in_child([&] {
        if (getuid() == 0 && setuid(65534) != 0)
            return 2;
        return process_exists(other.pid) && process_exists(1) ? 0 : 1;
    });
    EXPECT_EQ(0, result);
}

TEST(ProcInfo, RecordsOfLiveProcesses) {
    ForkedChild plain("gk-plain");
    ForkedChild paren("a) b (c)");  // the name holds the separator of the stat line
    ForkedChild ours("myQuArNjob");
    PROCESS_TABLE table;
    EXPECT_EQ(0, procinfo_setup(table));

    ASSERT_TRUE(table.count(getpid()));
    const PROCESS_RECORD& self = table[getpid()];
    EXPECT_EQ(getppid(), self.parent_pid);
    EXPECT_TRUE(self.platform_owned);
    EXPECT_GT(self.virtual_size, 0);
    EXPECT_GT(self.resident_size, 0);
    EXPECT_FALSE(self.visited);

    struct {
        pid_t pid;
        const char* name;
        bool platform_owned;
    } cases[] = {
        {plain.pid, "gk-plain", false},
        {paren.pid, "a) b (c)", false},
        {ours.pid, "myQuArNjob", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(table.count(c.pid)) << c.name;
        const PROCESS_RECORD& r = table[c.pid];
        EXPECT_STREQ(c.name, r.command_name);
        EXPECT_EQ(c.platform_owned, r.platform_owned) << c.name;
        EXPECT_EQ(getpid(), r.parent_pid) << c.name;
        EXPECT_NE(self.children.end(), std::find(self.children.begin(), self.children.end(), c.pid))
            << c.name;
    }
}

TEST(ProcInfo, LowPriorityIsNice19) {
    int result = run_in_child([] {
        if (nice(19) == -1 && errno != 0)
            return 2;
        PROCESS_TABLE table;
        procinfo_setup(table);
        return table.count(getpid()) && table[getpid()].low_priority ? 0 : 1;
    });
    EXPECT_EQ(0, result);
    PROCESS_TABLE table;
    procinfo_setup(table);
    EXPECT_FALSE(table[getpid()].low_priority);
}

TEST(ProcessTreeCpuTime, SumsAProcessAndItsDescendants) {
    // child 0.3 s, two grandchildren 0.2 s and 0.25 s: 0.75 s in all. The child reports the
    // sum back once its own children have burnt their share.
    int report[2];
    ASSERT_EQ(0, pipe(report));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        ForkedChild a(nullptr, 0.2), b(nullptr, 0.25);
        burn_cpu(0.3);
        (void)!write(report[1], "x", 1);
        for (;;)
            pause();
    }
    char c;
    ASSERT_EQ(1, read(report[0], &c, 1));
    double total = process_tree_cpu_time(child);
    std::vector<int> pids;
    list_descendants(child, pids);
    for (int pid : pids)
        kill(pid, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
    close(report[1]);
    EXPECT_EQ(2u, pids.size());
    EXPECT_GE(total, 0.68);  // tick truncation, per process and field
    EXPECT_LE(total, 1.0);

    EXPECT_EQ(0, process_tree_cpu_time(vanished_pid()));
}

// Forks a process that starts `depth` more levels below itself (one child each), burns `cpu`
// seconds, reports on `ready` and waits to be killed. Returns its pid.
pid_t fork_chain(int depth, double cpu, int ready) {
    pid_t pid = fork();
    if (pid == 0) {
        if (depth > 0)
            fork_chain(depth - 1, cpu, ready);
        burn_cpu(cpu);
        (void)!write(ready, "x", 1);
        for (;;)
            pause();
    }
    return pid;
}

void* fork_chain_from_thread(void* ready) {
    fork_chain(1, 0.05, *static_cast<int*>(ready));
    for (;;)
        pause();
}

TEST(ProcessTreeCpuTime, WalkOfTheTreeEqualsTheFullScan) {
    // root, three levels below it, and two more below a child forked by a second thread of
    // root (that child is listed by the thread, not by root's main thread): seven processes.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    fflush(nullptr);
    pid_t root = fork();
    if (root == 0) {
        fork_chain(2, 0.05, ready[1]);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, fork_chain_from_thread, &ready[1]) != 0)
            _exit(1);
        burn_cpu(0.1);
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    ASSERT_GT(root, 0);
    char c;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(1, read(ready[0], &c, 1));
    std::vector<int> tree;
    list_descendants(root, tree);
    double walked = process_tree_cpu_time(root);
    double scanned = process_tree_cpu_time_scanned(root);
    for (int pid : tree)
        kill(pid, SIGKILL);
    kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(5u, tree.size());
    EXPECT_EQ(walked, scanned);
    EXPECT_GE(walked, 0.3);  // 0.35 s burnt, less the tick truncation
    EXPECT_EQ(0, process_tree_cpu_time(vanished_pid()));
}

TEST(Descendants, ListedDepthFirst) {
    int result = run_in_child([] {
        int ready[2];
        if (pipe(ready) != 0)
            return 2;
        pid_t child = fork();
        if (child == 0) {
            ForkedChild grandchild;
            (void)!write(ready[1], &grandchild.pid, sizeof grandchild.pid);
            for (;;)
                pause();
        }
        pid_t grandchild = 0;
        if (read(ready[0], &grandchild, sizeof grandchild) != sizeof grandchild)
            return 3;
        ForkedChild second;
        std::vector<int> pids;
        list_descendants(getpid(), pids);
        std::vector<int> expected{child, grandchild, second.pid};
        if (second.pid < child)
            expected = {second.pid, child, grandchild};
        int rc = pids == expected ? 0 : 1;
        kill(grandchild, SIGKILL);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return rc;
    });
    EXPECT_EQ(0, result);
}

TEST(Descendants, StopAndContinue) {
    int result = run_in_child([] {
        ForkedChild a, b;
        stop_or_continue_descendants(false);
        sleep_seconds(0.1);
        bool stopped = proc_state(a.pid) == 'T' && proc_state(b.pid) == 'T';
        stop_or_continue_descendants(true);
        sleep_seconds(0.1);
        bool running = proc_state(a.pid) != 'T' && proc_state(b.pid) != 'T';
        return (stopped ? 0 : 1) + (running ? 0 : 2);
    });
    EXPECT_EQ(0, result);
}

int term_count_fd = -1;
void count_term(int) {
    (void)!write(term_count_fd, "t", 1);
}

TEST(Descendants, TerminateAllSendsOneTermEachWithoutWaiting) {
    int result = run_in_child([] {
        int counts[2];
        if (pipe(counts) != 0)
            return 2;
        std::vector<pid_t> kids;
        for (int i = 0; i < 3; ++i) {
            int ready[2];
            if (pipe(ready) != 0)
                return 2;
            pid_t pid = fork();
            if (pid == 0) {
                term_count_fd = counts[1];
                struct sigaction sa = {};
                sa.sa_handler = count_term;
                sigaction(SIGTERM, &sa, nullptr);
                (void)!write(ready[1], "x", 1);
                for (;;)
                    pause();
            }
            char c;
            (void)!read(ready[0], &c, 1);
            kids.push_back(pid);
        }
        double start = now_seconds();
        terminate_descendants(0);
        double took = now_seconds() - start;
        sleep_seconds(0.3);
        for (pid_t pid : kids)
            kill(pid, SIGKILL);
        for (pid_t pid : kids)
            waitpid(pid, nullptr, 0);
        close(counts[1]);
        std::string got;
        char buf[16];
        ssize_t n;
        fcntl(counts[0], F_SETFL, O_NONBLOCK);
        while ((n = read(counts[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return (got == "ttt" ? 0 : 1) + (took < 0.9 ? 0 : 2);  // no 1 s wait
    });
    EXPECT_EQ(0, result);
}

TEST(Descendants, TerminateChildReturnsOnceItIsReaped) {
    int result = run_in_child([] {
        CHILD_PROCESS child;
        if (child.spawn({"sleep", "30"}) != 0)
            return 2;
        double start = now_seconds();
        terminate_descendants(child.pid());
        double took = now_seconds() - start;
        child.release();            // reaped by the sweep
        return took < 3.5 ? 0 : 1;  // well short of the 10 s of a child that stays
    });
    EXPECT_EQ(0, result);
}

}  // namespace
