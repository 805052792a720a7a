// Global preferences record: the volunteer's computing preferences, with per-venue variants
// and per-weekday time windows.
#pragma once

#include "util/xml.h"

struct DAY_HOURS {
    bool present;
    double start_hour;
    double end_hour;
};

struct HOURS_WINDOW {
    double start_hour;
    double end_hour;
    DAY_HOURS days[7];  // 0 = Sunday ... 6 = Saturday

    // Start and end 0, no day present.
    void clear();
};

// Which elements a parse has read; one flag per preference element.
struct GLOBAL_PREFS_MASK {
    enum {
        BATTERY_CHARGE_MIN_PCT = 0,
        BATTERY_MAX_TEMPERATURE = 1,
        CONFIRM_BEFORE_CONNECTING = 2,
        CPU_SCHEDULING_PERIOD_MINUTES = 3,
        CPU_USAGE_LIMIT = 4,
        DAILY_XFER_LIMIT_MB = 5,
        DAILY_XFER_PERIOD_DAYS = 6,
        DISK_INTERVAL = 7,
        DISK_MAX_USED_GB = 8,
        DISK_MAX_USED_PCT = 9,
        DISK_MIN_FREE_GB = 10,
        DONT_VERIFY_IMAGES = 11,
        END_HOUR = 12,
        HANGUP_IF_DIALED = 13,
        IDLE_TIME_TO_RUN = 14,
        LEAVE_APPS_IN_MEMORY = 15,
        MAX_BYTES_SEC_DOWN = 16,
        MAX_BYTES_SEC_UP = 17,
        MAX_CPUS = 18,
        MAX_NCPUS_PCT = 19,
        NET_END_HOUR = 20,
        NET_START_HOUR = 21,
        // 22 is never set
        RAM_MAX_USED_BUSY_PCT = 23,
        RAM_MAX_USED_IDLE_PCT = 24,
        RUN_IF_USER_ACTIVE = 25,
        RUN_GPU_IF_USER_ACTIVE = 26,
        RUN_ON_BATTERIES = 27,
        START_HOUR = 28,
        SUSPEND_CPU_USAGE = 29,
        SUSPEND_IF_NO_RECENT_INPUT = 30,
        VM_MAX_USED_PCT = 31,
        WORK_BUF_ADDITIONAL_DAYS = 32,
        WORK_BUF_MIN_DAYS = 33,
        COUNT = 34
    };
    bool flags[COUNT];

    GLOBAL_PREFS_MASK() { clear(); }
    void clear();
    bool is_set(int index) const { return flags[index]; }
};

struct GLOBAL_PREFS {
    double mod_time;  // seconds since the epoch; never later than now after a parse
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    HOURS_WINDOW run_hours;
    double cpu_usage_limit;  // percent, 0 to 100
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    HOURS_WINDOW network_hours;
    bool network_wifi_only;
    double busy_ram_share;  // fractions of 1; the file holds percentages
    double idle_ram_share;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_share;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written, never parsed

    GLOBAL_PREFS();
    // Every preference to its default, both windows cleared; leaves mod_time, the sources,
    // host_specific and override_file_present alone.
    void reset_values();
    // reset_values, then the sources empty, mod_time 0 and host_specific false.
    void reset_all();
    // The booleans that a parse treats as false unless the file says otherwise
    // (network_wifi_only becomes true).
    void clear_flags_for_parse();

    // Reads the children of an already-consumed <global_preferences> start tag. Starts from
    // the parsing defaults. Only a venue whose name equals host_venue is used (with an empty
    // host_venue, only a venue without a name). Returns 0, or -112 on early end of input or
    // an overflowing item.
    int parse(XML_READER& reader, const char* host_venue, bool& found_venue,
              GLOBAL_PREFS_MASK& mask);
    // As parse, but on top of the current values.
    int parse_override(XML_READER& reader, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one <day_prefs> element (start tag already consumed). -112 on early end of input
    // or a day_of_week outside 0 to 6, in which case nothing is stored.
    int parse_day(XML_READER& reader);
    // Always 0.
    int write(TEXT_STREAM& out) const;
};
