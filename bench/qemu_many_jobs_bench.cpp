// N QEMU jobs at once on this host under TCG, in real time (a real guest cannot be sped up):
// N = 1, 4, then 1 again. Per job, over the same window of each run: guestkeeper's own CPU a
// second (all threads, children excluded; one pass a second, checkpoints included) and the
// checkpoint pause, as the backend logs it ("the VM was stopped for ... s").
//
// Budgets: the median job's own CPU a second at N = 4 at most 1.2 x at N = 1; every checkpoint
// pause at most 1.5 s. Each job needs some 400 MB of memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "job_bench_support.h"
#include "qemu_bench_support.h"

namespace {

constexpr int kCounts[] = {1, 4, 1};
constexpr double kBudgetGrowth = 1.2;
constexpr double kBudgetPauseSeconds = 1.5;
constexpr double kMeasureFrom = 15;  // the guests have booted
constexpr double kMeasureTo = 75;
constexpr double kRealTimeout = 150;

const char* kJob =
    "<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
    "<enable_shared_directory/>\n<enable_floppyio/>\n"
    "<fraction_done_filename>progress</fraction_done_filename>\n"
    "<completion_trigger_file>completion</completion_trigger_file>\n"
    "<minimum_checkpoint_interval>20</minimum_checkpoint_interval>";

double own_cpu_seconds(int pid) {
    job_bench::PROC_SAMPLE s = job_bench::sample_process(pid);
    if (s.cpu_ns >= 0)
        return static_cast<double>(s.cpu_ns) / 1e9;
    return static_cast<double>(s.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<double> logged_pauses(const std::string& log) {
    const std::string marker = "the VM was stopped for ";
    std::vector<double> out;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        out.push_back(atof(log.c_str() + at + marker.size()));
    return out;
}

struct ROUND {
    int jobs = 0;
    std::vector<double> cpu_ms_a_second, pauses;
    std::string trouble;
};

ROUND run_round(int count) {
    ROUND round;
    round.jobs = count;
    std::vector<std::unique_ptr<qemu_bench::QEMU_JOB>> jobs;
    for (int i = 0; i < count; ++i) {
        jobs.push_back(std::make_unique<qemu_bench::QEMU_JOB>());
        if (!jobs.back()->set_up(kJob) || !jobs.back()->start("steps=120,step=1"))
            round.trouble = "set-up failed: QEMU or the guest image missing?";
    }
    if (!round.trouble.empty())
        return round;
    std::vector<int> pid(count, 0);
    std::vector<double> cpu_from(count, -1), cpu_to(count, -1);
    double started = job_bench::now();
    for (double t = 0; t <= kMeasureTo && t < kRealTimeout; t = job_bench::now() - started) {
        for (int i = 0; i < count; ++i) {
            if (!pid[i])
                pid[i] = jobs[i]->job_pid();
            if (pid[i] && t >= kMeasureFrom && cpu_from[i] < 0)
                cpu_from[i] = own_cpu_seconds(pid[i]);
        }
        usleep(200000);
    }
    double window = job_bench::now() - started - kMeasureFrom;
    for (int i = 0; i < count; ++i) {
        int status = 0;
        if (jobs[i]->finished(status) || cpu_from[i] < 0) {
            round.trouble = "a job ended early or never started";
            continue;
        }
        cpu_to[i] = own_cpu_seconds(pid[i]);
        round.cpu_ms_a_second.push_back((cpu_to[i] - cpu_from[i]) * 1000 / window);
        for (double p : logged_pauses(job_bench::read_file(jobs[i]->slot_dir + "/stderr.txt")))
            round.pauses.push_back(p);
    }
    return round;
}

}  // namespace

int main() {
    std::vector<ROUND> rounds;
    bool measured = true;
    double worst_pause = -1;  // none seen yet
    for (int count : kCounts) {
        rounds.push_back(run_round(count));
        const ROUND& r = rounds.back();
        if (!r.trouble.empty()) {
            printf("N = %d QEMU jobs: not measured (%s)\n", r.jobs, r.trouble.c_str());
            measured = false;
            continue;
        }
        double pause = r.pauses.empty() ? -1 : job_bench::median(r.pauses);
        double worst = r.pauses.empty() ? -1 : *std::max_element(r.pauses.begin(), r.pauses.end());
        worst_pause = std::max(worst_pause, worst);
        printf(
            "N = %d QEMU jobs: per job (median): own CPU %.3f ms a second (a pass); checkpoint "
            "pause median %.3f s, worst %.3f s over %zu checkpoints\n",
            r.jobs, job_bench::median(r.cpu_ms_a_second), pause, worst, r.pauses.size());
        fflush(stdout);
    }
    if (!measured)
        return 1;
    std::vector<double> single, largest;
    for (const ROUND& r : rounds)
        (r.jobs == 1 ? single : largest).push_back(job_bench::median(r.cpu_ms_a_second));
    double growth = job_bench::median(largest) / job_bench::median(single);
    bool growth_ok = growth <= kBudgetGrowth;
    bool pause_ok = worst_pause <= kBudgetPauseSeconds;
    printf("QEMU own CPU a second, N = 4 against N = 1: ratio %.2f (budget %.1f) %s\n", growth,
           kBudgetGrowth, growth_ok ? "OK" : "OVER BUDGET");
    if (worst_pause < 0)
        printf(
            "QEMU checkpoint pause: no checkpoint fell within the runs (the first one waits a "
            "random offset of up to 599 s); not judged\n");
    else
        printf("QEMU checkpoint pause, worst of all jobs: %.3f s (budget %.1f s) %s\n", worst_pause,
               kBudgetPauseSeconds, pause_ok ? "OK" : "OVER BUDGET");
    return growth_ok && pause_ok ? 0 : 1;
}
