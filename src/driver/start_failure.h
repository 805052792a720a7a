// What a failed bring-up means: a temporary exit (the client retries the job later) or a final
// end, with the message the volunteer sees in the job log.
#pragma once

#include "driver/run_state.h"

enum class START_FAILURE_KIND { TEMPORARY, FINAL, FINAL_KEEP_VM, FINAL_WITH_LOGS };

struct START_FAILURE {
    START_FAILURE_KIND kind;
    const char* message;  // logged with "\n%s", or null
    const char* reason;   // reason of a temporary exit
    int status;           // status of a final end
};

// The first matching row of the start-failure table for a non-zero bring-up result. The log
// tests look at vm.machine_log_text.
START_FAILURE classify_start_failure(int result, VBOX_BASE& vm);

// Carries out the row: a temporary exit, or the final end through quarn_finish.
void handle_start_failure(int result, DRIVER_CONTEXT& ctx);
