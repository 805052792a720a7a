// The job's side of the client protocol: start-up, exits, the timer thread's
// status record and the status and checkpoint calls.
#pragma once

#include <atomic>

struct APP_INIT_DATA;

// Switches of quarn_start_runtime; 0 = off, anything else = on.
struct RUNTIME_OPTIONS {
    int primary_process;          // owns the slot: lock file and finish file
    int watch_client;             // heartbeat and client-alive checks
    int accept_control_messages;  // read the control channel
    int report_status;            // the timer thread reports status every second on its own
    int act_on_control;           // suspend, resume and exit the process by itself
    int control_descendants;      // suspend, resume and exit reach every descendant
};

// What the client has asked for, as the timer thread last saw it. The driver
// polls it without locks; each field has one writer (the timer thread), except
// reread_app_info, which the driver clears once it has re-read the init data.
struct RUNTIME_STATUS {
    std::atomic<int> no_heartbeat{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_request{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_request{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> network_suspended{0};
};
extern RUNTIME_STATUS runtime_status;

// Start-up. Call once from the main thread, after quarn_start_diagnostics.
// 0, or the error of diagnostics; ERR_THREAD_FAILED when the timer thread
// cannot be created (the system's error number is logged); ERR_SIGNAL_OP or
// ERR_TIMER_INIT when the SIGALRM handler or the interval timer cannot be set
// up. Missing or unusable init data or shared block is not an error: the
// runtime then runs standalone.
int quarn_start_runtime(const RUNTIME_OPTIONS& options);

// Re-reads "init_data.xml" into the process-wide record: 0, -108 when it is
// missing or unreadable, or the parser's error.
int quarn_read_init_data_file();
// Copies the process-wide record into out; always 0.
int quarn_copy_init_data(APP_INIT_DATA& out);
bool quarn_in_standalone_mode();

// Final exit: writes "quarn_finish_called" (primary process) and ends the
// process with status about 2 s after the call.
[[noreturn]] void quarn_finish(int status);
[[noreturn]] void quarn_finish_with_message(int status, const char* message, bool is_notice);
// Asks the client to restart the job after delay_seconds: writes
// "quarn_temporary_exit" and ends the process with status 0. Returns -108
// only when the file cannot be written (it is then removed).
int quarn_exit_temporarily(int delay_seconds, const char* reason, bool is_notice);
// Releases the slot lock, flushes the streams and ends the process.
[[noreturn]] void runtime_exit(int status);

// Status report on the status channel. 0 when sent or standalone; -103 when
// the client has not yet taken the previous report (nothing is sent).
int quarn_send_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int quarn_send_status_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received);
// Sends the application's last status report again, for a job busy in one long step; nothing
// before its first report. 0 when sent, standalone or nothing to repeat; -103 as above.
int quarn_repeat_status();

// True once the checkpoint interval has run out; each true result enters a
// critical section that quarn_checkpoint_done leaves. Client exits and
// suspensions wait while a critical section is open.
bool quarn_checkpoint_due();
int quarn_checkpoint_done();
// The due checkpoint could not be saved: its critical section is left and the next one is
// due a whole interval later, but nothing counts as checkpointed. Always 0.
int quarn_checkpoint_failed();

// Announcements sent on the graphics channel by the timer thread (at most 255
// characters kept); ignored in standalone mode.
void quarn_announce_web_graphics(const char* url);
void quarn_announce_remote_desktop(const char* address);

#include "runtime/diagnostics.h"
#include "runtime/graphics.h"
#include "runtime/trickle.h"
