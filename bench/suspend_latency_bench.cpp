// Time from the client's suspend message to the hypervisor tool receiving "controlvm ... pause",
// in real time (no faketime). Budget: median at most 1.2 s.
//
// Method: the client's control script suspends and resumes the running job several times. The
// client prints "script line N: suspend" and flushes it in the same tick in which it puts the
// message on the control channel; the simulator appends its calls log line as the first thing
// each invocation does. This program polls both files every 10 ms, so both ends of an interval
// are seen with the same delay of at most one poll, and the interval from seeing the suspend line
// to seeing the next "pause" call is the latency (within about 10 ms). A suspend counts only
// when its pause comes before the following resume is sent.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "job_bench_support.h"

namespace {

constexpr double kBudgetSeconds = 1.2;
constexpr int kSuspends = 9;
constexpr double kFirstSuspend = 15;  // seconds after the client started: the VM is online
constexpr double kSpacing = 6;        // suspend, 3 s later resume, 3 s later the next suspend
constexpr double kPollSeconds = 0.01;
constexpr double kRealTimeout = 180;

const char* kJob =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <minimum_checkpoint_interval>6000</minimum_checkpoint_interval>";

const char* kGuest = "at 1 log guest booted\n";

std::string control_script() {
    std::string text;
    char line[64];
    double t = kFirstSuspend;
    for (int i = 0; i < kSuspends; ++i, t += kSpacing) {
        // The loop makes one pass a second: spread the suspends over a second's phase.
        double at = t + static_cast<double>(i * 4 % kSuspends) / kSuspends;
        snprintf(line, sizeof line, "at %.2f suspend\nat %.2f resume\n", at, at + kSpacing / 2);
        text += line;
    }
    snprintf(line, sizeof line, "at %.2f abort\n", t);
    return text + line;
}

}  // namespace

int main() {
    job_bench::JOB_RUN job;
    if (!job.set_up(kJob, kGuest, control_script()) || !job.start(1)) {
        printf("suspend latency: not measured (set-up failed)\n");
        return 1;
    }
    job_bench::LINE_COUNTER suspends(job.client_out, ": suspend");
    job_bench::LINE_COUNTER resumes(job.client_out, ": resume");
    job_bench::LINE_COUNTER pauses(job.calls_log(), " pause");

    const double started = job_bench::now();
    std::vector<double> latencies;
    double suspend_seen = -1;  // when the pending suspend was seen; -1 when none is pending
    long suspend_count = 0, resume_count = 0, pause_count = 0;
    int client_status = -1;
    int missed = 0;
    bool timed_out = false;
    while (!job.finished(client_status)) {
        if (job_bench::now() - started > kRealTimeout) {
            timed_out = true;
            job.stop();
            break;
        }
        usleep(static_cast<useconds_t>(kPollSeconds * 1e6));
        double t = job_bench::now();
        long p = pauses.poll();
        if (p > pause_count && suspend_seen >= 0) {
            latencies.push_back(t - suspend_seen);
            suspend_seen = -1;
        }
        pause_count = p;
        long r = resumes.poll();
        if (r > resume_count && suspend_seen >= 0) {
            ++missed;  // resumed before the VM was paused
            suspend_seen = -1;
        }
        resume_count = r;
        long s = suspends.poll();
        if (s > suspend_count)
            suspend_seen = t;
        suspend_count = s;
    }

    std::string out = job_bench::read_file(job.client_out);
    size_t result = out.rfind("quarn-client result:");
    if (timed_out || latencies.empty()) {
        printf("suspend latency: not measured (%s)\n%s\n",
               timed_out ? "the job did not end in time" : "no pause seen", out.c_str());
        return 1;
    }
    double median = job_bench::median(latencies);
    printf("job: %s", result == std::string::npos ? "no result line\n" : out.c_str() + result);
    printf("suspends sent %ld, pauses received %ld, measured %zu, missed %d\n", suspend_count,
           pause_count, latencies.size(), missed);
    printf("latencies (s):");
    for (double l : latencies)
        printf(" %.3f", l);
    printf("\n");
    double ratio = median / kBudgetSeconds;
    printf("client suspend to controlvm pause: median %.3f s; ratio to 1.2 s %.2f %s\n", median,
           ratio, ratio <= 1 ? "OK" : "OVER BUDGET");
    return ratio <= 1 && missed == 0 ? 0 : 1;
}
