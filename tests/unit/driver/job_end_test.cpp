/*
 * Checks that a stored end of a job is handed back only under the VM name it was recorded for, and
 * that a malformed vbox_job_end.txt reads as no record.
 */
#include "driver/job_end.h"

#include <gtest/gtest.h>

#include "unit/driver/driver_test_util.h"

namespace {

using JobEnd = SlotDirTest;

TEST_F(JobEnd, RecordStandsOnlyForItsOwnVm) {
    int status = 7;
    EXPECT_FALSE(recorded_job_end("quarn_a", status)) << "nothing recorded yet";
    record_job_end("quarn_a", -148);
    EXPECT_TRUE(recorded_job_end("quarn_a", status));
    EXPECT_EQ(status, -148);
    EXPECT_FALSE(recorded_job_end("quarn_b", status)) << "an earlier job's record";
}

TEST_F(JobEnd, DamagedRecordCountsAsNone) {
    for (const char* text : {"quarn_a\n", "quarn_a\n\n", "quarn_a\nzero\n", "quarn_a\n1x\n",
                             "quarn_a\n99999999999\n", "quarn_a"}) {
        // The number must be complete and fit an int: "1x" and 99999999999 both fail, and status
        // keeps its 7.
        SCOPED_TRACE(text);
        write_file("vbox_job_end.txt", text);
        int status = 7;
        EXPECT_FALSE(recorded_job_end("quarn_a", status));
        EXPECT_EQ(status, 7);
    }
}

}  // namespace
