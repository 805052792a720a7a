#include "driver/start_failure.h"

#include "driver/job_end.h"
#include "driver/supervision.h"
#include "driver/tool_deaths.h"

#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "jobs/vbox_checkpoint.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/process.h"

namespace {

// Shared by three rows: an abandoned bring-up, a VM that was already running and a locked session.
const char* const CLEAN_UP_REASON = "VM environment needed to be cleaned up.";

const char* const CLEAN_UP_MESSAGE =
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";

const char* const ALREADY_RUNNING_MESSAGE =
    "   NOTE: VM was already running.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const REGISTRATION_UNKNOWN_MESSAGE =
    "   NOTE: VirtualBox did not say whether this job's VM is registered.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const SNAPSHOT_RESTORE_CRASH_MESSAGE =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";

const char* const SESSION_LOCK_MESSAGE =
    "   NOTE: VM session lock error encountered.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// The reference page named in the BIOS note.
#define VIRTUALIZATION_REFERENCE_URL "https://en.wikipedia.org/wiki/X86_virtualization"

// The address is joined in by literal concatenation, which works with a macro but not with a const
// char* constant.
const char* const ACCEL_DISABLED_MESSAGE =
    "   NOTE: QUARN has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: " VIRTUALIZATION_REFERENCE_URL
    "\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

const char* const ACCEL_UNSUPPORTED_MESSAGE =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
    "to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";

const char* const ACCEL_IN_USE_MESSAGE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";

// A tool that did not answer leaves the VM and its snapshot as they were; a final end would tear
// them down and lose the last checkpoint, so the job is tried again later instead.
const char* const HYPERVISOR_HUNG_MESSAGE =
    "   NOTE: VirtualBox did not answer in time while the VM was being started.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// The service gone while the VM was built or started is no failed restore: what was half-built
// is rebuilt by the next run (it was never recorded as built), and nothing of the job is lost.
const char* const SERVICE_GONE_MESSAGE =
    "   NOTE: The VirtualBox service (VBoxSVC) went away while the VM was being built or started.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// A tool that died says nothing about the job; its VM and snapshot are kept for the next run.
const char* const TOOL_DIED_MESSAGE =
    "   NOTE: VBoxManage died without an answer while the VM was being started.\n"
    "    The VM and its checkpoint are kept, and this job will be rescheduled for another time.\n";

const char* const HOST_MEMORY_MESSAGE =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// The same two rows for a QEMU job, in its hypervisor's name.
const char* const QEMU_HUNG_MESSAGE =
    "   NOTE: QEMU did not answer in time while the VM was being started.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const QEMU_HOST_MEMORY_MESSAGE =
    "   NOTE: QEMU has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// The message may be null, and then only the reason is passed on. The status of 0 is a filler that
// a temporary exit does not read.
START_FAILURE temporary(const char* message, const char* reason) {
    return {START_FAILURE_KIND::TEMPORARY, message, reason, 0};
}

// The reason stays null because only temporary exits read it.
START_FAILURE final_end(START_FAILURE_KIND kind, const char* message, int status) {
    return {kind, message, nullptr, status};
}

}  // namespace

bool tool_died(int result) {
    return result == ERR_SIGNAL_CAUGHT || result == ERR_SYSTEM_IO;
}

