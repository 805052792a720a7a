#include "driver/job_records.h"

#include <string>

#include "driver/guest_exchange.h"
#include "driver/job_end.h"
#include "driver/tool_deaths.h"
#include "driver/trickle_handover.h"
#include "hypervisor/vbox_vm.h"
#include "jobs/vbox_checkpoint.h"
#include "runtime/runtime.h"
#include "util/log.h"

namespace {

// The job whose records the end removes (the process has one).
VBOX_BASE* ended_job = nullptr;

// A job without a disk image is known by its disc.
const std::string& identifying_image(const VBOX_BASE& vm) {
    return vm.enable_isocontextualization ? vm.iso_image_file : vm.disk_image_file;
}

}  // namespace

bool claim_job_records(DRIVER_CONTEXT& ctx) {
    VBOX_BASE& vm = ctx.vm;
    vm.job_identity = identify_job(vm.machine_base_name, identifying_image(vm));
    ctx.checkpoint.belongs_to(vm.job_identity);
    ended_job = &vm;
    quarn_set_after_finish(remove_ended_job_records);
    std::string why;
    bool other = checkpoint_of_other_job(vm.job_identity, why);
    if (other) {
        log_line(
            "vbox_checkpoint.xml belongs to another job (%s): it is removed, and this job starts "
            "from its beginning.",
            why.c_str());
        if (remove_checkpoint_files() != 0)
            log_line("ERROR: can't remove the checkpoint files of the other job");
    }
    return !other;
}

int save_checkpoint(DRIVER_CONTEXT& ctx) {
    // A VM whose build is not on record would be taken for half-built, and its checkpoint lost.
    if (int rc = ctx.vm.record_build_if_missing())
        return rc;
    return ctx.checkpoint.update(ctx.run.elapsed_time, ctx.run.current_cpu_time);
}

void remove_ended_job_records() {
    if (remove_checkpoint_files() != 0)
        log_line("ERROR: can't remove the checkpoint files of the ended job");
    forget_job_end();
    forget_tool_deaths();
    forget_trickle_handover();
    // The guest's own record of its end, which would end the next job in the folder at once.
    if (ended_job)
        remove_completion_file(*ended_job);
}
