// What passes between the guest, guestkeeper and the client while the job runs.
#include "e2e/harness.h"
#include "e2e/job_common.h"
#include "support/scratch_files.h"
#include "support/small_file_system.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Exchange = JobTest;

// Control events wait for the guest's progress, so that they reach a running job however slow
// the build is.
const char* const PROGRESS = "<fraction_done_filename>progress</fraction_done_filename>\n";

TEST_F(Exchange, TricklesUploadsAndProgress) {
    job_file(std::string(basic_job()) +
             "<fraction_done_filename>progress</fraction_done_filename>\n"
             "<trickle_trigger_file>report</trickle_trigger_file>\n"
             "<intermediate_upload_file>partial.dat</intermediate_upload_file>\n");
    guest_script(
        "at 5 progress 0.3\n"
        "at 8 trickle report <step>1</step>\n"
        "at 12 upload partial.dat some results\n"
        "at 70 complete 0\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("trickles"), 1);
    EXPECT_EQ(r.number("uploads"), 1);
    EXPECT_EQ(r["fraction_done"], "0.300000");
    std::string log = job_log();
    EXPECT_NE(log.find("Reporting a trickle. (report)"), std::string::npos);
    EXPECT_NE(log.find("Intermediate file uploaded. (partial.dat)"), std::string::npos);
    // The client uploads the copy made in the slot under the logical name.
    EXPECT_NE(r.output.find("upload 'partial.dat': status 0, 12 bytes: some results"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(slot_file("partial.dat"), "some results");
    struct stat st;
    EXPECT_NE(lstat((slot_dir + "/shared/report").c_str(), &st), 0) << "trigger file deleted";
}

// The slot is a 4 MiB file system that the guest fills right after it wrote a trigger file: the
// trickle-up cannot be written, and the trigger waits until the guest frees room again.
TEST_F(Exchange, ATriggerFileOnAFullDiskIsSentOnceThereIsRoom) {
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
    test_support::SmallFileSystem disk(slot_dir, 4 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    job_file(std::string(basic_job()) + "<trickle_trigger_file>report</trickle_trigger_file>\n");
    // Halving pieces: each that does not fit is dropped whole, so less than a page is left. An
    // empty file needs no page: one written over the largest piece makes room again.
    std::string fill;
    for (long bytes = 2 << 20; bytes >= 4096; bytes /= 2)
        fill += "at 6 fill filler" + std::to_string(bytes) + " " + std::to_string(bytes) + "\n";
    guest_script("at 5 trickle report <step>1</step>\n" + fill +
                 "at 60 fill filler2097152 0\nat 120 complete 0\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("trickles"), 1) << r.output;
    EXPECT_NE(r.output.find("<step>1</step>"), std::string::npos) << r.output;
    EXPECT_FALSE(slot_has("shared/report"));
    EXPECT_FALSE(slot_has("vbox_trickle_handover.txt"));
    EXPECT_FALSE(slot_has("trickle_up.xml.new"));
}

TEST_F(Exchange, PortForwardsAndTheWebAnnouncement) {
    job_file(std::string(basic_job()) +
             "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
             "<port_forward><host_port>47011</host_port><guest_port>22</guest_port>"
             "<nports>2</nports></port_forward>\n");
    guest_script("at 30 complete 0\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    std::string c = calls();
    EXPECT_EQ(count_lines(c, "--natpf1"), 3) << "the web forward and two more";
    EXPECT_NE(c.find("127.0.0.1,47011,,22"), std::string::npos);
    EXPECT_NE(c.find("127.0.0.1,47012,,23"), std::string::npos);
    EXPECT_NE(job_log().find("Detected: Web Application Enabled (http://localhost:"),
              std::string::npos);
    EXPECT_NE(r.output.find("web graphics at http://localhost:"), std::string::npos);
    std::string webapi = slot_file("vbox_webapi.xml");
    EXPECT_NE(webapi.find("<host_port>"), std::string::npos) << webapi;
    EXPECT_EQ(webapi.find("<host_port>0<"), std::string::npos) << webapi;
}

TEST_F(Exchange, FloppyCarriesTheInitData) {
    for (bool lumo : {false, true}) {
        SCOPED_TRACE(lumo ? "line format" : "init data file");
        FRESH_JOB row(*this);
        job_file(std::string(basic_job()) + PROGRESS + "<enable_floppyio/>\n" +
                 (lumo ? "<enable_lumo_dataformat/>\n" : ""));
        guest_script("at 5 progress 0.1\nat 600 complete 0\n");
        control_script("when fraction 0.1 quit\n");
        JOB_OUTCOME r = run({"--max-restarts", "0"});
        EXPECT_EQ(r.number("temporary_exits"), 1) << r.output;
        std::string floppy;
        for (const char* name : {"vm_floppy_0.img", "vm_floppy.img"})
            if (slot_has(name))
                floppy = slot_file(name);
        ASSERT_FALSE(floppy.empty()) << "no floppy image in the slot";
        EXPECT_NE(floppy.find(lumo ? "QUARN_USERNAME=" : "<app_init_data>"), std::string::npos);
        keep_registration = true;  // quit powers the VM off and keeps it for the next run
    }
}

TEST_F(Exchange, GuestNetworkFollowsTheClient) {
    job_file(std::string(basic_job()) + PROGRESS + "<enable_network/>\n");
    // The suspension comes well after the first pass, which connects the cable, even on a
    // loaded machine.
    guest_script("at 20 progress 0.1\nat 60 progress 0.2\nat 90 complete 0\n");
    control_script("when fraction 0.1 suspend_network\nwhen fraction 0.2 resume_network\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    std::string c = calls();
    EXPECT_GE(count_lines(c, "setlinkstate1 off"), 1);
    // Connected on the first pass, and again when the client allows it.
    EXPECT_GE(count_lines(c, "setlinkstate1 on"), 2);
    size_t started = c.find(" startvm ");
    ASSERT_NE(started, std::string::npos);
    EXPECT_EQ(c.find("--cableconnected1", started), std::string::npos)
        << "never modifyvm on a running VM";
}

TEST_F(Exchange, ThrottlesFollowThePreferences) {
    job_file(std::string(basic_job()) + PROGRESS + "<enable_network/>\n");
    guest_script("at 5 progress 0.1\nat 40 complete 0\n");
    control_script("when fraction 0.1 prefs cpu_usage_limit=50 max_bytes_sec_down=102400\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    std::string c = calls();
    EXPECT_GE(count_lines(c, "cpuexecutioncap 100"), 1) << "first pass: no limit";
    EXPECT_GE(count_lines(c, "cpuexecutioncap 50"), 1);
    EXPECT_GE(count_lines(c, "--limit 100K"), 1);
}

TEST_F(Exchange, SymlinkPosingAsTheCompletionFileIsIgnored) {
    job_file(basic_job());
    guest_script("at 40 complete 3\n");
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((slot_dir + "/shared").c_str(), 0771), 0);
    write_file(root + "/elsewhere", "0\n1\nnot from the guest\n");
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (slot_dir + "/shared/completion").c_str()), 0);
    JOB_OUTCOME r = run();
    // Only the guest's own file, written later, ends the job.
    EXPECT_EQ(r["finish_status"], "1") << r.output;
    EXPECT_EQ(count_lines(job_log(), "VM Completion File Detected."), 1);
    EXPECT_EQ(job_log().find("not from the guest"), std::string::npos);
}

// Two trigger files in one pass and the periodic trickle-up beside them: each reaches the
// client, none over another that it has not taken yet.
TEST_F(Exchange, TrickleUpsOfOnePassAllReachTheClient) {
    job_file(std::string(basic_job()) + PROGRESS +
             "<trickle_trigger_file>a</trickle_trigger_file>\n" +
             "<trickle_trigger_file>b</trickle_trigger_file>\n");
    guest_script(
        "at 5 progress 0.1\nat 12 trickle a <a/>\nat 12 trickle b <b/>\n"
        "at 70 complete 0\n");
    JOB_OUTCOME r = run({}, {"--trickle", "20"});
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    std::string log = job_log();
    int periodic = count_lines(log, "Status Report: Trickle-Up Event.");
    EXPECT_GE(periodic, 2) << log;
    EXPECT_EQ(r.number("trickles"), 2 + periodic) << r.output;
    EXPECT_EQ(count_lines(r.output, "trickle-up 'a': <a/>"), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, "trickle-up 'b': <b/>"), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, "trickle-up 'cpu_time'"), periodic) << r.output;
    EXPECT_EQ(count_lines(log, "Reporting a trickle."), 2) << log;
    EXPECT_FALSE(slot_has("shared/a"));
    EXPECT_FALSE(slot_has("shared/b"));
}

// A guest makes "shared/out" a link to a host folder whose files bear the names of the job's
// exchange files, and a link it left in "shared" takes the place of a file to copy there.
// Nothing of the host is read, sent, deleted or written.
TEST_F(Exchange, LinksPlantedByTheGuestLeadNowhere) {
    job_file(
        "<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
        "<enable_shared_directory/>\n"
        "<completion_trigger_file>completion</completion_trigger_file>\n"
        "<temporary_exit_trigger_file>out/temporary_exit</temporary_exit_trigger_file>\n"
        "<fraction_done_filename>out/progress</fraction_done_filename>\n"
        "<trickle_trigger_file>out/report</trickle_trigger_file>\n"
        "<copy_to_shared>input.txt</copy_to_shared>\n");
    std::string host = root + "/host";
    ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    write_file(host + "/progress", "0.9\n");
    write_file(host + "/report", "host secret");
    write_file(host + "/temporary_exit", "0\n0\nfrom the host\n");
    write_file(job_dir + "/input.txt", "project data");
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((slot_dir + "/shared").c_str(), 0771), 0);
    ASSERT_EQ(symlink((root + "/planted").c_str(), (slot_dir + "/shared/input.txt").c_str()), 0);
    guest_script("at 3 symlink out " + host + "\nat 40 complete 0\n");
    JOB_OUTCOME r = run();
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    EXPECT_EQ(r.number("temporary_exits"), 0) << r.output;
    EXPECT_EQ(r.number("trickles"), 0) << r.output;
    EXPECT_NE(r["fraction_done"], "0.900000") << r.output;
    EXPECT_EQ(test_support::read_file(host + "/progress"), "0.9\n");
    EXPECT_EQ(test_support::read_file(host + "/report"), "host secret");
    EXPECT_EQ(test_support::read_file(host + "/temporary_exit"), "0\n0\nfrom the host\n");
    struct stat st;
    EXPECT_NE(lstat((root + "/planted").c_str(), &st), 0) << "written through the link";
    EXPECT_EQ(slot_file("shared/input.txt"), "project data");
    EXPECT_NE(job_log().find("Successfully copied 'input.txt' to the shared directory."),
              std::string::npos);
}

// A FIFO in place of the checkpoint file: start-up reads no checkpoint and goes on.
TEST_F(Exchange, FifoInPlaceOfTheCheckpointFileDoesNotHangStartUp) {
    job_file(basic_job());
    guest_script("at 20 complete 0\n");
    ASSERT_EQ(mkdir(slot_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((slot_dir + "/vbox_checkpoint.xml").c_str(), 0644), 0);
    JOB_OUTCOME r = run({}, {}, 20, 90);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r["finish_status"], "0") << r.output;
}

}  // namespace
