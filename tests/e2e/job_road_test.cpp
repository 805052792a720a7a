// The ways one job goes from start to end.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

// Plays whole jobs with a scripted guest and, where needed, a scripted client, then judges them by
// the client's outcome, the job log, the slot's files and the recorded VBoxManage calls. Each test
// writes the job file and scripts before run(), which acts on them. Script times are seconds on
// the job's clock, so the checks compare them with the job's duration and with the elapsed time in
// checkpoints and status reports.
const std::string BASIC_JOB = basic_job();

using JobRoad = JobTest;

TEST_F(JobRoad, FirstRunCheckpointsAndCompletes) {
    job_file(BASIC_JOB);
    // The first checkpoint comes at most 60 + 599 s into the run.
    guest_script("at 2 log booted\nat 760 complete 0\n");
    JOB_OUTCOME r = run({}, {}, 40);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r["exit_status"], "0");
    EXPECT_NE(r.number("other_pid"), 0) << "the VM process id reaches the client";
    std::string log = job_log();
    EXPECT_NE(log.find("Reporting VM Process ID to QUARN."), std::string::npos);
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos);
    std::string c = calls();
    for (const char* command : {"createvm", "modifyvm", "storagectl", "storageattach", "startvm",
                                "snapshot", "unregistervm"})
        EXPECT_GE(count_lines(c, command), 1) << command;
    EXPECT_GE(count_lines(c, " take "), 1) << "a checkpoint was taken";
    EXPECT_NE(log.find("Checkpoint completed."), std::string::npos);
    // The job's records end with it: a later job in the slot finds none of them.
    for (const char* record :
         {"vbox_checkpoint.xml", "vbox_checkpoint_job.txt", "vbox_webapi.xml",
          "vbox_remote_desktop.xml", "vbox_built_machine.txt", "vbox_job_end.txt",
          "vbox_tool_deaths.txt", "vbox_trickle_handover.txt"})
        EXPECT_FALSE(slot_has(record)) << record;
    EXPECT_TRUE(slot_has("quarn_finish_called"));
}

// The value of one element of the first status report of the supervision loop after marker in
// the client's output (the start-up's report, which names the VM process, comes before it).
double first_status_value(const std::string& output, const std::string& marker,
                          const std::string& element) {
    size_t pos = output.find(marker);
    while (pos != std::string::npos) {
        pos = output.find("status: ", pos);
        if (pos == std::string::npos)
            break;
        // On a last line without a newline, find gives npos and substr stops at the end of the
        // text.
        std::string line = output.substr(pos, output.find('\n', pos) - pos);
        size_t open = line.find("<" + element + ">");
        // The 2 stands for the angle brackets, so the number after fraction_done starts 13 + 2 =
        // 15 characters past open.
        if (line.find("<other_pid>") == std::string::npos && open != std::string::npos)
            return atof(line.c_str() + open + element.size() + 2);
        // Moves past the rejected report; without this the next search would find the same one
        // again and never end.
        pos += line.size();
    }
    // Reached when the marker or a fitting report is missing; -1 fails the callers' lower bounds,
    // so a missing value cannot pass for a real one.
    return -1;
}

TEST_F(JobRoad, QuitThenRestartFromTheSnapshot) {
    // Progress is elapsed time over the duration, so the restarted run's first report shows
    // whether the elapsed time was carried over.
    job_file(BASIC_JOB + "<job_duration>1000</job_duration>\n<enable_network/>\n");
    guest_script("at 2 log booted\n");
    control_script("run 1 when checkpoint quit\n");
    JOB_OUTCOME r = run({}, {}, 40);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("runs"), 2);
    std::string c = calls();
    EXPECT_GE(count_lines(c, "restorecurrent"), 1) << "the restart restores the snapshot";
    EXPECT_EQ(count_lines(c, "createvm"), 1) << "the VM is built once";
    // The registered VM's cable is connected again in the restarted run.
    size_t second_start = c.find(" startvm ", c.find(" startvm ") + 1);
    ASSERT_NE(second_start, std::string::npos);
    EXPECT_NE(c.find("setlinkstate1 on", second_start), std::string::npos);
    // The first checkpoint came after at least 60 s of elapsed time, the last one before the quit.
    double fraction = first_status_value(r.output, "run 2 started", "fraction_done");
    EXPECT_GE(fraction, 0.06) << r.output;
    EXPECT_LE(fraction, 0.78);
    EXPECT_GT(first_status_value(r.output, "run 2 started", "current_cpu_time"), 0)
        << "CPU time carried over";
    EXPECT_GT(first_status_value(r.output, "run 2 started", "checkpoint_cpu_time"), 0);
}

