#include "driver/supervision.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "driver/disk_space.h"
#include "driver/guest_exchange.h"
#include "driver/job_end.h"
#include "driver/plain_words.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "jobs/vbox_checkpoint.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/exit_status.h"
#include "util/files.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/process.h"

namespace {

// Counted in seconds of job time, so a suspended job does not bring the next report closer.
constexpr int STATUS_REPORT_EVERY_ELAPSED = 6000;
constexpr int NET_POLL_PASSES = 600;
// A pass that seems to last longer than this many seconds is taken as a jump of the clock, not as
// work done.
constexpr double LONGEST_COUNTED_PASS = 60;

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

void exit_temporarily(int delay, const char* reason, bool notice) {
    // Returns only when the exit file cannot be written; the pass then goes on.
    quarn_exit_temporarily(delay, reason, notice);
}

void write_graphics_status(DRIVER_CONTEXT& ctx) {
    if (ctx.vm.enable_graphics_support)
        quarn_write_graphics_status(ctx.run.current_cpu_time, ctx.run.elapsed_time,
                                    ctx.run.fraction_done);
}

void check_client_gone(DRIVER_CONTEXT& ctx) {
    if (!runtime_status.no_heartbeat && !runtime_status.quit_request)
        return;
    VBM_OBEYING_CLIENT obeying;
    ctx.vm.restore_machine_priority();
    ctx.vm.power_off_machine();
    exit_temporarily(DRIVER_DEFAULT_EXIT_DELAY, nullptr, false);
    // No exit file (a full disk, a slot removed under the job): with the client gone or asking
    // the job to stop, a process that went on would supervise a powered-off VM for good.
    log_line("ERROR: can't write quarn_temporary_exit; the job exits without it.");
    runtime_exit(0);
}

// The VM taken apart for a final end with `status`, recorded first (see job_end.h).
void tear_down_for_end(DRIVER_CONTEXT& ctx, int status) {
    record_job_end(ctx.vm.machine_base_name, status);
    end_after_tear_down(ctx.vm.tear_down_machine());
}

void check_abort(DRIVER_CONTEXT& ctx) {
    if (!runtime_status.abort_request)
        return;
    VBM_OBEYING_CLIENT obeying;
    ctx.vm.restore_machine_priority();
    tear_down_for_end(ctx, EXIT_STATUS_ABORTED);
    ctx.vm.dump_hypervisor_logs(true);
    quarn_finish(EXIT_STATUS_ABORTED);
}

}  // namespace

void obey_client_requests(DRIVER_CONTEXT& ctx) {
    check_client_gone(ctx);
    check_abort(ctx);
}

void check_completion(DRIVER_CONTEXT& ctx) {
    if (!completion_file_present(ctx.vm))
        return;
    DRIVER_RUN& run = ctx.run;
    log_line("VM Completion File Detected.");
    read_completion_file(run.guest_exit_status, run.guest_notice, run.guest_message, ctx.vm);
    if (!run.guest_message.empty())
        log_line("VM Completion Message: %s.", run.guest_message.c_str());
    ctx.vm.restore_machine_priority();
    // The completion file stays: it is the next run's record of the end.
    end_after_tear_down(ctx.vm.tear_down_machine());
    if (run.guest_notice)
        quarn_finish_with_message(run.guest_exit_status, run.guest_message.c_str(), true);
    quarn_finish(run.guest_exit_status);
}

