// The files the guest writes into the slot's "shared" directory (completion, temporary exit,
// progress, trickle triggers, intermediate uploads), the periodic trickle-up, the init data on
// the floppy and the announcements of the guest's services.
//
// Guest files are untrusted: they count only when they are regular files and not symbolic
// links, they are opened without following links, and they are read with bounded sizes.
#pragma once

#include <string>

struct APP_INIT_DATA;
class VBOX_BASE;

// "shared/" followed by name.
std::string shared_path(const std::string& name);

bool completion_file_present(VBOX_BASE& vm);
bool temporary_exit_file_present(VBOX_BASE& vm);
// status: 1 for any non-zero first line; notice left alone when the file has no second line.
void read_completion_file(int& status, bool& notice, std::string& message, VBOX_BASE& vm);
void read_temporary_exit_file(int& delay, bool& notice, std::string& message, VBOX_BASE& vm);
void remove_temporary_exit_file(VBOX_BASE& vm);
// Leaves fraction unchanged when the file cannot be opened.
void read_fraction_done_file(double& fraction, VBOX_BASE& vm);
void send_trigger_trickles(VBOX_BASE& vm);
void request_intermediate_uploads(VBOX_BASE& vm);
void send_periodic_trickle(double elapsed_time, double interval);
void write_floppy_init_data(const APP_INIT_DATA& init_data, VBOX_BASE& vm);
void announce_web_application(VBOX_BASE& vm);
void announce_remote_desktop(VBOX_BASE& vm);

// The floppy's line format of the init data.
std::string lumo_init_data_text(const APP_INIT_DATA& init_data);

// Reads at most max_bytes of a regular file that is not a symbolic link (from the end when
// tail is set). false when it is missing, a link, not a regular file or unreadable.
bool read_guest_file(const std::string& path, std::string& text, size_t max_bytes, bool tail);
// The path names a regular file and is not a symbolic link.
bool guest_file_present(const std::string& path);
