#include "driver/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "hypervisor/vbox_vm.h"
#include "util/log.h"

namespace {

constexpr double MIB = 1024.0 * 1024.0;

double mib(double bytes) {
    return bytes / MIB;
}

}  // namespace

double machine_state_bytes(const VBOX_BASE& vm) {
    double memory = vm.memory_size_mb > 0 ? vm.memory_size_mb * MIB : 0;
    return memory + DISK_SPACE_MARGIN_BYTES;
}

bool slot_free_bytes(double& bytes) {
    struct statvfs fs;
    int rc;
    do {
        rc = statvfs(".", &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;
    bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    return true;
}

namespace {

// Whether the slot's file system has room for a saved state of the VM (also when its room cannot
// be learnt), with the two figures.
bool room_for_machine_state(const VBOX_BASE& vm, double& free_bytes, double& need) {
    need = machine_state_bytes(vm);
    return !slot_free_bytes(free_bytes) || free_bytes >= need;
}

}  // namespace

bool slot_short_of_room(const VBOX_BASE& vm) {
    double free_bytes = 0, need = 0;
    return !room_for_machine_state(vm, free_bytes, need);
}

bool room_for_checkpoint(const VBOX_BASE& vm) {
    double free_bytes = 0, need = 0;
    if (room_for_machine_state(vm, free_bytes, need))
        return true;
    log_line(
        "NOTE: Checkpoint skipped: the slot's disk has %.0f MiB free and the snapshot needs "
        "%.0f MiB. The last checkpoint stays; the next is tried when it is due.",
        mib(free_bytes), mib(need));
    return false;
}

bool room_for_saved_state(const VBOX_BASE& vm) {
    double free_bytes = 0, need = 0;
    if (room_for_machine_state(vm, free_bytes, need))
        return true;
    log_line(
        "NOTE: The VM's state is not saved: the slot's disk has %.0f MiB free and the saved "
        "state needs %.0f MiB. The VM is powered off instead; the job goes on from its last "
        "checkpoint.",
        mib(free_bytes), mib(need));
    return false;
}

namespace {

// The room a paused VM waits for: what its checkpoint needs, and more than it had when it was
// last resumed and filled the disk again at once.
double room_to_wait_for(const VBOX_BASE& vm, const DRIVER_RUN& run) {
    return std::max(machine_state_bytes(vm),
                    run.disk_room_at_last_resume + DISK_SPACE_MARGIN_BYTES);
}

void begin_disk_wait(DRIVER_CONTEXT& ctx, double free_bytes) {
    DRIVER_RUN& run = ctx.run;
    run.disk_room_needed = room_to_wait_for(ctx.vm, run);
    log_line(
        "NOTE: The host's disk is full: the hypervisor paused the VM. The slot's disk has %.0f MiB "
        "free and the VM needs %.0f MiB. The job waits, paused and keeping its work, and resumes "
        "the VM once that much is free (looked at every second).",
        mib(free_bytes), mib(run.disk_room_needed));
}

}  // namespace

bool hold_for_full_disk(DRIVER_CONTEXT& ctx) {
    DRIVER_RUN& run = ctx.run;
    VBOX_BASE& vm = ctx.vm;
    if (!vm.is_paused) {
        run.disk_room_needed = 0;
        return false;
    }
    if (run.disk_room_needed == 0 && !vm.paused_for_full_disk())
        return false;
    // A file system whose room cannot be learnt is left to the hypervisor: it pauses the VM
    // again when the disk is still full.
    double free_bytes = 0;
    if (!slot_free_bytes(free_bytes))
        return false;
    if (run.disk_room_needed == 0)
        begin_disk_wait(ctx, free_bytes);
    if (free_bytes < run.disk_room_needed)
        return true;
    log_line(
        "NOTE: The host's disk has room again: %.0f MiB free, the VM needs %.0f MiB. "
        "Resuming the VM.",
        mib(free_bytes), mib(run.disk_room_needed));
    run.disk_room_needed = 0;
    run.disk_room_at_last_resume = free_bytes;
    return false;
}

void forget_disk_waits(DRIVER_RUN& run) {
    run.disk_room_at_last_resume = 0;
}
