// The slot's free space against what the job writes there. A checkpoint's snapshot and a saved
// state each write the VM's memory; a VM that the hypervisor paused because the host's disk
// filled waits, paused, until there is room again. A full disk never ends the job: the worst it
// does is a temporary exit that keeps the VM and its last checkpoint.
#pragma once

#include "driver/run_state.h"

// Kept free beyond the VM's memory: a saved state also holds the video memory and the devices'
// state, a snapshot starts new differencing images (their headers and block maps), and the job's
// own files (its log, the traces, the checkpoint record) must still be writable afterwards.
constexpr double DISK_SPACE_MARGIN_BYTES = 64.0 * 1024 * 1024;

// What a snapshot or a saved state of the VM may write: its memory and the margin.
double machine_state_bytes(const VBOX_BASE& vm);

// Free bytes on the file system of the slot (the current folder), as an unprivileged writer may
// use them; false when they cannot be learnt.
bool slot_free_bytes(double& bytes);

// Before a checkpoint's snapshot: true when the slot's file system has room for it (or its room
// cannot be learnt); otherwise false, with one log line naming both figures.
bool room_for_checkpoint(const VBOX_BASE& vm);
// Before the saved state of a temporary exit: the same, with its own log line.
bool room_for_saved_state(const VBOX_BASE& vm);
// After a snapshot failed: whether the slot is short of its room now (nothing logged).
bool slot_short_of_room(const VBOX_BASE& vm);

// In a running pass, before a pause is undone: true while the VM stays paused because the host's
// disk is full (logged once as the wait begins; the free space is looked at on every pass).
// False when the pause is none of the disk's, and when there is room again (logged): the caller
// then resumes the VM.
bool hold_for_full_disk(DRIVER_CONTEXT& ctx);

// A checkpoint was saved: the VM ran well since the last wait for room, whose need is forgotten.
void forget_disk_waits(DRIVER_RUN& run);
