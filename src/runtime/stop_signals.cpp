// Stop requests from outside the client: SIGTERM (a shutdown, a service manager, timeout),
// SIGINT (the terminal) and SIGHUP (the terminal gone). The first one is the client's quit
// request, carried out as one; a second one ends the process at once.
#include <signal.h>

#include <atomic>
#include <cstring>

#include "runtime/control.h"
#include "runtime/runtime_state.h"
#include "util/child_process.h"
#include "util/errors.h"
#include "util/exit_status.h"
#include "util/log.h"

namespace {

std::atomic<int> stop_signals_seen{0};
std::atomic<int> first_stop_signal{0};
// Whether the timer thread has turned the first one into the quit request; its own.
bool stop_signal_taken = false;

const int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

const char* stop_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "SIGHUP";
    }
}

extern "C" void on_stop_signal(int signal_number) {
    if (stop_signals_seen.fetch_add(1) == 0) {
        first_stop_signal = signal_number;
        return;
    }
    log_raw("A second stop signal: the job ends at once.\n");
    // A tool that hangs would outlive the job.
    kill_running_child_groups();
    runtime_exit(EXIT_STATUS_SUCCESS);
}

}  // namespace

namespace runtime_state {

int install_stop_signal_handlers() {
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) != 0)
            return ERR_SIGNAL_OP;
        // An ignored signal stays ignored (nohup).
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(signal_number, &action, nullptr) != 0)
            return ERR_SIGNAL_OP;
    }
    return 0;
}

bool take_stop_signal() {
    if (stop_signal_taken || stop_signals_seen == 0)
        return true;
    stop_signal_taken = true;
    log_runtime_message(
        "%s received: taken as the client's quit request (a second stop signal ends the job "
        "at once)\n",
        stop_signal_name(first_stop_signal));
    return handle_control_message("<quit/>");
}

}  // namespace runtime_state
