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

// After the tear-down for a job's end, with its result: returns when the job may end now.
// Otherwise (the tear-down stopped because VirtualBox did not answer, or the VM is still
// registered) the run exits temporarily, and the next run, finding the record (or the guest's
// completion file), completes the tear-down and ends the job. A run that completes an earlier
// run's end waits again only for a hung service: a VM that still cannot be removed is left to
// the next job in the slot rather than holding this one for good. Returns also when the
// temporary exit file cannot be written.
void end_after_tear_down(int tear_down_result);
// Whether this run completes the end that an earlier run recorded (false until said).
void completing_earlier_end(bool completing);
