/*
 * Checks that the recorded end of a job is handed back only to the job it belongs to.
 * record_job_end leaves the status in vbox_job_end.txt, and recorded_job_end compares the identity
 * stored there with the caller's before it gives the status out. A record that does not fit or
 * cannot be parsed yields false, leaves the caller's status alone and is deleted.
 */
#include "driver/job_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unit/driver/driver_test_util.h"

namespace {

using JobEnd = SlotDirTest;

JOB_IDENTITY job(const char* machine, const char* image, const char* job_file) {
    JOB_IDENTITY id;
    id.machine = machine;
    id.image = image;
    id.job_file = job_file;
    return id;
}

const JOB_IDENTITY THIS_JOB = job("quarn_a", "1:2:3.000000000", "digest");

TEST_F(JobEnd, RecordStandsForItsOwnJobAlone) {
    // No record here holds 7, so a status that is still 7 shows that a failed lookup wrote
    // nothing.
    int status = 7;
    EXPECT_FALSE(recorded_job_end(THIS_JOB, status)) << "nothing recorded yet";
    record_job_end(THIS_JOB, -148);
    EXPECT_TRUE(recorded_job_end(THIS_JOB, status));
    EXPECT_EQ(status, -148);
    // The tear-down deletes the image after the end was recorded.
    EXPECT_TRUE(recorded_job_end(job("quarn_a", "absent", "digest"), status));

    // The last case differs from the accepted one above only in its job file: a missing image is
    // forgiven only while the rest matches.
    const struct {
        const char* what;
        JOB_IDENTITY now;
    } others[] = {
        {"another VM", job("quarn_b", "1:2:3.000000000", "digest")},
        {"a new image in the same folder", job("quarn_a", "1:2:4.000000000", "digest")},
        {"another job file", job("quarn_a", "1:2:3.000000000", "other")},
        {"another job file, image gone", job("quarn_a", "absent", "other")},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        // The failed lookup deletes the file, so each case needs a fresh record.
        record_job_end(THIS_JOB, 194);
        status = 7;
        EXPECT_FALSE(recorded_job_end(other.now, status));
        EXPECT_EQ(status, 7);
        EXPECT_NE(access("vbox_job_end.txt", F_OK), 0) << "another job's record is removed";
    }
}

TEST_F(JobEnd, DamagedRecordCountsAsNoneAndGoes) {
    const std::string id = THIS_JOB.text() + "\n";
    // A good record would be "quarn_a\n194\n" + id. The cases cut it short, leave the status empty
    // or not a whole number, exceed a 32-bit int with 99999999999, name another VM first, or drop
    // "digest" from the identity.
    for (const std::string& text : std::vector<std::string>{
             "quarn_a\n", "quarn_a\n194\n", "quarn_a\n\n" + id, "quarn_a\nzero\n" + id,
             "quarn_a\n1x\n" + id, "quarn_a\n99999999999\n" + id, "quarn_b\n194\n" + id,
             "quarn_a\n194\njob quarn_a 1:2:3.000000000\n"}) {
        SCOPED_TRACE(text);
        write_file("vbox_job_end.txt", text);
        int status = 7;
        EXPECT_FALSE(recorded_job_end(THIS_JOB, status));
        EXPECT_EQ(status, 7);
        EXPECT_NE(access("vbox_job_end.txt", F_OK), 0);
    }
}

}  // namespace
