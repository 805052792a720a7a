/*
 * Runs one job from set-up to result, restarting it as needed. While a job runs, a pass about
 * every 0.1 s handles interrupts, sends heartbeats, fires script events, sends at most one queued
 * control message and reads the job's channels. What the job reports collects in summary_, which
 * feeds the progress view, the next run's init data and the final result. start_run() resets what
 * belongs to one run, while settings, the heartbeat switch and the network state carry over.
 * judge_run_end() decides from the exit files and the wait status whether another run follows.
 */
#include "session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "init_data_setup.h"
#include "slot.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/process.h"

namespace {

// Raised from the signal handler and read by the session, hence atomic. It is a count, not a flag,
// so that a second and third interrupt can be told from the first.
std::atomic<int> interrupt_count{0};

std::string seconds_text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

void client_note_interrupt() {
    interrupt_count.fetch_add(1);
}
int client_interrupt_count() {
    return interrupt_count.load();
}

// The live line needs both a terminal and no --plain; otherwise the view prints event lines only.
CLIENT_SESSION::CLIENT_SESSION(const CLIENT_OPTIONS& options, FILE* out)
    : opts_(options), view_(out, !options.plain && isatty(fileno(out))) {}

double CLIENT_SESSION::session_time() const {
    return now_seconds() - session_start_;
}
double CLIENT_SESSION::run_time() const {
    return now_seconds() - run_start_;
}

void CLIENT_SESSION::note(const std::string& text) {
    view_.event(session_time(), text);
}

// Each run is started, supervised and judged in turn until something other than a restart comes
// out. Tear-down and the result follow on every path, set-up failure included. The exit status is
// 2 when no run ever started; if a later restart fails, client_exit_code() decides.
int CLIENT_SESSION::run() {
    session_start_ = now_seconds();
    interrupts_seen_ = client_interrupt_count();
    bool set_up_failed = set_up() != 0;
    while (!set_up_failed) {
        if (start_run()) {
            summary_.outcome = "start_failed";
            break;
        }
        RUN_END end = supervise_run();
        // The wait is skipped unless a restart is due; next_delay_ was set by judge_run_end() just
        // before. An interrupted wait returns false with the outcome already set.
        if (end != RUN_END::restart || !wait_before_restart(next_delay_))
            break;
    }
    // Has to come before the summary is put into text, because it fills in the elapsed time and
    // what was left behind.
    tear_down();
    view_.close();
    // The result line comes whatever happened, so a test can always read it.
    std::string text = summary_text(summary_) + summary_line(summary_) + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
    // A summary file that can't be written gives a warning and leaves the exit status as it is.
    if (!opts_.summary_path.empty() && write_summary_file(opts_.summary_path, summary_))
        fprintf(stderr, "quarn-client: can't write summary file %s\n", opts_.summary_path.c_str());
    return set_up_failed || summary_.runs == 0 ? 2 : client_exit_code(summary_);
}

// Checks slot, script and settings before the shared block is created, so a mistake in them ends
// the session before there is a block to remove. The slot comes first because realpath() needs it
// to exist.
int CLIENT_SESSION::set_up() {
    std::string error;
    // A session on an existing slot runs the job as an earlier one left it; the job folder
    // then only names the job.
    int rc = opts_.existing_slot ? check_existing_slot(opts_.slot_dir, error)
                                 : prepare_slot(opts_.job_dir, opts_.slot_dir, error);
    if (rc) {
        fprintf(stderr, "quarn-client: %s\n", error.c_str());
        return rc;
    }
    char real[4096];
    if (!realpath(opts_.slot_dir.c_str(), real)) {
        fprintf(stderr, "quarn-client: can't resolve slot %s: %s\n", opts_.slot_dir.c_str(),
                strerror(errno));
        return ERR_OPENDIR_FAILED;
    }
    // The absolute path, since the job works inside the slot, where a relative one would point
    // elsewhere.
    slot_ = real;
    if (!opts_.script_path.empty()) {
        rc = load_control_script(opts_.script_path, events_, error);
        if (rc) {
            fprintf(stderr, "quarn-client: %s: %s\n", opts_.script_path.c_str(), error.c_str());
            return rc;
        }
    }
    // A scratch record that is thrown away: trying the settings on it reports a bad --set before
    // the first run.
    APP_INIT_DATA probe;
    for (const std::string& s : opts_.settings) {
        rc = apply_init_setting(probe, s, error);
        if (rc) {
            fprintf(stderr, "quarn-client: --set: %s\n", error.c_str());
            return rc;
        }
    }
    // A copy of its own, because prefs events append to it during the session.
    settings_ = opts_.settings;
    rc = opts_.use_mmap ? shm_.create_file(slot_, error) : shm_.create_system_v(error);
    if (rc == 0)
        rc = shm_.start_guard(error);
    if (rc) {
        fprintf(stderr, "quarn-client: can't set up the shared block: %s\n", error.c_str());
        return rc;
    }
    note(opts_.use_mmap ? "shared block in " + shm_.file_path()
                        : "shared block: System V key " + std::to_string(shm_.system_v_key()));
    return 0;
}

// Builds the record anew each time and replays settings_ in order, so the later one wins: "--set
// ncpus=2" followed by a scripted "prefs ncpus=4" gives 4, in later runs too. Settings are applied
// last and so can also replace values from the source.
int CLIENT_SESSION::rewrite_init_data() {
    INIT_DATA_SOURCE source;
    source.job_dir = opts_.job_dir;
    source.slot_dir = slot_;
    source.program = opts_.program[0];
    source.shm_key = shm_.init_data_key();
    source.client_pid = opts_.pass_client_pid ? static_cast<int>(getpid()) : 0;
    source.checkpoint_period = opts_.checkpoint_period;
    // The value fixed at the start of the run, not the latest checkpoint, so a rewrite in mid-run
    // doesn't move the job's starting point.
    source.wu_cpu_time = run_wu_cpu_time_;
    source.starting_elapsed_time = run_starting_elapsed_;
    APP_INIT_DATA data;
    make_init_data(source, data);
    std::string error;
    for (const std::string& s : settings_)
        apply_init_setting(data, s, error);  // every setting was checked when it was added
    int rc = write_init_data_file(slot_, data, error);
    if (rc)
        note("ERROR: " + error);
    return rc;
}

// Old exit files and old messages go before the job starts; otherwise judge_run_end() could take
// the last run's finish file for this one's. The init data must also be in place before the
// program can look for it. runs goes up only after a successful start, so it is also the number of
// the current run that script events compare with.
int CLIENT_SESSION::start_run() {
    remove_exit_files(slot_);
    shm_.clear();
    suspended_ = quit_sent_ = abort_sent_ = false;
    network_answered_ = false;
    // Marks the state as already sent unless the network is suspended: with --client-pid, just the
    // suspension has to be told to a new job.
    network_state_sent_ = !network_suspended_;
    control_queue_.clear();
    upload_status_pending_ = false;
    // Below any real fraction, so that even "when fraction 0" waits for this run's first report.
    run_fraction_ = -1;
    run_checkpoints_ = 0;
    // Makes the first pass send a heartbeat without waiting out the second.
    last_heartbeat_ = -1;
    // Work after the last checkpoint is lost with the run: if run 1 reported a checkpoint at cpu
    // 50 s and died at 70 s, run 2 starts from 50.
    run_wu_cpu_time_ = summary_.checkpoint_cpu_time;
    run_starting_elapsed_ = elapsed_at_checkpoint_;
    if (rewrite_init_data())
        return ERR_FOPEN_FAILED;
    std::string error;
    int rc = job_.start(opts_.program, slot_, error);
    if (rc) {
        note("ERROR: " + error);
        return rc;
    }
    run_start_ = now_seconds();
    summary_.runs++;
    note("run " + std::to_string(summary_.runs) + " started: " + opts_.program[0] + " (pid " +
         std::to_string(job_.pid()) + ")");
    return 0;
}

// Interrupts are handled before tick(), so a quit put in the queue can go out in the same pass.
// After the job has ended, the channels are read once more before the verdict, while run_time()
// has not yet been added to elapsed_before_run_; the other way round, a late checkpoint would
// count this run's time twice.
CLIENT_SESSION::RUN_END CLIENT_SESSION::supervise_run() {
    int status = 0;
    while (!job_.poll(status)) {
        handle_interrupts();
        tick();
        std::string state = suspended_ ? "suspended" : "running";
        if (interrupts_seen_ > 0)
            state = "quitting";
        show_progress(state);
        usleep(100000);
    }
    // What the job said last, before it ended, and what it left without a notice: the
    // runtime posts notices once a second, so an exit can come first.
    drain_status();
    drain_graphics();
    drain_trickle_up();
    take_trickle();
    answer_uploads();
    return judge_run_end(status);
}

// The first match decides: a finish file, then an interrupt, a temporary exit, a plain exit with
// 0, and last a crash. A job that finishes after being asked to quit therefore counts as finished,
// and a finish file outweighs even a death by signal.
CLIENT_SESSION::RUN_END CLIENT_SESSION::judge_run_end(int wait_status) {
    elapsed_before_run_ += run_time();
    // Signals are stored as negative numbers: exit 3 gives 3, SIGKILL gives -9.
    summary_.exit_status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
    EXIT_FILES files;
    std::string bad;
    read_exit_files(slot_, files, bad);
    if (!bad.empty())
        note("WARNING: " + bad);
    std::string how =
        "run " + std::to_string(summary_.runs) + " ended: " + describe_wait_status(wait_status);
    if (files.lockfile_left)
        how += ", quarn_lockfile left behind";
    note(how);
    if (files.finish_called) {
        summary_.finish_called = true;
        summary_.finish_status = files.finish_status;
        summary_.finish_message = files.finish_message;
        summary_.outcome = abort_sent_ ? "aborted" : "finished";
        std::string text = "job finished with status " + std::to_string(files.finish_status);
        if (!files.finish_message.empty())
            text += ": " + files.finish_message + (files.finish_notice ? " (notice)" : "");
        note(text);
        return RUN_END::finished;
    }
    // Comes before the restart cases, so after an interrupt a temporary exit no longer leads to
    // another run.
    if (interrupts_seen_ > 0) {
        summary_.outcome = "interrupted";
        return RUN_END::stop;
    }
    // Holds whatever the wait status says; the file alone makes it a temporary exit.
    if (files.temporary_exit) {
        summary_.temporary_exits++;
        std::string text =
            "temporary exit, asks for a restart in " + seconds_text(files.temporary_delay) + " s";
        if (!files.temporary_reason.empty())
            text += ": " + files.temporary_reason + (files.temporary_notice ? " (notice)" : "");
        note(text);
        next_delay_ = opts_.restart_delay >= 0 ? opts_.restart_delay : files.temporary_delay;
    } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        note(quit_sent_ ? "job quit as asked" : "job exited without finishing");
        next_delay_ = opts_.restart_delay >= 0 ? opts_.restart_delay : 1;
    } else {
        // A non-zero exit or a signal without exit files. A scripted kill ends up here too and
        // counts as "crashed", unless an abort was sent in the same run.
        summary_.outcome = abort_sent_ ? "aborted" : "crashed";
        return RUN_END::stop;
    }
    // Tested before counting, so a limit of 20 allows 21 runs, and a limit of 0 stops after the
    // first.
    if (summary_.restarts >= opts_.max_restarts) {
        note("restart limit of " + std::to_string(opts_.max_restarts) + " reached");
        summary_.outcome = "restart_limit";
        return RUN_END::stop;
    }
    summary_.restarts++;
    return RUN_END::restart;
}

