// The entry point's start-up: the runtime, the host checks, the job, the slot, the VM's names,
// the run state, the bring-up and the guest's first data; then the supervision loop.
#pragma once

#include <string>

#include "driver/run_state.h"

// The whole run; it ends the process through the runtime's exits and never returns.
[[noreturn]] void run_guestkeeper(int argc, char** argv);

// The diagnostics (the job log in "stderr.txt") and the runtime as the driver runs them: the
// primary process, watching the client and taking its control messages.
void start_driver_runtime();

// Random offset, 0 to 599 whole seconds, added to the first checkpoint interval of a run.
// Seeds the generator from the disk image's modification time and the clock.
double seed_checkpoint_offset();
int checkpoint_offset_from_random(int random_value);

// The VM's names and file names from the mode, the init data and the options.
void name_machine(VBOX_BASE& vm, const APP_INIT_DATA& init_data, const DRIVER_OPTIONS& options,
                  bool standalone);
// The processor count given to the VM, as decimal text: at least 1, at most INT_MAX; a count
// that is not a finite number counts as not given.
std::string cpu_count_text(double init_data_ncpus, double ncpus_override);
