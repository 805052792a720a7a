// Process-wide state shared by the runtime's own files (not for other subsystems).
//
// Two threads touch it: the worker (the application's main thread, including its
// SIGALRM handler) and the timer thread. Everything both of them use is atomic or
// guarded by a named lock; the options, the block pointer and the standalone flag
// are written only during start-up, before the timer thread exists.
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "runtime/shm.h"

namespace runtime_state {

extern RUNTIME_OPTIONS options;
extern std::atomic<bool> standalone;
extern CLIENT_SHM* shm;

// Owned by the worker: only the worker reads or rewrites it. The timer thread
// uses the copies below, refreshed whenever the record is (re)read.
extern APP_INIT_DATA init_data;
extern std::atomic<int> client_pid;
extern std::atomic<double> fraction_done_start;
extern std::atomic<double> fraction_done_end;

extern std::atomic<double> starting_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<double> last_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;

extern std::atomic<int> tick_count;
extern std::atomic<int> heartbeat_deadline;
extern std::atomic<int> checkpoint_countdown;
extern std::atomic<bool> checkpoint_due;
// Open critical sections (control.h); changed by the worker only.
extern std::atomic<int> critical_section_depth;
extern std::atomic<bool> finishing;
extern std::atomic<bool> ticks_stopped;
// User plus system CPU seconds of the process, sampled by the worker's handler.
extern std::atomic<double> cpu_sample;

// Keeps SIGALRM off the calling thread for its lifetime. The worker holds one
// around every lock the timer thread also takes: its handler may wait there
// for a resume that only the timer thread can read, and must never do so
// while the worker holds such a lock. Declare it before the lock it covers.
class ALARM_BLOCK {
  public:
    ALARM_BLOCK() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
    }
    ~ALARM_BLOCK() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    ALARM_BLOCK(const ALARM_BLOCK&) = delete;
    ALARM_BLOCK& operator=(const ALARM_BLOCK&) = delete;

  private:
    sigset_t saved_;
};

// Trickles, uploads and network requests.
extern std::atomic<bool> trickle_up_pending;
extern std::atomic<bool> upload_pending;
extern std::atomic<bool> trickle_down_polling;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> network_wanted;
extern std::atomic<bool> network_available;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;

struct UPLOAD_STATUS {
    std::string name;
    int status;
};
// Appended by the timer thread, read by the worker.
extern std::mutex upload_status_lock;
extern std::vector<UPLOAD_STATUS>& upload_statuses;

// Seconds between checkpoints from the init data's checkpoint_period: cut to
// whole seconds, negative as 0, and 0 as 300.
int checkpoint_interval();
// Refreshes the timer thread's copies of the init-data fields it uses.
void publish_init_data_copies();

// Start-up of the two periodic activities (timer.cpp). 0, or ERR_THREAD_FAILED when the
// thread cannot be created (the system's error number is logged); ERR_SIGNAL_OP or
// ERR_TIMER_INIT when the SIGALRM handler or the interval timer cannot be set up.
int start_timer_thread();
int install_worker_timer();

// Stop signals (stop_signals.cpp): SIGTERM, SIGINT and SIGHUP, unless ignored, are caught;
// the first is turned into the client's quit request by the timer thread (take_stop_signal,
// false as for poll_control_channel), a second ends the process at once. 0 or ERR_SIGNAL_OP.
int install_stop_signal_handlers();
bool take_stop_signal();

// Timer-thread pieces that live in their own files (control messages: control.h).
void handle_trickle_down_channel();
void post_trickle_up_notice();
// The runtime's own status report; true when sent, or standalone.
bool send_own_status_report(double cpu_time, double checkpoint_cpu_time);
// Web-graphics URL, then remote-desktop address, each once the graphics channel is empty.
void send_announcements();

}  // namespace runtime_state
