// Standard streams into the slot's log files, and the crash-signal handler.
#pragma once

// Flag bits of quarn_start_diagnostics.
constexpr int QUARN_DIAG_SAVE_STDERR = 0x0008;         // copy stderr.txt to stderr.old first
constexpr int QUARN_DIAG_SAVE_STDOUT = 0x0010;         // copy stdout.txt to stdout.old first
constexpr int QUARN_DIAG_APPEND_STDERR = 0x0020;       // stderr appended to its file, unbuffered
constexpr int QUARN_DIAG_APPEND_STDOUT = 0x0040;       // stdout appended to its file
constexpr int QUARN_DIAG_TRUNCATE_STDERR = 0x0080;     // stderr truncated, unbuffered
constexpr int QUARN_DIAG_TRUNCATE_STDOUT = 0x0100;     // stdout truncated
constexpr int QUARN_DIAG_PER_USER_DIRECTORY = 0x2000;  // files in $HOME/.QUARN
// What the driver passes: stderr appended to "stderr.txt" in the slot.
constexpr int QUARN_DIAG_DEFAULTS = 0x227;

// Once per process: 0; -178 when already set up (even after a failed set-up)
// or when both modes of one stream are asked for; -108 when a stream cannot
// be reopened on its file (the signal handlers are then not installed).
int quarn_start_diagnostics(int flags);

// Writes the signal's text to stderr; for crash signals also a stack trace,
// then ends the process at once with the diagnostics exit code (193 unless
// runtime_exit was already ending it with another status).
extern "C" void quarn_catch_signal(int signal_number);

// True while diagnostics are set up (runtime_exit clears it).
bool quarn_diagnostics_set_up();
// Called by runtime_exit as it ends the process: diagnostics no longer count as
// set up, and a crash from now on ends the process with status.
void quarn_set_diagnostics_exit_code(int status);
