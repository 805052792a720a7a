// The processes of the QEMU backend: tools run with a deadline, and what /proc says about a
// QEMU process that is not our child (QEMU daemonizes).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Runs argv (found through PATH, no shell) with its standard output and error merged into
// output, for at most timeout_seconds; a tool still running then is killed with its process
// group and reaped. exit_status: the tool's exit status, or -1 when it did not exit by itself.
// 0 when it exited with status 0, ERR_TIMEOUT, or ERR_EXEC_FAILED (could not start, ended by
// a signal or with another status: the output says why).
int run_tool(const std::vector<std::string>& argv, std::string& output, double timeout_seconds,
             int& exit_status);

// A /proc file, up to limit bytes: its size reads as 0, so it is read until its end.
std::string read_proc_text(const std::string& path, size_t limit = 1 << 20);
// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when there is no such process.
char process_state(int pid);
// true while pid is a process that has not ended: a zombie (QEMU daemonizes, so its end is
// reaped by init, sometimes seconds later) counts as ended.
bool process_running(int pid);
// true when pid is running and its command name says QEMU: a pid file can outlive its process
// and the number be given to another.
bool is_qemu_process(int pid);
// The NUL-separated arguments of pid's command line, empty when it cannot be read.
std::string process_command_line(int pid);
// User plus system CPU seconds of pid, all its threads; 0 when it cannot be read.
double process_cpu_seconds(int pid);
// setpriority for every thread of pid (QEMU's vCPU and I/O threads each have their own nice
// value). 0, or -1 when one of them failed (errno says why).
int set_threads_priority(int pid, int nice_value);
// The pid in a pid file, 0 when there is none or it is not a positive number.
int read_pid_file(const std::string& path);
