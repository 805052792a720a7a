// Two jobs in turn in one folder: the second one, with a new disk image, runs from its start
// whatever the first one left (its records removed at its end, or left by a kill during its
// tear-down), and keeps its image until its own end. Through the client with a reused slot, and
// with guestkeeper started by hand in the folder (standalone, as an image author tests).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/job_common.h"
#include "support/faketime.h"
#include "support/program_run.h"

namespace {

using JobRecords = JobTest;

// The first job's guest crashes (the VM stops before the job's duration: status 194).
const char* const CRASHING_GUEST = "at 2 log booted\nat 20 poweroff\n";
const char* const COMPLETING_GUEST = "at 2 log booted\nat 20 complete 0\n";

struct FIRST_JOB_END {
    const char* name;
    const char* guest;
    const char* plan;  // of the first job's run
    int status;        // its end, when it is not killed
};

const FIRST_JOB_END FIRST_JOB_ENDS[] = {
    {"first job's guest crashed", CRASHING_GUEST, "", 194},
    // Its completion file stays in the shared folder unless the end removes it.
    {"first job's guest completed", "at 2 log booted\nat 20 complete 3\n", "", 1},
    // Its end record stays, with the VM half taken apart and its image deleted.
    {"first job killed in its tear-down", CRASHING_GUEST, "kill-caller 1 after closemedium disk\n",
     0},
};

// The second job's disk image: a new file, as a new job brings it.
void put_new_image(JOB_SCENARIO& job, const std::string& folder) {
    unlink((folder + "/vm_image.vdi").c_str());
    job.write_file(folder + "/vm_image.vdi", COMPLETING_GUEST);
}

void expect_second_job_ran_from_its_start(JOB_SCENARIO& job, size_t log_mark, size_t calls_mark) {
    std::string log = job.job_log().substr(log_mark);
    std::string calls = job.calls().substr(calls_mark);
    EXPECT_EQ(log.find("in an earlier run"), std::string::npos) << log;
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
    EXPECT_EQ(count_lines(calls, " restorecurrent"), 0) << calls;
    EXPECT_EQ(count_lines(calls, " startvm "), 1) << calls;
    // Its image is deleted by its own tear-down only, after the guest completed.
    size_t deleted = calls.find("vm_image.vdi\" --delete");
    EXPECT_GT(deleted, calls.find(" startvm ")) << calls;
    EXPECT_EQ(calls.find("vm_image.vdi\" --delete", deleted + 1), std::string::npos) << calls;
}

TEST_F(JobRecords, NewJobInAReusedSlotStartsAfresh) {
    for (const FIRST_JOB_END& first : FIRST_JOB_ENDS) {
        SCOPED_TRACE(first.name);
        FRESH_JOB row(*this);
        job_file(basic_job() + std::string("<job_duration>600</job_duration>\n"));
        guest_script(first.guest);
        fault_plan(first.plan);
        JOB_OUTCOME r = run({"--max-restarts", "0"}, {}, 40);
        if (*first.plan == '\0')
            ASSERT_EQ(r["finish_status"], std::to_string(first.status)) << r.output;
        else
            ASSERT_TRUE(slot_has("vbox_job_end.txt")) << r.output;

        fault_plan("");
        put_new_image(*this, slot_dir);
        size_t log_mark = job_log().size(), calls_mark = calls().size();
        r = run({"--existing-slot", "--max-restarts", "0"}, {}, 40);
        EXPECT_EQ(r["finish_status"], "0") << r.output;
        expect_second_job_ran_from_its_start(*this, log_mark, calls_mark);
        if (*first.plan != '\0') {
            EXPECT_NE(job_log().find("vbox_job_end.txt belongs to another job (another disk "
                                     "image): it is removed"),
                      std::string::npos);
        }
    }
}

// guestkeeper started by hand in the folder, without a client, to its end.
test_support::ProgramRun run_standalone(const JOB_SCENARIO& job) {
    test_support::remove_stale_faketime_files();
    return test_support::run_program({"faketime", "-f", "+0 x40", GK_GUESTKEEPER}, {},
                                     job.slot_dir);
}

TEST_F(JobRecords, NewJobInTheSameFolderRunByHandStartsAfresh) {
    for (const FIRST_JOB_END& first : FIRST_JOB_ENDS) {
        SCOPED_TRACE(first.name);
        FRESH_JOB row(*this);
        ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
        write_file(slot_dir + "/vbox_job.xml",
                   "<vbox_job>\n" + std::string(basic_job()) +
                       "<job_duration>600</job_duration>\n</vbox_job>\n");
        write_file(slot_dir + "/vm_image.vdi", first.guest);
        fault_plan(first.plan);
        test_support::ProgramRun run1 = run_standalone(*this);
        if (*first.plan == '\0') {
            ASSERT_TRUE(WIFEXITED(run1.wait_status)) << run1.output;
            ASSERT_EQ(WEXITSTATUS(run1.wait_status), first.status) << job_log();
        } else {
            ASSERT_TRUE(slot_has("vbox_job_end.txt")) << job_log();
        }

        fault_plan("");
        put_new_image(*this, slot_dir);
        size_t log_mark = job_log().size(), calls_mark = calls().size();
        test_support::ProgramRun run2 = run_standalone(*this);
        ASSERT_TRUE(WIFEXITED(run2.wait_status)) << run2.output;
        EXPECT_EQ(WEXITSTATUS(run2.wait_status), 0) << job_log();
        expect_second_job_ran_from_its_start(*this, log_mark, calls_mark);
    }
}

}  // namespace
