// Job files that cannot run end the job at start-up with a final status and lines that say
// what is wrong, before any VM is built.
#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

using JobFile = JobTest;

// Runs damaged or incomplete job descriptions and checks the final status, the logged error text
// and the absence of a createvm call; a further test drops the memory element and passes the size
// as an argument instead. Both tests give the guest this same script, so a bad file that was let
// through could show up as status 0.
const char* const COMPLETES = "at 5 complete 0\n";

TEST_F(JobFile, FilesThatCannotRunAreRefusedWithWords) {
    struct {
        const char* name;
        std::string file;  // the whole vbox_job.xml
        const char* status;
        std::vector<std::string> lines;
    } cases[] = {
        {"cut short",
         "<vbox_job>\n<os_name>Linux26</os_name>\n",
         "-112",
         {"ERROR: Cannot parse job file: -112\n",
          "ERROR: The job file vbox_job.xml is not a job description: it must hold one "
          "<vbox_job> element, closed by </vbox_job>.\n"}},
        {"no job element", "<job></job>\n", "-112", {"ERROR: Cannot parse job file: -112\n"}},
        {"empty: a VM without memory",
         "<vbox_job></vbox_job>\n",
         "-126",
         {"ERROR: vbox_job.xml: memory_size_mb is 0: the VM needs at least 1 MB of memory.\n",
          "ERROR: The job cannot run with this job file; it ends with status -126 (bad file "
          "format).\n"}},
        {"a negative duration",
         "<vbox_job>\n" + std::string(basic_job()) +
             "<job_duration>-1</job_duration>\n</vbox_job>\n",
         "-126",
         {"ERROR: vbox_job.xml: job_duration is -1: it must be 0 (no limit) or a number of "
          "seconds.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_JOB row(*this);
        // Written directly because the rows choose the enclosing element themselves, and two of
        // them leave it unclosed or replace it.
        write_file(job_dir + "/vbox_job.xml", c.file);
        guest_script(COMPLETES);
        JOB_OUTCOME r = run({"--max-restarts", "0"});
        EXPECT_EQ(r["finish_status"], c.status) << r.output;
        std::string log = job_log();
        // The "): " before the text ties the match to the start of a logged message.
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find("): " + line), std::string::npos) << line << "not in\n" << log;
        EXPECT_EQ(count_lines(calls(), "createvm"), 0);
    }
}

// The command line's memory size stands in for a job file that gives none.
TEST_F(JobFile, MemoryFromTheCommandLineLetsTheJobRun) {
    std::string job = basic_job();
    const std::string memory = "<memory_size_mb>256</memory_size_mb>\n";
    // The erased text must match basic_job() exactly; otherwise find gives npos and erase throws
    // out_of_range.
    job.erase(job.find(memory), memory.size());
    job_file(job);
    guest_script(COMPLETES);
    JOB_OUTCOME r = run({}, {"--memory_size_mb", "255.5"});
    EXPECT_EQ(r["finish_status"], "0") << r.output;
    // 255.5 has to arrive as 256; cutting off the fraction would give 255.
    EXPECT_GE(count_lines(calls(), "--memory 256"), 1) << calls();
}

}  // namespace