// Sleeps in steps of 0.1 s so that an interrupt is noticed soon. No job is running, so there is
// nothing to ask to quit and the session ends at once. Script events are not looked at here; one
// that falls due meanwhile fires in the next run's first pass.
bool CLIENT_SESSION::wait_before_restart(double delay) {
    double until = now_seconds() + delay;
    while (now_seconds() < until) {
        if (client_interrupt_count() > interrupts_seen_) {
            interrupts_seen_ = client_interrupt_count();
            note("interrupted while waiting to restart");
            summary_.outcome = "interrupted";
            return false;
        }
        show_progress("restart in " + seconds_text(until - now_seconds()) + " s");
        usleep(100000);
    }
    return true;
}

// Key and path are read before remove(), so that the check afterwards can still look for what they
// named. 0 and an empty path mean that this kind of block wasn't used.
void CLIENT_SESSION::tear_down() {
    int key = shm_.system_v_key();
    std::string file = shm_.file_path();
    shm_.remove();
    summary_.shm_left =
        (key != 0 && system_v_segment_exists(key)) || (!file.empty() && path_exists(file.c_str()));
    // slot_ is empty when set-up failed early; the path would then point into the root directory.
    if (!slot_.empty())
        summary_.lockfile_left = path_exists((slot_ + "/quarn_lockfile").c_str());
    summary_.elapsed = session_time();
}

