// Starts of the job's VM that failed because VBoxManage died (ended by a signal, or exited
// with status 1 and printed nothing) in a row. Such a start is tried again later, keeping the
// VM and its snapshot; only a run of them ends the job for good.
#pragma once

#include <string>

// Failed starts in a row after which the job ends: one dead tool is chance (the out-of-memory
// killer, the service restarting under it), a second in a row still happens while a host
// recovers; a third start, each a day apart, means the tool is broken on this host and
// retrying only holds the job back from another host.
constexpr int TOOL_DEATHS_ENDING_THE_JOB = 3;

// "vbox_tool_deaths.txt": the VM's name and the count, a line each, written whole or not at all
// (a record that cannot be written is logged, and counts as none). Owned by the job: a record
// of another VM counts as none, and it is removed once the VM started or the job ended.
int recorded_tool_deaths(const std::string& machine_name);
void record_tool_deaths(const std::string& machine_name, int count);
void forget_tool_deaths();
