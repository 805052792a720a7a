// The end of a job, decided before its VM is taken apart and kept in the slot: a run killed
// during the tear-down (which deletes the snapshot and the disk image) leaves the record, and
// the next run in the slot completes the tear-down and ends the job with the same status
// instead of starting a VM that no longer has its checkpoint or its disk.
#pragma once

#include <string>

// "vbox_job_end.txt": the VM's name and the status, a line each, written whole or not at all.
// A record that cannot be written is logged; the job still ends.
void record_job_end(const std::string& machine_name, int status);

// The end of a job whose tear-down stopped because VirtualBox did not answer: the run exits
// temporarily, and the next run, finding the record (or the guest's completion file), completes
// the tear-down and ends the job; a job never ends for good with its VM still registered.
// Returns only when the temporary exit file cannot be written.
void defer_job_end();

// The status recorded for the VM of that name; false when there is none (a record of another
// VM is an earlier job's, and counts as none).
bool recorded_job_end(const std::string& machine_name, int& status);
