#include "jobs/vbox_job_checks.h"

#include <cmath>

#include "jobs/vbox_job.h"
#include "util/errors.h"
#include "util/log.h"

namespace {

// The VM gets the whole megabytes of memory_size_mb.
bool memory_can_run(double memory_size_mb) {
    return std::isfinite(memory_size_mb) && memory_size_mb >= 1;
}

// 0 is no limit; anything else is the seconds after which the job is complete.
bool duration_can_run(double job_duration) {
    return std::isfinite(job_duration) && job_duration >= 0;
}

}  // namespace

int check_job_values(const VBOX_JOB& job) {
    bool can_run = true;
    if (!memory_can_run(job.memory_size_mb)) {
        log_line("ERROR: vbox_job.xml: memory_size_mb is %g: the VM needs at least 1 MB of memory.",
                 job.memory_size_mb);
        can_run = false;
    }
    if (!duration_can_run(job.job_duration)) {
        log_line(
            "ERROR: vbox_job.xml: job_duration is %g: it must be 0 (no limit) or a number of "
            "seconds.",
            job.job_duration);
        can_run = false;
    }
    return can_run ? 0 : ERR_BAD_FILE_FORMAT;
}
