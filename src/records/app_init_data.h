// The init data that the client hands over in "init_data.xml".
#pragma once

#include <cstdio>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;  // owned raw XML text, or null
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // stored unescaped
    char team_name[256];  // stored unescaped
    char project_dir[256];
    char quarn_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 = not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;  // -1 = use the file "quarn_mmap_file"
    double wu_cpu_time;

    // Starts out cleared.
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Every field to its cleared value, global_prefs to their defaults, gpu indices -1.
    // Frees project_preferences.
    void clear();
    // Every field of other, with project_preferences duplicated.
    void copy(const APP_INIT_DATA& other);
    // Frees project_preferences and sets it to null.
    void destroy();
};

// Reads "init_data.xml" from in. 0, -112 (missing start or end tag, unterminated
// project_preferences), -101 (out of memory) or the error of the global preferences.
int parse_init_data_file(FILE* in, APP_INIT_DATA& out);

// Writes the record in the form the client writes. Always 0.
int write(FILE* out, const APP_INIT_DATA& data);
