// One supervision pass against a recording VM, a row per case. Every row runs in a forked
// child in a fresh slot with the runtime started, because most ends of the job end the
// process; the parent compares the VM calls, the exit status, the exit files and the slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/startup.h"
#include "driver/supervision.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "jobs/vbox_checkpoint.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "support/forked_child.h"
#include "support/scratch_files.h"
#include "support/small_file_system.h"
#include "support/text_lines.h"
#include "unit/driver/recording_vm.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/process.h"

namespace {

// The child's recorder writes the VM calls here and the parent reads them back. A file is needed
// because the two are separate processes and the child may end in the middle of a pass.
const char CALLS_FILE[] = "vm_calls.txt";
// Written only when the pass returned: the run variables afterwards.
const char RUN_FILE[] = "pass_returned.txt";
// ROW_RUN::read returns this text for a missing file, so absence can be compared like any content
// and stays distinct from an empty file.
const char NO_FILE[] = "(no file)";

// What one pass works on, as the start-up leaves it.
struct PASS_WORLD {
    RecordingVM vm;
    APP_INIT_DATA init_data;
    VBOX_CHECKPOINT checkpoint;
    DRIVER_RUN run;

    // The context has to refer to these members, not to copies: run_report reads the run variables
    // from this object after the pass has changed them.
    DRIVER_CONTEXT context() { return {vm, init_data, checkpoint, run}; }
};

// Waits until the runtime's timer says a checkpoint is due; the row's init data must give a
// checkpoint_period of 1 second. The answer opens a critical section that stays open: the
// child ends soon after.
void checkpoint_due() {
    // Gives up after 20 seconds without reporting anything; a row that expects a snapshot then
    // fails on the missing call. Two such waits in one row take at most 40 seconds, which stays
    // below the 60 seconds check_row allows the child.
    double deadline = now_seconds() + 20;
    while (!quarn_checkpoint_due() && now_seconds() < deadline)
        sleep_seconds(0.05);
}

// Passes until the checkpoint that failed comes due again, and the pass then.
void pass_until_due_again(PASS_WORLD& w) {
    // Together with the row's first pass this makes three. The clock gains a second per running
    // pass, so a row starting at 700 makes its second pass at 701 and its third at 702, the value
    // the repeated snapshot is expected to carry.
    DRIVER_CONTEXT ctx = w.context();
    supervision_pass(ctx);  // no checkpoint: the next one is due a whole interval later
    checkpoint_due();
    supervision_pass(ctx);
}

// Room kept on a full slot: a file keeps the blocks given to it, though its size stays 0.
void reserve_room(const char* name) {
    // Opened without O_TRUNC, so calls already recorded in the file survive. The exit codes 121 to
    // 124 tell a failed preparation from an ordinary end: check_row prints the status it got, and
    // the number leads to the place that gave up.
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 16384) != 0)
        _exit(122);
    // Closing the descriptor does not give the blocks back; they belong to the file.
    close(fd);
}

// The slot's small file system is filled up, all but the room for the row's call record and
// its report, and log_room bytes in the log's last block: fewer than a failure line needs.
void fill_slot(size_t log_room) {
    // The reservations must come before the filler, which takes the space that is left. Without
    // them the recorder could not write the calls that the row is checked against.
    reserve_room(CALLS_FILE);
    reserve_room(RUN_FILE);
    struct stat st;
    // Standard error is the slot's log, stderr.txt, by now, so its size tells how much of the last
    // block is used.
    if (fstat(STDERR_FILENO, &st) != 0)
        _exit(123);
    size_t block = static_cast<size_t>(st.st_blksize);
    size_t used = static_cast<size_t>(st.st_size) % block;
    // With a block of 4096, 100 bytes used and log_room 40, pad is (8192 - 40 - 100) % 4096 =
    // 3956, which brings the log to 4056 and leaves 40. Starting from two blocks keeps the
    // unsigned difference from wrapping: with 4090 used it gives 4062, and the log ends 40 bytes
    // short of the following block's end.
    size_t pad = (2 * block - log_room - used) % block;
    // The newline is counted in pad, hence one dash fewer. It also leaves the log on a whole line,
    // which log_ends_whole needs later.
    if (pad > 0)
        log_raw(std::string(pad - 1, '-') + "\n");
    // Must stay last, since the padding above may itself need a new block for the log.
    if (!test_support::fill_up("filler"))
        _exit(124);
}

// check_row tests GOES_ON directly, through the report file. The two other kinds are told apart by
// which exit file the child left.
enum class END { GOES_ON, FINISHES, EXITS_TEMPORARILY };

// Both exit files are compared in any case, so a pass that wrote the right one and also the wrong
// one fails its row.
struct PASS_END {
    END kind;
    int status;
    // Holds the status on its first line; a completion message with a notice adds further lines,
    // as in "0\ndone\n\nnotice\n".
    std::string finish_file;     // "quarn_finish_called"
    // Holds the delay in seconds on its first line, then the reason if there is one.
    std::string temporary_file;  // "quarn_temporary_exit"
};

// The status is 0 because run_row itself ends the child with 0 once the pass has returned.
PASS_END goes_on() {
    return {END::GOES_ON, 0, NO_FILE, NO_FILE};
}
PASS_END finishes(int status, const char* finish_file) {
    return {END::FINISHES, status, finish_file, NO_FILE};
}
// A temporary exit also ends the process with status 0, so the status alone would not separate it
// from a finish with 0; the files do.
PASS_END exits_temporarily(const char* temporary_file) {
    return {END::EXITS_TEMPORARILY, 0, NO_FILE, temporary_file};
}

// A file of the slot afterwards: exactly this text, containing it, not containing it, ending in
// it, or absent.
struct FILE_EXPECT {
    // Selects the comparison in check_row, which handles ABSENT as its last, unnamed branch. A new
    // kind needs a branch of its own there, or it would be checked as absence.
    enum { IS, HAS, LACKS, ENDS, ABSENT } how;
    std::string path;
    std::string text;
};
FILE_EXPECT file_is(const char* path, const char* text) {
    return {FILE_EXPECT::IS, path, text};
}
FILE_EXPECT file_has(const char* path, const char* text) {
    return {FILE_EXPECT::HAS, path, text};
}
FILE_EXPECT log_has(const char* text) {
    return file_has("stderr.txt", text);
}
// A log line cut off by a full disk would lack its newline. A missing log fails as well, since the
// text read for it does not end in one.
FILE_EXPECT log_ends_whole() {
    return {FILE_EXPECT::ENDS, "stderr.txt", "\n"};
}
FILE_EXPECT log_lacks(const char* text) {
    return {FILE_EXPECT::LACKS, "stderr.txt", text};
}
FILE_EXPECT no_file(const char* path) {
    return {FILE_EXPECT::ABSENT, path, ""};
}

