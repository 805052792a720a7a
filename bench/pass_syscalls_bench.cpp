// System calls of one supervision pass, counted with strace on guestkeeper's main thread while
// a job runs in real time, with a 400 KB VM log that gains a line every second (so every pass
// finds it changed). Budget: at most 40 on a pass without checkpoint (the job takes none).
//
// A pass runs from its state poll's process probe (kill(pid, 0)) to its pacing sleep, which is
// counted. Not counted: what the runtime's 100 ms signal adds (its handler's getrusage and
// rt_sigreturn, and the first try of a call that the signal interrupted and that ran again).
// VBoxManage children are not traced; the spawns per pass are printed beside the count. Every
// tenth pass also walks the VM's process tree for its CPU time: those passes are shown apart.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "job_bench_support.h"

namespace {

constexpr int kBudgetCalls = 40;
constexpr double kSettleSeconds = 12;  // into the job: the loop runs, the log is filled
constexpr double kTraceSeconds = 30;
constexpr size_t kLogBytes = 400 * 1024;
constexpr double kRealTimeout = 120;

const char* kJob =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <job_duration>60</job_duration>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";

const char* kGuest = "at 3 log guest booted\nat 30 progress 0.2\n";

struct PASS {
    int calls = 0;
    int spawns = 0;
    bool walks_tree = false;  // the every-tenth-pass CPU time
};

// The passes in an strace log of the main thread (the first one may be cut and is left out).
std::vector<PASS> passes_in(const std::string& trace) {
    std::vector<PASS> passes;
    std::istringstream lines(trace);
    std::string line;
    PASS pass;
    bool in_pass = false, first = true;
    while (std::getline(lines, line)) {
        size_t name_at = line.find(' ');  // after the time stamp
        if (name_at == std::string::npos)
            continue;
        std::string call = line.substr(name_at + 1);
        size_t paren = call.find('(');
        if (paren == std::string::npos || call.compare(0, 3, "---") == 0)
            continue;
        std::string name = call.substr(0, paren);
        if (name == "kill" && call.find(", 0)") != std::string::npos) {
            in_pass = true;
            pass = PASS();
        }
        if (!in_pass || name == "getrusage" || name == "rt_sigreturn" ||
            name == "restart_syscall" || call.find("= ? ERESTART") != std::string::npos)
            continue;
        ++pass.calls;
        if (name == "clone3" || name == "clone" || name == "vfork")
            ++pass.spawns;
        // The tree's own entries, or (before them) the whole of /proc.
        if (call.find("/task\"") != std::string::npos ||
            call.find("\"/proc\"") != std::string::npos)
            pass.walks_tree = true;
        if (name == "clock_nanosleep" || name == "nanosleep") {
            if (!first)
                passes.push_back(pass);
            first = false;
            in_pass = false;
        }
    }
    return passes;
}

// strace on pid for a while; its log, empty when it could not run.
std::string trace_for(int pid, double seconds, const std::string& log) {
    std::vector<std::string> args = {"strace", "-qq", "-tt", "-o", log, "-p", std::to_string(pid)};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t tracer = -1;
    if (posix_spawnp(&tracer, "strace", nullptr, nullptr, argv.data(), environ) != 0)
        return "";
    usleep(static_cast<useconds_t>(seconds * 1e6));
    kill(tracer, SIGINT);  // detaches
    waitpid(tracer, nullptr, 0);
    return job_bench::read_file(log);
}

double median_of(std::vector<int> v) {
    std::vector<double> d(v.begin(), v.end());
    return job_bench::median(d);
}

}  // namespace

int main() {
    job_bench::JOB_RUN job;
    if (!job.set_up(kJob, kGuest, "# nothing from the client\n") || !job.start(1)) {
        printf("pass system calls: not measured (set-up failed)\n");
        return 1;
    }
    const double started = job_bench::now();
    int pid = 0, client_status = -1;
    std::string vm_log;
    while (job_bench::now() - started < kSettleSeconds && !job.finished(client_status)) {
        if (pid == 0)
            pid = job.job_pid();
        if (vm_log.empty() && !(vm_log = job_bench::find_vm_log(job.slot_dir)).empty())
            job_bench::append_to(vm_log, job_bench::log_filler(kLogBytes));
        sleep(1);
    }
    if (pid == 0 || vm_log.empty()) {
        printf("pass system calls: not measured (the job did not start)\n");
        return 1;
    }
    // A line a second into the VM log while strace runs, from a child of our own.
    pid_t writer = fork();
    if (writer == 0) {
        for (long i = 0;; ++i) {
            job_bench::append_to(vm_log,
                                 "00:00:20.000000 VMMDev: heartbeat " + std::to_string(i) + "\n");
            sleep(1);
        }
    }
    std::string trace = trace_for(pid, kTraceSeconds, job.root + "/strace.txt");
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    // The job ends by itself once its duration is reached.
    while (!job.finished(client_status) && job_bench::now() - started < kRealTimeout)
        sleep(1);

    std::vector<PASS> passes = passes_in(trace);
    std::vector<int> plain, walking, spawns;
    for (const PASS& p : passes) {
        (p.walks_tree ? walking : plain).push_back(p.calls);
        spawns.push_back(p.spawns);
    }
    if (plain.empty()) {
        printf("pass system calls: not measured (%s)\n",
               trace.empty() ? "strace could not run" : "no whole pass traced");
        return 1;
    }
    int most = *std::max_element(plain.begin(), plain.end());
    printf("passes traced: %zu (%zu with the tree walk); spawns per pass: median %.0f\n",
           passes.size(), walking.size(), median_of(spawns));
    if (!walking.empty())
        printf("a pass with the tree walk: median %.0f system calls\n", median_of(walking));
    printf("a pass without checkpoint: median %.0f system calls, at most %d; ratio to %d %.2f %s\n",
           median_of(plain), most, kBudgetCalls, static_cast<double>(most) / kBudgetCalls,
           most <= kBudgetCalls ? "OK" : "OVER BUDGET");
    return most <= kBudgetCalls ? 0 : 1;
}
