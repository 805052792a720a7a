/*
 * Passes a trickle-up from a trigger file to the runtime in a fixed order: stage, write the
 * record, publish, remove the trigger, remove the record. The record and the staged file together
 * show how far a killed run got. Recovery has to run before the next hand-over, which replaces the
 * record.
 */
#include "driver/trickle_handover.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "runtime/trickle.h"
#include "util/durable_files.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/path_beneath.h"

namespace {

const char HANDOVER_RECORD[] = "vbox_trickle_handover.txt";
const char HANDOVER_TEMPORARY[] = "vbox_trickle_handover.txt.new";

// The widest integer types, so that the fields print and scan with %ju and %jd whatever the widths
// of dev_t, ino_t and off_t.
struct TRIGGER_IDENTITY {
    uintmax_t device = 0, inode = 0;
    intmax_t size = 0, seconds = 0, nanoseconds = 0;
};

TRIGGER_IDENTITY identity_of(const struct stat& st) {
    TRIGGER_IDENTITY id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.seconds = st.st_mtim.tv_sec;
    id.nanoseconds = st.st_mtim.tv_nsec;
    return id;
}

bool same_identity(const TRIGGER_IDENTITY& a, const TRIGGER_IDENTITY& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// One line of identity, then the name.
bool write_record(const std::string& name, const TRIGGER_IDENTITY& id) {
    // Five 64-bit numbers of at most 20 characters, five separators and the terminator need 106
    // bytes.
    char line[128];
    snprintf(line, sizeof line, "%ju %ju %jd %jd %jd\n", id.device, id.inode, id.size, id.seconds,
             id.nanoseconds);
    int error = 0;
    return write_file_atomically(HANDOVER_RECORD, HANDOVER_TEMPORARY, line + name, true, error) ==
               0 &&
           sync_directory(".");
}

bool read_record(std::string& name, TRIGGER_IDENTITY& id) {
    std::string text;
    if (load_file_string(HANDOVER_RECORD, text, 4096) != 0)
        return false;
    size_t line_end = text.find('\n');
    if (line_end == std::string::npos)
        return false;
    // A failed scan can leave id partly filled, so callers must not use it after false.
    if (sscanf(text.c_str(), "%ju %ju %jd %jd %jd", &id.device, &id.inode, &id.size, &id.seconds,
               &id.nanoseconds) != 5)
        return false;
    // Everything after the first line end is the name, so a name that itself holds a line break
    // comes back whole.
    name = text.substr(line_end + 1);
    return true;
}

void remove_record() {
    unlink(HANDOVER_RECORD);
    sync_directory(".");
}

// A trigger file the guest rewrote since it was read is a new trickle: it stays. true when
// the file read was there and was removed.
bool remove_trigger_if_unchanged(int shared_fd, const std::string& name,
                                 const TRIGGER_IDENTITY& read) {
    struct stat now;
    return stat_beneath(shared_fd, name, now) && same_identity(identity_of(now), read) &&
           remove_file_beneath(shared_fd, name) == 0;
}

}  // namespace

int hand_over_trigger_trickle(int shared_fd, const std::string& name, const std::string& text,
                              const struct stat& st) {
    int rc = quarn_stage_trickle_up(name.c_str(), text.c_str());
    if (rc != 0)
        return rc;
    TRIGGER_IDENTITY id = identity_of(st);
    if (!write_record(name, id)) {
        // The failure may have come after the record was in place, in the directory sync, so both
        // names are cleared before the staged file goes.
        unlink(HANDOVER_TEMPORARY);
        remove_record();
        quarn_discard_staged_trickle_up();
        return ERR_WRITE_FAILED;
    }
    rc = quarn_publish_trickle_up();
    if (rc != 0) {
        // The record goes first: without it a staged file left behind means nothing.
        remove_record();
        quarn_discard_staged_trickle_up();
        return rc;
    }
    remove_trigger_if_unchanged(shared_fd, name, id);
    remove_record();
    return 0;
}

void finish_interrupted_trickle_handover(int shared_fd) {
    struct stat st;
    if (lstat(HANDOVER_RECORD, &st) != 0)
        return;
    std::string name;
    TRIGGER_IDENTITY id;
    if (!read_record(name, id)) {
        unlink(HANDOVER_RECORD);  // a damaged record names nothing
        return;
    }
    if (quarn_trickle_up_staged()) {
        // Same order as after a failed publish: if the staged file went first, a kill in between
        // would leave a lone record, which reads as handed over, and the unsent trigger would be
        // deleted.
        remove_record();
        quarn_discard_staged_trickle_up();
        return;
    }
    // A record of another job's trigger matches no file of this one and goes silently.
    if (remove_trigger_if_unchanged(shared_fd, name, id))
        log_line("The trickle of %s was handed over before the last run ended: not sent again.",
                 name.c_str());
    remove_record();
}

void forget_trickle_handover() {
    struct stat st;
    // Looking first spares the usual end of a job, with no record, a directory sync.
    if (lstat(HANDOVER_RECORD, &st) == 0)
        remove_record();
}
