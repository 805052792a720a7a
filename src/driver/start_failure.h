// What a failed bring-up means: a temporary exit (the client retries the job later) or a final
// end, with the message the volunteer sees in the job log.
#pragma once

#include "driver/run_state.h"

// TEMPORARY_TOOL_DIED is a temporary exit that counts a start whose tool died (tool_deaths.h).
enum class START_FAILURE_KIND {
    TEMPORARY,
    TEMPORARY_TOOL_DIED,
    FINAL,
    FINAL_KEEP_VM,
    FINAL_WITH_LOGS
};

struct START_FAILURE {
    START_FAILURE_KIND kind;
    const char* message;  // logged with "\n%s", or null
    const char* reason;   // reason of a temporary exit
    int status;           // status of a final end
};

// The first matching row of the start-failure table for a non-zero bring-up result. The log
// tests look at vm.machine_log_text; vm.restore_failed tells a failed restore from a service
// gone during the build or the start. tool_deaths_before: the starts before this one, in a row,
// whose tool died.
START_FAILURE classify_start_failure(int result, VBOX_BASE& vm, int tool_deaths_before = 0);

// Carries out the row: a temporary exit, or the final end through quarn_finish; counts a start
// whose tool died, and forgets the count on any other failure.
void handle_start_failure(int result, DRIVER_CONTEXT& ctx);
