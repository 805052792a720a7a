// The control script: what the client asks of the job, and when.
//
// One event per line; '#' starts a comment. A line is
//     [run N] at SECONDS ACTION [ARGUMENTS]
//     [run N] when fraction F ACTION [ARGUMENTS]
//     [run N] when file PATH ACTION [ARGUMENTS]
//     [run N] when checkpoint ACTION [ARGUMENTS]
// "at" counts from the start of the session, "run N at" from the start of the job's Nth run
// (1 = the first), "when fraction" fires on the first status report whose fraction done is at
// least F, "when file" on the first pass that finds PATH (a test creates it once the job shows
// what it waits for), "when checkpoint" on the first report of a run that tells of a checkpoint
// newer than the one the run began with; all in run N only, when given. Each event fires once.
#pragma once

#include <string>
#include <vector>

enum class SCRIPT_ACTION {
    suspend,            // "<suspend/>" on the control channel
    resume,             // "<resume/>"
    quit,               // "<quit/>"
    abort,              // "<abort/>"
    reread,             // "<reread_app_info/>" without changing the init data
    prefs,              // rewrite init_data.xml with NAME=VALUE settings, then "<reread_app_info/>"
    network_available,  // "<network_available/>"
    suspend_network,    // heartbeats carry "<suspend_network>1</suspend_network>" from now on
    resume_network,     // ... and "<suspend_network>0</suspend_network>" again
    stop_heartbeat,     // stop sending heartbeats (the job should notice the client is gone)
    start_heartbeat,
    kill,        // SIGKILL to the job program alone (what it started lives on)
    kill_group,  // SIGKILL to the job program and everything in its process group
    terminate,   // SIGTERM to the job program alone (a shutdown, a service manager)
    send,        // the rest of the line as a raw control message
};

struct SCRIPT_EVENT {
    enum TRIGGER {
        at_session_time,
        at_run_time,
        at_fraction,
        at_file,
        at_checkpoint
    } trigger = at_session_time;
    int run = 0;       // 0 = any run
    double value = 0;  // seconds, or the fraction
    std::string path;  // at_file: the file whose appearance fires the event
    SCRIPT_ACTION action = SCRIPT_ACTION::suspend;
    std::vector<std::string> arguments;  // prefs: NAME=VALUE items; send: one text
    int line = 0;
    bool fired = false;
};

// 0 and the events in file order; ERR_INVALID_PARAM with "line N: reason" in error.
int parse_control_script(const std::string& text, std::vector<SCRIPT_EVENT>& events,
                         std::string& error);
// The same from a file; ERR_FOPEN_FAILED when it cannot be read.
int load_control_script(const std::string& path, std::vector<SCRIPT_EVENT>& events,
                        std::string& error);

const char* script_action_name(SCRIPT_ACTION action);
// The control-channel text of an action, or null for actions that send nothing there.
const char* control_message_of(SCRIPT_ACTION action);
