// Time from a control message entering the control channel to its
// runtime_status field changing. Budget: median within one tick, 0.1 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "runtime_bench_support.h"
#include "util/process.h"

namespace {

// Even, so a full run holds 30 suspends and 30 resumes and ends on a resume.
constexpr int kSamples = 60;
constexpr double kBudgetSeconds = 0.1;

// Negative until a run yields samples; main reads that as not measured.
double median_latency = -1;
double worst_latency = -1;

void control_latency(benchmark::State& state) {
    for (auto _ : state) {
        RUNTIME_OPTIONS driver{1, 1, 1, 0, 0, 0};
        std::vector<double> latencies = runtime_bench::run_in_runtime(driver, [] {
            CLIENT_SHM* shm = quarn_client_shm();
            std::vector<double> samples;
            // The pauses below span 10 to 99 ms (10, 47, 84, 31, ...) and none repeats, since 37
            // and 90 share no factor.
            for (int i = 0; i < kSamples; ++i) {
                // Alternating makes each message flip the field; a repeated value would end the
                // wait at once.
                int wanted = i % 2 == 0 ? 1 : 0;
                // Spread the sends over the tick's phase.
                usleep(static_cast<useconds_t>(10000 + (i * 37 % 90) * 1000));
                double sent = now_seconds();
                shm->control.send(wanted ? "<suspend/>" : "<resume/>");
                // After 2 s the wait gives up, and the sample still counts, as about 2 s. The 200
                // us sleep limits the resolution.
                while (runtime_status.suspended != wanted && now_seconds() - sent < 2)
                    usleep(200);
                samples.push_back(now_seconds() - sent);
            }
            return samples;
        });
        if (latencies.empty())
            continue;
        std::sort(latencies.begin(), latencies.end());
        // For 60 samples this is index 30, the upper of the two middle values.
        median_latency = latencies[latencies.size() / 2];
        worst_latency = latencies.back();
    }
    state.counters["median_ms"] = median_latency * 1000;
    state.counters["worst_ms"] = worst_latency * 1000;
}

// One iteration already collects the whole sample set; another would overwrite the results.
BENCHMARK(control_latency)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (median_latency < 0) {
        printf("control latency: not measured\n");
        return 1;
    }
    double ratio = median_latency / kBudgetSeconds;
    printf(
        "control message to runtime_status: median %.1f ms, worst %.1f ms; ratio to one tick "
        "(100 ms) %.2f %s\n",
        median_latency * 1000, worst_latency * 1000, ratio, ratio <= 1 ? "OK" : "OVER BUDGET");
    return ratio <= 1 ? 0 : 1;
}
