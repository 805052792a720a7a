// guestkeeper's own CPU per supervision pass with QEMU, against the pass with the VirtualBox
// simulator, measured in one run on the same machine: both jobs run at the same time, in real
// time (QEMU's guest cannot be sped up, so neither is the simulator's). Budget: the QEMU pass
// above the floor at most 0.5 x the simulator's above the floor, which it meets by polling over
// the open QMP socket instead of starting a VBoxManage process for every poll. The floor, run
// beside them, takes only the wake-ups the runtime is bound to take; both passes carry it.
//
// Own CPU is scheduler time (children excluded): of the main thread, which makes the passes,
// and of all threads, the runtime's timer thread included (the same work in both jobs). The
// per-pass figure is the median over windows of 10 s, a pass being paced to one second. The
// budget's figure is all threads' above the floor's, whose process is sampled in the same
// windows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "job_bench_support.h"
#include "qemu_bench_support.h"
#include "runtime_bench_support.h"

namespace {

constexpr double kBudgetRatio = 0.5;
constexpr double kMeasureFrom = 15;  // both loops run by then (the QEMU guest has booted)
constexpr double kMeasureTo = 75;
constexpr double kWindow = 10;
constexpr double kRealTimeout = 150;

const char* kQemuJob =
    "<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
    "<enable_shared_directory/>\n<enable_floppyio/>\n"
    "<fraction_done_filename>progress</fraction_done_filename>\n"
    "<completion_trigger_file>completion</completion_trigger_file>\n"
    "<minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";
const char* kSimJob =
    "<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
    "<enable_shared_directory/>\n"
    "<fraction_done_filename>progress</fraction_done_filename>\n"
    "<completion_trigger_file>completion</completion_trigger_file>\n"
    "<minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";
// Both guests do the same work, so that the passes differ only in the backends' own cost: a
// step of the QEMU guest ("step=1": a second of sleep, then the exchange) takes about
// kGuestStep seconds under TCG, rewrites the progress file and sends one log line; the
// simulator's guest does the same at the same pace. Both are done after the measurement.
constexpr int kGuestSteps = 90;
constexpr double kGuestStep = 1.03;

std::string sim_guest_script() {
    std::string script;
    char line[128];
    for (int i = 1; i <= kGuestSteps; ++i) {
        double at = i * kGuestStep;
        snprintf(line, sizeof line, "at %.2f progress %.4f\nat %.2f log step %d/%d\n", at,
                 static_cast<double>(i) / kGuestSteps, at, i, kGuestSteps);
        script += line;
    }
    snprintf(line, sizeof line, "at %.2f complete 0\n", kGuestSteps * kGuestStep + 1);
    return script + line;
}

// The guest's log lines that reached the job log so far.
int relayed_guest_lines(const std::string& slot_dir) {
    std::string log = test_support::read_file(slot_dir + "/stderr.txt");
    int n = 0;
    for (size_t at = log.find("Guest Log:"); at != std::string::npos;
         at = log.find("Guest Log:", at + 1))
        ++n;
    return n;
}

double all_threads_cpu(int pid) {
    job_bench::PROC_SAMPLE s = job_bench::sample_process(pid);
    if (s.cpu_ns >= 0)
        return static_cast<double>(s.cpu_ns) / 1e9;
    return static_cast<double>(s.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double main_thread_cpu(int pid) {
    std::string p = std::to_string(pid);
    std::string text = test_support::read_file("/proc/" + p + "/task/" + p + "/schedstat");
    return text.empty() ? -1 : atof(text.c_str()) / 1e9;
}

struct SAMPLE {
    double at;
    double cpu;
};

struct SAMPLES {
    std::vector<SAMPLE> main_thread, all_threads;
    void take(double at, int pid) {
        double main = main_thread_cpu(pid);
        if (main >= 0)
            main_thread.push_back({at, main});
        all_threads.push_back({at, all_threads_cpu(pid)});
    }
};

// Median own CPU per pass (ms) over windows of the samples.
double median_pass_ms(const std::vector<SAMPLE>& samples) {
    std::vector<double> per_pass;
    for (size_t i = 0, j = 0; i < samples.size(); i = j) {
        for (j = i + 1; j < samples.size() && samples[j].at - samples[i].at < kWindow; ++j) {
        }
        if (j >= samples.size())
            break;
        double passes = samples[j].at - samples[i].at;
        per_pass.push_back((samples[j].cpu - samples[i].cpu) * 1000 / passes);
    }
    return job_bench::median(per_pass);
}

// What a guest did in the measurement: progress rewrites (the QEMU guest appends a line to
// "steps.log" with each; the simulator's guest logs a line with each) and log lines relayed.
struct GUEST_WORK {
    double first_at = -1, last_at = -1;
    int first_lines = 0, last_lines = 0, first_steps = 0, last_steps = 0;
    void take(double at, const std::string& slot_dir) {
        int lines = relayed_guest_lines(slot_dir);
        std::string steps_log = test_support::read_file(slot_dir + "/shared/steps.log");
        int steps = steps_log.empty()
                        ? lines
                        : static_cast<int>(std::count(steps_log.begin(), steps_log.end(), '\n'));
        if (first_at < 0) {
            first_at = at;
            first_lines = lines;
            first_steps = steps;
        }
        last_at = at;
        last_lines = lines;
        last_steps = steps;
    }
    double span() const { return last_at > first_at ? last_at - first_at : -1; }
    double lines_per_second() const { return (last_lines - first_lines) / span(); }
    double progress_per_second() const { return (last_steps - first_steps) / span(); }
};

}  // namespace

int main() {
    qemu_bench::QEMU_JOB qemu;
    job_bench::JOB_RUN sim;
    if (!qemu.set_up(kQemuJob) || !sim.set_up(kSimJob, sim_guest_script(), "# nothing\n")) {
        printf(
            "supervision pass with QEMU: not measured (set-up failed: QEMU or the guest "
            "image missing?)\n");
        return 1;
    }
    if (!qemu.start("steps=" + std::to_string(kGuestSteps) + ",step=1") || !sim.start(1)) {
        printf("supervision pass with QEMU: not measured (the jobs did not start)\n");
        return 1;
    }
    SAMPLES qemu_samples, sim_samples;
    GUEST_WORK qemu_work, sim_work;
    // The floor runs beside the jobs and is sampled with them, in the same windows.
    pid_t floor_pid = runtime_bench::start_bare_wakeups();
    if (floor_pid < 0) {
        printf("supervision pass with QEMU: not measured (the floor did not start)\n");
        return 1;
    }
    SAMPLES floor_samples;
    double started = job_bench::now();
    int qemu_pid = 0, sim_pid = 0, status = 0;
    bool qemu_done = false, sim_done = false;
    while (!(qemu_done && sim_done) && job_bench::now() - started < kRealTimeout) {
        usleep(500000);
        double t = job_bench::now() - started;
        if (!qemu_pid)
            qemu_pid = qemu.job_pid();
        if (!sim_pid)
            sim_pid = sim.job_pid();
        if (t >= kMeasureFrom && t <= kMeasureTo) {
            if (qemu_pid && !qemu_done) {
                qemu_samples.take(t, qemu_pid);
                qemu_work.take(t, qemu.slot_dir);
            }
            floor_samples.take(t, floor_pid);
            if (sim_pid && !sim_done) {
                sim_samples.take(t, sim_pid);
                sim_work.take(t, sim.slot_dir);
            }
        }
        if (t > kMeasureTo)
            break;
        qemu_done = qemu.finished(status);
        sim_done = sim.finished(status);
    }
    kill(floor_pid, SIGKILL);
    waitpid(floor_pid, nullptr, 0);
    double qemu_ms = median_pass_ms(qemu_samples.main_thread);
    double sim_ms = median_pass_ms(sim_samples.main_thread);
    if (qemu_ms < 0 || sim_ms <= 0) {
        printf(
            "supervision pass with QEMU: not measured (%zu and %zu samples; a job ended "
            "early?)\n%s\n",
            qemu_samples.main_thread.size(), sim_samples.main_thread.size(),
            test_support::read_file(qemu.client_out).c_str());
        return 1;
    }
    double ratio = qemu_ms / sim_ms;
    printf("own CPU per supervision pass, median of %.0f s windows from %.0f s to %.0f s:\n",
           kWindow, kMeasureFrom, kMeasureTo);
    printf("  main thread (the passes):      QEMU %.3f ms, VirtualBox simulator %.3f ms\n", qemu_ms,
           sim_ms);
    printf("  all threads (timer included):  QEMU %.3f ms, VirtualBox simulator %.3f ms\n",
           median_pass_ms(qemu_samples.all_threads), median_pass_ms(sim_samples.all_threads));
    printf(
        "guest work in that time, per second: QEMU %.2f progress rewrites, %.2f log lines "
        "relayed; VirtualBox simulator %.2f and %.2f\n",
        qemu_work.progress_per_second(), qemu_work.lines_per_second(),
        sim_work.progress_per_second(), sim_work.lines_per_second());
    printf("supervision pass with QEMU, main thread: ratio to the simulator's %.2f\n", ratio);
    // One pass a second: the floor's cost of a second is what a pass carries of it.
    double floor_ms = median_pass_ms(floor_samples.all_threads);
    double qemu_above = median_pass_ms(qemu_samples.all_threads) - floor_ms;
    double sim_above = median_pass_ms(sim_samples.all_threads) - floor_ms;
    double above_ratio = floor_ms >= 0 && sim_above > 0 ? qemu_above / sim_above : -1;
    bool ok = above_ratio >= 0 && above_ratio <= kBudgetRatio;
    printf("floor: the runtime's wake-ups alone cost %.3f ms a second beside the jobs\n", floor_ms);
    printf(
        "supervision pass above the floor: QEMU %.3f ms, VirtualBox simulator %.3f ms; ratio "
        "%.2f (budget %.2f) %s\n",
        qemu_above, sim_above, above_ratio, kBudgetRatio, ok ? "OK" : "OVER BUDGET");
    return ok ? 0 : 1;
}
