/*
 * Checks when two snapshots of a slot count as the same job. The first two tests write a job file
 * and a disk image, take an identity with identify_job, change one of the files and take another,
 * so each result depends on what is on disk at that call. names_this_job then gives the verdict
 * and how_jobs_differ the reason. The last test sends an identity through text() and parse(), then
 * feeds parse() damaged lines.
 */
#include "jobs/job_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "slot_fixture.h"

namespace {

using JobIdentity = SlotTest;

// Append mode adds to the existing file instead of replacing it, which the same-file check relies
// on. A failed ASSERT_NE returns from this helper alone; the calling test carries on.
void append(const char* path, const char* text) {
    FILE* f = fopen(path, "ae");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

// The job's own work on its image never makes it another job; a new image file always does.
TEST_F(JobIdentity, ImageIsKnownByItsFileNotItsBytes) {
    write_file("vbox_job.xml", "<vbox_job></vbox_job>\n");
    write_file("vm_image.vdi", "at 20 complete 0\n");
    JOB_IDENTITY first = identify_job("quarn_a", "vm_image.vdi");
    EXPECT_NE(first.image, "absent");

    append("vm_image.vdi", "written by the hypervisor\n");
    EXPECT_EQ(identify_job("quarn_a", "vm_image.vdi"), first) << "same file, new bytes";

    // Replaced: the new file may even get the old inode number back.
    ASSERT_EQ(unlink("vm_image.vdi"), 0);
    write_file("vm_image.vdi", "at 20 complete 0\n");
    JOB_IDENTITY replaced = identify_job("quarn_a", "vm_image.vdi");
    EXPECT_NE(replaced.image, first.image);
    EXPECT_FALSE(names_this_job(first, replaced));
    EXPECT_EQ(how_jobs_differ(first, replaced), "another disk image");

    ASSERT_EQ(unlink("vm_image.vdi"), 0);
    JOB_IDENTITY gone = identify_job("quarn_a", "vm_image.vdi");
    EXPECT_EQ(gone.image, "absent");
    EXPECT_FALSE(names_this_job(replaced, gone));
    EXPECT_TRUE(names_this_job(replaced, gone, true)) << "the tear-down deleted it";
}

TEST_F(JobIdentity, JobFileAndMachineCount) {
    write_file("vm_image.vdi", "x");
    write_file("vbox_job.xml", "<vbox_job><job_duration>60</job_duration></vbox_job>\n");
    JOB_IDENTITY first = identify_job("quarn_a", "vm_image.vdi");
    write_file("vbox_job.xml", "<vbox_job><job_duration>90</job_duration></vbox_job>\n");
    JOB_IDENTITY edited = identify_job("quarn_a", "vm_image.vdi");
    EXPECT_EQ(how_jobs_differ(first, edited), "another job file");
    // The third argument excuses a vanished image, not a changed job file.
    EXPECT_FALSE(names_this_job(first, edited, true));
    // The job file as its link file names it.
    write_file("real_job.xml", "<vbox_job><job_duration>60</job_duration></vbox_job>\n");
    write_file("vbox_job.xml", "<soft_link>real_job.xml</soft_link>\n");
    // real_job.xml repeats the text behind `first`, so equal values show that the link was
    // followed.
    EXPECT_EQ(identify_job("quarn_a", "vm_image.vdi").job_file, first.job_file);
    EXPECT_EQ(how_jobs_differ(first, identify_job("quarn_b", "vm_image.vdi")), "another VM");
}

TEST_F(JobIdentity, LineRoundTripAndDamagedLines) {
    write_file("vm_image.vdi", "x");
    JOB_IDENTITY id = identify_job("quarn_a", "vm_image.vdi");
    JOB_IDENTITY read;
    ASSERT_TRUE(read.parse(id.text()));
    EXPECT_EQ(read, id);
    // In turn: nothing, too few fields twice, a wrong first word, one field too many.
    for (const char* line :
         {"", "job", "job quarn_a 1:2", "task quarn_a 1:2 d", "job quarn_a 1:2 d more"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(read.parse(line));
    }
    EXPECT_EQ(read, id) << "a damaged line changes nothing";
}

}  // namespace
