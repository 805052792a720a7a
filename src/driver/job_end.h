// The end of a job, decided before its VM is taken apart and kept in the slot: a run killed
// during the tear-down (which deletes the snapshot and the disk image) leaves the record, and
// the next run in the slot completes the tear-down and ends the job with the same status
// instead of starting a VM that no longer has its checkpoint or its disk.
#pragma once

#include <string>

// "vbox_job_end.txt": the VM's name and the status, a line each, written whole or not at all.
// A record that cannot be written is logged; the job still ends.
void record_job_end(const std::string& machine_name, int status);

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

// The status recorded for the VM of that name; false when there is none (a record of another
// VM is an earlier job's, and counts as none).
bool recorded_job_end(const std::string& machine_name, int& status);
