// The timer thread (0.1 s ticks: client messages, client checks, checkpoint
// countdown, status reports, notices, announcements) and the worker's SIGALRM
// handler, with the status and checkpoint calls they serve.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/runtime_state.h"
#include "util/errors.h"
#include "util/exit_status.h"
#include "util/process.h"
#include "util/text.h"
#include "util/xml.h"

namespace runtime_state {

std::atomic<int> tick_count{0};
std::atomic<int> heartbeat_deadline{300};
std::atomic<int> checkpoint_countdown{300};
std::atomic<bool> checkpoint_due{false};
std::atomic<int> critical_section_depth{0};
std::atomic<bool> finishing{false};
std::atomic<bool> ticks_stopped{false};
std::atomic<bool> exit_requested{false};
std::atomic<int> exit_status{0};
std::atomic<double> cpu_sample{0};

std::mutex message_lock;
bool suspend_deferred = false;

}  // namespace runtime_state

using namespace runtime_state;

namespace {

constexpr int TIMER_THREAD_STACK = 32768;
constexpr int HEARTBEAT_TICKS = 300;

// Announcements waiting for the graphics channel.
std::mutex announce_lock;
char web_graphics_url[256];
bool web_graphics_pending = false;
char remote_desktop_addr[256];
bool remote_desktop_pending = false;

// The status channel has two possible writers in this process (the timer
// thread's own reports and the application's).
std::mutex status_send_lock;

void print_with_prefix(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_with_prefix(const char* format, ...) {
    char prefix[256];
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fprintf(stderr, "%s%s", time_prefix(prefix, 256), message);
}

// snprintf at the end of a bounded buffer; a text that does not fit is cut.
void append_format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void append_format(char* buf, size_t size, const char* format, ...) {
    size_t used = strlen(buf);
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(buf + used, size - used, format, args);
    va_end(args);
}

bool send_status_text(const char* text) {
    ALARM_BLOCK no_alarm;
    std::lock_guard<std::mutex> hold(status_send_lock);
    return shm->status.send(text);
}

void request_worker_exit(int status) {
    exit_status = status;
    exit_requested = true;
}

void handle_heartbeat_channel() {
    char msg[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm->heartbeat.receive(msg))
        return;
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

// false when the thread must end because it asked the worker to exit.
bool handle_control_channel() {
    char msg[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm->control.receive(msg))
        return true;
    std::unique_lock<std::mutex> hold(message_lock);
    const bool act = options.act_on_control != 0;
    const bool descendants = options.control_descendants != 0;
    if (strstr(msg, "<suspend/>")) {
        if (!act) {
            runtime_status.suspended = 1;
        } else if (critical_section_depth > 0) {
            suspend_deferred = true;
        } else {
            runtime_status.suspended = 1;
            suspend_deferred = false;
            if (descendants)
                stop_or_continue_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (act) {
            if (runtime_status.suspended) {
                if (descendants)
                    stop_or_continue_descendants(true);
            } else {
                suspend_deferred = false;
            }
        }
        runtime_status.suspended = 0;
    }
    // An exit deferred by a critical section is retried on every later message.
    if (runtime_status.quit_request || strstr(msg, "<quit/>")) {
        runtime_status.quit_request = 1;
        if (critical_section_depth == 0 && act) {
            hold.unlock();
            request_worker_exit(EXIT_STATUS_SUCCESS);
            return false;
        }
    }
    if (runtime_status.abort_request || strstr(msg, "<abort/>")) {
        runtime_status.abort_request = 1;
        if (critical_section_depth == 0 && act) {
            hold.unlock();
            request_worker_exit(EXIT_STATUS_ABORTED);
            return false;
        }
    }
    if (strstr(msg, "<reread_app_info/>"))
        runtime_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>"))
        network_available = true;
    return true;
}

bool client_gone(int tick) {
    int pid = client_pid;
    if (pid != 0) {
        if (tick % 100 == 0 && !process_exists(pid)) {
            print_with_prefix(" QUARN client no longer exists - exiting\n");
            return true;
        }
        return false;
    }
    if (tick > heartbeat_deadline) {
        print_with_prefix(" No heartbeat from client for 30 sec - exiting\n");
        return true;
    }
    return false;
}

void send_announcements() {
    std::lock_guard<std::mutex> hold(announce_lock);
    char msg[SHM_CHANNEL_TEXT_MAX + 1];
    if (web_graphics_pending && !shm->graphics.has_message()) {
        snprintf(msg, sizeof msg, "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        if (shm->graphics.send(msg))
            web_graphics_pending = false;
    }
    if (remote_desktop_pending && !shm->graphics.has_message()) {
        snprintf(msg, sizeof msg, "<remote_desktop_addr>%s</remote_desktop_addr>",
                 remote_desktop_addr);
        if (shm->graphics.send(msg))
            remote_desktop_pending = false;
    }
}

void post_own_report() {
    double cpu = cpu_sample + starting_cpu_time;
    last_cpu_time = cpu;
    send_own_status_report(cpu, last_checkpoint_cpu_time);
}

// One pass; false when the thread must end.
bool timer_tick() {
    int tick = ++tick_count;
    if (shm) {
        if (options.watch_client)
            handle_heartbeat_channel();
        if (trickle_down_polling)
            handle_trickle_down_channel();
        if (options.accept_control_messages && !handle_control_channel())
            return false;
    }
    if (tick % 10 != 0)
        return true;

    if (!checkpoint_due && --checkpoint_countdown <= 0)
        checkpoint_due = true;

    if (options.watch_client && client_gone(tick)) {
        print_with_prefix(" timer handler: client dead, exiting\n");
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
        if (ticks_stopped)
            continue;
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
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    cpu_sample = static_cast<double>(usage.ru_utime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec) / 1000000.0 +
                 static_cast<double>(usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_stime.tv_usec) / 1000000.0;
}

void worker_alarm_handler(int) {
    int saved_errno = errno;
    take_cpu_sample();
    if (exit_requested)
        runtime_exit(exit_status);
    if (options.act_on_control) {
        while (runtime_status.suspended && critical_section_depth == 0) {
            sleep_seconds(1);
            // A quit or abort while suspended must still end the process: the
            // timer thread that could resume it is gone by then.
            if (exit_requested)
                runtime_exit(exit_status);
        }
    }
    errno = saved_errno;
}

void leave_critical_section() {
    int depth = critical_section_depth;
    if (depth > 0)
        critical_section_depth = --depth;
    if (depth != 0 || !options.act_on_control)
        return;
    if (runtime_status.no_heartbeat || runtime_status.quit_request)
        runtime_exit(0);
    if (runtime_status.abort_request)
        runtime_exit(EXIT_STATUS_ABORTED);
    {
        ALARM_BLOCK no_alarm;
        std::unique_lock<std::mutex> hold(message_lock);
        if (!suspend_deferred)
            return;
        suspend_deferred = false;
        runtime_status.suspended = 1;
        hold.unlock();
        // Before the handler can wait for the resume, which continues them.
        if (options.control_descendants)
            stop_or_continue_descendants(false);
    }
    while (runtime_status.suspended) {
        sleep_seconds(1);
        if (exit_requested)
            runtime_exit(exit_status);
    }
}

}  // namespace

namespace runtime_state {

bool send_own_status_report(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !shm)
        return true;
    char msg[1024];
    snprintf(msg, sizeof msg,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu_time, checkpoint_cpu_time);
    if (network_wanted)
        append_format(msg, sizeof msg, "<want_network>1</want_network>\n");
    double done = fraction_done;
    if (done >= 0) {
        double start = fraction_done_start, end = fraction_done_end;
        append_format(msg, sizeof msg, "<fraction_done>%e</fraction_done>\n",
                      start + done * (end - start));
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0)
        append_format(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0)
        append_format(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n", received);
    return send_status_text(msg);
}

int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int result = pthread_create(&thread, &attr, timer_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    if (result) {
        char prefix[256];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", time_prefix(prefix, 256),
                result);
        return result;
    }
    return 0;
}

int install_worker_timer() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = worker_alarm_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        perror("quarn start_timer_thread() sigaction");
        return -1;
    }
    struct itimerval period;
    period.it_value.tv_sec = 0;
    period.it_value.tv_usec = 100000;
    period.it_interval = period.it_value;
    if (setitimer(ITIMER_REAL, &period, nullptr) != 0) {
        perror("quarn start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

}  // namespace runtime_state

int quarn_send_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return quarn_send_status_full(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int quarn_send_status_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received) {
    if (standalone || !shm)
        return 0;
    char msg[1024];
    snprintf(msg, sizeof msg,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    if (other_pid != 0)
        append_format(msg, sizeof msg, "<other_pid>%d</other_pid>\n", other_pid);
    if (bytes_sent != 0)
        append_format(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received != 0)
        append_format(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n", bytes_received);
    return send_status_text(msg) ? 0 : ERR_WRITE_FAILED;
}

bool quarn_checkpoint_due() {
    if (!checkpoint_due)
        return false;
    ++critical_section_depth;
    return true;
}

int quarn_checkpoint_done() {
    double cpu = cpu_sample + init_data.wu_cpu_time;
    last_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    checkpoint_countdown = checkpoint_interval();
    leave_critical_section();
    checkpoint_due = false;
    return 0;
}

void quarn_announce_web_graphics(const char* url) {
    if (standalone || !url)
        return;
    ALARM_BLOCK no_alarm;
    std::lock_guard<std::mutex> hold(announce_lock);
    copy_bounded(web_graphics_url, url, sizeof web_graphics_url);
    web_graphics_pending = true;
}

void quarn_announce_remote_desktop(const char* address) {
    if (standalone || !address)
        return;
    ALARM_BLOCK no_alarm;
    std::lock_guard<std::mutex> hold(announce_lock);
    copy_bounded(remote_desktop_addr, address, sizeof remote_desktop_addr);
    remote_desktop_pending = true;
}
