// Trickle-up messages, upload requests and their statuses, network requests.
#pragma once

#include <string>

// Writes "trickle_up.xml" and lets the timer thread tell the client. Never over one that the
// client has not taken yet (it takes one by removing the file): that gives ERR_IN_PROGRESS
// and the caller tries again later. 0; -108 when the file cannot be created; -103 when the
// text is not written whole; ERR_IN_PROGRESS.
int quarn_send_trickle_up(const char* variety, const char* text);
// The same in two steps, for a caller that must tell after a crash whether its trickle-up was
// handed over: stage writes the whole file, synced, under "trickle_up.xml.new" (the results of
// quarn_send_trickle_up); publish renames it to "trickle_up.xml" and lets the timer thread tell
// the client (0, or ERR_RENAME_FAILED with the staged file left for discard). While the staged
// file is there, the trickle-up was not handed over.
int quarn_stage_trickle_up(const char* variety, const char* text);
int quarn_publish_trickle_up();
bool quarn_trickle_up_staged();
void quarn_discard_staged_trickle_up();
// An earlier trickle-up is still in "trickle_up.xml", waiting for the client (never in
// standalone mode, where no client takes it). One left there by an earlier run is announced.
bool quarn_trickle_up_waiting();

// Leaves the request file "quarn_ufr_<logical_name>" for the client.
// 0; -116 for a null name; -108 when the request file cannot be created.
int quarn_upload_file(const std::string& logical_name);
int quarn_upload_file(const char* logical_name);

// Status the client reported for this logical name, or -161 while none has arrived.
int quarn_get_upload_status(const std::string& logical_name);

void quarn_request_network();
bool quarn_network_pending();
void quarn_release_network();
void quarn_record_network_usage(double bytes_sent, double bytes_received);
