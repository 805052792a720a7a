/*
 * Runs check_job_values() over a table of memory sizes and durations and compares its result and
 * log lines. Memory must be a finite number of at least 1 and the duration finite and not
 * negative; otherwise the result is -126 with one logged line per bad value, memory first.
 */
#include "jobs/vbox_job_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "jobs/vbox_job.h"
#include "unit/jobs/slot_fixture.h"

using ::testing::ElementsAreArray;

namespace {

using VboxJobChecks = SlotTest;

const char NO_MEMORY[] = "memory_size_mb is %s: the VM needs at least 1 MB of memory.";
const char BAD_DURATION[] = "job_duration is %s: it must be 0 (no limit) or a number of seconds.";

// Builds the full expected log line; value is the number as the log prints it, such as 0.5 or nan.
std::string line(const char* form, const char* value) {
    char text[256];
    snprintf(text, sizeof text, form, value);
    return std::string("ERROR: vbox_job.xml: ") + text;
}

TEST_F(VboxJobChecks, ValuesThatCannotRunAreLoggedAndRefused) {
    struct {
        double memory_size_mb, job_duration;
        std::vector<std::string> logged;
    } cases[] = {
        {256, 0, {}},
        {1, 3600.5, {}},
        {1e300, 0, {}},  // held at the largest size when the VM is built
        {0, 0, {line(NO_MEMORY, "0")}},
        {0.5, 0, {line(NO_MEMORY, "0.5")}},
        {-256, 0, {line(NO_MEMORY, "-256")}},
        {NAN, 0, {line(NO_MEMORY, "nan")}},
        {INFINITY, 0, {line(NO_MEMORY, "inf")}},
        {256, -1, {line(BAD_DURATION, "-1")}},
        {256, NAN, {line(BAD_DURATION, "nan")}},
        {256, INFINITY, {line(BAD_DURATION, "inf")}},
        {0, -1, {line(NO_MEMORY, "0"), line(BAD_DURATION, "-1")}},
    };
    for (const auto& c : cases) {
        VBOX_JOB job;
        job.memory_size_mb = c.memory_size_mb;
        job.job_duration = c.job_duration;
        // 1 is neither of the two expected results, so a result that was not assigned would show.
        int result = 1;
        std::vector<std::string> log = logged([&] { result = check_job_values(job); });
        EXPECT_EQ(result, c.logged.empty() ? 0 : -126) << c.memory_size_mb << " " << c.job_duration;
        EXPECT_THAT(log, ElementsAreArray(c.logged)) << c.memory_size_mb << " " << c.job_duration;
    }
}

}  // namespace