namespace {

void check_guest_temporary_exit(DRIVER_CONTEXT& ctx) {
    if (!temporary_exit_file_present(ctx.vm))
        return;
    DRIVER_RUN& run = ctx.run;
    log_line("VM Temporary Exit File Detected.");
    read_temporary_exit_file(run.exit_delay, run.guest_notice, run.guest_message, ctx.vm);
    if (!run.guest_message.empty())
        log_line("VM Temporary Exit Message: %s.", run.guest_message.c_str());
    remove_temporary_exit_file(ctx.vm);
    ctx.vm.restore_machine_priority();
    if (room_for_saved_state(ctx.vm))
        ctx.vm.save_machine_state();
    else
        ctx.vm.power_off_machine();
    if (run.guest_notice)
        exit_temporarily(run.exit_delay, run.guest_message.c_str(), true);
    else
        exit_temporarily(run.exit_delay, nullptr, false);
}

void check_machine_stopped(DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    if (vm.is_online)
        return;
    // Tested before the stop is judged: a host short of memory is worth a retry, while the code
    // below ends the job for good.
    if (vm.log_shows_host_out_of_memory()) {
        log_line("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        log_line(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        vm.restore_machine_priority();
        vm.power_off_machine();
        exit_temporarily(DRIVER_DEFAULT_EXIT_DELAY,
                         "VM Hypervisor was unable to allocate enough memory.", false);
        // Reached when the exit file could not be written; going on would take apart a VM that is
        // meant to be retried.
        return;
    }
    // A stop is premature after a crash or before the job's time is up: with a duration of 3600, a
    // stop at 1200 counts. Without a duration only a crash does.
    bool premature = vm.is_crashed || vm.job_duration > ctx.run.elapsed_time;
    int status = EXIT_STATUS_SUCCESS;
    if (premature) {
        // Asked for before the VM is taken apart. A guest status of 0 becomes EXIT_STATUS_ABORTED,
        // so a premature stop never passes for success.
        vm.collect_machine_exit_status(ctx.run.guest_exit_status);
        status = ctx.run.guest_exit_status ? ctx.run.guest_exit_status : EXIT_STATUS_ABORTED;
    }
    tear_down_for_end(ctx, status);
    if (premature) {
        log_line("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        quarn_finish(status);
    }
    log_line("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    quarn_finish(EXIT_STATUS_SUCCESS);
}

void check_guest_out_of_memory(DRIVER_CONTEXT& ctx) {
    if (!ctx.vm.log_shows_guest_out_of_memory())
        return;
    log_line("ERROR: VM reports there is not enough memory to finish the task.");
    ctx.vm.restore_machine_priority();
    // The logs are taken while the VM is still up, then it is powered off.
    ctx.vm.dump_hypervisor_logs(true);
    ctx.vm.power_off_machine();
    quarn_finish(EXIT_STATUS_GUEST_OUT_OF_MEMORY);
}

// The word passed in completes the logged sentence, as in "failed to pause".
void give_up_unmanageable(DRIVER_CONTEXT& ctx, const char* what) {
    log_line("ERROR: VM task failed to %s, rescheduling task for a later time.", what);
    ctx.vm.power_off_machine();
    exit_temporarily(DRIVER_DEFAULT_EXIT_DELAY, UNMANAGEABLE, false);
}

// A VBoxManage that did not answer in time leaves the VM beyond our control.
void check_commands_answered(DRIVER_CONTEXT& ctx, unsigned timeouts_before) {
    if (vbm_timeout_count() != timeouts_before)
        give_up_unmanageable(ctx, "get an answer from VirtualBox");
    else if (!ctx.vm.unresponsive_hypervisor.empty())
        give_up_unmanageable(ctx, ("get an answer from " + ctx.vm.unresponsive_hypervisor).c_str());
}

// Pause and resume failures that leave the VM beyond our control; others are tried again.
bool leaves_vm_unmanageable(int rc) {
    return rc == HV_STATUS_SESSION_LOCKED || rc == ERR_TOOL_TIMEOUT;
}

void keep_paused(DRIVER_CONTEXT& ctx) {
    if (ctx.vm.is_paused)
        return;
    // With other failures is_paused is expected to stay false, so the next suspended pass tries
    // again.
    if (leaves_vm_unmanageable(ctx.vm.pause_machine()))
        give_up_unmanageable(ctx, "pause");
}

void resume_if_paused(DRIVER_CONTEXT& ctx) {
    if (!ctx.vm.is_paused)
        return;
    if (leaves_vm_unmanageable(ctx.vm.resume_machine()))
        give_up_unmanageable(ctx, "resume");
}

// The first update comes on the tenth pass of a run; until then the CPU time restored from the
// checkpoint is reported.
void every_tenth_pass(DRIVER_CONTEXT& ctx) {
    if (ctx.run.pass_count % 10 != 0)
        return;
    ctx.run.current_cpu_time = ctx.vm.machine_cpu_seconds() + ctx.run.cpu_time_at_start;
    send_trigger_trickles(ctx.vm);
    request_intermediate_uploads(ctx.vm);
}

// The job's duration is preferred over the guest's own file: 1800 of 7200 seconds give 0.25. With
// neither, the fraction stays as it was.
void update_progress(DRIVER_CONTEXT& ctx) {
    DRIVER_RUN& run = ctx.run;
    if (ctx.vm.job_duration != 0)
        run.fraction_done = run.elapsed_time / ctx.vm.job_duration;
    else if (!ctx.vm.fraction_done_filename.empty())
        read_fraction_done_file(run.fraction_done, ctx.vm);
    if (run.fraction_done > 1)
        run.fraction_done = 1;
}

void report_status_block(DRIVER_CONTEXT& ctx) {
    DRIVER_RUN& run = ctx.run;
    // The mark starts at 0 in each run while the clock is restored, so a job resumed at 6000
    // seconds or more reports in its first running pass.
    if (run.elapsed_time - run.status_report_elapsed < STATUS_REPORT_EVERY_ELAPSED)
        return;
    run.status_report_elapsed = run.elapsed_time;
    if (ctx.vm.job_duration != 0)
        log_line("Status Report: Job Duration: '%f'", ctx.vm.job_duration);
    if (run.elapsed_time != 0)
        log_line("Status Report: Elapsed Time: '%f'", run.elapsed_time);
    log_line("Status Report: CPU Time: '%f'", run.current_cpu_time);
    // The network totals are counted only when a daily limit is set, so they are logged only then.
    if (ctx.init_data.global_prefs.daily_xfer_limit_mb != 0) {
        log_line("Status Report: Network Bytes Sent (Total): '%f'", run.bytes_sent);
        log_line("Status Report: Network Bytes Received (Total): '%f'", run.bytes_received);
    }
    ctx.vm.report_host_status();
}

// The disk filled while the snapshot was written: the checkpoint is skipped, not failed; the
// VM, which the snapshot left paused, runs on (unless the hypervisor paused it for the disk: the
// next pass waits for room then).
void skip_checkpoint_on_full_disk(DRIVER_CONTEXT& ctx, int rc) {
    log_line(
        "NOTE: Checkpoint skipped: its snapshot failed on a full disk (%s). The last "
        "checkpoint stays; the next is tried when it is due.",
        code_in_words(rc).c_str());
    quarn_checkpoint_failed();
    if (!ctx.vm.paused_for_full_disk())
        resume_if_paused(ctx);
}

void take_due_checkpoint(DRIVER_CONTEXT& ctx) {
    DRIVER_RUN& run = ctx.run;
    if (!quarn_checkpoint_due())
        return;
    if (run.elapsed_time <
        ctx.vm.minimum_checkpoint_interval + run.checkpoint_elapsed + run.checkpoint_offset)
        return;
    if (run.checkpoint_offset > 0)
        run.checkpoint_offset = 0;
    if (!room_for_checkpoint(ctx.vm)) {
        quarn_checkpoint_failed();
        return;
    }
    int rc = ctx.vm.take_checkpoint_snapshot(run.elapsed_time);
    if (rc == VBOX_CHECKPOINT_SKIPPED) {
        // The VM runs on; the last checkpoint taken stays the one a restart goes back to.
        run.checkpoint_elapsed = run.elapsed_time;
        return;
    }
    if (rc && slot_short_of_room(ctx.vm)) {
        skip_checkpoint_on_full_disk(ctx, rc);
        return;
    }
    if (rc) {
        log_line("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                 rc);
        log_line("ERROR: The checkpoint's snapshot could not be taken: %s.",
                 code_in_words(rc).c_str());
        ctx.vm.power_off_machine();
        exit_temporarily(DRIVER_DEFAULT_EXIT_DELAY, UNMANAGEABLE, false);
        return;
    }
    // The snapshot counts as a checkpoint only once its file is saved; until then the clocks,
    // the client and a restart all stay with the last checkpoint that was.
    if (ctx.checkpoint.update(run.elapsed_time, run.current_cpu_time) != 0) {
        log_line(
            "ERROR: The checkpoint was not saved; it is taken again when the next one is due.");
        quarn_checkpoint_failed();
        return;
    }
    run.checkpoint_elapsed = run.elapsed_time;
    run.checkpoint_cpu = run.current_cpu_time;
    forget_disk_waits(run);
    quarn_checkpoint_done();
}

void apply_preference_change(DRIVER_CONTEXT& ctx) {
    if (!runtime_status.reread_app_info)
        return;
    // Cleared before the data is read, so that a change arriving meanwhile raises it again and is
    // picked up in the next pass.
    runtime_status.reread_app_info = 0;
    log_line("Preference change detected");
    quarn_read_init_data_file();
    quarn_copy_init_data(ctx.init_data);
    apply_throttles(ctx.init_data, ctx.vm);
    log_line("Checkpoint Interval is now %d seconds.",
             static_cast<int>(ctx.init_data.checkpoint_period));
}

// The result file of a job in the line format. A failure is logged; the job still ends well.
void write_completion_output() {
    unique_file f(open_file_retrying("output", "w"));
    // errno is kept at once, before another call can overwrite it.
    int error = f ? 0 : errno;
    if (f && fputs("Work Unit completed!\n", f.get()) < 0)
        error = errno;
    // Buffered text may reach the disk only at the close, so a full disk can show up here first.
    // An earlier error is kept, as it is nearer the cause.
    if (!close_checked(f) && error == 0)
        error = errno;
    if (error)
        log_line("ERROR: can't write output: %s", strerror(error));
}

void check_duration_reached(DRIVER_CONTEXT& ctx) {
    if (ctx.vm.job_duration == 0 || ctx.run.elapsed_time <= ctx.vm.job_duration)
        return;
    // Written first, so that a run killed during the tear-down leaves it.
    if (ctx.vm.enable_lumo_dataformat)
        write_completion_output();
    tear_down_for_end(ctx, EXIT_STATUS_SUCCESS);
    quarn_finish(EXIT_STATUS_SUCCESS);
}

void running_pass(DRIVER_CONTEXT& ctx) {
    if (!hold_for_full_disk(ctx))
        resume_if_paused(ctx);
    every_tenth_pass(ctx);
    update_progress(ctx);
    quarn_send_status(ctx.run.current_cpu_time, ctx.run.checkpoint_cpu, ctx.run.fraction_done);
    report_status_block(ctx);
    take_due_checkpoint(ctx);
    // A negative interval turns the periodic trickle-up off.
    if (ctx.run.options.trickle_interval > 0)
        send_periodic_trickle(ctx.run.elapsed_time, ctx.run.options.trickle_interval);
    apply_preference_change(ctx);
    check_duration_reached(ctx);
}

void follow_client_network(DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    if (!vm.enable_network)
        return;
    // Acts only when the client's wish and the cable differ, so no command is sent in an unchanged
    // pass. The start-up marks a networked VM as blocked, which makes the first pass connect it.
    bool suspended = runtime_status.network_suspended != 0;
    if (suspended && !vm.network_blocked)
        vm.set_guest_network(false);
    else if (!suspended && vm.network_blocked)
        vm.set_guest_network(true);
}

void count_network_bytes(DRIVER_CONTEXT& ctx) {
    DRIVER_RUN& run = ctx.run;
    VBOX_BASE& vm = ctx.vm;
    if (ctx.init_data.global_prefs.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.is_paused)
        return;
    // Counts passes in which the VM is not paused, so the totals are read about every ten minutes
    // of running.
    run.net_poll_countdown -= 1;
    if (run.net_poll_countdown > 0)
        return;
    run.net_poll_countdown = NET_POLL_PASSES;
    double bytes = 0;
    // A failed read keeps the old total, and an unchanged one does not ask for a new status.
    if (vm.read_bytes_sent(bytes) == 0 && bytes != run.bytes_sent) {
        run.bytes_sent = bytes;
        run.net_totals_pending = true;
    }
    if (vm.read_bytes_received(bytes) == 0 && bytes != run.bytes_received) {
        run.bytes_received = bytes;
        run.net_totals_pending = true;
    }
}

void deliver_network_totals(DRIVER_CONTEXT& ctx) {
    DRIVER_RUN& run = ctx.run;
    if (!run.net_totals_pending)
        return;
    // The flag is cleared only after a successful send; a failed one is repeated in the next pass.
    if (send_full_status(ctx) == 0)
        run.net_totals_pending = false;
}

}  // namespace

int send_full_status(DRIVER_CONTEXT& ctx) {
    const DRIVER_RUN& run = ctx.run;
    return quarn_send_status_full(run.current_cpu_time, run.checkpoint_cpu, run.fraction_done,
                                  ctx.vm.machine_pid, run.bytes_sent, run.bytes_received);
}

namespace {

// A preference limit that is not a finite number counts as not given.
double finite_or_zero(double limit) {
    return std::isfinite(limit) ? limit : 0;
}

}  // namespace

// 0 means no limit and gives 100. Other values are held within 1 to 100 and cut to whole percent:
// 0.4 gives 1, 62.9 gives 62 and 250 gives 100.
int cpu_cap_percent(double limit) {
    limit = finite_or_zero(limit);
    if (limit == 0)
        limit = 100;
    if (limit < 1)
        limit = 1;
    if (limit > 100)
        limit = 100;
    return static_cast<int>(limit);
}

int network_cap_kilobytes(double up, double down) {
    double limit = finite_or_zero(up);
    down = finite_or_zero(down);
    // 0 means that the direction has no limit, so it must not win as the smaller one. Limits of 0
    // up and 204800 down give 200 kilobytes; 51200 up and 204800 down give 50.
    if (down != 0 && (limit == 0 || limit > down))
        limit = down;
    double kilobytes = limit / 1024;
    if (kilobytes <= 0)
        return 0;
    // Tested before the cast, because a double beyond int's range has no defined conversion.
    return kilobytes >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(kilobytes);
}

void apply_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    vm.set_cpu_cap(cpu_cap_percent(aid.global_prefs.cpu_usage_limit));
    double up = finite_or_zero(aid.global_prefs.max_bytes_sec_up);
    double down = finite_or_zero(aid.global_prefs.max_bytes_sec_down);
    if (up != 0 || down != 0)
        vm.set_network_cap(network_cap_kilobytes(up, down));
}

// Returns the seconds to add to the job clock and sets the sleep that fills the pass up to one
// second. A pass of 0.3 sleeps 0.7 and adds 1; one of 4.5 does not sleep and adds 4.5; one of 90,
// or a negative one, is treated as 0 and adds 1.
double pass_elapsed_increment(double duration, double& sleep_time) {
    if (duration < 0 || duration > LONGEST_COUNTED_PASS)
        duration = 0;
    sleep_time = 1 - duration;
    return sleep_time > 0 ? 1 : duration;
}

void pace_pass(DRIVER_CONTEXT& ctx, double pass_started) {
    double sleep_time = 0;
    double increment = pass_elapsed_increment(now_seconds() - pass_started, sleep_time);
    if (sleep_time > 0)
        sleep_seconds(sleep_time);
    // The sleep is taken in any case, but time in which the job is suspended or the VM paused does
    // not count towards its duration.
    if (!runtime_status.suspended && !ctx.vm.is_paused)
        ctx.run.elapsed_time += increment;
}

void supervision_pass(DRIVER_CONTEXT& ctx) {
    double pass_started = now_seconds();
    const unsigned timeouts_before = vbm_timeout_count();
    ctx.run.pass_count += 1;
    // Comes first because the checks below judge the state and the log that it brings in.
    ctx.vm.refresh_state(true);
    check_commands_answered(ctx, timeouts_before);
    write_graphics_status(ctx);
    check_client_gone(ctx);
    check_abort(ctx);
    // The guest's files are looked at before the stopped VM, so a guest that wrote its completion
    // file and then shut down is not reported as a premature stop.
    check_completion(ctx);
    check_guest_temporary_exit(ctx);
    check_machine_stopped(ctx);
    check_guest_out_of_memory(ctx);
    if (runtime_status.suspended)
        keep_paused(ctx);
    else
        running_pass(ctx);
    follow_client_network(ctx);
    count_network_bytes(ctx);
    deliver_network_totals(ctx);
    // Looks again because the pause, checkpoint and network commands since the first look can also
    // have timed out.
    check_commands_answered(ctx, timeouts_before);
    pace_pass(ctx, pass_started);
}

// Has no exit of its own; the process ends inside a pass, through the runtime's exits.
void supervise(DRIVER_CONTEXT& ctx) {
    for (;;)
        supervision_pass(ctx);
}
