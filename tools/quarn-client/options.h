// Command line of quarn-client.
#pragma once

#include <string>
#include <vector>

struct CLIENT_OPTIONS {
    std::string job_dir;         // files copied into the slot before the first run (optional)
    bool existing_slot = false;  // the slot is run as an earlier session left it: nothing copied
    std::string slot_dir;        // the job's working directory (created when missing)
    std::string script_path;     // control script (optional)
    std::string summary_path;    // key=value summary written at the end (optional)
    bool use_mmap = false;  // shared block in the slot file "quarn_mmap_file" instead of System V
    bool pass_client_pid = false;  // client_pid in the init data instead of heartbeats
    double restart_delay = -1;     // >= 0 replaces every restart delay the job asks for
    int max_restarts = 20;
    double checkpoint_period = 60;
    int upload_status = 0;              // status written for an upload whose file exists
    double quit_timeout = 60;           // after an interrupt: wait this long for the job to quit
    bool verbose = false;               // log every message, status reports included
    bool plain = false;                 // plain lines even on a terminal
    std::vector<std::string> settings;  // NAME=VALUE for the init data, applied in order
    std::vector<std::string> program;   // the job program and its arguments
};

// 0 and opts filled; ERR_INVALID_PARAM with a one-line reason in error. "--help" gives
// ERR_INVALID_PARAM with an empty error.
int parse_client_options(int argc, const char* const* argv, CLIENT_OPTIONS& opts,
                         std::string& error);

// The usage text printed after a bad command line, and before client_help() for --help.
const char* client_usage();

// What each option and the control script do, for --help.
const char* client_help();
