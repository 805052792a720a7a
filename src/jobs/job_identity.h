// What makes a job this job, as the records it leaves in the slot name it: the VM's name, the
// disk image's identity and the job file's digest. A new job in a slot that an earlier job used
// (the same folder run again by hand, a client that reuses the slot) differs in one of them, so
// a record of the earlier job is never taken for the new one's.
//
// The disk image is known by its file, not its bytes: device, inode and birth time, which stay
// while the hypervisor writes into the image (a new disk id at the build, the guest's writes
// before the first snapshot, the merge when an older snapshot is deleted) and change when the
// image is replaced by another file. A size, a modification time or a digest of the image would
// change under the job's own work and cost it its checkpoint.
#pragma once

#include <string>

struct JOB_IDENTITY {
    std::string machine = "absent";   // the VM's name
    std::string image = "absent";     // "DEVICE:INODE:BIRTH" of the disk image
    std::string job_file = "absent";  // MD5 of the job file's text

    // One line without its line break: "job MACHINE IMAGE JOB_FILE".
    std::string text() const;
    // The fields of such a line; false for any other text.
    bool parse(const std::string& line);
    bool operator==(const JOB_IDENTITY& other) const;
    bool operator!=(const JOB_IDENTITY& other) const { return !(*this == other); }
};

// The identity of the job in the current folder: image_file is its disk image (or its disc for
// a job without a disk), the job file is "vbox_job.xml" as its logical name resolves.
JOB_IDENTITY identify_job(const std::string& machine, const std::string& image_file);

// Whether a record that names recorded belongs to the job now: the same VM, job file and disk
// image; with image_may_be_gone, also when the image is absent now (the job's own tear-down
// deletes it after it recorded its end).
bool names_this_job(const JOB_IDENTITY& recorded, const JOB_IDENTITY& now,
                    bool image_may_be_gone = false);

// In a few words, what differs between the two ("another disk image", ...).
std::string how_jobs_differ(const JOB_IDENTITY& recorded, const JOB_IDENTITY& now);
