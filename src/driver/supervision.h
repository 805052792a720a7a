// The supervision loop: one pass about every second until one of the job's ends is reached.
#pragma once

#include "driver/run_state.h"

// The preference limits on the VM: CPU cap always, network cap when a limit is set.
void apply_throttles(const APP_INIT_DATA& init_data, VBOX_BASE& vm);
// CPU cap in percent, 1 to 100: 0 means no limit (100), below 1 becomes 1. A limit that is
// not a finite number counts as none.
int cpu_cap_percent(double cpu_usage_limit);
// Network cap in KiB/s, 0 to INT_MAX, from the smaller of the two non-zero byte limits; 0 means
// no cap. A limit that is not a finite number counts as none.
int network_cap_kilobytes(double max_bytes_sec_up, double max_bytes_sec_down);

// A status report with the VM's process id and the network totals: 0, or -103 when the client
// has not taken the previous report yet.
int send_full_status(DRIVER_CONTEXT& ctx);

// The client's quit request or a lost client (the VM powered off, a temporary exit) and its
// abort request (the VM torn down, the job finished with 194), as a pass carries them out;
// nothing when none is pending.
void obey_client_requests(DRIVER_CONTEXT& ctx);

// The guest's completion file: when it is there, the VM is torn down and the job finished with
// the file's status (and its message when it asks for a notice); otherwise nothing happens.
void check_completion(DRIVER_CONTEXT& ctx);

// One pass, steps in their order. Returns only when the job goes on (every end of the job
// leaves the process through the runtime's exits).
void supervision_pass(DRIVER_CONTEXT& ctx);

// Adds the pass's time to the clocks and sleeps what is left of the second.
void pace_pass(DRIVER_CONTEXT& ctx, double pass_started);
// Elapsed seconds a pass of the given duration counts for, and the sleep after it.
double pass_elapsed_increment(double duration, double& sleep_time);

[[noreturn]] void supervise(DRIVER_CONTEXT& ctx);
