// Clock, sleeping, signalling single processes, and a snapshot of the /proc process table
// for CPU-time sums and for acting on this program's descendants.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/files.h"  // load_file_alloc, load_file_string

// Wall-clock seconds since the epoch, with microseconds.
double now_seconds();

// Waits about seconds - 0.01 s. Signals (the 100 ms SIGALRM among them) do not shorten the
// wait: the remaining time is recomputed from the clock after every interruption.
void sleep_seconds(double seconds);

// SIGKILL to pid. 0, or ERR_KILL_FAILED when kill() fails. A pid of 0 or below is never
// signalled (it would reach a whole process group): ERR_KILL_FAILED without sending.
int kill_process(int pid);

// false only when a signal-0 probe fails with ESRCH (another user's process exists).
bool process_exists(int pid);

// One process found in /proc.
struct PROCESS_RECORD {
    int pid = 0;
    int parent_pid = 0;
    double virtual_size = 0;      // bytes
    double resident_size = 0;     // bytes
    int page_faults = 0;          // minor plus major
    double user_time = 0;         // seconds
    double kernel_time = 0;       // seconds
    bool platform_owned = false;  // this program, or a command name containing "quarn"
    bool low_priority = false;    // priority field equals 39
    char command_name[256] = {};
    bool visited = false;
    std::vector<int> children;
};

using PROCESS_TABLE = std::map<int, PROCESS_RECORD>;

// Fills table from /proc (processes that vanish meanwhile are skipped) and links children
// to parents. Always 0; an unreadable /proc leaves the table empty, with a line on stderr.
int procinfo_setup(PROCESS_TABLE& table);

// CPU seconds (user + kernel) of pid and all its descendants; 0 when pid is not found. Walks
// the tree through its own entries ("/proc/PID/task/*/children"), so its cost follows the
// tree, not the host's process count; where the kernel has no such files, the full scan.
double process_tree_cpu_time(int pid);
// The same from a full scan of /proc (procinfo_setup): one read per host process.
double process_tree_cpu_time_scanned(int pid);

// pids := every descendant of pid, depth first (pid itself not included).
void list_descendants(int pid, std::vector<int>& pids);

// SIGCONT (resume) or SIGSTOP to every descendant of this program; kill errors ignored.
void stop_or_continue_descendants(bool resume);

// child_pid 0: SIGTERM to every descendant, no wait. Otherwise SIGTERM to child_pid, up to
// 10 s for the descendants to be reaped, then SIGTERM to every descendant, twice listed.
void terminate_descendants(int child_pid);
