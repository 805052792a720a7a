// The values of a parsed job description that no job can run with: found at start-up, before
// anything is built, instead of a VM that never starts or a job that ends without a word.
#pragma once

struct VBOX_JOB;

// Logs each value that cannot run, with what the job file says. 0 when the job can run,
// else ERR_BAD_FILE_FORMAT.
int check_job_values(const VBOX_JOB& job);