using SLOT_FILE = std::pair<std::string, std::string>;

// A row is written as a brace list in member order; the members after end have defaults and may be
// left off, but to set a later one those before it must be filled in. The functions are plain
// pointers, so the lambdas cannot capture. They run in the child, which keeps their changes to
// runtime_status away from the other rows.
struct PASS_ROW {
    const char* name;
    // Written by the parent before the child starts, so an init_data.xml given here is what the
    // runtime reads when it starts.
    std::vector<SLOT_FILE> slot_files;  // the guest's files in "shared/", "init_data.xml"
    // Runs after the runtime has started and its init data has been copied, so what it assigns
    // overrides both.
    void (*setup)(PASS_WORLD&);         // VM script, job, run variables, runtime_status
    // The whole list in its exact order: an extra, missing or moved call fails the row.
    std::vector<std::string> calls;
    PASS_END end;
    std::vector<FILE_EXPECT> files = {};
    std::vector<std::string> run = {};    // "name=value" of run variables after a pass that goes on
    void (*then)(PASS_WORLD&) = nullptr;  // more passes after the first
    size_t slot_file_system = 0;          // bytes of a tmpfs for the slot; 0: an ordinary folder
};

// For rows whose slot files alone bring about the case.
void nothing(PASS_WORLD&) {}

std::string init_data_with(const std::string& elements) {
    return "<app_init_data>\n<shm_key>-1</shm_key>\n" + elements + "</app_init_data>\n";
}
// A client's shared block: the runtime is not standalone, and trickle-ups wait for the client.
const SLOT_FILE CLIENT_INIT_DATA{"init_data.xml", init_data_with("")};
// Built by count because a string literal would end at its first zero byte.
const SLOT_FILE CLIENT_BLOCK{"quarn_mmap_file", std::string(8192, '\0')};
// A checkpoint comes due a second after the runtime starts.
const SLOT_FILE SHORT_CHECKPOINT_PERIOD{
    "init_data.xml", init_data_with("<checkpoint_period>1</checkpoint_period>\n")};
// Long enough that the pass after a failed checkpoint comes before the next one is due.
const SLOT_FILE CHECKPOINT_PERIOD_OF_3{
    "init_data.xml", init_data_with("<checkpoint_period>3</checkpoint_period>\n")};

// Each value stands between spaces, and check_row searches with the spaces included, so
// "elapsed_time=1" is not found in "elapsed_time=10". %g keeps six significant digits: 67108864
// appears as 6.71089e+07 and must be written that way in a row.
std::string run_report(const DRIVER_RUN& run) {
    char text[1024];
    snprintf(text, sizeof text,
             " pass_count=%d elapsed_time=%g current_cpu_time=%g fraction_done=%g "
             "checkpoint_elapsed=%g checkpoint_cpu=%g checkpoint_offset=%g "
             "status_report_elapsed=%g bytes_sent=%g bytes_received=%g net_poll_countdown=%g "
             "net_totals_pending=%d reread_app_info=%d disk_room_needed=%g ",
             run.pass_count, run.elapsed_time, run.current_cpu_time, run.fraction_done,
             run.checkpoint_elapsed, run.checkpoint_cpu, run.checkpoint_offset,
             run.status_report_elapsed, run.bytes_sent, run.bytes_received, run.net_poll_countdown,
             run.net_totals_pending ? 1 : 0, runtime_status.reread_app_info.load(),
             run.disk_room_needed);
    return text;
}

