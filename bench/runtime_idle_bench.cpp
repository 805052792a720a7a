// CPU cost of an idle runtime (timer thread ticking every 0.1 s, SIGALRM on the worker every
// 100 ms) as a share of one core, in real time. Budget: at most 1.05 x its floor (below), and
// at most 0.05 % of a core.
//
// In turns with it runs its floor: a program that wakes just as often and does nothing else (a
// thread sleeping 0.1 s at a time, a 100 ms interval timer whose handler takes the CPU sample),
// so the figures show what the wake-ups themselves cost on this host and what the runtime adds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "runtime_bench_support.h"
#include "util/process.h"

namespace {

constexpr double kSeconds = 8;
constexpr int kTurns = 3;
constexpr double kBudgetShare = 0.0005;
constexpr double kBudgetFloorRatio = 1.05;

double process_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The worker waits, as the driver does between passes; the share of one core meanwhile.
double idle_share() {
    double cpu_start = process_cpu_seconds(), wall_start = now_seconds();
    while (now_seconds() - wall_start < kSeconds)
        pause();
    return (process_cpu_seconds() - cpu_start) / (now_seconds() - wall_start);
}

double runtime_share() {
    RUNTIME_OPTIONS driver{1, 1, 1, 0, 0, 0};
    std::vector<double> figures =
        runtime_bench::run_in_runtime(driver, [] { return std::vector<double>{idle_share()}; });
    return figures.empty() ? -1 : figures[0];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<double> runtime, bare;
    for (int turn = 0; turn < kTurns; ++turn) {
        runtime.push_back(runtime_share());
        bare.push_back(runtime_bench::bare_wakeups_share(kSeconds));
        printf("turn %d: runtime %.4f %%, floor %.4f %%\n", turn + 1, runtime.back() * 100,
               bare.back() * 100);
        fflush(stdout);
    }
    double share = median(runtime), floor = median(bare);
    if (*std::min_element(runtime.begin(), runtime.end()) < 0 || floor < 0) {
        printf("runtime idle cost: not measured\n");
        return 1;
    }
    double ratio = share / kBudgetShare;
    double to_floor = floor > 0 ? share / floor : -1;
    bool floor_ok = to_floor >= 0 && to_floor <= kBudgetFloorRatio;
    printf("the same wake-ups alone (floor): %.4f %% of one core; the runtime adds %.4f %%\n",
           floor * 100, (share - floor) * 100);
    printf(
        "runtime idle cost: %.4f %% of one core (median of %d turns of %.0f s); ratio to the "
        "0.05 %% budget %.2f %s\n",
        share * 100, kTurns, kSeconds, ratio, ratio <= 1 ? "OK" : "OVER BUDGET");
    printf("runtime idle cost against the floor: ratio %.2f (budget %.2f) %s\n", to_floor,
           kBudgetFloorRatio, floor_ok ? "OK" : "OVER BUDGET");
    return ratio <= 1 && floor_ok ? 0 : 1;
}
