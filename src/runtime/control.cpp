// The client's control messages and the deferral of their effects by critical sections.
#include "runtime/control.h"

#include <cstring>

#include "runtime/runtime_state.h"
#include "util/exit_status.h"
#include "util/process.h"

namespace runtime_state {

std::atomic<int> critical_section_depth{0};

}  // namespace runtime_state

using namespace runtime_state;

namespace {

std::atomic<bool> exit_requested{false};
std::atomic<int> exit_status{0};

// Orders control-message handling against the worker applying a deferred suspend;
// suspend_deferred is read and written only under it.
std::mutex message_lock;
bool suspend_deferred = false;

bool acting() {
    return options.act_on_control != 0;
}

void stop_or_continue_descendants_if_asked(bool resume) {
    if (options.control_descendants)
        stop_or_continue_descendants(resume);
}

// Called with the message lock held.
void handle_suspend() {
    if (!acting()) {
        runtime_status.suspended = 1;
    } else if (critical_section_depth > 0) {
        suspend_deferred = true;
    } else {
        runtime_status.suspended = 1;
        suspend_deferred = false;
        stop_or_continue_descendants_if_asked(false);
    }
}

// Called with the message lock held.
void handle_resume() {
    if (acting()) {
        if (runtime_status.suspended)
            stop_or_continue_descendants_if_asked(true);
        else
            suspend_deferred = false;
    }
    runtime_status.suspended = 0;
}

// The worker sleeps in 1 s steps while suspended; a quit or abort requested meanwhile still
// ends the process, since the timer thread that could resume it is gone by then.
void wait_for_resume(bool stop_on_critical_section) {
    while (runtime_status.suspended && !(stop_on_critical_section && critical_section_depth > 0)) {
        sleep_seconds(1);
        if (exit_requested)
            runtime_exit(exit_status);
    }
}

// With the deferred suspend applied, true: the caller waits for the resume.
bool apply_deferred_suspend() {
    ALARM_BLOCK no_alarm;
    std::unique_lock<std::mutex> hold(message_lock);
    if (!suspend_deferred)
        return false;
    suspend_deferred = false;
    runtime_status.suspended = 1;
    hold.unlock();
    // Before the handler can wait for the resume, which continues them.
    stop_or_continue_descendants_if_asked(false);
    return true;
}

}  // namespace

namespace runtime_state {

bool poll_control_channel() {
    char message[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm->control.receive(message))
        return true;
    return handle_control_message(message);
}

bool handle_control_message(const char* message) {
    std::unique_lock<std::mutex> hold(message_lock);
    if (strstr(message, "<suspend/>"))
        handle_suspend();
    if (strstr(message, "<resume/>"))
        handle_resume();
    // An exit deferred by a critical section is retried on every later message.
    if (runtime_status.quit_request || strstr(message, "<quit/>")) {
        runtime_status.quit_request = 1;
        if (critical_section_depth == 0 && acting()) {
            hold.unlock();
            request_worker_exit(EXIT_STATUS_SUCCESS);
            return false;
        }
    }
    if (runtime_status.abort_request || strstr(message, "<abort/>")) {
        runtime_status.abort_request = 1;
        if (critical_section_depth == 0 && acting()) {
            hold.unlock();
            request_worker_exit(EXIT_STATUS_ABORTED);
            return false;
        }
    }
    if (strstr(message, "<reread_app_info/>"))
        runtime_status.reread_app_info = 1;
    if (strstr(message, "<network_available/>"))
        network_available = true;
    return true;
}

void request_worker_exit(int status) {
    exit_status = status;
    exit_requested = true;
}

void carry_out_control_requests() {
    if (exit_requested)
        runtime_exit(exit_status);
    if (acting())
        wait_for_resume(true);
}

void enter_critical_section() {
    ++critical_section_depth;
}

void leave_critical_section() {
    int depth = critical_section_depth;
    if (depth > 0)
        critical_section_depth = --depth;
    if (depth != 0 || !acting())
        return;
    if (runtime_status.no_heartbeat || runtime_status.quit_request)
        runtime_exit(EXIT_STATUS_SUCCESS);
    if (runtime_status.abort_request)
        runtime_exit(EXIT_STATUS_ABORTED);
    if (apply_deferred_suspend())
        wait_for_resume(false);
}

}  // namespace runtime_state
