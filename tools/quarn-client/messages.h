// What the job sends the client through the shared block.
#pragma once

#include <string>

struct STATUS_REPORT {
    bool has_cpu_time = false;
    double current_cpu_time = 0;
    bool has_checkpoint_cpu_time = false;
    double checkpoint_cpu_time = 0;
    bool has_fraction_done = false;
    double fraction_done = 0;
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool want_network = false;
};

// Reads the elements of a status report; unknown or malformed elements are left out.
// false when the text carries none of the CPU, checkpoint or fraction elements.
bool parse_status_report(const std::string& text, STATUS_REPORT& out);

// The text of the first <tag>...</tag> element, true when present with its end tag.
bool element_text(const std::string& text, const char* tag, std::string& out);

// A message made printable on one line: line breaks become blanks, control bytes '?',
// at most max_len characters (then "...").
std::string one_line(const std::string& text, size_t max_len = 200);
