// vbm_popen on a trivial program against a bare posix_spawn plus waitpid of the same
// program: median of 200 runs each. Budget: at most 1.3x.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hypervisor/virtualbox/command_runner.h"
#include "support/env_override.h"
#include "support/scratch_files.h"

extern char** environ;

namespace {

constexpr int kRuns = 200;
constexpr double kBudget = 1.3;

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void spawn_and_wait() {
    char prog[] = "VBoxManage";
    char q[] = "-q";
    char version[] = "--version";
    char* argv[] = {prog, q, version, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0)
        abort();
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
}

void run_vbm_popen() {
    VBM_COMMAND cmd;
    cmd.word("--version").blank();
    std::string output;
    vbm_popen(cmd, output, "version check", VBM_SILENT);
}

void BM_posix_spawn(benchmark::State& state) {
    for (auto _ : state)
        spawn_and_wait();
}
void BM_vbm_popen(benchmark::State& state) {
    for (auto _ : state)
        run_vbm_popen();
}
BENCHMARK(BM_posix_spawn)->Iterations(kRuns);
BENCHMARK(BM_vbm_popen)->Iterations(kRuns);

}  // namespace

int main(int argc, char** argv) {
    // The trivial program stands in for the tool: first on PATH under the tool's name.
    test_support::ScratchDir dir;
    if (symlink("/bin/true", (dir / "VBoxManage").c_str()) != 0)
        return 1;
    test_support::PathFirst tool_first(dir.path());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    // Interleaved so that a change in machine load hits both sides alike.
    std::vector<double> base, ours;
    for (int i = 0; i < kRuns; ++i) {
        double t0 = seconds_now();
        spawn_and_wait();
        double t1 = seconds_now();
        run_vbm_popen();
        double t2 = seconds_now();
        base.push_back(t1 - t0);
        ours.push_back(t2 - t1);
    }
    double ratio = median(ours) / median(base);
    printf(
        "vbm_popen median %.1f us, posix_spawn+waitpid median %.1f us, ratio %.3f (budget %.1f): "
        "%s\n",
        median(ours) * 1e6, median(base) * 1e6, ratio, kBudget, ratio <= kBudget ? "OK" : "OVER");
    return ratio <= kBudget ? 0 : 1;
}
