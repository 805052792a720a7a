// The /proc readers against what they cannot do without.
//
// 1. procinfo_setup against the least a /proc scan can do (open and read every /proc/*/stat),
//    with 1,000 extra processes alive. Budget: at most 1.5 times the minimal loop.
// 2. The VM's CPU-time probe (process_tree_cpu_time of a VM-like tree: a process with threads,
//    a child and a grandchild) with 20,000 extra host processes against 100, measured in turns.
//    Budget: at most 1.2 times. The full scan's figures are printed beside it for comparison.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "util/process.h"

namespace {

constexpr int kScanProcesses = 1000;
constexpr double kScanBudget = 1.5;
constexpr int kFewProcesses = 100;
constexpr int kManyProcesses = 20000;
constexpr double kProbeBudget = 1.2;
constexpr int kProbeTurns = 3;

void minimal_scan(benchmark::State& state) {
    char path[300], buf[1024];
    for (auto _ : state) {
        size_t bytes = 0;
        DIR* dir = opendir("/proc");
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n > 0)
                bytes += static_cast<size_t>(n);
        }
        closedir(dir);
        benchmark::DoNotOptimize(bytes);
    }
}

void procinfo_scan(benchmark::State& state) {
    size_t records = 0;
    for (auto _ : state) {
        PROCESS_TABLE table;
        procinfo_setup(table);
        records = table.size();
        benchmark::DoNotOptimize(table);
    }
    state.counters["processes"] = static_cast<double>(records);
}

BENCHMARK(minimal_scan)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(procinfo_scan)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

constexpr size_t kCrowdStack = 16384;

int idle_forever(void*) {
    // Shares our memory: raw system calls only, nothing that touches our thread's state.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    for (;;)
        syscall(SYS_pause);
    return 0;
}

// Idle processes that cost the host little: each shares our memory (no page tables of its
// own) and has a small stack. They die with us.
class PROCESS_CROWD {
  public:
    ~PROCESS_CROWD() { resize(0); }
    size_t size() const { return pids_.size(); }

    void resize(size_t count) {
        while (pids_.size() > count) {
            kill(pids_.back(), SIGKILL);
            waitpid(pids_.back(), nullptr, __WALL);
            pids_.pop_back();
        }
        while (pids_.size() < count) {
            if (stacks_.size() <= pids_.size()) {
                void* stack = mmap(nullptr, kCrowdStack, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
                if (stack == MAP_FAILED)
                    return;
                stacks_.push_back(static_cast<char*>(stack));
            }
            char* top = stacks_[pids_.size()] + kCrowdStack;
            int pid = clone(idle_forever, top, CLONE_VM | SIGCHLD, nullptr);
            if (pid < 0)
                return;
            pids_.push_back(pid);
        }
    }

  private:
    std::vector<int> pids_;
    std::vector<char*> stacks_;  // kept for the life of the program: a child may still run
};

void* pause_forever(void*) {
    for (;;)
        pause();
}

// A stand-in for the VM process: four threads, a child of its own and a grandchild.
pid_t start_vm_like_tree() {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Each level dies with the one above it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                pause_forever(nullptr);
            }
            pause_forever(nullptr);
        }
        for (int i = 0; i < 3; ++i) {
            pthread_t thread;
            pthread_create(&thread, nullptr, pause_forever, nullptr);
        }
        pause_forever(nullptr);
    }
    usleep(200000);  // its threads and children are up
    return pid;
}

double seconds_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Microseconds per call of probe: the least of ten stretches of a tenth of a second, the one
// that other work on the host disturbed least.
template <typename PROBE>
double microseconds_per_call(PROBE probe) {
    double best = -1, sum = 0;
    for (int stretch = 0; stretch < 10; ++stretch) {
        double started = seconds_now(), now = started;
        long calls = 0;
        while ((now = seconds_now()) - started < 0.1 || calls == 0) {
            sum += probe();
            ++calls;
        }
        double per_call = (now - started) * 1e6 / static_cast<double>(calls);
        if (best < 0 || per_call < best)
            best = per_call;
    }
    benchmark::DoNotOptimize(sum);
    return best;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The probe and the full scan with few and with many processes on the host, in turns.
bool compare_probe(int tree) {
    PROCESS_CROWD crowd;
    std::vector<double> probe_few, probe_many, scan_few, scan_many;
    for (int turn = 0; turn < kProbeTurns; ++turn) {
        for (size_t count : {size_t(kFewProcesses), size_t(kManyProcesses)}) {
            crowd.resize(count);
            if (crowd.size() != count) {
                printf("CPU-time probe: not measured (only %zu extra processes started)\n",
                       crowd.size());
                return false;
            }
            sleep(2);  // the kernel settles after starting or reaping thousands of processes
            bool many = count == kManyProcesses;
            (many ? probe_many : probe_few).push_back(microseconds_per_call([&] {
                return process_tree_cpu_time(tree);
            }));
            (many ? scan_many : scan_few).push_back(microseconds_per_call([&] {
                return process_tree_cpu_time_scanned(tree);
            }));
        }
    }
    double few = median(probe_few), many = median(probe_many);
    double ratio = many / few;
    printf("CPU-time probe of a VM-like tree: %.1f us with %d extra processes, %.1f us with %d\n",
           few, kFewProcesses, many, kManyProcesses);
    printf("  (the full /proc scan: %.1f us and %.1f us, ratio %.1f)\n", median(scan_few),
           median(scan_many), median(scan_many) / median(scan_few));
    bool ok = ratio <= kProbeBudget;
    printf("CPU-time probe, %d against %d extra processes: ratio %.2f (budget %.2f) %s\n",
           kManyProcesses, kFewProcesses, ratio, kProbeBudget, ok ? "OK" : "OVER BUDGET");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool ok = true;
    {
        PROCESS_CROWD crowd;
        crowd.resize(kScanProcesses);
        printf("extra processes alive: %zu\n", crowd.size());
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        double base = reporter.times["minimal_scan"];
        double ours = reporter.times["procinfo_scan"];
        if (base <= 0 || ours <= 0) {
            printf("procinfo ratio: not measured\n");
            ok = false;
        } else {
            double ratio = ours / base;
            bool scan_ok = ratio <= kScanBudget && crowd.size() == kScanProcesses;
            printf("procinfo_setup / minimal /proc stat loop: ratio %.2f (budget %.2f) %s\n", ratio,
                   kScanBudget, scan_ok ? "OK" : "OVER BUDGET");
            ok = scan_ok;
        }
    }

    pid_t tree = start_vm_like_tree();
    ok = compare_probe(tree) && ok;
    kill(tree, SIGKILL);
    waitpid(tree, nullptr, 0);
    return ok ? 0 : 1;
}
