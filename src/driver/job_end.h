// The end of a job, decided before its VM is taken apart and kept in the slot: a run killed
// during the tear-down (which deletes the snapshot and the disk image) leaves the record, and
// the next run of the same job completes the tear-down and ends the job with the same status
// instead of starting a VM that no longer has its checkpoint or its disk. The record is removed
// once the finish file is written; one that names another job is removed and never acted on.
#pragma once

#include <string>

#include "jobs/job_identity.h"

// "vbox_job_end.txt": the VM's name, the status and the job's identity, a line each, written
// as a whole record. A record that cannot be written is logged; the job still ends.
void record_job_end(const JOB_IDENTITY& job, int status);

// The status that this job recorded; false when there is none. A record of another job (or
// one that names no job) is logged, removed and counts as none. The job's disk image may be
// gone: the tear-down deletes it.
bool recorded_job_end(const JOB_IDENTITY& job, int& status);

// Removes the record (after the finish file is written).
void forget_job_end();
