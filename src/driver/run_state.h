// The driver's run variables: the job's clocks, progress and network totals, the options of the
// command line, and what the guest last said through its trigger files. Owned by the entry point
// for the whole run; the supervision loop and the guest exchange work on them.
#pragma once

#include <string>

struct APP_INIT_DATA;
struct VBOX_CHECKPOINT;
class VBOX_BASE;

// What the command line sets.
struct DRIVER_OPTIONS {
    double trickle_interval = 0;  // "--trickle": seconds between periodic trickle-ups
    double ncpus_override = 0;    // "--ncpus"
    double memory_override = 0;   // "--memory_size_mb"
    int image_number = 0;         // "--vmimage"
    bool register_only = false;   // "--register_only"
};

struct DRIVER_RUN {
    double elapsed_time = 0;
    double current_cpu_time = 0;
    double cpu_time_at_start = 0;
    double checkpoint_elapsed = 0;
    double checkpoint_cpu = 0;
    double fraction_done = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    double checkpoint_offset = 0;
    DRIVER_OPTIONS options;
    int exit_delay = 86400;
    std::string guest_message;
    int guest_exit_status = 0;
    bool guest_notice = false;
    int pass_count = 0;
    double status_report_elapsed = 0;
    double net_poll_countdown = 600;
    bool net_totals_pending = false;
    // While the VM waits, paused, for room on a full disk: the free bytes it waits for (0: no
    // wait). And the free bytes when it was last resumed from such a wait.
    double disk_room_needed = 0;
    double disk_room_at_last_resume = 0;
};

// Everything one pass of the loop works on.
struct DRIVER_CONTEXT {
    VBOX_BASE& vm;
    APP_INIT_DATA& init_data;
    VBOX_CHECKPOINT& checkpoint;
    DRIVER_RUN& run;
};

// Seconds passed with every temporary exit whose delay is not fixed otherwise.
constexpr int DRIVER_DEFAULT_EXIT_DELAY = 86400;