TEST_F(JobRoad, AbortEndsWith194) {
    job_file(BASIC_JOB + "<fraction_done_filename>progress</fraction_done_filename>\n");
    guest_script("at 5 progress 0.1\nat 600 complete 0\n");
    // Fires on the reported fraction, not at a fixed time. The guest writes 0.1 at 5 s, long
    // before its completion at 600 s, which would otherwise end the job with 0.
    control_script("when fraction 0.1 abort\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "194") << r.output;
    EXPECT_EQ(r.number("runs"), 1);
}

TEST_F(JobRoad, SuspendPausesTheVmAndStopsTheClock) {
    job_file(BASIC_JOB + "<job_duration>120</job_duration>\n");
    guest_script("at 2 log booted\n");
    // 60 s run, 60 s suspended and 60 s more make about 180 s, so the bound of 175 below leaves a
    // little slack. If the clock ran on while suspended, the job would end near 120 s.
    control_script("at 60 suspend\nat 120 resume\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    std::string c = calls();
    EXPECT_GE(count_lines(c, " pause"), 1);
    EXPECT_GE(count_lines(c, " resume"), 1);
    // 120 s of elapsed time plus a minute suspended.
    EXPECT_GE(atof(r["elapsed"].c_str()), 175) << r.output;
}

TEST_F(JobRoad, GuestAsksForATemporaryExit) {
    job_file(BASIC_JOB);
    guest_script("at 20 temporary-exit 5 0 back soon\nat 60 complete 0\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("temporary_exits"), 1);
    EXPECT_EQ(r.number("runs"), 2);
    EXPECT_NE(job_log().find("VM Temporary Exit Message: back soon"), std::string::npos);
    EXPECT_GE(count_lines(calls(), "savestate"), 1);
}

TEST_F(JobRoad, CompletionWithANotice) {
    job_file(BASIC_JOB);
    guest_script("at 20 complete 0 1 all done\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_NE(r.output.find("all done"), std::string::npos);
}

TEST_F(JobRoad, CompletionWithAFailureStatusEndsWith1) {
    job_file(BASIC_JOB);
    guest_script("at 20 complete 7\n");
    // The guest's 7 is not passed on: a failure status from the guest is reported as 1.
    EXPECT_EQ(run()["finish_status"], "1");
}

TEST_F(JobRoad, DurationReached) {
    for (bool lumo : {false, true}) {
        SCOPED_TRACE(lumo ? "lumo data format" : "plain");
        FRESH_JOB row(*this);
        job_file(BASIC_JOB + "<job_duration>60</job_duration>\n" +
                 (lumo ? "<enable_lumo_dataformat/>\n" : ""));
        // No completion is scripted, so the duration is what ends the job in both variants.
        guest_script("at 2 log booted\n");
        JOB_OUTCOME r = run();
        EXPECT_EQ(r["finish_status"], "0") << r.output;
        if (lumo) {
            EXPECT_EQ(slot_file("output"), "Work Unit completed!\n");
        } else {
            EXPECT_FALSE(slot_has("output"));
        }
    }
}

TEST_F(JobRoad, PrematureShutdownAndCrash) {
    // The duration decides what a power-off means: at 20 s of a 600 s job it is premature and
    // gives 194, while without a duration it is a normal end with 0. A crash gives 194 even
    // without a duration.
    struct {
        const char* script;
        const char* duration;
        const char* status;
        const char* line;
    } cases[] = {
        {"at 20 poweroff\n", "<job_duration>600</job_duration>\n", "194",
         "VM Premature Shutdown Detected."},
        {"at 20 crash\n", "", "194", "VM Premature Shutdown Detected."},
        {"at 20 poweroff\n", "", "0", "Virtual machine exited."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FRESH_JOB row(*this);
        job_file(BASIC_JOB + c.duration);
        guest_script(c.script);
        JOB_OUTCOME r = run();
        EXPECT_EQ(r["finish_status"], c.status) << r.output;
        EXPECT_NE(job_log().find(c.line), std::string::npos);
    }
}

TEST_F(JobRoad, GuestOutOfMemoryEndsWith205) {
    job_file(BASIC_JOB);
    guest_script("at 20 oom\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "205") << r.output;
    EXPECT_NE(job_log().find("ERROR: VM reports there is not enough memory"), std::string::npos);
    keep_registration = true;  // powered off, not removed
}

TEST_F(JobRoad, DurationAlreadyUsedEndsWith197) {
    job_file(BASIC_JOB + "<job_duration>600</job_duration>\n");
    guest_script("at 20 complete 0\n");
    // A first run leaves the job's checkpoint, which is then made to say the duration is used.
    control_script("run 1 when fraction 0.01 quit\n");
    JOB_OUTCOME first = run({"--max-restarts", "0"});
    ASSERT_EQ(first.number("temporary_exits"), 1) << first.output;
    ASSERT_TRUE(slot_has("vbox_checkpoint_job.txt"));
    write_file(slot_dir + "/vbox_checkpoint.xml",
               "<vbox_checkpoint>\n  <elapsed_time>700</elapsed_time>\n"
               "  <cpu_time>10</cpu_time>\n</vbox_checkpoint>\n");
    control_script("");
    size_t mark = calls().size();
    JOB_OUTCOME r = run({"--existing-slot"});
    EXPECT_EQ(r["exit_status"], "197") << r.output;
    EXPECT_EQ(count_lines(calls().substr(mark), "startvm"), 0);
    keep_registration = true;  // the quit powered it off; nothing was started to remove it
}

}  // namespace