START_FAILURE classify_start_failure(int result, VBOX_BASE& vm, int tool_deaths_before) {
    const bool qemu = vm.hypervisor == "qemu";
    if (result == VBOX_BRING_UP_ABANDONED)
        return temporary(CLEAN_UP_MESSAGE, CLEAN_UP_REASON);
    if (result == VBOX_REGISTRATION_UNKNOWN)
        return temporary(REGISTRATION_UNKNOWN_MESSAGE,
                         "VM Hypervisor did not report whether the VM is registered.");
    if (result == ERR_PROCESS_DIDNT_EXIT)
        return temporary(ALREADY_RUNNING_MESSAGE, CLEAN_UP_REASON);
    if (result == ERR_INVALID_PARAM)
        return temporary(nullptr, "Please upgrade QUARN to the latest version.");
    // QEMU's own deadlines (an unanswered monitor) end with -182: it has no process id to wait
    // for, so there the code is a hung hypervisor, as a tool's deadline is for VirtualBox.
    if (result == ERR_TOOL_TIMEOUT || (qemu && result == ERR_TIMEOUT))
        return temporary(qemu ? QEMU_HUNG_MESSAGE : HYPERVISOR_HUNG_MESSAGE,
                         "VM job unmanageable, restarting later.");
    if (static_cast<unsigned>(result) == static_cast<unsigned>(HV_STATUS_RPC_UNAVAILABLE)) {
        if (!vm.restore_failed)
            return temporary(SERVICE_GONE_MESSAGE,
                             "VM Hypervisor service went away while the VM was started.");
        return final_end(START_FAILURE_KIND::FINAL_KEEP_VM, SNAPSHOT_RESTORE_CRASH_MESSAGE,
                         ERR_EXEC_FAILED);
    }
    if (tool_died(result) && tool_deaths_before + 1 < TOOL_DEATHS_ENDING_THE_JOB)
        return {START_FAILURE_KIND::TEMPORARY_TOOL_DIED, TOOL_DIED_MESSAGE,
                "VM Hypervisor tool died while the VM was started.", 0};
    if (static_cast<unsigned>(result) == static_cast<unsigned>(HV_STATUS_SESSION_LOCKED))
        return temporary(SESSION_LOCK_MESSAGE, CLEAN_UP_REASON);
    if (vm.log_shows_accel_disabled())
        return final_end(START_FAILURE_KIND::FINAL, ACCEL_DISABLED_MESSAGE, ERR_EXEC_FAILED);
    if (vm.log_shows_accel_unsupported())
        return final_end(START_FAILURE_KIND::FINAL, ACCEL_UNSUPPORTED_MESSAGE, result);
    if (vm.log_shows_accel_in_use())
        return temporary(ACCEL_IN_USE_MESSAGE,
                         "Forign VM Hypervisor locked hardware acceleration features.");
    if (vm.log_shows_host_out_of_memory())
        return temporary(qemu ? QEMU_HOST_MEMORY_MESSAGE : HOST_MEMORY_MESSAGE,
                         "VM Hypervisor was unable to allocate enough memory to start VM.");
    return final_end(START_FAILURE_KIND::FINAL_WITH_LOGS, nullptr, result);
}

void handle_start_failure(int result, DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    DRIVER_RUN& run = ctx.run;
    const int deaths = recorded_tool_deaths(vm.machine_base_name);
    START_FAILURE row = classify_start_failure(result, vm, deaths);
    if (row.kind == START_FAILURE_KIND::TEMPORARY_TOOL_DIED) {
        record_tool_deaths(vm.machine_base_name, deaths + 1);
        log_line("VBoxManage died in %d start(s) of this VM in a row; the job ends at %d.",
                 deaths + 1, TOOL_DEATHS_ENDING_THE_JOB);
    } else {
        forget_tool_deaths();
    }
    if (row.kind == START_FAILURE_KIND::TEMPORARY ||
        row.kind == START_FAILURE_KIND::TEMPORARY_TOOL_DIED) {
        if (vm.machine_pid != 0)
            send_full_status(ctx);
        sleep_seconds(5);
        if (row.message)
            log_line("\n%s", row.message);
        quarn_exit_temporarily(run.exit_delay, row.reason, false);
        return;
    }
    if (row.kind != START_FAILURE_KIND::FINAL_KEEP_VM) {
        record_job_end(vm.machine_base_name, row.status);
        end_after_tear_down(vm.tear_down_machine());
    }
    ctx.checkpoint.update(run.elapsed_time, run.current_cpu_time);
    if (row.message)
        log_line("\n%s", row.message);
    if (row.kind == START_FAILURE_KIND::FINAL_WITH_LOGS)
        vm.dump_hypervisor_logs(true);
    quarn_finish(row.status);
}