// Events fire before the queue is flushed, so a scripted message can leave in the same pass. What
// drain_status() queues waits for the next one.
void CLIENT_SESSION::tick() {
    if (!shm_.block())
        return;
    send_heartbeat();
    fire_script_events();
    flush_control_queue();
    drain_status();
    drain_graphics();
    drain_trickle_up();
    // Stays pending until the channel accepts it, so a refused send is tried again in the next
    // pass.
    if (upload_status_pending_ && shm_.block()->trickle_down.send("<upload_file_status/>"))
        upload_status_pending_ = false;
}

// Needs a mapped block, which tick() has checked. stop_heartbeat also holds back the network state
// in --client-pid mode, as that test comes first.
void CLIENT_SESSION::send_heartbeat() {
    SHM_CHANNEL& channel = shm_.block()->heartbeat;
    if (!heartbeat_on_)
        return;
    if (opts_.pass_client_pid) {
        // No heartbeats: the job watches our pid. The network state still goes this way.
        if (!network_state_sent_ &&
            channel.send(network_suspended_ ? "<suspend_network>1</suspend_network>"
                                            : "<suspend_network>0</suspend_network>"))
            network_state_sent_ = true;
        return;
    }
    double now = now_seconds();
    // Passes come about ten times a second, heartbeats at most once. The time is stored only after
    // an accepted send, so a refused one is repeated in the next pass.
    if (last_heartbeat_ >= 0 && now - last_heartbeat_ < 1)
        return;
    // Every heartbeat resets the job's network state, so a suspension rides on each one.
    if (channel.send(network_suspended_ ? "<heartbeat/><suspend_network>1</suspend_network>"
                                        : "<heartbeat/>"))
        last_heartbeat_ = now;
}

