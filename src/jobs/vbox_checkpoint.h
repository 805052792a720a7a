// The run state saved with every checkpoint: "vbox_checkpoint.xml" in the slot, plus the two
// port files "vbox_webapi.xml" and "vbox_remote_desktop.xml" for outside readers.
#pragma once

#include <cstdio>

#include "jobs/job_identity.h"

struct VBOX_CHECKPOINT {
    double elapsed_time;
    double cpu_time;
    int webapi_port;
    int remote_desktop_port;

    // The job the checkpoint belongs to, named by "vbox_checkpoint_job.txt" beside it (the
    // checkpoint file's own text is fixed). Once belongs_to set it, write() records it before the
    // first checkpoint file it writes, so a checkpoint file is never there without its job's
    // record.
    JOB_IDENTITY job;
    bool job_known = false;
    bool job_recorded = false;

    VBOX_CHECKPOINT() { clear(); }
    // Sets the job; its record counts as written when the slot's record already names it.
    void belongs_to(const JOB_IDENTITY& id);
    void clear();
    // Reads "vbox_checkpoint.xml"; fields the file does not mention keep their values, and so
    // do fields whose value is not a finite number of 0 or more (each such value is logged).
    // 0; -108 when the file can't be opened; -112 when the root is missing or the file ends early.
    int parse();
    // The same parse on an already opened file (not closed here).
    int parse_file(FILE* f);
    // Replaces "vbox_checkpoint.xml" as a whole record (synced, renamed, its folder synced) and
    // writes each port file when it is absent. 0; on a failed write of the checkpoint or of its
    // job's record it logs, keeps the previous file and returns a negative code.
    int write();
    // Sets the two times, then writes. The ports are set by the caller beforehand.
    int update(double elapsed, double cpu);
};

// Whether the slot holds a checkpoint file of another job than id: one whose record names
// another job, or that has no record; false without a checkpoint file. why: what differs.
bool checkpoint_of_other_job(const JOB_IDENTITY& id, std::string& why);
// Removes the checkpoint file, then its port files and its job's record, and syncs the slot.
// 0 or the first failure's code (what could not be removed stays).
int remove_checkpoint_files();
