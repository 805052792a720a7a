// The hand-over of a trickle trigger file's trickle-up to the runtime, made so that a kill at
// any point neither loses the trickle nor sends it twice.
//
// The slot record "vbox_trickle_handover.txt" names the trigger file being handed over (its
// name and identity: device, inode, size, modification time). It is written, synced, only once
// the runtime has staged the whole trickle-up ("trickle_up.xml.new", synced), and removed right
// after the trigger file, so a later run that finds it can tell: the staged file still there
// means the trickle-up was never handed over (the record is dropped and the trigger sent as
// usual); no staged file means it was, and only the trigger's removal is left to do.
#pragma once

#include <sys/stat.h>

#include <string>

// Hands text over as the trickle-up of the trigger file name below the shared directory
// shared_fd, as read from the file whose identity is st, and then removes that file unless the
// guest has changed it since. 0; ERR_IN_PROGRESS while the client has not taken the last
// trickle-up; another code when it could not be handed over, the trigger file then left as it
// is for a later try.
int hand_over_trigger_trickle(int shared_fd, const std::string& name, const std::string& text,
                              const struct stat& st);

// Ends the hand-over that a killed run left, if any (see above).
void finish_interrupted_trickle_handover(int shared_fd);

// Removes the record at the job's end: no later run of this job will look for its trickle.
void forget_trickle_handover();
