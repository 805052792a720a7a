// The timer thread (0.1 s ticks: client messages, client checks, checkpoint countdown, status
// reports, notices, announcements) and the worker's SIGALRM handler.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "runtime/control.h"
#include "runtime/runtime_state.h"
#include "util/errors.h"
#include "util/exit_status.h"
#include "util/log.h"
#include "util/process.h"
#include "util/xml.h"

namespace runtime_state {

std::atomic<int> tick_count{0};
// A tick number, not a duration; compared with tick_count in client_gone.
std::atomic<int> heartbeat_deadline{300};
// Raised by quarn_finish_with_message; the timer thread answers with a last report and then sets
// ticks_stopped.
std::atomic<bool> finishing{false};
std::atomic<bool> ticks_stopped{false};
std::atomic<double> cpu_sample{0};

}  // namespace runtime_state

using namespace runtime_state;

namespace {

constexpr int TIMER_THREAD_STACK = 32768;
// 300 ticks of 0.1 s are 30 s.
constexpr int HEARTBEAT_TICKS = 300;

void handle_heartbeat_channel() {
    char msg[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm->heartbeat.receive(msg))
        return;
    // Every message states the network setting anew: one without suspend_network lifts an earlier
    // suspension. The working-set values, in contrast, keep their last value when absent.
    runtime_status.network_suspended = 0;
    if (strstr(msg, "<heartbeat/>"))
        heartbeat_deadline = tick_count + HEARTBEAT_TICKS;
    double value;
    if (strstr(msg, "<wss>") && scan_double(msg, "<wss>", value))
        runtime_status.wss = value;
    if (strstr(msg, "<max_wss>") && scan_double(msg, "<max_wss>", value))
        runtime_status.max_wss = value;
    bool suspend_network;
    if (scan_bool(msg, "suspend_network", suspend_network))
        runtime_status.network_suspended = suspend_network ? 1 : 0;
}

// With a known client pid only the process check counts, made every 100 ticks (10 s), and missing
// heartbeats are ignored. Without one, the heartbeat deadline decides: a heartbeat at tick 1200
// allows silence up to tick 1500, and the check at 1510 reports the client gone.
bool client_gone(int tick) {
    int pid = client_pid;
    if (pid != 0) {
        if (tick % 100 == 0 && !process_exists(pid)) {
            log_runtime_message("QUARN client no longer exists - exiting\n");
            return true;
        }
        return false;
    }
    if (tick > heartbeat_deadline) {
        log_runtime_message("No heartbeat from client for 30 sec - exiting\n");
        return true;
    }
    return false;
}

void post_own_report() {
    double cpu = cpu_sample + starting_cpu_time;
    last_cpu_time = cpu;
    // The result is dropped on purpose: if the channel is still full, the next second brings a
    // fresher report.
    send_own_status_report(cpu, last_checkpoint_cpu_time);
}

// The client's messages, every tick; false when the thread must end.
bool read_client_messages() {
    // Without a shared block there is nothing to read, but the thread must go on for the
    // checkpoint countdown.
    if (!shm)
        return true;
    if (options.watch_client)
        handle_heartbeat_channel();
    if (trickle_down_polling)
        handle_trickle_down_channel();
    return !options.accept_control_messages || poll_control_channel();
}

// The once-a-second work; false when the thread must end.
bool run_second_work(int tick) {
    // The short circuit freezes the countdown while a checkpoint is due, until the worker reports
    // it done or failed.
    if (!checkpoint_due && --checkpoint_countdown <= 0)
        checkpoint_due = true;

    if (options.watch_client && client_gone(tick)) {
        log_runtime_message("timer handler: client dead, exiting\n");
        // Inside a critical section the exit is not requested; only no_heartbeat is set, and the
        // thread lives on to check again later.
        if (options.act_on_control && critical_section_depth == 0) {
            request_worker_exit(EXIT_STATUS_SUCCESS);
            return false;
        }
        runtime_status.no_heartbeat = 1;
    }
    if (options.report_status && !runtime_status.suspended)
        post_own_report();
    if ((trickle_up_pending || upload_pending) && !standalone)
        post_trickle_up_notice();
    if (shm)
        send_announcements();
    return true;
}

// One pass; false when the thread must end.
bool timer_tick() {
    // Stop signals come before the client's messages and are taken even without a shared block.
    // Ticks 10, 20, 30 and so on also do the once-a-second work.
    int tick = ++tick_count;
    if (options.accept_control_messages && !take_stop_signal())
        return false;
    if (!read_client_messages())
        return false;
    return tick % 10 != 0 || run_second_work(tick);
}

void* timer_thread_main(void*) {
    // The interval timer's signal must always reach the worker.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) {
        // sleep_seconds ends 10 ms early; ticks must not run ahead of the clock,
        // or the 30 s heartbeat allowance would shrink to 27 s.
        sleep_seconds(0.1 + 0.01);
        // The thread idles rather than returns; the _exit in runtime_exit ends it with the
        // process.
        if (ticks_stopped)
            continue;
        // fraction_done is already 1 here, so this last report shows the job's share complete. The
        // 2 s sleep in quarn_finish_with_message leaves time for it.
        if (finishing) {
            if (options.report_status)
                post_own_report();
            ticks_stopped = true;
            continue;
        }
        if (!timer_tick())
            return nullptr;
    }
}

void take_cpu_sample() {
    struct rusage usage;
    // On failure the previous sample stays in place.
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    cpu_sample = static_cast<double>(usage.ru_utime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec) / 1000000.0 +
                 static_cast<double>(usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_stime.tv_usec) / 1000000.0;
}

void worker_alarm_handler(int) {
    // The handler can interrupt the worker between a failed call and its look at errno, so the
    // value is put back.
    int saved_errno = errno;
    take_cpu_sample();
    carry_out_control_requests();
    errno = saved_errno;
}

}  // namespace

namespace runtime_state {

// Call only after core_setup has settled options, shm and standalone, which the thread reads
// without locks. It is detached, as nothing joins it.
int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, timer_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    if (error) {
        // The system's error number goes to the log; the caller gets the table's code.
        log_runtime_message("start_timer_thread(): pthread_create(): %d", error);
        return ERR_THREAD_FAILED;
    }
    return 0;
}

// The handler goes in before the timer starts, because an uncaught SIGALRM would end the process.
// SA_RESTART lets interrupted system calls that support it resume in the worker.
int install_worker_timer() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = worker_alarm_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        log_system_error("quarn start_timer_thread() sigaction");
        return ERR_SIGNAL_OP;
    }
    struct itimerval period;
    period.it_value.tv_sec = 0;
    period.it_value.tv_usec = 100000;
    // A non-zero interval makes the timer repeat, every 100000 microseconds (0.1 s).
    period.it_interval = period.it_value;
    if (setitimer(ITIMER_REAL, &period, nullptr) != 0) {
        log_system_error("quarn start_timer_thread() setitimer");
        return ERR_TIMER_INIT;
    }
    return 0;
}

}  // namespace runtime_state
