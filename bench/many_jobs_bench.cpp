// N jobs at once on this host, as a volunteer with many cores runs them, in real time with the
// VirtualBox simulator: N = 1, 8 and 32, then 1 again, so the single job is measured before
// and after the crowd on the same host. Each job has a slot and a simulator folder of its own.
//
// Per job, over a window of the supervision loop (no checkpoints: their interval is longer
// than the run): guestkeeper's own CPU per pass (all threads, children excluded), the
// VBoxManage processes it starts per hour and their CPU (the children it reaped), and the pass
// lateness: how far a pass starts after the second that the one before it began, seen as the
// arrival of its state poll in the simulator's calls log, which is looked at every 0.05 s: a
// pass later than that shows, earlier lateness stays below what is seen.
//
// Budgets: the median job's own CPU per pass at N = 32 at most 1.2 x at N = 1; no pass more
// than 1 s late.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "job_bench_support.h"

namespace {

constexpr int kCounts[] = {1, 8, 32, 1};
constexpr double kBudgetGrowth = 1.2;
constexpr double kBudgetLatenessSeconds = 1.0;
constexpr double kSettleSeconds = 5;  // after every job's first pass
constexpr double kMeasureSeconds = 30;
constexpr double kLookEvery = 0.05;
constexpr double kStartTimeout = 120;

const char* kJob =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";

const char* kGuest = "at 3 log guest booted\nat 30 progress 0.2\n";

double own_cpu_seconds(int pid) {
    job_bench::PROC_SAMPLE s = job_bench::sample_process(pid);
    if (s.cpu_ns >= 0)
        return static_cast<double>(s.cpu_ns) / 1e9;
    return static_cast<double>(s.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU of the children a process has reaped (cutime + cstime).
double reaped_children_cpu_seconds(int pid) {
    std::string stat = job_bench::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field && f.size() < 15)
        f.push_back(field);
    if (f.size() < 15)
        return -1;
    return static_cast<double>(atoll(f[13].c_str()) + atoll(f[14].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct POINT {
    double at = 0, own_cpu = 0, children_cpu = 0;
    long passes = 0, calls = 0;
};

// One job of a round while it runs.
struct ONE_JOB {
    job_bench::JOB_RUN run;
    job_bench::LINE_COUNTER passes{run.calls_log(), " showvminfo "};
    job_bench::LINE_COUNTER calls{run.calls_log(), ""};  // every line is a call
    job_bench::LINE_COUNTER first_pass{run.calls_log(), " cpuexecutioncap "};
    int pid = 0;
    bool started = false;
    std::vector<double> pass_at;  // when each state poll was first seen
    POINT from, to;

    void look(double now) {
        if (pid == 0)
            pid = run.job_pid();
        long before = passes.count();
        long after = passes.poll();
        calls.poll();
        first_pass.poll();
        for (long i = before; i < after; ++i)
            pass_at.push_back(now);
    }
    POINT point(double now) {
        POINT p;
        p.at = now;
        p.own_cpu = own_cpu_seconds(pid);
        p.children_cpu = reaped_children_cpu_seconds(pid);
        p.passes = passes.count();
        p.calls = calls.count();
        return p;
    }
    // The latest lateness of a pass seen between from and to.
    double worst_lateness() const {
        double worst = 0;
        for (size_t i = 1; i < pass_at.size(); ++i)
            if (pass_at[i - 1] >= from.at && pass_at[i] <= to.at)
                worst = std::max(worst, pass_at[i] - pass_at[i - 1] - 1.0);
        return worst;
    }
};

struct ROUND {
    int jobs = 0;
    bool measured = false;
    std::vector<double> cpu_per_pass_ms, calls_per_hour, children_cpu_per_hour_s, lateness_s;
    std::string trouble;
};

double median_of(const std::vector<double>& v) {
    return job_bench::median(v);
}

double max_of(const std::vector<double>& v) {
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

bool all_in_loop(std::vector<std::unique_ptr<ONE_JOB>>& jobs) {
    for (auto& j : jobs)
        if (j->pid == 0 || j->first_pass.count() == 0)
            return false;
    return true;
}

void look_until(std::vector<std::unique_ptr<ONE_JOB>>& jobs, double until) {
    while (job_bench::now() < until) {
        double now = job_bench::now();
        for (auto& j : jobs)
            j->look(now);
        usleep(static_cast<useconds_t>(kLookEvery * 1e6));
    }
}

ROUND run_round(int count) {
    ROUND round;
    round.jobs = count;
    // Made and started one after the other: each takes its own simulator folder along into the
    // environment of the client it starts.
    std::vector<std::unique_ptr<ONE_JOB>> jobs;
    for (int i = 0; i < count; ++i) {
        jobs.push_back(std::make_unique<ONE_JOB>());
        ONE_JOB& j = *jobs.back();
        j.started = j.run.set_up(kJob, kGuest, "# nothing from the client\n") && j.run.start(1);
        if (!j.started)
            round.trouble = "a job did not start";
    }
    double deadline = job_bench::now() + kStartTimeout;
    while (round.trouble.empty() && !all_in_loop(jobs)) {
        if (job_bench::now() > deadline)
            round.trouble = "the jobs did not all reach their loop in time";
        look_until(jobs, job_bench::now() + kLookEvery);
    }
    if (round.trouble.empty()) {
        look_until(jobs, job_bench::now() + kSettleSeconds);
        double now = job_bench::now();
        for (auto& j : jobs)
            j->from = j->point(now);
        look_until(jobs, now + kMeasureSeconds);
        now = job_bench::now();
        for (auto& j : jobs) {
            j->look(now);
            j->to = j->point(now);
        }
        for (auto& j : jobs) {
            int status = 0;
            long passes = j->to.passes - j->from.passes;
            double hours = (j->to.at - j->from.at) / 3600;
            if (j->run.finished(status) || passes <= 0 || j->to.children_cpu < 0) {
                round.trouble = "a job ended or made no pass in the window";
                break;
            }
            round.cpu_per_pass_ms.push_back((j->to.own_cpu - j->from.own_cpu) * 1000 /
                                            static_cast<double>(passes));
            round.calls_per_hour.push_back(static_cast<double>(j->to.calls - j->from.calls) /
                                           hours);
            round.children_cpu_per_hour_s.push_back((j->to.children_cpu - j->from.children_cpu) /
                                                    hours);
            round.lateness_s.push_back(j->worst_lateness());
        }
        round.measured = round.trouble.empty();
    }
    // Ended in the reverse order of their making, so each restores the environment it found.
    while (!jobs.empty())
        jobs.pop_back();
    return round;
}

void print_round(const ROUND& r) {
    if (!r.measured) {
        printf("N = %2d: not measured (%s)\n", r.jobs, r.trouble.c_str());
        return;
    }
    printf(
        "N = %2d: per job (median): own CPU %.3f ms a pass; %.0f VBoxManage a hour using %.1f s "
        "CPU a hour; pass lateness (to within %.2f s) median %.3f s, worst of all jobs %.3f s\n",
        r.jobs, median_of(r.cpu_per_pass_ms), median_of(r.calls_per_hour),
        median_of(r.children_cpu_per_hour_s), kLookEvery, median_of(r.lateness_s),
        max_of(r.lateness_s));
    fflush(stdout);
}

}  // namespace

int main() {
    std::vector<ROUND> rounds;
    for (int count : kCounts) {
        rounds.push_back(run_round(count));
        print_round(rounds.back());
    }
    std::vector<double> single, largest;
    double worst_lateness = 0;
    int largest_count = 0;
    for (const ROUND& r : rounds) {
        if (!r.measured) {
            printf("many jobs: not measured\n");
            return 1;
        }
        if (r.jobs == 1)
            single.push_back(median_of(r.cpu_per_pass_ms));
        largest_count = std::max(largest_count, r.jobs);
        worst_lateness = std::max(worst_lateness, max_of(r.lateness_s));
    }
    for (const ROUND& r : rounds)
        if (r.jobs == largest_count)
            largest.push_back(median_of(r.cpu_per_pass_ms));
    double growth = median_of(largest) / median_of(single);
    bool growth_ok = growth <= kBudgetGrowth;
    bool lateness_ok = worst_lateness <= kBudgetLatenessSeconds;
    printf(
        "own CPU per pass, N = %d against N = 1 (median of the single rounds): ratio %.2f "
        "(budget %.1f) %s\n",
        largest_count, growth, kBudgetGrowth, growth_ok ? "OK" : "OVER BUDGET");
    printf("latest pass of any job: %.3f s late (budget %.1f s) %s\n", worst_lateness,
           kBudgetLatenessSeconds, lateness_ok ? "OK" : "OVER BUDGET");
    return growth_ok && lateness_ok ? 0 : 1;
}
