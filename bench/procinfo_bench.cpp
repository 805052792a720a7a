// procinfo_setup against the least a /proc scan can do: open and read every /proc/*/stat.
// Runs with 1,000 extra processes alive; budget: at most 1.5 times the minimal loop.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "util/process.h"

namespace {

constexpr int kExtraProcesses = 1000;
constexpr double kBudget = 1.5;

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

// Keeps the real time per iteration of each benchmark as it reports it.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

std::vector<pid_t> start_idle_processes(int count) {
    std::vector<pid_t> pids;
    pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            for (;;)
                pause();
        }
        if (pid < 0)
            break;
        pids.push_back(pid);
    }
    return pids;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<pid_t> extra = start_idle_processes(kExtraProcesses);
    printf("extra processes alive: %zu\n", extra.size());

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (pid_t pid : extra)
        kill(pid, SIGKILL);
    for (pid_t pid : extra)
        waitpid(pid, nullptr, 0);

    double base = reporter.times["minimal_scan"];
    double ours = reporter.times["procinfo_scan"];
    if (base <= 0 || ours <= 0) {
        printf("procinfo ratio: not measured\n");
        return 1;
    }
    double ratio = ours / base;
    bool ok = ratio <= kBudget && extra.size() == kExtraProcesses;
    printf("procinfo_setup / minimal /proc stat loop: ratio %.2f (budget %.2f) %s\n", ratio,
           kBudget, ok ? "OK" : "OVER BUDGET");
    return ok ? 0 : 1;
}
