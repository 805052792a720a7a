// What the job tells the client on the status and graphics channels: status reports (the
// runtime's own and the application's), the checkpoint bookkeeping behind them, and the
// web-graphics and remote-desktop announcements.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/control.h"
#include "runtime/runtime_state.h"
#include "util/errors.h"
#include "util/text.h"

namespace runtime_state {

// Seconds until the next checkpoint is due. The timer thread lowers it once a second while
// checkpoint_due is false; core_setup and both checkpoint calls reload it from
// checkpoint_interval().
std::atomic<int> checkpoint_countdown{300};
std::atomic<bool> checkpoint_due{false};

}  // namespace runtime_state

using namespace runtime_state;

namespace {

// Announcements waiting for the graphics channel.
std::mutex announce_lock;
char web_graphics_url[256];
// Guarded by announce_lock like the text, and cleared only after a successful send, so a refused
// announcement is tried again. A newer announcement overwrites one that is still pending.
bool web_graphics_pending = false;
char remote_desktop_addr[256];
bool remote_desktop_pending = false;

// The status channel has two possible writers in this process (the timer
// thread's own reports and the application's).
std::mutex status_send_lock;
// The application's last report, kept for quarn_repeat_status; under status_send_lock.
char last_application_report[1024];

// snprintf at the end of a bounded buffer; a text that does not fit is cut.
void append_format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// buf must already hold a terminated text, because strlen finds where to continue. With size 1024
// and 1000 characters used, vsnprintf gets 24 bytes: 23 characters and the NUL.
void append_format(char* buf, size_t size, const char* format, ...) {
    size_t used = strlen(buf);
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(buf + used, size - used, format, args);
    va_end(args);
}

// Callers must have checked shm. The lock is released before SIGALRM is unblocked, since
// destructors run in reverse order. False means the client has not yet taken the previous report.
bool send_status_text(const char* text) {
    ALARM_BLOCK no_alarm;
    std::lock_guard<std::mutex> hold(status_send_lock);
    return shm->status.send(text);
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
    // A negative value, as set at start-up, means no progress is known and the field is left out.
    // Otherwise the job's own 0 to 1 is mapped into its share of the whole: with start 0.25 and
    // end 0.75, a done of 0.5 is sent as 0.25 + 0.5 * 0.5 = 0.5.
    double done = fraction_done;
    if (done >= 0) {
        double start = fraction_done_start, end = fraction_done_end;
        append_format(msg, sizeof msg, "<fraction_done>%e</fraction_done>\n",
                      start + done * (end - start));
    }
    // Copied once, so that the value tested against zero is also the value sent.
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0)
        append_format(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0)
        append_format(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n", received);
    return send_status_text(msg);
}

// Needs a non-null shm. It takes announce_lock without an ALARM_BLOCK because the timer thread
// that calls it keeps SIGALRM blocked throughout.
void send_announcements() {
    std::lock_guard<std::mutex> hold(announce_lock);
    char msg[SHM_CHANNEL_TEXT_MAX + 1];
    if (web_graphics_pending && !shm->graphics.has_message()) {
        snprintf(msg, sizeof msg, "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        if (shm->graphics.send(msg))
            web_graphics_pending = false;
    }
    // The channel is tested again because the URL may just have filled it; the address then waits
    // for a later pass.
    if (remote_desktop_pending && !shm->graphics.has_message()) {
        snprintf(msg, sizeof msg, "<remote_desktop_addr>%s</remote_desktop_addr>",
                 remote_desktop_addr);
        if (shm->graphics.send(msg))
            remote_desktop_pending = false;
    }
}

}  // namespace runtime_state

// The parameters are named apart from the runtime's own records of the same values.
int quarn_send_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return quarn_send_status_full(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

// The fraction goes out as given, without the start and end scaling of send_own_status_report.
// Zero for other_pid, sent or received leaves that field out.
int quarn_send_status_full(double cpu_time, double checkpoint_cpu_time, double fraction,
                           int other_pid, double sent, double received) {
    if (standalone || !shm)
        return 0;
    char msg[1024];
    snprintf(msg, sizeof msg,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction);
    if (other_pid != 0)
        append_format(msg, sizeof msg, "<other_pid>%d</other_pid>\n", other_pid);
    if (sent != 0)
        append_format(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0)
        append_format(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n", received);
    {
        // Stored before the send, so that quarn_repeat_status can deliver even a report the client
        // had no room for. The inner block must end first: send_status_text locks the same mutex,
        // which is not recursive.
        ALARM_BLOCK no_alarm;
        std::lock_guard<std::mutex> hold(status_send_lock);
        copy_bounded(last_application_report, msg, sizeof last_application_report);
    }
    return send_status_text(msg) ? 0 : ERR_WRITE_FAILED;
}

int quarn_repeat_status() {
    if (standalone || !shm)
        return 0;
    ALARM_BLOCK no_alarm;
    std::lock_guard<std::mutex> hold(status_send_lock);
    if (last_application_report[0] == 0)
        return 0;
    // Sent directly, as status_send_lock is already held and send_status_text would lock it a
    // second time.
    return shm->status.send(last_application_report) ? 0 : ERR_WRITE_FAILED;
}

// Each true result must be matched by one quarn_checkpoint_done or quarn_checkpoint_failed. The
// flag stays set until then, so asking again in between enters another critical section.
bool quarn_checkpoint_due() {
    if (!checkpoint_due)
        return false;
    enter_critical_section();
    return true;
}

int quarn_checkpoint_done() {
    // CPU time of this process plus that of earlier runs: 120 s now and 3600 s before give 3720.
    // It reads init_data directly, so it belongs on the worker thread.
    double cpu = cpu_sample + init_data.wu_cpu_time;
    last_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    // Reloaded before checkpoint_due is cleared: the timer thread counts again as soon as the flag
    // is false, and a countdown still at 0 would make the next checkpoint due at once.
    checkpoint_countdown = checkpoint_interval();
    leave_critical_section();
    checkpoint_due = false;
    return 0;
}

// Both CPU time records stay as they were, so status reports go on naming the last checkpoint that
// was really saved.
int quarn_checkpoint_failed() {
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
