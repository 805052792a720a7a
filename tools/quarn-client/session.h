// One client session: the slot, the shared block and every run of the job until it ends.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "control_script.h"
#include "job_process.h"
#include "messages.h"
#include "options.h"
#include "progress_view.h"
#include "shared_block.h"
#include "summary.h"

// Set from signal handlers (SIGINT, SIGTERM, SIGHUP): each one counts one interrupt.
void client_note_interrupt();
int client_interrupt_count();

class CLIENT_SESSION {
  public:
    CLIENT_SESSION(const CLIENT_OPTIONS& options, FILE* out);

    // Runs the whole session and prints its summary. 0 when the job finished with status 0,
    // 1 when it ended any other way, 2 when the session could not be set up or the job never
    // started.
    int run();
    const SESSION_SUMMARY& summary() const { return summary_; }

  private:
    enum class RUN_END { finished, restart, stop };

    int set_up();
    int start_run();
    RUN_END supervise_run();
    RUN_END judge_run_end(int wait_status);
    bool wait_before_restart(double delay);
    void tear_down();

    void tick();
    void send_heartbeat();
    void fire_script_events();
    void fire(SCRIPT_EVENT& ev);
    void flush_control_queue();
    void drain_status();
    void drain_graphics();
    void drain_trickle_up();
    bool take_trickle();
    bool answer_uploads();
    void handle_interrupts();
    void show_progress(const std::string& state);
    void note(const std::string& text);
    double session_time() const;
    double run_time() const;
    int rewrite_init_data();

    CLIENT_OPTIONS opts_;
    PROGRESS_VIEW view_;
    SESSION_SUMMARY summary_;
    std::vector<SCRIPT_EVENT> events_;
    std::vector<std::string> settings_;  // --set values, then script preference changes
    SHARED_BLOCK shm_;
    JOB_PROCESS job_;
    std::string slot_;  // absolute

    double session_start_ = 0;
    double run_start_ = 0;
    double last_heartbeat_ = -1;
    bool heartbeat_on_ = true;
    bool network_suspended_ = false;
    bool network_state_sent_ = true;  // client-pid mode: the job knows the network state
    bool network_answered_ = false;   // "<network_available/>" sent for a want_network
    std::deque<std::string> control_queue_;
    bool upload_status_pending_ = false;
    bool suspended_ = false;
    bool quit_sent_ = false;
    bool abort_sent_ = false;
    int interrupts_seen_ = 0;
    double interrupt_time_ = 0;
    bool term_sent_ = false;
    bool kill_sent_ = false;
    double elapsed_before_run_ = 0;     // job elapsed time of earlier runs
    double elapsed_at_checkpoint_ = 0;  // job elapsed time at the last checkpoint
    double run_fraction_ = -1;          // last fraction done of this run
    int run_checkpoints_ = 0;           // checkpoints this run has reported
    double logged_fraction_ = -1;
    double last_progress_log_ = 0;
    int last_other_pid_ = 0;
    double next_delay_ = 0;  // before the next run
    double term_time_ = 0;
    double run_wu_cpu_time_ = 0;  // the init data's run values, kept for rewrites
    double run_starting_elapsed_ = 0;
};