// The child's whole life, in the slot as its current directory: the runtime as the start-up
// starts it, the job's trigger names, the row's state, one pass.
[[noreturn]] void run_row(const PASS_ROW& row) {
    // The runtime comes first, as the init data copied below and the checkpoint timer that some
    // setups wait for both come from it.
    start_driver_runtime();

    // Never destroyed, like the driver's: the process ends through the runtime's exits.
    PASS_WORLD& world = *new PASS_WORLD;
    // Connected before the setup and the pass, so that the calls are in the file even when the
    // pass ends the process and nothing after it runs.
    world.vm.echo_calls_to(
        unique_fd(open(CALLS_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    world.vm.enable_shared_directory = true;
    // The rows create these two names in "shared/": "done" reports the guest's completion, "later"
    // asks for a temporary exit.
    world.vm.completion_trigger_file = "done";
    world.vm.temporary_exit_trigger_file = "later";
    // Has to precede the setup: some rows assign to init_data directly, for instance the daily
    // transfer limit, and a later copy would overwrite that.
    quarn_copy_init_data(world.init_data);
    row.setup(world);

    DRIVER_CONTEXT ctx = world.context();
    supervision_pass(ctx);
    // Reached only when the first pass returned; the report below then shows the variables after
    // the last pass.
    if (row.then)
        row.then(world);

    // Getting here is what proves that the pass returned. If the file cannot be opened there is no
    // report, and a row that expects the job to go on fails.
    FILE* f = fopen(RUN_FILE, "w");
    if (f) {
        fputs(run_report(world.run).c_str(), f);
        fclose(f);
    }
    // _exit writes out no stdio buffers, so they are flushed by hand. It is used instead of exit
    // so that the child does not run the exit handlers and static destructors it inherited from
    // the test program.
    fflush(nullptr);
    _exit(0);
}

// A row's slot and the child that runs it; a child still running at the end is killed.
class ROW_RUN {
  public:
    // The order matters: the file system is mounted over the slot's folder first, since files
    // written earlier would be hidden beneath the mount. The folder and the files follow, and the
    // child starts last, when its slot is complete.
    explicit ROW_RUN(const PASS_ROW& row) {
        // Without a size disk_ stays null, which skipped() takes as a slot in an ordinary folder.
        if (row.slot_file_system) {
            disk_ =
                std::make_unique<test_support::SmallFileSystem>(slot_.path(), row.slot_file_system);
            if (!disk_->mounted())
                return;  // skipped: no right to mount
        }
        mkdir((slot_ / "shared").c_str(), 0771);
        for (const SLOT_FILE& file : row.slot_files)
            slot_.write(file.first, file.second);
        // The lambda's int is a formality, as run_row does not return. The row is held by
        // reference, so the table has to outlive this object; run_table's parameter does.
        child_.start([&row]() -> int { run_row(row); }, slot_.path());
    }

    bool started() const { return child_.started(); }
    // True only when a file system was asked for and could not be mounted. The constructor
    // returned early then, so no child exists and none may be waited for.
    bool skipped() const { return disk_ && !disk_->mounted(); }

    // The child's exit status, 128 + the signal that ended it, or -1 when it is still
    // running after the deadline (it is then killed).
    int wait(double seconds) { return child_.wait(seconds); }

    std::string read(const std::string& name) const {
        // Looks for the file first, so that an absent one gives NO_FILE and an empty one gives an
        // empty string.
        if (!slot_.has(name))
            return NO_FILE;
        return slot_.read(name);
    }

  private:
    test_support::ScratchDir slot_;
    std::unique_ptr<test_support::SmallFileSystem> disk_;  // unmounted before slot_ goes
    test_support::ForkedChild child_;                      // killed before disk_ goes
};

// Uses EXPECT throughout, so one run shows all the differences of a row. The row's name is in the
// messages because the children of a whole table are checked by the same lines.
void check_row(const PASS_ROW& row, ROW_RUN& child) {
    if (child.skipped()) {
        std::cout << "skipped (a tmpfs cannot be mounted here): " << row.name << "\n";
        return;
    }
    // Must come before the files are read: until the child has ended they may still change.
    int status = child.wait(60);
    std::string calls = child.read(CALLS_FILE);
    // A missing record is treated as no calls, so that the comparison does not show the text for a
    // missing file as if it were a call.
    EXPECT_EQ(test_support::lines_of(calls == NO_FILE ? "" : calls), row.calls) << row.name;
    std::string report = child.read(RUN_FILE);
    // A full slot's rows keep the report's file ready, empty until a pass returns.
    bool returned = report != NO_FILE && !report.empty();
    // Catches both mistakes: a pass that returned where an end was expected, and a pass that ended
    // the process where it should go on.
    EXPECT_EQ(returned, row.end.kind == END::GOES_ON) << row.name;
    // A process hands on only the low 8 bits of its status; 194 and 205 fit and stay as they are.
    // The mask gives 0 to 255, so the -1 of a child that ran past the deadline can never match.
    EXPECT_EQ(status, row.end.status & 0xff) << row.name;
    EXPECT_EQ(child.read("quarn_finish_called"), row.end.finish_file) << row.name;
    EXPECT_EQ(child.read("quarn_temporary_exit"), row.end.temporary_file) << row.name;
    for (const FILE_EXPECT& file : row.files) {
        std::string text = child.read(file.path);
        if (file.how == FILE_EXPECT::IS)
            EXPECT_EQ(text, file.text) << row.name << ": " << file.path;
        else if (file.how == FILE_EXPECT::HAS)
            EXPECT_NE(text.find(file.text), std::string::npos)
                << row.name << ": " << file.path << " lacks \"" << file.text << "\" in\n"
                << text;
        else if (file.how == FILE_EXPECT::ENDS)
            EXPECT_TRUE(
                text.size() >= file.text.size() &&
                text.compare(text.size() - file.text.size(), std::string::npos, file.text) == 0)
                << row.name << ": " << file.path << " does not end in \"" << file.text << "\":\n"
                << text;
        else if (file.how == FILE_EXPECT::LACKS)
            EXPECT_EQ(text.find(file.text), std::string::npos)
                << row.name << ": " << file.path << " has \"" << file.text << "\" in\n"
                << text;
        else
            EXPECT_EQ(text, NO_FILE) << row.name << ": " << file.path;
    }
    // Rows that end the job leave this list empty, as no report is written for them.
    for (const std::string& value : row.run)
        EXPECT_NE(report.find(" " + value + " "), std::string::npos)
            << row.name << ": " << value << " not in" << report;
}

// All rows at once, each in its own child: the runtime's finish alone waits 2 seconds.
void run_table(const std::vector<PASS_ROW>& rows) {
    // Held by pointer, so growing the vector does not move a ROW_RUN whose child is already
    // running.
    std::vector<std::unique_ptr<ROW_RUN>> children;
    for (const PASS_ROW& row : rows) {
        children.push_back(std::make_unique<ROW_RUN>(row));
        // A failed start leaves this function at once, and destroying the vector then kills the
        // children already started.
        ASSERT_TRUE(children.back()->started() || children.back()->skipped()) << row.name;
    }
    // Starts only after all children are running, so the table takes about as long as its slowest
    // row, not the sum of them.
    for (size_t i = 0; i < rows.size(); ++i)
        check_row(rows[i], *children[i]);
}

// The expected temporary-exit file when the VM can no longer be controlled: a delay of 86400
// seconds, one day, and the reason for the client.
const char UNMANAGEABLE[] = "86400\nVM job unmanageable, restarting later.\n";

// Rows that set up two causes at once fix their order: a quit request wins over an abort request,
// an abort over the completion file, that file over the temporary-exit file, and that one over a
// stopped VM. An end that needs the VM removed becomes a temporary exit when the removal fails, so
// that a later run can complete it.
TEST(SupervisionPass, EndsOfTheJob) {
    run_table({
        {"lost heartbeat: power off, temporary exit for a day",
         {},
         [](PASS_WORLD&) { runtime_status.no_heartbeat = 1; },
         {"refresh_state(true)", "restore_machine_priority", "power_off_machine"},
         exits_temporarily("86400\n")},
        {"quit request: power off, temporary exit for a day",
         {},
         [](PASS_WORLD&) { runtime_status.quit_request = 1; },
         {"refresh_state(true)", "restore_machine_priority", "power_off_machine"},
         exits_temporarily("86400\n")},
        {"lost heartbeat on a full slot: no exit file, and the process still ends",
         {},
         [](PASS_WORLD&) {
             runtime_status.no_heartbeat = 1;
             // With no room left in the log's last block, neither the exit file nor a log line can
             // be written. The process must still end with status 0, though the client finds no
             // delay.
             fill_slot(0);
         },
         {"refresh_state(true)", "restore_machine_priority", "power_off_machine"},
         exits_temporarily(NO_FILE),
         {log_ends_whole()},
         {},
         nullptr,
         256 * 1024},
        {"a quit request comes before an abort request",
         {},
         [](PASS_WORLD&) {
             // Both flags are set; the power-off without a tear-down shows that the quit was
             // obeyed and the VM kept.
             runtime_status.quit_request = 1;
             runtime_status.abort_request = 1;
         },
         {"refresh_state(true)", "restore_machine_priority", "power_off_machine"},
         exits_temporarily("86400\n")},
        {"abort request: end recorded, tear down, logs dumped, finish 194",
         {},
         [](PASS_WORLD& w) {
             // The name becomes the first line of vbox_job_end.txt, before the status, so the row
             // can compare the whole file.
             w.vm.machine_base_name = "quarn_test";
             runtime_status.abort_request = 1;
         },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine",
          "dump_hypervisor_logs(true)"},
         finishes(194, "194\n"),
         {file_is("vbox_job_end.txt", "quarn_test\n194\n")}},
        // VirtualBox stopped answering during the tear-down: the next run ends the job.
        {"abort whose tear-down hung: end recorded, temporary exit",
         {},
         [](PASS_WORLD& w) {
             w.vm.machine_base_name = "quarn_test";
             // The record of the end must exist although the tear-down failed, which shows that it
             // is written before the VM is touched. The logs are not dumped and no finish file
             // appears.
             w.vm.script.tear_down_result = ERR_TOOL_TIMEOUT;
             runtime_status.abort_request = 1;
         },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         exits_temporarily("86400\nVM Hypervisor did not answer while the VM was removed.\n"),
         {file_is("vbox_job_end.txt", "quarn_test\n194\n")}},
        {"completion whose tear-down hung: the completion file kept, temporary exit",
         {{"shared/done", "0\n"}},
         [](PASS_WORLD& w) { w.vm.script.tear_down_result = ERR_TOOL_TIMEOUT; },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         exits_temporarily("86400\nVM Hypervisor did not answer while the VM was removed.\n"),
         {file_is("shared/done", "0\n")}},
        {"a completion whose VM could not be removed: temporary exit",
         {{"shared/done", "0\n"}},
         [](PASS_WORLD& w) { w.vm.script.tear_down_result = static_cast<int>(0x80070005u); },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         exits_temporarily("86400\nVM Hypervisor did not remove the VM.\n")},
        {"the graphics status is written before the ends are checked",
         {},
         [](PASS_WORLD& w) {
             // The abort request ends the process within this pass, so a status file that contains
             // the request can only have been written earlier in the same pass.
             w.vm.enable_graphics_support = true;
             runtime_status.abort_request = 1;
         },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine",
          "dump_hypervisor_logs(true)"},
         finishes(194, "194\n"),
         {file_has("graphics_status.xml", "<abort_request>1</abort_request>")}},
        {"an abort request comes before the completion file",
         {{"shared/done", "0\n"}},
         [](PASS_WORLD&) { runtime_status.abort_request = 1; },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine",
          "dump_hypervisor_logs(true)"},
         finishes(194, "194\n")},
        {"completion file 0: tear down, finish 0",
         {{"shared/done", "0\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         finishes(0, "0\n"),
         {log_has("VM Completion File Detected.")}},
        {"completion file with another status: finish 1",
         {{"shared/done", "3\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         finishes(1, "1\n")},
        {"completion file asking for a notice: finish with its message",
         {{"shared/done", "0\n1\ndone\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         finishes(0, "0\ndone\n\nnotice\n"),
         {log_has("VM Completion Message: done\n.")}},
        {"a completion message without notice is logged, not passed on",
         {{"shared/done", "1\n0\nbad input\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         finishes(1, "1\n"),
         {log_has("VM Completion Message: bad input\n.")}},
        {"a completion file ends a suspended job, without a pause",
         {{"shared/done", "0\n"}},
         [](PASS_WORLD&) { runtime_status.suspended = 1; },
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         finishes(0, "0\n")},
        {"the completion file comes before the temporary-exit file, which stays",
         {{"shared/done", "0\n"}, {"shared/later", "60\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "tear_down_machine"},
         finishes(0, "0\n"),
         {file_is("shared/later", "60\n")}},
        {"temporary-exit file: file removed, VM saved, temporary exit with its delay",
         {{"shared/later", "3600\n0\nback in an hour\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "save_machine_state"},
         exits_temporarily("3600\n"),
         {no_file("shared/later"), log_has("VM Temporary Exit File Detected."),
          log_has("VM Temporary Exit Message: back in an hour\n.")}},
        {"temporary-exit file asking for a notice: its message is the reason",
         {{"shared/later", "600\n1\nupdating\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "save_machine_state"},
         exits_temporarily("600\nupdating\n\nnotice\n")},
        {"the temporary-exit file comes before a stopped VM",
         {{"shared/later", "60\n"}},
         [](PASS_WORLD& w) { w.vm.script.online = false; },
         {"refresh_state(true)", "restore_machine_priority", "save_machine_state"},
         exits_temporarily("60\n")},
        {"VM stopped, host out of memory: power off, temporary exit",
         {},
         [](PASS_WORLD& w) {
             // A VM that is not online leads to the question about the host's memory; a running
             // one is asked about the guest's instead. The host's shortage is no fault of the job,
             // hence a temporary exit with the VM kept.
             w.vm.script.online = false;
             w.vm.script.host_out_of_memory = true;
         },
         {"refresh_state(true)", "log_shows_host_out_of_memory", "restore_machine_priority",
          "power_off_machine"},
         exits_temporarily("86400\nVM Hypervisor was unable to allocate enough memory.\n")},
        {"VM crashed: its exit status recorded as the end, tear down, logs dumped, finish with it",
         {},
         [](PASS_WORLD& w) {
             // The status 3 set here has to come out in three places: the recorded end, the finish
             // file and the exit status of the process.
             w.vm.machine_base_name = "quarn_test";
             w.vm.script.online = false;
             w.vm.script.crashed = true;
             w.vm.script.machine_exit_status = 3;
         },
         {"refresh_state(true)", "log_shows_host_out_of_memory", "collect_machine_exit_status",
          "tear_down_machine", "dump_hypervisor_logs(true)"},
         finishes(3, "3\n"),
         {log_has("VM Premature Shutdown Detected."),
          file_is("vbox_job_end.txt", "quarn_test\n3\n")}},
        {"VM stopped before the job's duration with exit status 0: finish 194",
         {},
         [](PASS_WORLD& w) {
             w.vm.script.online = false;
             // The VM stopped after 100 of 600 seconds. Its own exit status is 0, which would pass
             // for success, so the job is expected to finish with 194 instead. In the following
             // row there is no duration to fall short of, and the same stop counts as a normal
             // end.
             w.vm.job_duration = 600;
             w.run.elapsed_time = 100;
         },
         {"refresh_state(true)", "log_shows_host_out_of_memory", "collect_machine_exit_status",
          "tear_down_machine", "dump_hypervisor_logs(true)"},
         finishes(194, "194\n"),
         {log_has("VM Premature Shutdown Detected.")}},
        {"VM stopped in a job without duration: tear down, finish 0",
         {},
         [](PASS_WORLD& w) { w.vm.script.online = false; },
         {"refresh_state(true)", "log_shows_host_out_of_memory", "tear_down_machine",
          "dump_hypervisor_logs(false)"},
         finishes(0, "0\n"),
         {log_has("Virtual machine exited.")}},
        {"guest out of memory: logs dumped, power off, finish 205",
         {},
         [](PASS_WORLD& w) { w.vm.script.guest_out_of_memory = true; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "restore_machine_priority",
          "dump_hypervisor_logs(true)", "power_off_machine"},
         finishes(205, "205\n"),
         {log_has("ERROR: VM reports there is not enough memory to finish the task.")}},
        {"pause refused with the session lock: power off, temporary exit",
         {},
         [](PASS_WORLD& w) {
             // The suspension makes the pass call pause_machine. The session lock result then ends
             // the job for now, while the -1 in a later table merely leaves the pause to the next
             // pass.
             runtime_status.suspended = 1;
             w.vm.script.pause_result = HV_STATUS_SESSION_LOCKED;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "pause_machine",
          "power_off_machine"},
         exits_temporarily(UNMANAGEABLE),
         {log_has("ERROR: VM task failed to pause, rescheduling task for a later time.")}},
        {"resume refused with the session lock: power off, temporary exit",
         {},
         [](PASS_WORLD& w) {
             // A paused VM in a job that is not suspended makes the pass try to resume it.
             w.vm.script.paused = true;
             w.vm.script.resume_result = HV_STATUS_SESSION_LOCKED;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "resume_machine",
          "power_off_machine"},
         exits_temporarily(UNMANAGEABLE),
         {log_has("ERROR: VM task failed to resume, rescheduling task for a later time.")}},
        {"checkpoint snapshot failed: power off, temporary exit, no checkpoint file",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             // Three things are needed to reach the snapshot: the runtime must say that a
             // checkpoint is due, the clock must be past the minimum interval, and the slot must
             // have room. With room available the -1 counts as a real failure; on a disk that
             // filled up meanwhile it would be a skipped checkpoint.
             checkpoint_due();
             w.run.elapsed_time = 700;
             w.vm.script.snapshot_result = -1;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "take_checkpoint_snapshot(700)",
          "power_off_machine"},
         exits_temporarily(UNMANAGEABLE),
         {no_file("vbox_checkpoint.xml"),
          log_has("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                  "(-1)\n"),
          log_has("): ERROR: The checkpoint's snapshot could not be taken: error -1.\n")}},
        {"job duration reached: \"output\" written, end recorded, tear down, finish 0",
         {},
         [](PASS_WORLD& w) {
             w.vm.machine_base_name = "quarn_test";
             w.vm.job_duration = 600;
             // One second past the duration. The VM is still online, so it is the clock that ends
             // the job, with status 0 in both the record and the finish.
             w.run.elapsed_time = 601;
             w.vm.enable_lumo_dataformat = true;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "tear_down_machine"},
         finishes(0, "0\n"),
         {file_is("output", "Work Unit completed!\n"),
          file_is("vbox_job_end.txt", "quarn_test\n0\n")}},
        {"job duration reached without the line format: no \"output\"",
         {},
         [](PASS_WORLD& w) {
             w.vm.job_duration = 600;
             w.run.elapsed_time = 601;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "tear_down_machine"},
         finishes(0, "0\n"),
         {no_file("output")}},
        {"an \"output\" that cannot be written is logged; the job still ends well",
         {},
         [](PASS_WORLD& w) {
             w.vm.job_duration = 600;
             w.run.elapsed_time = 601;
             w.vm.enable_lumo_dataformat = true;
             // /dev/full can be opened, but writing to it fails with "No space left on device", so
             // the link makes just this one file unwritable.
             if (symlink("/dev/full", "output") != 0)
                 _exit(121);
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "tear_down_machine"},
         finishes(0, "0\n"),
         {log_has("ERROR: can't write output: No space left on device")}},
        {"a preference change is applied before the duration ends the job",
         {},
         [](PASS_WORLD& w) {
             // The pass has both a preference change and a reached duration to deal with; the
             // expected calls put the CPU cap before the tear-down.
             runtime_status.reread_app_info = 1;
             w.vm.job_duration = 600;
             w.run.elapsed_time = 601;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_cpu_cap(100)",
          "tear_down_machine"},
         finishes(0, "0\n")},
    });
}

// The rows share the first two calls, the state refresh and the check of the guest's memory; what
// follows belongs to the step under test. Limits in the init data are bytes per second and
// set_network_cap takes units of 1024: 102400 becomes 100, while 3e12 would give about 2.9e9 and
// is held at 2147483647. A limit of "nan" or "inf" is treated as none, so no network cap is set
// for it.
TEST(SupervisionPass, StepsOfAPassThatGoesOn) {
    run_table({
        {"a running pass counts one second",
         {},
         nothing,
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {},
         {"pass_count=1", "elapsed_time=1"}},
        {"a suspended pass pauses the VM and stops the clock",
         {},
         [](PASS_WORLD&) { runtime_status.suspended = 1; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "pause_machine"},
         goes_on(),
         {},
         {"elapsed_time=0"}},
        {"a pause refused otherwise is left for the next pass",
         {},
         [](PASS_WORLD& w) {
             runtime_status.suspended = 1;
             // Neither the session lock nor a timeout, so the job goes on. The clock still stands
             // at 0, because it follows the client's suspension and not the success of the pause.
             w.vm.script.pause_result = -1;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "pause_machine"},
         goes_on(),
         {},
         {"elapsed_time=0"}},
        {"a suspended tenth pass with a due checkpoint only keeps the VM paused",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             // The row makes every periodic step tempting: a due checkpoint, a tenth pass and 700
             // seconds on the clock. The missing machine_cpu_seconds call and the CPU time of 0,
             // not 50, show that a suspended pass skips them. No pause is expected either, since
             // the VM is already paused.
             checkpoint_due();
             runtime_status.suspended = 1;
             w.vm.script.paused = true;
             w.run.pass_count = 9;
             w.run.elapsed_time = 700;
             w.vm.script.cpu_seconds = 50;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {no_file("vbox_checkpoint.xml")},
         {"elapsed_time=700", "current_cpu_time=0"}},
        {"the first running pass after a suspension resumes the VM",
         {},
         [](PASS_WORLD& w) { w.vm.script.paused = true; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "resume_machine"},
         goes_on(),
         {},
         {"elapsed_time=1"}},
        {"a tenth pass reads the CPU time and sends the trickle trigger files",
         {{"shared/status", "42%"}},
         [](PASS_WORLD& w) {
             // The pass adds one to the count, so 9 makes it the tenth, on which the CPU time is
             // read. The result is the time before this start plus the VM's own: 100 + 50 = 150.
             w.run.pass_count = 9;
             w.run.cpu_time_at_start = 100;
             w.vm.script.cpu_seconds = 50;
             w.vm.trickle_trigger_files = {"status"};
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "machine_cpu_seconds"},
         goes_on(),
         {no_file("shared/status"), file_has("trickle_up.xml", "<variety>status</variety>")},
         {"pass_count=10", "current_cpu_time=150"}},
        {"two trigger files in one tenth pass: the second waits until the client took the first",
         {CLIENT_INIT_DATA, CLIENT_BLOCK, {"shared/a", "first"}, {"shared/b", "second"}},
         [](PASS_WORLD& w) {
             w.run.pass_count = 9;
             // The files are taken in the order of this list. Once "a" has become trickle_up.xml,
             // "b" must stay untouched in the shared folder, or its text would replace the first
             // before the client has read it.
             w.vm.trickle_trigger_files = {"a", "b"};
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "machine_cpu_seconds"},
         goes_on(),
         {file_is("trickle_up.xml", "<variety>a</variety>\nfirst"), no_file("shared/a"),
          file_is("shared/b", "second"), log_has("Reporting a trickle. (a)"),
          log_lacks("Reporting a trickle. (b)")}},
        {"a trigger file and the periodic trickle-up in one pass: the periodic one waits",
         {CLIENT_INIT_DATA, CLIENT_BLOCK, {"shared/a", "first"}},
         [](PASS_WORLD& w) {
             // The periodic trickle-up would be due as well, 5000 seconds being more than the
             // interval of 3600. The trigger file comes first in the pass and occupies
             // trickle_up.xml, so the periodic one may not overwrite it.
             w.run.pass_count = 9;
             w.vm.trickle_trigger_files = {"a"};
             w.run.options.trickle_interval = 3600;
             w.run.elapsed_time = 5000;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "machine_cpu_seconds"},
         goes_on(),
         {file_is("trickle_up.xml", "<variety>a</variety>\nfirst"),
          log_lacks("Status Report: Trickle-Up Event.")}},
        {"progress follows the job's duration",
         {},
         [](PASS_WORLD& w) {
             w.vm.job_duration = 600;
             // 300 of 600 seconds give exactly 0.5, so the fraction is taken before this pass adds
             // its own second; 301 would give 0.501667.
             w.run.elapsed_time = 300;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {},
         {"fraction_done=0.5"}},
        {"the status report block every 6000 seconds",
         {},
         [](PASS_WORLD& w) { w.run.elapsed_time = 6000; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "report_host_status"},
         goes_on(),
         {log_has("Status Report: Elapsed Time: '6000.000000'")},
         {"status_report_elapsed=6000"}},
        {"a due checkpoint: snapshot, then the checkpoint file",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             checkpoint_due();
             w.run.elapsed_time = 700;
             // This is not a tenth pass, so the CPU time is not read again and the 30 goes into
             // the checkpoint unchanged.
             w.run.current_cpu_time = 30;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "take_checkpoint_snapshot(700)"},
         goes_on(),
         {file_has("vbox_checkpoint.xml",
                   "<elapsed_time>700.000000</elapsed_time>\n"
                   "    <cpu_time>30.000000</cpu_time>")},
         {"checkpoint_elapsed=700", "checkpoint_cpu=30"}},
        {"a due checkpoint waits for the job's minimum interval",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             checkpoint_due();
             // One second short of the minimum of 600. The runtime says that a checkpoint is due,
             // but no snapshot may be taken.
             w.run.elapsed_time = 599;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {no_file("vbox_checkpoint.xml")}},
        {"the first checkpoint of a run also waits for the offset",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             checkpoint_due();
             // 849 is one second short of 600 + 250. The offset must stay at 250, since no
             // checkpoint has used it up.
             w.run.elapsed_time = 849;
             w.run.checkpoint_offset = 250;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {no_file("vbox_checkpoint.xml")},
         {"checkpoint_offset=250"}},
        {"the offset is used up by the first checkpoint",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             checkpoint_due();
             // Exactly 600 + 250, the first second at which the checkpoint is allowed. The offset
             // then becomes 0, so later checkpoints wait for the plain interval.
             w.run.elapsed_time = 850;
             w.run.checkpoint_offset = 250;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "take_checkpoint_snapshot(850)"},
         goes_on(),
         {},
         {"checkpoint_offset=0", "checkpoint_elapsed=850"}},
        {"the CPU time of a tenth pass goes into its checkpoint",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             // Combines a tenth pass with a due checkpoint. The file must hold 100 + 50 = 150,
             // which is possible only if the CPU time is read before the checkpoint is written.
             checkpoint_due();
             w.run.pass_count = 9;
             w.run.elapsed_time = 700;
             w.run.cpu_time_at_start = 100;
             w.vm.script.cpu_seconds = 50;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "machine_cpu_seconds",
          "take_checkpoint_snapshot(700)"},
         goes_on(),
         {file_has("vbox_checkpoint.xml", "<cpu_time>150.000000</cpu_time>")},
         {"checkpoint_cpu=150"}},
        {"a checkpoint whose file cannot be written does not count and comes due again",
         {CHECKPOINT_PERIOD_OF_3},
         [](PASS_WORLD& w) {
             checkpoint_due();
             w.run.elapsed_time = 700;
             w.run.current_cpu_time = 30;
             // The checkpoint is written under the name with ".new" before it takes its real one,
             // so the link to /dev/full lets the snapshot succeed and the file fail. The
             // checkpoint must then not count, although the snapshot was taken.
             if (symlink("/dev/full", "vbox_checkpoint.xml.new") != 0)
                 _exit(121);
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "take_checkpoint_snapshot(700)",
          "refresh_state(true)", "log_shows_guest_out_of_memory", "refresh_state(true)",
          "log_shows_guest_out_of_memory", "take_checkpoint_snapshot(702)"},
         goes_on(),
         {log_has("ERROR: can't write vbox_checkpoint.xml: No space left on device"),
          log_has("ERROR: The checkpoint was not saved; it is taken again when the next one is "
                  "due."),
          file_has("vbox_checkpoint.xml", "<elapsed_time>702.000000</elapsed_time>")},
         {"checkpoint_elapsed=702", "checkpoint_cpu=30"},
         [](PASS_WORLD& w) {
             // Done before the later passes, so that the repeated checkpoint can write its file;
             // the row expects 702 seconds in it.
             unlink("vbox_checkpoint.xml.new");  // room again
             pass_until_due_again(w);
         }},
        {"a full disk: the checkpoint is skipped, does not count and no log line is cut",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             checkpoint_due();
             w.run.elapsed_time = 700;
             w.run.current_cpu_time = 30;
             // Called last, after the wait for the timer. The 40 bytes left in the log are too few
             // for a failure line, so a line written regardless would be cut and the check for a
             // whole last line would fail. No snapshot call is expected.
             fill_slot(40);
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {no_file("vbox_checkpoint.xml"), no_file("vbox_checkpoint.xml.new"), log_ends_whole()},
         {"checkpoint_elapsed=0", "checkpoint_cpu=0"},
         nullptr,
         256 * 1024},
        {"the periodic trickle-up",
         {},
         [](PASS_WORLD& w) {
             // More than one interval has passed with no trickle-up in the way. The 5000 expected
             // in the file is the row's elapsed time.
             w.run.options.trickle_interval = 3600;
             w.run.elapsed_time = 5000;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {file_has("trickle_up.xml", "<cpu_time>5000.000000</cpu_time>"),
          log_has("Status Report: Trickle-Up Event.")}},
        {"a preference change on the first pass: CPU cap 100 without a limit",
         {},
         [](PASS_WORLD&) { runtime_status.reread_app_info = 1; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_cpu_cap(100)"},
         goes_on(),
         {log_has("Preference change detected"),
          log_has("Checkpoint Interval is now 300 seconds.")},
         {"reread_app_info=0"}},
        {"a preference change applies the client's limits from the re-read init data",
         {{"init_data.xml",
           init_data_with("<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                          "<max_bytes_sec_down>102400</max_bytes_sec_down>\n"
                          "</global_preferences>\n")}},
         [](PASS_WORLD&) { runtime_status.reread_app_info = 1; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_cpu_cap(50)",
          "set_network_cap(100)"},
         goes_on()},
        {"preference limits that are no numbers count as none",
         {{"init_data.xml",
           init_data_with("<global_preferences>\n<cpu_usage_limit>nan</cpu_usage_limit>\n"
                          "<max_bytes_sec_down>inf</max_bytes_sec_down>\n"
                          "</global_preferences>\n")}},
         [](PASS_WORLD&) { runtime_status.reread_app_info = 1; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_cpu_cap(100)"},
         goes_on()},
        {"a network limit beyond the largest int of kilobytes is held there",
         {{"init_data.xml",
           init_data_with("<global_preferences>\n<max_bytes_sec_up>3e12</max_bytes_sec_up>\n"
                          "<max_bytes_sec_down>inf</max_bytes_sec_down>\n"
                          "</global_preferences>\n")}},
         [](PASS_WORLD&) { runtime_status.reread_app_info = 1; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_cpu_cap(100)",
          "set_network_cap(2147483647)"},
         goes_on()},
        {"the guest's network goes off with the client's",
         {},
         [](PASS_WORLD& w) {
             // A switch call is expected when the guest's network differs from the client's; here
             // the guest's is still on while the client's is suspended.
             w.vm.enable_network = true;
             runtime_status.network_suspended = 1;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_guest_network(false)"},
         goes_on()},
        {"the guest's network comes back with the client's",
         {},
         [](PASS_WORLD& w) {
             w.vm.enable_network = true;
             // The opposite difference: the guest is blocked but the client's network is not
             // suspended, so the pass has to lift the block.
             w.vm.network_blocked = true;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "set_guest_network(true)"},
         goes_on()},
        {"a suspended job still follows the client's network, after the pause",
         {},
         [](PASS_WORLD& w) {
             // Both suspensions at once. The call list fixes the order, pause first and network
             // second, and shows that a suspended pass does not return before the network step.
             w.vm.enable_network = true;
             runtime_status.suspended = 1;
             runtime_status.network_suspended = 1;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "pause_machine",
          "set_guest_network(false)"},
         goes_on()},
        {"a job without network never switches it",
         {},
         [](PASS_WORLD&) { runtime_status.network_suspended = 1; },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on()},
        {"network bytes are read when the countdown runs out",
         {},
         [](PASS_WORLD& w) {
             w.vm.enable_network = true;
             w.init_data.global_prefs.daily_xfer_limit_mb = 100;
             // The last second of the countdown runs out in this pass, so the two totals are read
             // and the countdown starts again at 600.
             w.run.net_poll_countdown = 1;
             w.vm.script.bytes_sent = 1000;
             w.vm.script.bytes_received = 2000;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "read_bytes_sent",
          "read_bytes_received"},
         goes_on(),
         {},
         {"bytes_sent=1000", "bytes_received=2000", "net_poll_countdown=600",
          "net_totals_pending=0"}},
        {"a paused VM's network bytes are not counted",
         {},
         [](PASS_WORLD& w) {
             // The same countdown with a suspended job: it must stay at 1, so that the totals are
             // read soon after the VM runs again.
             w.vm.enable_network = true;
             w.init_data.global_prefs.daily_xfer_limit_mb = 100;
             w.run.net_poll_countdown = 1;
             runtime_status.suspended = 1;
             w.vm.script.paused = true;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {},
         {"net_poll_countdown=1"}},
        {"a whole running pass in its order",
         {{"init_data.xml",
           init_data_with("<checkpoint_period>1</checkpoint_period>\n<global_preferences>\n"
                          "<cpu_usage_limit>50</cpu_usage_limit>\n"
                          "<max_bytes_sec_down>102400</max_bytes_sec_down>\n"
                          "<daily_xfer_limit_mb>100</daily_xfer_limit_mb>\n"
                          "</global_preferences>\n")}},
         [](PASS_WORLD& w) {
             // Makes nearly all the steps due together, so that the call list fixes their order.
             // The count of 9 brings the CPU time, 6000 seconds bring both the status report and
             // the checkpoint, and the re-read preferences come before the network is switched and
             // its bytes are read.
             checkpoint_due();
             w.vm.script.paused = true;
             w.run.pass_count = 9;
             w.run.elapsed_time = 6000;
             runtime_status.reread_app_info = 1;
             w.vm.enable_network = true;
             runtime_status.network_suspended = 1;
             w.run.net_poll_countdown = 1;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "resume_machine",
          "machine_cpu_seconds", "report_host_status", "take_checkpoint_snapshot(6000)",
          "set_cpu_cap(50)", "set_network_cap(100)", "set_guest_network(false)", "read_bytes_sent",
          "read_bytes_received"},
         goes_on(),
         {log_has("Checkpoint Interval is now 1 seconds.")}},
    });
}

}  // namespace

namespace {

// A slot with far less room than a VM's saved state needs (64 MiB of margin even without memory).
const size_t SMALL_SLOT = 256 * 1024;

// A VM that VirtualBox paused for a full disk waits for room; checkpoints and saved states that
// would not fit are skipped or replaced, and nothing ends the job.
TEST(SupervisionPass, AFullHostDisk) {
    // The small slot holds 256 KiB, reported as 0 MiB free, against a need of 64 MiB. Short of
    // that room, a snapshot is not attempted, and a temporary exit powers the VM off instead of
    // saving its state. Like the other small slots, these rows are skipped where a tmpfs cannot be
    // mounted.
    run_table({
        {"a VM paused for a full disk stays paused and its clock stands",
         {},
         [](PASS_WORLD& w) {
             w.vm.script.paused = true;
             // Tells this pause from an ordinary one. The job is not suspended, so without the
             // flag the pass would resume the VM. The room needed, 64 MiB or 67108864 bytes, is
             // kept in disk_room_needed while the wait lasts.
             w.vm.script.disk_full_pause = true;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "refresh_state(true)",
          "log_shows_guest_out_of_memory"},
         goes_on(),
         {log_has("NOTE: The host's disk is full: the hypervisor paused the VM. The slot's disk "
                  "has 0 MiB free and the VM needs 64 MiB.")},
         {"elapsed_time=0", "disk_room_needed=6.71089e+07"},
         [](PASS_WORLD& w) {
             // A second pass on the same full disk must not try a resume either, and the clock has
             // to stay at 0.
             DRIVER_CONTEXT ctx = w.context();
             supervision_pass(ctx);
         },
         SMALL_SLOT},
        {"the client's suspension and resumption during the wait leave the VM paused",
         {},
         [](PASS_WORLD& w) {
             w.vm.script.paused = true;
             w.vm.script.disk_full_pause = true;
             // A value above 0 marks a wait that is already under way, so the note about the full
             // disk must not be logged again and the value must stay as it is.
             w.run.disk_room_needed = 1e12;
             runtime_status.suspended = 1;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "refresh_state(true)",
          "log_shows_guest_out_of_memory"},
         goes_on(),
         {log_lacks("NOTE: The host's disk")},
         {"elapsed_time=0", "disk_room_needed=1e+12"},
         [](PASS_WORLD& w) {
             // The end of a suspension normally leads to resume_machine. Here the call must not
             // appear, as the disk is still full.
             runtime_status.suspended = 0;
             DRIVER_CONTEXT ctx = w.context();
             supervision_pass(ctx);
         },
         SMALL_SLOT},
        {"a quit during the wait: power off, temporary exit, the VM kept",
         {},
         [](PASS_WORLD& w) {
             w.vm.script.paused = true;
             w.vm.script.disk_full_pause = true;
             w.run.disk_room_needed = 1e12;
             // A waiting VM must not hold up the end: the quit gives the same calls and the same
             // exit file as for a running one.
             runtime_status.quit_request = 1;
         },
         {"refresh_state(true)", "restore_machine_priority", "power_off_machine"},
         exits_temporarily("86400\n"),
         {},
         {},
         nullptr,
         SMALL_SLOT},
        {"with room again, a VM paused for a full disk is resumed",
         {},
         [](PASS_WORLD& w) {
             // This row uses an ordinary folder, so it needs more than 64 MiB free where the
             // scratch folders live. The resume sets disk_room_needed back to 0, which ends the
             // wait.
             w.vm.script.paused = true;
             w.vm.script.disk_full_pause = true;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "resume_machine"},
         goes_on(),
         {log_has("NOTE: The host's disk has room again: ")},
         {"disk_room_needed=0"}},
        {"a due checkpoint short of room is skipped, not failed, and comes due again",
         {CHECKPOINT_PERIOD_OF_3},
         [](PASS_WORLD& w) {
             checkpoint_due();
             // Late enough for a checkpoint, so the lack of room is the one thing that stops it.
             // The row's later passes reach the due time again and skip again, without a snapshot
             // call in any of the three.
             w.run.elapsed_time = 700;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "refresh_state(true)",
          "log_shows_guest_out_of_memory", "refresh_state(true)", "log_shows_guest_out_of_memory"},
         goes_on(),
         {no_file("vbox_checkpoint.xml"),
          log_has("NOTE: Checkpoint skipped: the slot's disk has 0 MiB free and the snapshot "
                  "needs 64 MiB. The last checkpoint stays; the next is tried when it is due.")},
         {"checkpoint_elapsed=0"},
         pass_until_due_again,
         SMALL_SLOT},
        {"a snapshot that fails on a disk filled meanwhile: skipped, the VM runs on",
         {SHORT_CHECKPOINT_PERIOD},
         [](PASS_WORLD& w) {
             checkpoint_due();
             w.run.elapsed_time = 700;
             w.vm.script.snapshot_result = -1;
             // Runs while the recorder takes the snapshot, after the pass has found enough room.
             // That is how the disk can fill up between the check and the failure.
             w.vm.script.during_snapshot = [](RecordingVM& vm) {
                 vm.is_paused = true;  // as a failed snapshot leaves it
                 int fd = open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                 // Mode 0 really takes the blocks: 72 MiB out of the slot's 80 leave at most 8,
                 // below the 64 needed. The same -1 that ends the job on a disk with room is
                 // therefore read as a skipped checkpoint, and the VM that the failed snapshot
                 // left paused is resumed.
                 if (fd < 0 || fallocate(fd, 0, 0, 72 << 20) != 0)
                     _exit(121);
                 close(fd);
             };
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "take_checkpoint_snapshot(700)",
          "resume_machine"},
         goes_on(),
         {no_file("vbox_checkpoint.xml"),
          log_has("NOTE: Checkpoint skipped: its snapshot failed on a full disk (error -1).")},
         {"checkpoint_elapsed=0"},
         nullptr,
         80 << 20},
        {"a temporary exit short of room for the saved state powers the VM off",
         {{"shared/later", "3600\n"}},
         nothing,
         {"refresh_state(true)", "restore_machine_priority", "power_off_machine"},
         exits_temporarily("3600\n"),
         {log_has("NOTE: The VM's state is not saved: the slot's disk has 0 MiB free and the "
                  "saved state needs 64 MiB.")},
         {},
         nullptr,
         SMALL_SLOT},
    });
}

// A pause or resume whose VBoxManage did not answer in time takes the session lock's way out.
TEST(SupervisionPass, PauseOrResumeThatDidNotAnswer) {
    // The calls, the exit file and the log lines equal those of the session lock rows in the first
    // test; the results that the recorder returns are what differs.
    run_table({
        {"pause did not answer: power off, temporary exit",
         {},
         [](PASS_WORLD& w) {
             runtime_status.suspended = 1;
             // A timeout leaves it unknown whether the VM was paused, so the pass is expected to
             // power it off and not to go on as it does after -1.
             w.vm.script.pause_result = ERR_TOOL_TIMEOUT;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "pause_machine",
          "power_off_machine"},
         exits_temporarily(UNMANAGEABLE),
         {log_has("ERROR: VM task failed to pause, rescheduling task for a later time.")}},
        {"resume did not answer: power off, temporary exit",
         {},
         [](PASS_WORLD& w) {
             // Paused without a suspension, so the pass reaches the resume whose timeout is under
             // test.
             w.vm.script.paused = true;
             w.vm.script.resume_result = ERR_TOOL_TIMEOUT;
         },
         {"refresh_state(true)", "log_shows_guest_out_of_memory", "resume_machine",
          "power_off_machine"},
         exits_temporarily(UNMANAGEABLE),
         {log_has("ERROR: VM task failed to resume, rescheduling task for a later time.")}},
    });
}

}  // namespace
