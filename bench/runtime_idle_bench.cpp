// CPU cost of an idle runtime (timer thread ticking every 0.1 s, SIGALRM on
// the worker every 100 ms) over 10 s, as a share of one core.
// Budget: at most 0.2 %.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "runtime_bench_support.h"
#include "util/process.h"

namespace {

constexpr double kSeconds = 10;
constexpr double kBudgetShare = 0.002;

double process_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double measured_share = -1;

void idle_runtime(benchmark::State& state) {
    for (auto _ : state) {
        RUNTIME_OPTIONS driver{1, 1, 1, 0, 0, 0};
        std::vector<double> figures = runtime_bench::run_in_runtime(driver, [] {
            // The worker only waits, as the driver does between passes.
            double cpu_start = process_cpu_seconds(), wall_start = now_seconds();
            while (now_seconds() - wall_start < kSeconds)
                pause();
            double wall = now_seconds() - wall_start;
            return std::vector<double>{(process_cpu_seconds() - cpu_start) / wall};
        });
        measured_share = figures.empty() ? -1 : figures[0];
    }
    state.counters["cpu_share_percent"] = measured_share * 100;
}

BENCHMARK(idle_runtime)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (measured_share < 0) {
        printf("runtime idle cost: not measured\n");
        return 1;
    }
    double ratio = measured_share / kBudgetShare;
    printf(
        "runtime idle cost: %.4f %% of one core over %.0f s; ratio to the 0.2 %% budget %.2f %s\n",
        measured_share * 100, kSeconds, ratio, ratio <= 1 ? "OK" : "OVER BUDGET");
    return ratio <= 1 ? 0 : 1;
}
