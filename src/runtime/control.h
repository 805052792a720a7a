// The client's control messages (suspend, resume, quit, abort, re-read the init data, network
// available) and how the job obeys them: at once, or once the critical section that deferred
// them is left. Internal to the runtime.
//
// The timer thread reads and records the requests; with act_on_control on, the worker carries
// them out: its SIGALRM handler ends the process on an exit request and holds the worker while
// the job is suspended.
#pragma once

namespace runtime_state {

// Takes the waiting control message, if any, and handles it. false when it asked the worker to
// exit: the timer thread must then end.
bool poll_control_channel();

// Records the requests in one control message, tested in a fixed order (one message may carry
// several), and stops or continues the descendants as asked. false as for poll_control_channel.
bool handle_control_message(const char* message);

// Asks the worker's next SIGALRM to end the process with status. The timer thread ends after it.
void request_worker_exit(int status);

// The worker's SIGALRM handler's share: ends the process when an exit was requested, and with
// act_on_control on waits in 1 s steps while the job is suspended (until a critical section is
// entered, a resume arrives or an exit is requested).
void carry_out_control_requests();

// Critical sections (a checkpoint in progress) defer client exits and suspensions. Leaving the
// outermost one with act_on_control on carries out what was deferred: it may end the process,
// or suspend the worker there until a resume.
void enter_critical_section();
void leave_critical_section();

}  // namespace runtime_state
