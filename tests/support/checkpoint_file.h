// What a reader of the slot's checkpoint file finds while the job runs: the job replaces the file
// whole, so every read of it must parse.
#pragma once

#include <cstdio>
#include <string>

#include "util/xml.h"

namespace test_support {

// The checkpoint text reads from its root to its end tag and holds its elapsed time; why: what
// is wrong with it, empty when nothing is.
inline bool checkpoint_is_whole(const std::string& text, std::string& why) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) {
        why = "empty";
        return false;
    }
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    bool closed = false;
    double elapsed = -1;  // 0 in the one written before the first checkpoint
    if (xp.expect_root("vbox_checkpoint")) {
        while (!xp.next_item()) {
            if (xp.item_is_tag && xp.item_equals("/vbox_checkpoint")) {
                closed = true;
                break;
            }
            if (xp.item_is_tag)
                xp.take_double("elapsed_time", elapsed);
        }
    }
    fclose(f);
    why = closed ? (elapsed >= 0 ? "" : "no elapsed time") : "not closed";
    return closed && elapsed >= 0;
}

// What the reads of one job's checkpoint file found while it ran.
struct CHECKPOINT_READS {
    int whole = 0;       // reads that found a whole checkpoint
    std::string broken;  // why the first that did not was not, with its text

    // One read of the file: its text, empty when there was none (which counts for nothing).
    void read(const std::string& text) {
        if (text.empty())
            return;
        std::string why;
        if (checkpoint_is_whole(text, why))
            ++whole;
        else if (broken.empty())
            broken = why + ": " + text;
    }
};

}  // namespace test_support
