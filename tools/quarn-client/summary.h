// The end of a session: what happened, for people and for tests.
#pragma once

#include <string>

struct SESSION_SUMMARY {
    // finished, aborted, crashed, interrupted, restart_limit, start_failed
    std::string outcome = "start_failed";
    bool finish_called = false;
    int finish_status = 0;
    std::string finish_message;
    int exit_status = 0;  // the last run's exit status, or -signal when it was killed
    int runs = 0;
    int restarts = 0;
    int temporary_exits = 0;
    double fraction_done = -1;
    double cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double elapsed = 0;
    int status_reports = 0;
    int trickles = 0;
    int uploads = 0;
    int other_pid = 0;
    bool lockfile_left = false;
    bool shm_left = false;
};

// The machine-readable last line: "quarn-client result: outcome=finished finish_status=0 ...".
// Every value is one word: the finish message is not part of it.
std::string summary_line(const SESSION_SUMMARY& s);
// A few lines for people.
std::string summary_text(const SESSION_SUMMARY& s);
// The same key=value pairs, one per line, into path (to a temporary name, then renamed).
// 0 or ERR_FOPEN_FAILED.
int write_summary_file(const std::string& path, const SESSION_SUMMARY& s);
// 0 when the job finished with status 0, else 1.
int client_exit_code(const SESSION_SUMMARY& s);
