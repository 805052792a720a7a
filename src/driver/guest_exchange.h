// The files the guest writes into the slot's "shared" directory (completion, temporary exit,
// progress, trickle triggers, intermediate uploads), the periodic trickle-up, the init data on
// the floppy and the announcements of the guest's services.
//
// Guest files are untrusted: they count only when they are regular files, they are found
// below "shared" without following a link at any component of their names, nothing is written
// or deleted through a link there, and they are read with bounded sizes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

struct APP_INIT_DATA;
class VBOX_BASE;

bool completion_file_present(VBOX_BASE& vm);
bool temporary_exit_file_present(VBOX_BASE& vm);
// status: 1 for any non-zero first line; notice left alone when the file has no second line.
void read_completion_file(int& status, bool& notice, std::string& message, VBOX_BASE& vm);
void read_temporary_exit_file(int& delay, bool& notice, std::string& message, VBOX_BASE& vm);
void remove_temporary_exit_file(VBOX_BASE& vm);
// Removes the guest's completion file (once the job's end is recorded for the client, so that a
// later job in the folder is not ended by it).
void remove_completion_file(VBOX_BASE& vm);
// Leaves fraction unchanged when the file cannot be opened.
void read_fraction_done_file(double& fraction, VBOX_BASE& vm);
// Trigger files wait, in list order, while the client has not taken the last trickle-up; each is
// deleted once its trickle-up was handed over, or when it cannot be read or is too large. One
// that cannot be handed over (a full disk) stays and is tried again on later calls; a
// hand-over that a kill interrupted is finished, never repeated (trickle_handover.h).
void send_trigger_trickles(VBOX_BASE& vm);
// Before an upload is requested, the guest's file is copied into the file that the upload's
// logical name resolves to in the slot (outside "shared"; a name that leads into it is refused
// for good with a log line): the client uploads that copy. A copy that fails is tried again
// on the next call.
void request_intermediate_uploads(VBOX_BASE& vm);
// A due trickle-up that cannot be handed over yet, or would overtake waiting trigger files, is
// tried again on the next call.
void send_periodic_trickle(double elapsed_time, double interval);
void write_floppy_init_data(const APP_INIT_DATA& init_data, VBOX_BASE& vm);
void announce_web_application(VBOX_BASE& vm);
void announce_remote_desktop(VBOX_BASE& vm);

// The floppy's line format of the init data.
std::string lumo_init_data_text(const APP_INIT_DATA& init_data);

// Reads at most max_bytes of the regular file name below "shared", of what it held when it was
// opened (from the end when tail is set; starts_file, when given, says whether the text begins
// at the file's start; identity, when given, receives what the file read is). false when it is
// missing, reached through a link, not a regular file or unreadable.
bool read_guest_file(const std::string& name, std::string& text, size_t max_bytes, bool tail,
                     bool* starts_file = nullptr, struct stat* identity = nullptr);
// name below "shared" is a regular file reached without a link.
bool guest_file_present(const std::string& name);

// The copy of one copy_to_shared file into "shared".
enum class SHARED_COPY { COPIED, ALREADY_THERE, FAILED };
// Copies the slot's file name to the same name below "shared" unless something is there
// already. A link in that place is removed first and the copy is created anew, so it never
// lands outside; a failed copy leaves nothing behind.
SHARED_COPY copy_to_shared_directory(const std::string& name);
