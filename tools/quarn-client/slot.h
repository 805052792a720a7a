// The slot directory as the client sees it: preparing it, and the files the job leaves.
#pragma once

#include <string>
#include <vector>

// Creates slot_dir when missing and copies the job folder's files into it (subfolders too;
// links are followed, names beginning with '.' skipped). An empty job_dir copies nothing.
// 0, or ERR_MKDIR_FAILED / ERR_OPENDIR_FAILED / the copy's error, or ERR_INVALID_PARAM when
// the slot is the job folder or lies inside it, with the reason in error.
int prepare_slot(const std::string& job_dir, const std::string& slot_dir, std::string& error);
// A slot that an earlier session left, taken as it is (as after a crash): 0 when it is a
// directory, else ERR_OPENDIR_FAILED with the reason in error.
int check_existing_slot(const std::string& slot_dir, std::string& error);

// What the job left when it ended.
struct EXIT_FILES {
    bool finish_called = false;  // "quarn_finish_called"
    int finish_status = 0;
    std::string finish_message;
    bool finish_notice = false;
    bool temporary_exit = false;  // "quarn_temporary_exit"
    double temporary_delay = 0;
    std::string temporary_reason;
    bool temporary_notice = false;
    bool lockfile_left = false;  // "quarn_lockfile" still there
};

// Reads the exit files of the slot. A file whose first line holds no number counts as
// present with status (or delay) 0, and bad_line says so.
void read_exit_files(const std::string& slot_dir, EXIT_FILES& out, std::string& bad_line);
// Removes the exit files of a previous run, so a new run starts clean.
void remove_exit_files(const std::string& slot_dir);

// One answered upload request.
struct UPLOAD_ANSWER {
    std::string logical_name;
    int status = 0;
    std::string content;  // what was uploaded: the file's first 64 KiB
};

// Answers every request file "quarn_ufr_<name>": uploads the file (reads what the logical name
// resolves to in the slot, following links, as a client does), writes "quarn_ufs_<name>"
// holding "<status>N</status>" (ok_status when the file to upload exists, else ERR_NOT_FOUND)
// and removes the request. Names that are empty, "." or "..", or hold '/', are refused and their
// request file removed.
void answer_upload_requests(const std::string& slot_dir, int ok_status,
                            std::vector<UPLOAD_ANSWER>& answered);

// Reads "trickle_up.xml" (at most 64 KiB) into variety and body and removes it.
// false when there is none.
bool take_trickle_up(const std::string& slot_dir, std::string& variety, std::string& body);
