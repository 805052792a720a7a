/*
 * Maps a QEMU status string to a QEMU_STATE by searching a constant table whose rows pair a
 * display name with a bit mask, which make() unpacks into separate bools. The states without a
 * process bypass the table and call make() directly. No state is kept between calls, so disk_full
 * has to come from the caller.
 */
#include "hypervisor/qemu/qemu_state.h"

namespace {

// Distinct bits, so a row can combine them: ONLINE | PAUSED is 3 and sets both bools. CRASHED rows
// omit ONLINE, so a crashed VM counts as not online.
enum FLAGS : unsigned {
    OFFLINE = 0,
    ONLINE = 1,
    PAUSED = 2,
    SAVING = 4,
    RESTORING = 8,
    CRASHED = 16,
};

struct ROW {
    const char* status;
    const char* name;
    unsigned flags;
};

// Every run state of QEMU 6 and 7 (qapi RunState).
const ROW rows[] = {
    {"running", "running", ONLINE},
    {"colo", "running", ONLINE},
    {"suspended", "running", ONLINE},  // the guest put itself to sleep (ACPI S3)
    {"paused", "paused", ONLINE | PAUSED},
    {"debug", "paused", ONLINE | PAUSED},
    {"prelaunch", "starting", ONLINE},
    {"inmigrate", "restoring", ONLINE | RESTORING},
    {"restore-vm", "restoring", ONLINE | RESTORING},
    {"save-vm", "saving", ONLINE | SAVING},
    {"finish-migrate", "saving", ONLINE | SAVING},
    {"postmigrate", "saving", ONLINE | SAVING},
    {"shutdown", "poweroff", OFFLINE},
    {"guest-panicked", "gurumeditation", CRASHED},
    {"internal-error", "gurumeditation", CRASHED},
    {"io-error", "gurumeditation", CRASHED},
    {"watchdog", "gurumeditation", CRASHED},
};

QEMU_STATE make(const std::string& name, unsigned flags) {
    QEMU_STATE s;
    s.name = name;
    s.is_online = flags & ONLINE;
    s.is_paused = flags & PAUSED;
    s.is_saving = flags & SAVING;
    s.is_restoring = flags & RESTORING;
    s.is_crashed = flags & CRASHED;
    return s;
}

}  // namespace

QEMU_STATE state_from_status(const std::string& status, bool disk_full) {
    // Must precede the search, where the "io-error" row would report a crash.
    if (status == "io-error" && disk_full)
        return make("paused", ONLINE | PAUSED);
    for (const ROW& r : rows) {
        if (status == r.status)
            return make(r.name, r.flags);
    }
    // A state of a later QEMU: the process is there and answers, so it counts as online.
    QEMU_STATE s = make(status, ONLINE);
    // make() leaves known at its default of true, so it is cleared here; the name stays QEMU's raw
    // status.
    s.known = false;
    return s;
}

QEMU_STATE powered_off_state() {
    return make("poweroff", OFFLINE);
}

QEMU_STATE saved_state() {
    return make("saved", OFFLINE);
}

QEMU_STATE aborted_state() {
    return make("aborted", CRASHED);
}
