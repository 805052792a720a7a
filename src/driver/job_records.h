// The records that belong to this job in the slot: the built VM's ("vbox_built_machine.txt"),
// the checkpoint's ("vbox_checkpoint.xml" with its port files and "vbox_checkpoint_job.txt") and
// the end's ("vbox_job_end.txt"). Each names the job (jobs/job_identity.h); one of another job
// found at the start is removed (the checkpoint) or set aside (the build and end records, whose
// readers log and drop them) and never acted on; the checkpoint's and the end's are removed once
// the finish file is written. The built VM's record lives as long as the VM it names.
#pragma once

#include "driver/run_state.h"

// Names this job for the VM object and the checkpoint, removes another job's checkpoint (logged
// in one line) and arranges the removal of the job's records after its finish file. Call once
// the VM's names are set, before the checkpoint is read. Whether the slot's checkpoint file, if
// any, may be read: false when it is another job's (even one that could not be removed).
bool claim_job_records(DRIVER_CONTEXT& ctx);

// Saves the checkpoint taken at the run's current clocks: the built VM's record first when it
// is not there yet, then the checkpoint file. 0, or the failed write's code (logged).
int save_checkpoint(DRIVER_CONTEXT& ctx);

// Removes the checkpoint's records, the end record, the count of dead tools, a trickle
// hand-over's record and the guest's completion file (after the finish file is written).
void remove_ended_job_records();
