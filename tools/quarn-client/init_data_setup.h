// The init data the client writes into the slot before each run and on preference changes.
#pragma once

#include <string>

#include "records/app_init_data.h"

// What the init data is made from.
struct INIT_DATA_SOURCE {
    std::string job_dir;   // may be empty
    std::string slot_dir;  // absolute
    std::string program;   // the job program, for app_name
    int shm_key = 0;       // System V key, or -1 for "quarn_mmap_file"
    int client_pid = 0;    // 0 = heartbeats instead
    double checkpoint_period = 60;
    double wu_cpu_time = 0;            // CPU seconds of earlier runs, up to their last checkpoint
    double starting_elapsed_time = 0;  // elapsed seconds of earlier runs
};

// A full record: names from the job folder, the host from /proc and uname, default
// preferences, then the source's run values.
void make_init_data(const INIT_DATA_SOURCE& source, APP_INIT_DATA& out);

// Sets one field from "NAME=VALUE": a field of the init data (app_name, result_name,
// checkpoint_period, ncpus, wu_cpu_time, vbox_window, ...), of its host description
// (p_ncpus, p_features, m_nbytes, ...) or of its global preferences (cpu_usage_limit,
// max_bytes_sec_up, max_bytes_sec_down, daily_xfer_limit_mb, ...).
// 0, or ERR_INVALID_PARAM for an unknown name or a bad value, with the reason in error.
int apply_init_setting(APP_INIT_DATA& data, const std::string& name_value, std::string& error);

// Writes slot_dir/init_data.xml whole: to a temporary name first, then renamed over the old
// file, so the job never reads half a file. 0, or ERR_FOPEN_FAILED / ERR_FWRITE_FAILED /
// ERR_RENAME_FAILED.
int write_init_data_file(const std::string& slot_dir, const APP_INIT_DATA& data,
                         std::string& error);