// All events that are due fire in one pass, in file order, but their messages leave one per pass:
// "at 5 suspend" and "at 5 resume" reach the channel about 0.1 s apart.
void CLIENT_SESSION::fire_script_events() {
    for (SCRIPT_EVENT& ev : events_) {
        if (ev.fired)
            continue;
        bool due = false;
        switch (ev.trigger) {
            case SCRIPT_EVENT::at_session_time:
                due = session_time() >= ev.value;
                break;
            case SCRIPT_EVENT::at_run_time:
                // Needs exactly this run: if run 2 ends after 2 s, "run 2 at 3" doesn't fire in
                // run 3.
                due = summary_.runs == ev.run && run_time() >= ev.value;
                break;
            case SCRIPT_EVENT::at_fraction:
                // run_fraction_ comes from the reports read in earlier passes, so the event
                // follows its report by about one pass.
                due = (ev.run == 0 || ev.run == summary_.runs) && run_fraction_ >= ev.value;
                break;
            case SCRIPT_EVENT::at_file:
                due =
                    (ev.run == 0 || ev.run == summary_.runs) && access(ev.path.c_str(), F_OK) == 0;
                break;
            case SCRIPT_EVENT::at_checkpoint:
                due = (ev.run == 0 || ev.run == summary_.runs) && run_checkpoints_ > 0;
                break;
        }
        if (due) {
            // Set before fire(), so a prefs line that fails is not tried again in each pass.
            ev.fired = true;
            fire(ev);
        }
    }
}

