/*
 * Pins the exact wording that users get for error codes. code_in_words turns a code into a short
 * phrase, and job_file_failure_in_words makes a full sentence about the job file, with such a
 * phrase inside it where it has no sentence of its own.
 */
#include "driver/plain_words.h"

#include <gtest/gtest.h>

#include "hypervisor/virtualbox/command_runner.h"

namespace {

// Both kinds of code arrive as negative ints: 0x80004005 is -2147467259. Small ones such as -999
// stay decimal, while hypervisor statuses are shown in hex, with general words if the status has
// none of its own.
TEST(PlainWords, CodesInWords) {
    struct {
        int code;
        const char* words;
    } cases[] = {
        {-108, "fopen() failed (error -108)"},
        {-112, "unexpected XML tag or syntax (error -112)"},
        {-1, "error -1"},
        {-999, "error -999"},
        {HV_STATUS_SESSION_LOCKED,
         "hypervisor status 0x80BB0007, the VM is locked by another session"},
        {HV_STATUS_RPC_UNAVAILABLE,
         "hypervisor status 0x800706BA, the hypervisor's service process is gone"},
        {HV_STATUS_SERVICE_UNREACHABLE,
         "hypervisor status 0x80080005, the hypervisor's service could not be reached"},
        {static_cast<int>(0x80004005u), "hypervisor status 0x80004005, an error of the hypervisor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_in_words(c.code), c.words) << c.code;
}

// Only the general sentence, here for -101, shows the number.
TEST(PlainWords, JobFileFailures) {
    struct {
        int code;
        const char* words;
    } cases[] = {
        {-108, "The job file vbox_job.xml is missing or cannot be read."},
        {-112,
         "The job file vbox_job.xml is not a job description: it must hold one <vbox_job> "
         "element, closed by </vbox_job>."},
        {-101, "The job file vbox_job.xml cannot be used: malloc() failed (error -101)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(job_file_failure_in_words(c.code), c.words) << c.code;
}

}  // namespace
