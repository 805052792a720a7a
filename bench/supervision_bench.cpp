// guestkeeper's own CPU per supervision pass (its threads only: the VBoxManage children's time
// lands in cutime/cstime and is left out) and its peak resident memory, over a 10-minute job
// run 20 times faster under faketime. Budgets: at most 2 ms per pass (median) and 10 MB.
//
// Every pass polls the VM's state once, so the simulator's "showvminfo" calls count the passes.
// The loop is taken to run from the first pass (which sets the CPU cap, "cpuexecutioncap")
// to the tear-down ("poweroff"); start-up and tear-down are reported apart. CPU comes from the
// threads' scheduler statistics (nanoseconds), checked against utime + stime (10 ms ticks);
// the per-pass figure is the median over windows of 10 passes.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "job_bench_support.h"

namespace {

constexpr double kBudgetPassMs = 2.0;
constexpr double kBudgetPeakMb = 10.0;
constexpr int kSpeed = 20;
constexpr long kWindowPasses = 10;
constexpr double kRealTimeout = 240;

const char* kJob =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <job_duration>600</job_duration>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";

// A guest with nothing much to do: a log line and some progress.
const char* kGuest =
    "at 3 log guest booted\n"
    "at 100 progress 0.2\n"
    "at 300 progress 0.5\n";

struct POINT {
    double cpu_seconds;
    long passes;
};

double cpu_seconds(const job_bench::PROC_SAMPLE& s, long ticks_per_second) {
    if (s.cpu_ns >= 0)
        return static_cast<double>(s.cpu_ns) / 1e9;
    return static_cast<double>(s.cpu_ticks) / static_cast<double>(ticks_per_second);
}

}  // namespace

int main() {
    job_bench::JOB_RUN job;
    if (!job.set_up(kJob, kGuest, "# nothing from the client\n") || !job.start(kSpeed)) {
        printf("supervision pass: not measured (set-up failed)\n");
        return 1;
    }
    job_bench::LINE_COUNTER passes(job.calls_log(), " showvminfo ");
    job_bench::LINE_COUNTER first_pass(job.calls_log(), " cpuexecutioncap ");
    job_bench::LINE_COUNTER tear_down(job.calls_log(), " poweroff");

    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const double started = job_bench::now();
    int pid = 0;
    int client_status = -1;
    job_bench::PROC_SAMPLE last;
    long long peak_kb = -1;
    std::vector<POINT> loop;  // samples taken while the loop ran
    bool timed_out = false;

    while (!job.finished(client_status)) {
        if (job_bench::now() - started > kRealTimeout) {
            timed_out = true;
            job.stop();
            break;
        }
        usleep(100000);
        if (pid == 0)
            pid = job.job_pid();
        if (pid == 0)
            continue;
        job_bench::PROC_SAMPLE s = job_bench::sample_process(pid);
        if (s.cpu_ticks >= last.cpu_ticks)  // a reaped process reads as 0
            last = s;
        if (s.hwm_kb > peak_kb)
            peak_kb = s.hwm_kb;
        long n = passes.poll();
        bool in_loop = first_pass.poll() > 0 && tear_down.poll() == 0 && s.alive;
        if (in_loop)
            loop.push_back({cpu_seconds(s, ticks_per_second), n});
    }

    std::vector<double> window_ms;
    for (size_t i = 0, j = 0; i < loop.size(); i = j) {
        for (j = i + 1; j < loop.size() && loop[j].passes - loop[i].passes < kWindowPasses; ++j) {
        }
        if (j >= loop.size())
            break;
        double cpu = loop[j].cpu_seconds - loop[i].cpu_seconds;
        window_ms.push_back(cpu * 1000 / static_cast<double>(loop[j].passes - loop[i].passes));
    }
    double median_ms = job_bench::median(window_ms);
    long total_passes = passes.poll();
    double total_cpu = static_cast<double>(last.cpu_ticks) / static_cast<double>(ticks_per_second);
    double loop_cpu = loop.empty() ? 0 : loop.back().cpu_seconds - loop.front().cpu_seconds;
    long loop_passes = loop.empty() ? 0 : loop.back().passes - loop.front().passes;
    std::string out = job_bench::read_file(job.client_out);
    size_t result = out.rfind("quarn-client result:");

    if (timed_out || median_ms < 0 || peak_kb < 0) {
        printf("supervision pass: not measured (%s, %zu windows, client status %d)\n%s\n",
               timed_out ? "the job did not end in time" : "too few samples", window_ms.size(),
               client_status, out.c_str());
        return 1;
    }
    double peak_mb = static_cast<double>(peak_kb) / 1024;
    double pass_ratio = median_ms / kBudgetPassMs;
    double memory_ratio = peak_mb / kBudgetPeakMb;
    std::vector<double> sorted = window_ms;
    std::sort(sorted.begin(), sorted.end());
    printf("job: %s", result == std::string::npos ? "no result line\n" : out.c_str() + result);
    printf("passes: %ld showvminfo calls in all, %ld in the measured loop, %zu windows\n",
           total_passes, loop_passes, window_ms.size());
    printf(
        "own CPU: %.2f s over the process's life (utime + stime), %.3f s in the loop (%.3f ms "
        "per pass)%s\n",
        total_cpu, loop_cpu, loop_passes ? loop_cpu * 1000 / static_cast<double>(loop_passes) : 0.0,
        last.cpu_ns >= 0 ? "" : " [no scheduler stats: 10 ms ticks]");
    printf("per-pass CPU by window: min %.3f ms, median %.3f ms, max %.3f ms\n", sorted.front(),
           median_ms, sorted.back());
    printf("supervision pass: median %.3f ms own CPU; ratio to 2 ms %.2f %s\n", median_ms,
           pass_ratio, pass_ratio <= 1 ? "OK" : "OVER BUDGET");
    printf("peak resident memory (VmHWM): %.2f MB; ratio to 10 MB %.2f %s\n", peak_mb, memory_ratio,
           memory_ratio <= 1 ? "OK" : "OVER BUDGET");
    return pass_ratio <= 1 && memory_ratio <= 1 ? 0 : 1;
}
