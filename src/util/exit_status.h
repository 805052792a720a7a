// The process exit statuses that the client reads, by name. Negative error codes and the VM
// process's own exit status are passed through as they are.
#pragma once

constexpr int EXIT_STATUS_SUCCESS = 0;                // completion with 0, or a temporary exit
constexpr int EXIT_STATUS_GUEST_FAILED = 1;           // completion file with a non-zero status
constexpr int EXIT_STATUS_CRASH_SIGNAL = 193;         // a crash signal was caught
constexpr int EXIT_STATUS_ABORTED = 194;              // client abort, or the VM stopped early
constexpr int EXIT_STATUS_DURATION_USED = 197;        // the job's duration was used up at start
constexpr int EXIT_STATUS_GUEST_OUT_OF_MEMORY = 205;  // the guest ran out of memory
