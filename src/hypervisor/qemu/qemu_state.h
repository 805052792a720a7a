// QEMU's run states in the VM object's terms: the name the state-change log lines show (the
// names VirtualBox uses, so that job logs read alike) and the five state flags.
#pragma once

#include <string>

struct QEMU_STATE {
    std::string name;  // "running", "paused", "saving", "gurumeditation", ...
    bool is_online = false;
    bool is_paused = false;
    bool is_saving = false;
    bool is_restoring = false;
    bool is_crashed = false;
    bool known = true;  // false for a status outside the table
};

// The state for a status of query-status ("running", "guest-panicked", ...). An "io-error" is a
// crash, unless disk_full: QEMU stopped the VM because a write met a full host disk (a
// BLOCK_IO_ERROR event said "nospace"), and the VM is paused, to go on once there is room.
QEMU_STATE state_from_status(const std::string& status, bool disk_full = false);

// States without a QEMU process.
QEMU_STATE powered_off_state();  // never started, or ended after a shutdown: "poweroff"
QEMU_STATE saved_state();        // ended after its state was saved: "saved"
QEMU_STATE aborted_state();      // ended without a shutdown event: "aborted", crashed