// Cases that break go on to queue the action's control message; cases that return have nothing
// more to send. The flags are set when the message is queued, not when the job has received it.
void CLIENT_SESSION::fire(SCRIPT_EVENT& ev) {
    std::string what = script_action_name(ev.action);
    for (const std::string& a : ev.arguments)
        what += " " + a;
    note("script line " + std::to_string(ev.line) + ": " + what);
    switch (ev.action) {
        case SCRIPT_ACTION::suspend:
            suspended_ = true;
            break;
        case SCRIPT_ACTION::resume:
            suspended_ = false;
            break;
        case SCRIPT_ACTION::quit:
            quit_sent_ = true;
            break;
        case SCRIPT_ACTION::abort:
            abort_sent_ = true;
            break;
        case SCRIPT_ACTION::prefs: {
            std::string error;
            // All items are tried on a scratch record first, so one bad item rejects the whole
            // line and settings_ isn't changed halfway.
            APP_INIT_DATA probe;
            for (const std::string& s : ev.arguments) {
                if (apply_init_setting(probe, s, error)) {
                    note("ERROR: script line " + std::to_string(ev.line) + ": " + error);
                    return;
                }
            }
            settings_.insert(settings_.end(), ev.arguments.begin(), ev.arguments.end());
            // The new file has to be in place before the reread message is queued, or the job
            // could read the old one. If writing fails, no message is sent.
            if (rewrite_init_data())
                return;
            break;
        }
        case SCRIPT_ACTION::suspend_network:
        case SCRIPT_ACTION::resume_network:
            network_suspended_ = ev.action == SCRIPT_ACTION::suspend_network;
            // This flag serves --client-pid mode; clearing last_heartbeat_ serves the heartbeat
            // mode.
            network_state_sent_ = false;
            last_heartbeat_ = -1;  // tell the job at once
            return;
        case SCRIPT_ACTION::stop_heartbeat:
            heartbeat_on_ = false;
            return;
        case SCRIPT_ACTION::start_heartbeat:
            heartbeat_on_ = true;
            last_heartbeat_ = -1;
            return;
        case SCRIPT_ACTION::kill:
            job_.signal(SIGKILL);
            return;
        case SCRIPT_ACTION::kill_group:
            job_.signal_group(SIGKILL);
            return;
        case SCRIPT_ACTION::terminate:
            job_.signal(SIGTERM);
            return;
        case SCRIPT_ACTION::send:
            control_queue_.push_back(ev.arguments.empty() ? "" : ev.arguments[0]);
            return;
        default:
            break;
    }
    if (const char* message = control_message_of(ev.action))
        control_queue_.push_back(message);
}

// Takes a message off the queue only when the channel accepted it, so the order holds and a
// refused one stays in front. start_run() drops whatever a run left unsent.
void CLIENT_SESSION::flush_control_queue() {
    if (!control_queue_.empty() && shm_.block()->control.send(control_queue_.front().c_str()))
        control_queue_.pop_front();
}

// Reads at most one report per call. The block is tested here as well because supervise_run() also
// calls this outside tick().
void CLIENT_SESSION::drain_status() {
    char text[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm_.block() || !shm_.block()->status.receive(text))
        return;
    summary_.status_reports++;
    if (opts_.verbose)
        note("status: " + one_line(text));
    STATUS_REPORT r;
    if (!parse_status_report(text, r)) {
        if (!opts_.verbose)
            note("unreadable status report: " + one_line(text));
        return;
    }
    if (r.has_cpu_time)
        summary_.cpu_time = r.current_cpu_time;
    if (r.has_checkpoint_cpu_time) {
        // Reports repeat the last checkpoint, so just a higher value counts as a new one: after
        // 50.0, another 50.0 is ignored and 60.0 counts. In a new run the comparison starts from
        // the value the run was given, as "when checkpoint" requires.
        if (r.checkpoint_cpu_time > summary_.checkpoint_cpu_time + 1e-6) {
            note("checkpoint at cpu " + seconds_text(r.checkpoint_cpu_time) + " s");
            // Session-wide run time without the pauses between runs: 20 s into run 2, after a
            // first run of 100 s, gives 120.
            elapsed_at_checkpoint_ = elapsed_before_run_ + run_time();
            run_checkpoints_++;
        }
        summary_.checkpoint_cpu_time = r.checkpoint_cpu_time;
    }
    if (r.has_fraction_done) {
        run_fraction_ = r.fraction_done;
        summary_.fraction_done = r.fraction_done;
        // Plain output gets a progress line on each 10% step and at least every 30 s.
        bool step = std::floor(r.fraction_done * 10) != std::floor(logged_fraction_ * 10);
        if (!view_.live() && !opts_.verbose &&
            (step || session_time() - last_progress_log_ >= 30)) {
            char buf[128];
            snprintf(buf, sizeof buf, "progress %.1f%%, cpu %.1f s", r.fraction_done * 100,
                     summary_.cpu_time);
            note(buf);
            logged_fraction_ = r.fraction_done;
            last_progress_log_ = session_time();
        }
    }
    // Reports may repeat the id, so it is noted only when it changes; 0 means that none was given.
    if (r.other_pid && r.other_pid != last_other_pid_) {
        last_other_pid_ = r.other_pid;
        summary_.other_pid = r.other_pid;
        note("job reports process id " + std::to_string(r.other_pid));
    }
    // Answered once per run, however many reports ask. While the network is suspended the request
    // isn't marked as answered, so a report after resume_network still gets its reply.
    if (r.want_network && !network_answered_ && !network_suspended_) {
        network_answered_ = true;
        note("job wants the network: answering network_available");
        control_queue_.push_back("<network_available/>");
    }
}

