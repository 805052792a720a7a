#include "driver/startup.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "driver/client_watch.h"
#include "driver/command_line.h"
#include "driver/guest_exchange.h"
#include "driver/hypervisor_choice.h"
#include "driver/job_end.h"
#include "driver/job_records.h"
#include "driver/plain_words.h"
#include "driver/start_failure.h"
#include "driver/supervision.h"
#include "driver/tool_deaths.h"
#include "hypervisor/vbox_vm.h"
#include "jobs/vbox_checkpoint.h"
#include "jobs/vbox_job_checks.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/exit_status.h"
#include "util/files.h"
#include "util/log.h"
#include "util/port_reservation.h"
#include "util/process.h"
#include "util/text.h"

#ifndef GK_VERSION_MAJOR
// Each part falls back to 0 on its own, so a build that defines none of them logs version 0.0.0.
#define GK_VERSION_MAJOR 0
#endif
#ifndef GK_VERSION_MINOR
#define GK_VERSION_MINOR 0
#endif
#ifndef GK_VERSION_PATCH
#define GK_VERSION_PATCH 0
#endif

namespace {

// Longest wait for the started VM to come online: five minutes.
constexpr double ONLINE_WAIT_SECONDS = 300;

void exit_temporarily(const char* reason, bool notice) {
    quarn_exit_temporarily(DRIVER_DEFAULT_EXIT_DELAY, reason, notice);
}

// Steps that decide whether this host can run the job now.
void examine_host(VBOX_BASE& vm, const APP_INIT_DATA& aid) {
    if (vm.prepare_hypervisor_context() != 0) {
        log_line("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        exit_temporarily("Detection of VM Hypervisor failed.", false);
    }
    if (!vm.hypervisor_version_text.empty())
        log_line("Detected: %s", vm.hypervisor_version_text.c_str());
    // The presence of this file in the project's folder is the whole test; its content is not read
    // here.
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (path_exists(app_info.c_str()))
        log_line("Detected: Anonymous Platform Enabled");
    if (aid.using_sandbox)
        log_line("Detected: Sandbox Configuration Enabled");
    if (aid.vbox_window || quarn_in_standalone_mode()) {
        log_line("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
    // Tests the client's window setting, not vm.headless: a standalone run has also turned
    // headless mode off but is not turned away for it.
    if (aid.using_sandbox && aid.vbox_window) {
        log_line("Invalid configuration detected.");
        log_line(
            "NOTE: QUARN cannot be installed as a service and run VirtualBox in headfull mode at "
            "the same time.");
        exit_temporarily("Incompatible configuration detected.", false);
    }
    const std::string& version = vm.hypervisor_version_text;
    // A substring test, so words around the number do not hide it: "VirtualBox 4.3.0" matches. An
    // empty version text matches nothing and passes.
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (version.find(bad) != std::string::npos) {
            log_line(
                "Incompatible version of VirtualBox detected. Please upgrade to a later version.");
            exit_temporarily("Incompatible version of VirtualBox detected; please upgrade.", true);
            break;
        }
    }
    std::string message;
    if (!vm.check_host_ready(message)) {
        log_line(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
        exit_temporarily(message.c_str(), false);
    }
}

// Problems here are logged and do not stop the job, so a guest may start without some of its
// shared files.
void prepare_shared_directory(VBOX_BASE& vm) {
    if (!vm.enable_shared_directory)
        return;
    if (path_exists("shared") && !is_directory("shared")) {
        log_line("ERROR: 'shared' exists but is not a directory.");
    } else if (!path_exists("shared")) {
        int rc = make_directory("shared");
        if (rc)
            log_line("ERROR: couldn't created shared directory: %s.", error_text(rc));
    }
    for (const std::string& name : vm.copy_to_shared) {
        // A result other than COPIED or FAILED passes without a log line.
        SHARED_COPY copied = copy_to_shared_directory(name);
        if (copied == SHARED_COPY::COPIED)
            log_line("Successfully copied '%s' to the shared directory.", name.c_str());
        else if (copied == SHARED_COPY::FAILED)
            log_line("Failed to copy '%s' to the shared directory.", name.c_str());
    }
}

// The job description, the shared directory, the VM's names and sizes.
void load_job(DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    const DRIVER_OPTIONS& options = ctx.run.options;
    // The VM object is also the job record; the qualified name runs the parse of its VBOX_JOB
    // part, which fills the fields used below.
    int rc = vm.VBOX_JOB::parse();
    if (rc) {
        log_line("ERROR: Cannot parse job file: %d", rc);
        log_line("ERROR: %s", job_file_failure_in_words(rc).c_str());
        quarn_finish(rc);
    }
    log_line("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);
    // An override that is no number counts as not given.
    if (std::isfinite(options.memory_override) && options.memory_override > 0)
        vm.memory_size_mb = std::ceil(options.memory_override);
    rc = check_job_values(vm);
    if (rc) {
        log_line("ERROR: The job cannot run with this job file; it ends with status %d (%s).", rc,
                 error_text(rc));
        quarn_finish(rc);
    }
    // A networked job's cable is connected by the first pass, whatever state a registered or
    // restored VM brings along.
    vm.network_blocked = vm.enable_network;
    prepare_shared_directory(vm);
    // Comes after the parse because the file names depend on the job's floppy, cache disk and ISO
    // switches.
    name_machine(vm, ctx.init_data, options, quarn_in_standalone_mode());
    vm.cpu_count_text = cpu_count_text(ctx.init_data.ncpus, options.ncpus_override);
}

// A port of the last run is this job's again only once reserved: a job that started meanwhile
// may have picked it.
void reclaim_checkpoint_port(int& port) {
    int was = port;
    if (!reclaim_port(port))
        log_line("Port %d of the last run is now another process's: a new one is picked.", was);
}

// A checkpoint of another job is not read: the job starts from the cleared record.
void restore_run_state(VBOX_BASE& vm, VBOX_CHECKPOINT& checkpoint, DRIVER_RUN& run,
                       bool read_checkpoint) {
    if (read_checkpoint)
        checkpoint.parse();
    run.elapsed_time = checkpoint.elapsed_time;
    run.current_cpu_time = checkpoint.cpu_time;
    vm.pf_host_port = checkpoint.webapi_port;
    vm.remote_desktop_port = checkpoint.remote_desktop_port;
    reclaim_checkpoint_port(vm.pf_host_port);
    reclaim_checkpoint_port(vm.remote_desktop_port);
    run.checkpoint_elapsed = run.elapsed_time;
    run.cpu_time_at_start = run.checkpoint_cpu = run.current_cpu_time;
    vm.checkpoint_snapshot = checkpoint_snapshot_name(run.elapsed_time);
}

// An earlier run that died while it took the VM apart for the job's end: a guest that completed
// has done its work, and an end that run recorded stands. The job ends with that result and the
// tear-down is completed; the VM (without its snapshot, perhaps its disk) is not started again.
void finish_if_ended_earlier(DRIVER_CONTEXT& ctx) {
    ctx.vm.machine_name = ctx.vm.machine_base_name;
    completing_earlier_end(true);
    check_completion(ctx);
    int status = 0;
    if (!recorded_job_end(ctx.vm.job_identity, status)) {
        completing_earlier_end(false);
        return;
    }
    log_line(
        "The job ended with status %d in an earlier run, which stopped while it took the VM "
        "apart; the VM is taken apart now.",
        status);
    end_after_tear_down(ctx.vm.tear_down_machine());
    quarn_finish(status);
}

void bring_up(DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    int rc = vm.bring_up_machine(ctx.run.current_cpu_time > 0);
    if (rc == 0) {
        forget_tool_deaths();
        // The guest starts from its beginning; the CPU time it used stays counted.
        if (vm.checkpoint_lost)
            ctx.run.elapsed_time = ctx.run.checkpoint_elapsed = 0;
        return;
    }
    if (vm.register_only && rc == ERR_FOPEN_FAILED && vm.check_registration() == 0) {
        // A register-only run keeps its registration and ends well; a build that failed with
        // the same code still counts as a failure.
        quarn_finish(EXIT_STATUS_SUCCESS);
    }
    // The failure scans must see the log of the start that just failed.
    vm.read_machine_log(vm.machine_log_text, true, VBOX_LOG_TAIL_BYTES);
    handle_start_failure(rc, ctx);
}

// Polls once a second until the VM is online or the time is up, and gives the job up for now in
// the second case.
void wait_until_online(VBOX_BASE& vm) {
    double deadline = now_seconds() + ONLINE_WAIT_SECONDS;
    for (;;) {
        vm.refresh_state(false);
        // A VM that is online but still restoring is not ready yet, so the wait goes on.
        if (vm.is_online && !vm.is_restoring)
            break;
        sleep_seconds(1);
        if (now_seconds() > deadline)
            break;
    }
    // Lowered only after the wait, so the guest's start is not slowed by the low priority.
    vm.lower_machine_priority();
    vm.refresh_state(true);
    // Both conditions are needed. A VM that came online after 40 seconds and is down again at this
    // refresh has not timed out; the supervision loop then handles it as a stopped VM.
    if (!vm.is_online && now_seconds() >= deadline) {
        log_line("NOTE: VM failed to enter an online state within the timeout period.");
        log_line(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        vm.restore_machine_priority();
        vm.power_off_machine();
        exit_temporarily("VM Hypervisor failed to enter an online state in a timely fashion.",
                         false);
    }
}

// The guest's first data and the announcements of its services, then the first checkpoint
// file with the ports now in force.
void serve_guest(DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    write_floppy_init_data(ctx.init_data, vm);
    announce_web_application(vm);
    announce_remote_desktop(vm);
    // Copied after the announcements and saved with the clocks; restore_run_state gives the same
    // ports back to the VM in the next run.
    ctx.checkpoint.webapi_port = vm.pf_host_port;
    ctx.checkpoint.remote_desktop_port = vm.remote_desktop_port;
    ctx.checkpoint.update(ctx.run.elapsed_time, ctx.run.current_cpu_time);
}

}  // namespace

void start_driver_runtime() {
    quarn_start_diagnostics(QUARN_DIAG_DEFAULTS);
    // The braces initialise the options that are not set below, so none holds a random value.
    RUNTIME_OPTIONS options{};
    options.primary_process = 1;
    options.watch_client = 1;
    options.accept_control_messages = 1;
    quarn_start_runtime(options);
}

// Scales the value to 0..1, spreads it over 100000 and takes the rest modulo 600. An input of
// 2147483647 gives 100000 and so 400; an input of 0 gives 0.
int checkpoint_offset_from_random(int random_value) {
    double r = random_value / 2147483647.0;
    return static_cast<int>(r * 100000) % 600;
}

double seed_checkpoint_offset() {
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    struct stat st;
    unsigned seed = static_cast<uint32_t>(now);
    if (stat("vm_image.vdi", &st) == 0)
        seed = static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtime) * now);
    // The product is formed in 64 unsigned bits and cut to 32, so an overflow just wraps. Mixing
    // in the image's time lets jobs started in the same second get different offsets; without an
    // image the clock alone is the seed.
    srand(seed);
    return checkpoint_offset_from_random(rand());
}

std::string cpu_count_text(double ncpus, double ncpus_override) {
    // A count that is not a finite number counts as not given.
    if (!std::isfinite(ncpus))
        ncpus = 0;
    if (!std::isfinite(ncpus_override))
        ncpus_override = 0;
    if (ncpus <= 1 && ncpus_override <= 1)
        return "1";
    // A non-zero override wins even when it is smaller, and fractions round up: 4 processors with
    // an override of 1.5 give 2, and 2.5 without an override gives 3.
    double count = std::ceil(ncpus_override != 0 ? ncpus_override : ncpus);
    // The bounds are tested on the double because casting one outside int's range is undefined. A
    // negative override ends up as 1.
    int whole = count < 1                               ? 1
                : count >= static_cast<double>(INT_MAX) ? INT_MAX
                                                        : static_cast<int>(count);
    return std::to_string(whole);
}

void name_machine(VBOX_BASE& vm, const APP_INIT_DATA& aid, const DRIVER_OPTIONS& options,
                  bool standalone) {
    char name[256];
    vm.machine_base_name = VBOX_MACHINE_NAME_PREFIX;
    vm.disk_image_file = "vm_image.vdi";
    // Standalone runs use fixed names and ignore the image number and the slot.
    if (standalone) {
        vm.machine_base_name += "standalone";
        vm.machine_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(name, sizeof name, "%s.%s", "vm_floppy", "img");
            vm.floppy_image_file = name;
        }
    } else {
        // The name is derived from the result name alone, so later runs of the same job find the
        // same VM and the same recorded end. Sixteen hexadecimal digits of the digest follow the
        // prefix.
        std::string digest = md5_of_block(reinterpret_cast<const unsigned char*>(aid.result_name),
                                          static_cast<int>(strlen(aid.result_name)));
        vm.machine_base_name += digest.substr(0, 16);
        vm.machine_description = aid.result_name;
        if (options.image_number != 0) {
            // Image number 2 gives "vm_image_2.vdi"; 0 keeps the plain name.
            snprintf(name, sizeof name, "%s_%d.%s", "vm_image", options.image_number, "vdi");
            vm.disk_image_file = name;
        }
        if (vm.enable_floppyio) {
            snprintf(name, sizeof name, "%s_%d.%s", "vm_floppy", aid.slot, "img");
            vm.floppy_image_file = name;
        }
    }
    if (vm.enable_cache_disk)
        vm.cache_disk_file = "vm_cache.vdi";
    if (vm.enable_isocontextualization)
        vm.iso_image_file = "vm_isocontext.iso";
}

void run_guestkeeper(int argc, char** argv) {
    APP_INIT_DATA init_data;
    VBOX_CHECKPOINT checkpoint;
    DRIVER_RUN run;

    // A mistyped option still starts a job; the person at the terminal should hear of it.
    unique_fd terminal = terminal_behind_stderr();
    start_driver_runtime();
    log_line("guestkeeper (%d.%d.%d): starting", GK_VERSION_MAJOR, GK_VERSION_MINOR,
             GK_VERSION_PATCH);
    report_ignored_arguments(argc, argv, terminal.get());
    terminal.reset();
    quarn_read_init_data_file();
    quarn_copy_init_data(init_data);

    // Owned for the whole process; every way out goes through the runtime's exits.
    VBOX_BASE* vm = create_job_machine();
    DRIVER_CONTEXT ctx{*vm, init_data, checkpoint, run};

    parse_command_line(argc, argv, run.options);
    vm->register_only = run.options.register_only;
    run.checkpoint_offset = seed_checkpoint_offset();
    log_line("Feature: Checkpoint interval offset (%d seconds)",
             static_cast<int>(run.checkpoint_offset));
    if (run.options.trickle_interval > 0)
        log_line("Feature: Enabling trickle-ups (Interval: %f)", run.options.trickle_interval);

    examine_host(*vm, init_data);
    load_job(ctx);

    bool checkpoint_is_ours = claim_job_records(ctx);
    restore_run_state(*vm, checkpoint, run, checkpoint_is_ours);
    watch_client_during_commands(ctx);
    finish_if_ended_earlier(ctx);
    if (vm->job_duration != 0 && run.elapsed_time > vm->job_duration) {
        // No finish call, but the slot lock is released like on every other way out.
        runtime_exit(EXIT_STATUS_DURATION_USED);
    }

    bring_up(ctx);
    log_line("Reporting VM Process ID to QUARN.");
    send_full_status(ctx);
    wait_until_online(*vm);
    serve_guest(ctx);

    runtime_status.reread_app_info = 1;
    supervise(ctx);
}
