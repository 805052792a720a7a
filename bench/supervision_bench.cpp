// guestkeeper's own CPU per supervision pass, in real time (the runtime's 100 ms signal and its
// 0.1 s tick run as they do on a volunteer's host), with VM logs of 1 KB, 400 KB and 10 MB. The
// three jobs run at the same time, so that they share the host's conditions, and the benchmark
// appends a line to each VM log every second, so every pass finds its log changed. Beside them
// runs the floor: the wake-ups that the runtime is bound to take (ten ticks and ten signals a
// second) without anything else, which no pass can cost less than.
//
// Budgets: at most 0.5 ms per pass above the floor's cost of a second with the 400 KB log (main
// and timer thread together); the 10 MB log at most 1.2 times the 1 KB log; every job at most
// 2 ms per pass and 10 MB of peak resident memory.
//
// Every pass polls the VM's state once, so the simulator's "showvminfo" calls count the passes.
// The loop is taken to run from the first pass (which sets the CPU cap, "cpuexecutioncap") to
// the tear-down ("poweroff"). CPU comes from the threads' scheduler statistics (children, the
// VBoxManage calls, are processes of their own and left out); the per-pass figure is the median
// over windows of 10 passes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "job_bench_support.h"
#include "runtime_bench_support.h"

namespace {

constexpr double kBudgetPassMs = 0.5;  // with the 400 KB log
constexpr double kBudgetGrowth = 1.2;  // 10 MB against 1 KB
constexpr double kBudgetAnyPassMs = 2.0;
constexpr double kBudgetPeakMb = 10.0;
constexpr long kWindowPasses = 10;
constexpr double kSettleSeconds = 8;  // after the log is filled: its first whole copy is done
constexpr double kRealTimeout = 200;
constexpr double kFloorSeconds = 60;

const char* kJob =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <job_duration>100</job_duration>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";

const char* kGuest =
    "at 3 log guest booted\n"
    "at 30 progress 0.2\n"
    "at 50 progress 0.5\n";

// One log size: its runs' samples and results.
struct MEASURED_JOB {
    MEASURED_JOB(const char* name, size_t bytes) : label(name), log_bytes(bytes) {}
    const char* label;
    size_t log_bytes;
    std::vector<double> window_ms;  // of every run
    long long peak_kb = -1;
    std::string results;  // the client's result lines
    bool failed = false;
};

// One run of a job while it goes on.
struct RUN_STATE {
    job_bench::JOB_RUN run;
    job_bench::LINE_COUNTER passes{run.calls_log(), " showvminfo "};
    job_bench::LINE_COUNTER first_pass{run.calls_log(), " cpuexecutioncap "};
    job_bench::LINE_COUNTER tear_down{run.calls_log(), " poweroff"};
    int pid = 0;
    std::string vm_log;
    double filled_at = -1;
    int client_status = -1;
    struct POINT {
        double cpu_seconds;
        long passes;
    };
    std::vector<POINT> loop;
};

double cpu_seconds(const job_bench::PROC_SAMPLE& s) {
    if (s.cpu_ns >= 0)
        return static_cast<double>(s.cpu_ns) / 1e9;
    return static_cast<double>(s.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One look at a running job: its log grown, its CPU and passes sampled.
void look_at(RUN_STATE& r, MEASURED_JOB& j, double now, long second) {
    if (r.pid == 0)
        r.pid = r.run.job_pid();
    if (r.vm_log.empty())
        r.vm_log = job_bench::find_vm_log(r.run.slot_dir);
    if (r.pid == 0 || r.vm_log.empty())
        return;
    if (r.filled_at < 0) {
        job_bench::append_to(r.vm_log, job_bench::log_filler(j.log_bytes));
        r.filled_at = now;
    }
    char line[128];
    snprintf(line, sizeof line, "00:%02ld:%02ld.000000 VMMDev: heartbeat %ld\n", second / 60 % 60,
             second % 60, second);
    job_bench::append_to(r.vm_log, line);

    job_bench::PROC_SAMPLE s = job_bench::sample_process(r.pid);
    if (s.hwm_kb > j.peak_kb)
        j.peak_kb = s.hwm_kb;
    long n = r.passes.poll();
    bool in_loop = r.first_pass.poll() > 0 && r.tear_down.poll() == 0 && s.alive;
    if (in_loop && now - r.filled_at >= kSettleSeconds)
        r.loop.push_back({cpu_seconds(s), n});
}

// Own CPU per pass over windows of kWindowPasses passes.
void add_windows(const RUN_STATE& r, std::vector<double>& window_ms) {
    for (size_t i = 0, k = 0; i < r.loop.size(); i = k) {
        for (k = i + 1; k < r.loop.size() && r.loop[k].passes - r.loop[i].passes < kWindowPasses;
             ++k) {
        }
        if (k >= r.loop.size())
            break;
        double cpu = r.loop[k].cpu_seconds - r.loop[i].cpu_seconds;
        window_ms.push_back(cpu * 1000 / static_cast<double>(r.loop[k].passes - r.loop[i].passes));
    }
}

// Runs the jobs at the same time to their ends, sampling each once a second, while the floor
// program runs beside them for floor_seconds; its CPU share goes to floor_share.
void run_jobs(MEASURED_JOB* jobs, size_t count, double floor_seconds, double& floor_share) {
    // Made and started one after the other: each takes its own simulator folder along into the
    // environment of the client it starts.
    std::vector<std::unique_ptr<RUN_STATE>> runs;
    for (size_t i = 0; i < count; ++i) {
        runs.push_back(std::make_unique<RUN_STATE>());
        if (!runs.back()->run.set_up(kJob, kGuest, "# nothing from the client\n") ||
            !runs.back()->run.start(1))
            jobs[i].failed = true;
    }
    std::thread floor([&] { floor_share = runtime_bench::bare_wakeups_share(floor_seconds); });
    const double started = job_bench::now();
    for (long second = 0;; ++second) {
        double now = job_bench::now();
        bool running = false;
        for (size_t i = 0; i < count; ++i) {
            RUN_STATE& r = *runs[i];
            if (jobs[i].failed || r.run.finished(r.client_status))
                continue;
            if (now - started > kRealTimeout) {
                r.run.stop();
                jobs[i].failed = true;
                continue;
            }
            running = true;
            look_at(r, jobs[i], now, second);
        }
        if (!running)
            break;
        double next = started + static_cast<double>(second + 1);
        usleep(static_cast<useconds_t>(std::max(0.0, next - job_bench::now()) * 1e6));
    }
    floor.join();
    for (size_t i = 0; i < count; ++i) {
        add_windows(*runs[i], jobs[i].window_ms);
        std::string out = job_bench::read_file(runs[i]->run.client_out);
        size_t result = out.rfind("quarn-client result:");
        jobs[i].results +=
            result == std::string::npos ? "no result line:\n" + out : out.substr(result);
    }
    // Ended in the reverse order of their making, so each restores the environment it found.
    while (!runs.empty())
        runs.pop_back();
}

}  // namespace

int main() {
    MEASURED_JOB jobs[] = {{"1 KB", 1024}, {"400 KB", 400 * 1024}, {"10 MB", 10 * 1024 * 1024}};
    double floor_share = -1;
    run_jobs(jobs, 3, kFloorSeconds, floor_share);

    bool ok = true;
    double ms[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        MEASURED_JOB& j = jobs[i];
        ms[i] = job_bench::median(j.window_ms);
        if (j.failed || ms[i] < 0 || j.peak_kb < 0) {
            printf("%s log: not measured (%s, %zu windows)\n%s\n", j.label,
                   j.failed ? "a job failed or did not end in time" : "too few samples",
                   j.window_ms.size(), j.results.c_str());
            ok = false;
            continue;
        }
        double peak_mb = static_cast<double>(j.peak_kb) / 1024;
        bool job_ok = ms[i] <= kBudgetAnyPassMs && peak_mb <= kBudgetPeakMb;
        printf(
            "%s log: median %.3f ms own CPU per pass over %zu windows; peak resident %.2f MB%s\n",
            j.label, ms[i], j.window_ms.size(), peak_mb,
            job_ok ? "" : " OVER BUDGET (2 ms, 10 MB)");
        printf("%s", j.results.c_str());
        ok = ok && job_ok;
    }
    if (ms[0] < 0 || ms[1] < 0 || ms[2] < 0)
        return 1;
    if (floor_share < 0) {
        printf("floor: not measured\n");
        return 1;
    }
    // One pass a second: the floor's cost of a second is what a pass carries of it.
    double floor_ms = floor_share * 1000;
    double above_floor = ms[1] - floor_ms;
    double pass_ratio = above_floor / kBudgetPassMs;
    double growth = ms[2] / ms[0];
    printf("floor: the runtime's wake-ups alone cost %.3f ms a second beside the jobs\n", floor_ms);
    printf(
        "supervision pass with a 400 KB VM log: %.3f ms, %.3f ms above the floor; ratio to "
        "0.5 ms %.2f %s\n",
        ms[1], above_floor, pass_ratio, pass_ratio <= 1 ? "OK" : "OVER BUDGET");
    printf("supervision pass, 10 MB VM log against 1 KB: ratio %.2f (budget %.1f) %s\n", growth,
           kBudgetGrowth, growth <= kBudgetGrowth ? "OK" : "OVER BUDGET");
    return ok && pass_ratio <= 1 && growth <= kBudgetGrowth ? 0 : 1;
}