void CLIENT_SESSION::drain_graphics() {
    char text[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm_.block() || !shm_.block()->graphics.receive(text))
        return;
    std::string value;
    if (element_text(text, "web_graphics_url", value))
        note("web graphics at " + one_line(value));
    else if (element_text(text, "remote_desktop_addr", value))
        note("remote desktop at " + one_line(value));
    else
        note("graphics message: " + one_line(text));
}

// One message can carry both notices, so they are tested independently. A notice only says that
// there is something in the slot; the content comes from the files there.
void CLIENT_SESSION::drain_trickle_up() {
    char text[SHM_CHANNEL_TEXT_MAX + 1];
    if (!shm_.block() || !shm_.block()->trickle_up.receive(text))
        return;
    bool known = false;
    if (strstr(text, "<have_new_trickle_up/>")) {
        known = true;
        if (!take_trickle())
            note("trickle-up notice, but no trickle_up.xml");
    }
    if (strstr(text, "<have_new_upload_file/>")) {
        known = true;
        if (answer_uploads())
            upload_status_pending_ = true;
        else
            note("upload notice, but no request file");
    }
    if (!known)
        note("trickle-up channel: " + one_line(text));
}

// Returns false when there is nothing to take, which supervise_run() ignores and the notice
// handler reports.
bool CLIENT_SESSION::take_trickle() {
    std::string variety, body;
    if (!take_trickle_up(slot_, variety, body))
        return false;
    summary_.trickles++;
    note("trickle-up '" + one_line(variety, 64) + "': " + one_line(body));
    return true;
}

// Answers whatever requests lie in the slot, not just one per notice, and returns whether there
// were any. After the job's end the result is ignored, as nobody is left to be told.
bool CLIENT_SESSION::answer_uploads() {
    std::vector<UPLOAD_ANSWER> answered;
    answer_upload_requests(slot_, opts_.upload_status, answered);
    for (const UPLOAD_ANSWER& a : answered) {
        summary_.uploads++;
        note("upload '" + one_line(a.logical_name, 100) + "': status " + std::to_string(a.status) +
             ", " + std::to_string(a.content.size()) + " bytes: " + one_line(a.content, 100));
    }
    return !answered.empty();
}

// Takes at most one step per pass, from quit to SIGTERM to SIGKILL, driven by further interrupts
// or by time. With the default timeout and a single interrupt, SIGTERM follows after 60 s and
// SIGKILL 10 s later.
void CLIENT_SESSION::handle_interrupts() {
    int n = client_interrupt_count();
    double now = now_seconds();
    if (n > interrupts_seen_) {
        if (interrupts_seen_ == 0) {
            note("interrupted: asking the job to quit (interrupt again to terminate it)");
            // Goes ahead of scripted messages still waiting, which would otherwise delay it by a
            // pass each.
            control_queue_.push_front("<quit/>");
            quit_sent_ = true;
            interrupt_time_ = now;
        } else if (!term_sent_) {
            note("interrupted again: SIGTERM to the job");
            // Sent to the group, so that processes the job started are reached as well.
            job_.signal_group(SIGTERM);
            term_sent_ = true;
            term_time_ = now;
        } else if (!kill_sent_) {
            note("interrupted again: SIGKILL to the job");
            job_.signal_group(SIGKILL);
            kill_sent_ = true;
        }
        // Stores the count itself, so two interrupts within one pass make a single step.
        interrupts_seen_ = n;
        return;
    }
    if (interrupts_seen_ > 0 && !term_sent_ && now - interrupt_time_ >= opts_.quit_timeout) {
        note("job did not quit in " + seconds_text(opts_.quit_timeout) + " s: SIGTERM");
        job_.signal_group(SIGTERM);
        term_sent_ = true;
        term_time_ = now;
    } else if (term_sent_ && !kill_sent_ && now - term_time_ >= 10) {
        note("job did not end 10 s after SIGTERM: SIGKILL");
        job_.signal_group(SIGKILL);
        kill_sent_ = true;
    }
}

// The fraction comes from summary_, not run_fraction_, so after a restart the view keeps the last
// known value until the new run reports.
void CLIENT_SESSION::show_progress(const std::string& state) {
    PROGRESS_STATE p;
    p.run = summary_.runs;
    p.fraction_done = summary_.fraction_done;
    p.cpu_time = summary_.cpu_time;
    p.elapsed = session_time();
    p.state = state;
    view_.update(p);
}
