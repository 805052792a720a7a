// The run state saved with every checkpoint: "vbox_checkpoint.xml" in the slot, plus the two
// port files "vbox_webapi.xml" and "vbox_remote_desktop.xml" for outside readers.
#pragma once

#include <cstdio>

struct VBOX_CHECKPOINT {
    double elapsed_time;
    double cpu_time;
    int webapi_port;
    int remote_desktop_port;

    VBOX_CHECKPOINT() { clear(); }
    void clear();
    // Reads "vbox_checkpoint.xml"; fields the file does not mention keep their values, and so
    // do fields whose value is not a finite number of 0 or more (each such value is logged).
    // 0; -108 when the file can't be opened; -112 when the root is missing or the file ends early.
    int parse();
    // The same parse on an already opened file (not closed here).
    int parse_file(FILE* f);
    // Replaces "vbox_checkpoint.xml" atomically and writes each port file when it is absent.
    // 0; on a failed checkpoint write it logs, keeps the previous file and returns a negative code.
    int write();
    // Sets the two times, then writes. The ports are set by the caller beforehand.
    int update(double elapsed, double cpu);
};
