// The VM object's own log handling: copies, tails, relay, scans and the dump.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "hv_support.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "util/errors.h"
#include "util/files.h"

using namespace hvtest;

namespace {

// Gives each test a VM object with a machine name and a log folder inside a scratch working
// directory. Relative paths therefore meet there: "quarn_abc/Logs/VBox.log" is the log the
// hypervisor would write, and "VBox.log" is the slot's copy made by the VM object. No VM is
// started; tests write the log themselves.
class VmLogTest : public ::testing::Test {
  protected:
    // The folder name must equal machine_name, as that is where the VM object looks for its log.
    // The two calls are needed because mkdir() makes one level at a time.
    void SetUp() override {
        vm_.machine_base_name = "quarn_abc";
        vm_.machine_name = "quarn_abc";
        mkdir("quarn_abc", 0755);
        mkdir("quarn_abc/Logs", 0755);
    }
    void vm_log(const std::string& text) { write_file("quarn_abc/Logs/VBox.log", text); }

    // Declared ahead of the VM object, so it is destroyed after it and the folder outlives the
    // object that works in it.
    ScratchDir dir_{ScratchDir::entered};
    vboxmanage::VBOX_VM vm_;
};

}  // namespace

TEST_F(VmLogTest, MachineLogIsCopiedAndItsTailStartsAtALine) {
    // Just over 20000 bytes, well past the 8192 limit, so the tail has to begin somewhere inside
    // the text.
    std::string big;
    for (int i = 0; big.size() < 20000; ++i)
        big += "00:00:01.000000 line number " + std::to_string(i) + "\n";
    vm_log(big);
    std::string text;
    EXPECT_EQ(vm_.read_machine_log(text, true, 8192), 0);
    // The limit applies to the returned text only; the slot copy holds the whole log.
    EXPECT_EQ(read_file("VBox.log"), big);
    EXPECT_LE(text.size(), 8192u);
    EXPECT_EQ(text.compare(0, 16, "00:00:01.000000 "), 0) << text.substr(0, 40);
    // The returned text must be the exact end of the log, so nothing may be lost after the cut.
    EXPECT_EQ(big.compare(big.size() - text.size(), text.size(), text), 0);

    // A log of 100 bytes fits the limit, so its first line is whole and must not be trimmed away
    // as a partial one.
    vm_log(std::string(99, 'a') + "\n");
    EXPECT_EQ(vm_.read_machine_log(text, true, 8192), 0);
    EXPECT_EQ(text, std::string(99, 'a') + "\n");

    // Without tail: the head of the file.
    vm_log(big);
    // The head is cut at exactly 100 bytes, even in the middle of a line.
    vm_.read_machine_log(text, false, 100);
    EXPECT_EQ(text, big.substr(0, 100));
}

// The two logs differ when missing: the service log reports success and empties the text, while
// the command trace returns -161 and leaves the caller's text alone.
TEST_F(VmLogTest, MissingLogsGiveEmptyTextsAndTraceIsNotFound) {
    vm_.hypervisor_home_dir = dir_.path() + "/nohome";
    std::string text = "old";
    EXPECT_EQ(vm_.read_service_log(text, true, 8192), 0);
    EXPECT_EQ(text, "");
    text = "old";
    EXPECT_EQ(vm_.read_command_trace(text, true, 8192), -161);
    EXPECT_EQ(text, "old");
}

TEST_F(VmLogTest, GuestLinesRelayedOnceAndLiterally) {
    vm_log(fixture("vbox-log-running.txt"));
    // The relay passes lines on only when the process id in the log equals machine_pid; with any
    // other value nothing would be printed here.
    vm_.machine_pid = 24817;  // the log's own process
    std::string first, second;
    {
        StderrCapture err;
        vm_.relay_guest_log_lines();
        first = err.text();
    }
    {
        // A second capture around a second call: with the log unchanged, the stored position must
        // hold back all three lines.
        StderrCapture err;
        vm_.relay_guest_log_lines();
        second = err.text();
    }
    std::vector<std::string> lines = lines_of(first);
    ASSERT_EQ(lines.size(), 3u) << first;
    // The prefix carries the id of the process that relays, which is this test, and not that of
    // the VM.
    std::string pid = " (" + std::to_string(getpid()) + "): ";
    EXPECT_NE(lines[0].find(pid + "Guest Log: guest booted, 100% of init done"), std::string::npos);
    // Guest text is data. Used as a printf format, its %s and %n would read or write through
    // arguments that do not exist.
    EXPECT_NE(lines[1].find(pid + "Guest Log: %s %d %n must stay literal"), std::string::npos);
    EXPECT_EQ(second, "");
}

// Lines relayed by one call, without their job-log prefix.
std::vector<std::string> relayed(VBOX_BASE& vm) {
    StderrCapture err;
    vm.relay_guest_log_lines();
    std::vector<std::string> lines;
    // The marker "Guest Log: " is 11 characters long, so a line ending in "Guest Log: one" gives
    // "one".
    for (const std::string& line : lines_of(err.text()))
        lines.push_back(line.substr(line.find("Guest Log: ") + 11));
    return lines;
}

// Builds a log with the "Process ID:" header by which the relay tells whose log it is; the guest
// lines follow that header.
std::string vm_process_log(int pid, const std::string& guest_lines) {
    return "00:00:00.000100 VirtualBox VM 6.1.50 r161033 linux.amd64 release log\n"
           "00:00:00.000200 Process ID: " +
           std::to_string(pid) + "\n" + guest_lines;
}

// Follows one VM object through an old log, its own process's log and a restart. The steps depend
// on each other, because machine_pid and the last stamp carry over between calls.
TEST_F(VmLogTest, RelayFollowsTheVmProcessThisRunStarted) {
    using L = std::vector<std::string>;
    // What an earlier run's VM left: relayed by that run, never by this one.
    vm_log(vm_process_log(111,
                          "00:00:05.000000 Guest Log: one\n"
                          "00:05:00.000000 Guest Log: two\n"));
    // machine_pid is still 0, so the log of process 111 belongs to nobody this object has started.
    EXPECT_EQ(relayed(vm_), L{}) << "before the start";
    vm_.machine_pid = 222;
    // The file still names process 111 and not 222. Its lines must not be relayed, nor may their
    // stamps, up to five minutes, hold back the new log's early lines.
    EXPECT_EQ(relayed(vm_), L{}) << "started, its log not there yet";

    // The started process's log, whose stamps begin again at 00:00:00.
    rename("quarn_abc/Logs/VBox.log", "quarn_abc/Logs/VBox.log.1");
    // The log ends in the middle of a line. That line is neither relayed nor counted as seen, so
    // it can come through once it is complete.
    vm_log(vm_process_log(222, "00:00:03.000000 Guest Log: three\n00:00:04.000000 Guest Lo"));
    EXPECT_EQ(relayed(vm_), L{"three"});
    EXPECT_EQ(relayed(vm_), L{}) << "nothing new";
    vm_log(vm_process_log(222,
                          "00:00:03.000000 Guest Log: three\n"
                          "00:00:04.000000 Guest Log: four\n"));
    EXPECT_EQ(relayed(vm_), L{"four"}) << "the unfinished line, once it ends";

    // The VM started again by this program: its process's lines from the first.
    vm_.machine_pid = 333;
    // "five" is stamped 1 second, earlier than the 4 seconds already relayed. It appears only
    // because a new process id starts the stamp afresh.
    vm_log(vm_process_log(333, "00:00:01.000000 Guest Log: five\n"));
    EXPECT_EQ(relayed(vm_), L{"five"});
    EXPECT_EQ(vm_.last_guest_log_stamp, (std::array<int32_t, 4>{{0, 0, 1, 0}}));
}

// The copy may be updated piece by piece, yet must look the same as a fresh full copy after each
// kind of change to the log. The reads are held to what loading the log itself would give.
TEST_F(VmLogTest, SlotCopyFollowsTheLogWrittenOnlyWhenItChanged) {
    const std::string log = "quarn_abc/Logs/VBox.log";
    // More than 30000 bytes, so the log outgrows both the 8192 and the 16384 byte limits read
    // below.
    std::string lines;
    for (int i = 0; lines.size() < 30000; ++i)
        lines += "00:00:01.000000 line number " + std::to_string(i) + "\n";
    // What a whole copy and a read of it (the slot's copy as it always was) would give.
    auto expect_copy_and_reads = [&](const std::string& step) {
        std::string text;
        // This read brings the copy up to date; only after it can the copy be compared with the
        // log.
        vm_.read_machine_log(text, true, 8192);
        std::string source = read_file(log);
        EXPECT_EQ(read_file("VBox.log"), source) << step;
        for (unsigned limit : {100u, 8192u, 16384u}) {
            for (bool tail : {true, false}) {
                std::string expected;
                // The expected text comes straight from the log by a plain load and trim, without
                // the copy or anything the VM object remembers.
                load_file_string(log.c_str(), expected, limit, tail);
                trim_log_tail(expected, tail, limit);
                vm_.read_machine_log(text, tail, limit);
                EXPECT_EQ(text, expected) << step << " limit " << limit << " tail " << tail;
            }
        }
        struct stat a, b;
        ASSERT_EQ(stat(log.c_str(), &a), 0) << step;
        ASSERT_EQ(stat("VBox.log", &b), 0) << step;
        // The file mode belongs to the copy too, so a chmod without new content has to be carried
        // over.
        EXPECT_EQ(a.st_mode, b.st_mode) << step;
    };
    // The steps run in this order on the same files, and each starts from what the one before left
    // behind. Moving one changes what it tests: growth, for example, needs the shorter log ahead
    // of it.
    struct {
        const char* step;
        std::function<void()> change;
    } steps[] = {
        {"first look", [&] { vm_log(lines.substr(0, 5000)); }},
        {"grown past both windows", [&] { vm_log(lines); }},
        {"grown by an unfinished line", [&] { vm_log(lines + "00:00:02.0 half"); }},
        {"the line ends", [&] { vm_log(lines + "00:00:02.0 half a line\n"); }},
        {"a NUL byte in the tail", [&] { vm_log(lines + std::string("x\0y\n", 4)); }},
        {"mode changed", [&] { chmod(log.c_str(), 0600); }},
        {"rewritten shorter", [&] { vm_log("00:00:00.1 fresh\n"); }},
        {"rewritten longer, beginning otherwise", [&] { vm_log(lines.substr(50)); }},
        {"replaced by a new file",
         [&] {
             // Moving the old file away makes the next write create a new file under the same
             // name, as a VM does when it starts a new log.
             rename(log.c_str(), "quarn_abc/Logs/VBox.log.1");
             vm_log(lines.substr(100, 20000));
         }},
        {"the copy changed behind its back",
         [&] {
             // The log only grows by "more\n" after this. Appending that to the altered copy would
             // keep the foreign text, so the change has to be noticed and the copy made anew.
             write_file("VBox.log", "someone else\n");
             vm_log(lines.substr(100, 20000) + "more\n");
         }},
    };
    for (const auto& s : steps) {
        s.change();
        expect_copy_and_reads(s.step);
    }

    // An unchanged log leaves the copy alone.
    struct stat before, after;
    ASSERT_EQ(stat("VBox.log", &before), 0);
    // Waits 20 ms so that a needless rewrite would show as a different modification time.
    usleep(20000);
    std::string text;
    vm_.read_machine_log(text, true, 8192);
    // The relay reads the log as well, and it too must leave an up-to-date copy unwritten.
    vm_.relay_guest_log_lines();
    ASSERT_EQ(stat("VBox.log", &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    // Without the log the copy is what is read, as it stands.
    unlink(log.c_str());
    vm_.read_machine_log(text, false, 8192);
    EXPECT_EQ(text, read_file("VBox.log").substr(0, 8192));
}

// The scans search machine_log_text, which a caller has to fill first. Each looks for its own
// error names, so a log showing disabled acceleration must not also pass as in use or unsupported.
TEST_F(VmLogTest, FailureScansSeeOnlyTheStoredLogText) {
    vm_.machine_log_text = fixture("vbox-log-vtx-disabled-v5.2.txt");
    EXPECT_TRUE(vm_.log_shows_accel_disabled());
    EXPECT_FALSE(vm_.log_shows_accel_in_use());
    EXPECT_FALSE(vm_.log_shows_accel_unsupported());
    EXPECT_FALSE(vm_.log_shows_power_up_failure());  // vrc is not VINF_SUCCESS here

    // Pairs each text with the scan that must find it, through a pointer to the member function.
    struct {
        const char* text;
        bool (VBOX_BASE::*scan)();
    } cases[] = {
        {"rc=VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_BASE::log_shows_accel_disabled},
        {"VERR_SVM_DISABLED", &VBOX_BASE::log_shows_accel_disabled},
        {"VERR_VMX_MSR_VMXON_DISABLED", &VBOX_BASE::log_shows_accel_disabled},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", &VBOX_BASE::log_shows_accel_disabled},
        {"VERR_VMX_IN_VMX_ROOT_MODE", &VBOX_BASE::log_shows_accel_in_use},
        {"VERR_SVM_IN_USE", &VBOX_BASE::log_shows_accel_in_use},
        {"VERR_VMX_NO_VMX", &VBOX_BASE::log_shows_accel_unsupported},
        {"VERR_SVM_NO_SVM", &VBOX_BASE::log_shows_accel_unsupported},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
         &VBOX_BASE::log_shows_power_up_failure},
        {"VERR_EM_NO_MEMORY", &VBOX_BASE::log_shows_host_out_of_memory},
        {"VERR_NO_MEMORY", &VBOX_BASE::log_shows_host_out_of_memory},
        {"EXIT_OUT_OF_MEMORY", &VBOX_BASE::log_shows_guest_out_of_memory},
    };
    for (const auto& c : cases) {
        // The name is placed in the middle of a line, so a scan has to search the text and not
        // just compare its beginning.
        vm_.machine_log_text = std::string("00:00:01.0 x ") + c.text + "\n";
        EXPECT_TRUE((vm_.*c.scan)()) << c.text;
        // The same scan on empty text must turn false again, which shows that no earlier hit is
        // remembered.
        vm_.machine_log_text.clear();
        EXPECT_FALSE((vm_.*c.scan)()) << c.text;
    }
    // The scans never read the log file itself.
    vm_log("VERR_NO_MEMORY\n");
    // machine_log_text is still empty from the last round of the loop, so true could only come
    // from the file.
    EXPECT_FALSE(vm_.log_shows_host_out_of_memory());
}

// The comparison is strict and goes from major to minor to release. 4.3.12 is not newer than
// itself, but it is newer than 3.9.99, whose larger minor and release no longer matter once the
// major numbers differ.
TEST_F(VmLogTest, NewerThanComparesInstalledVersion) {
    vm_.hypervisor_version_text = "VirtualBox VboxManage Interface (Version: 4.3.12r93733)";
    EXPECT_TRUE(vm_.hypervisor_newer_than(4, 2, 0));
    EXPECT_TRUE(vm_.hypervisor_newer_than(4, 3, 0));
    EXPECT_TRUE(vm_.hypervisor_newer_than(4, 3, 11));
    EXPECT_FALSE(vm_.hypervisor_newer_than(4, 3, 12));
    EXPECT_FALSE(vm_.hypervisor_newer_than(5, 0, 0));
    EXPECT_TRUE(vm_.hypervisor_newer_than(3, 9, 99));
    vm_.hypervisor_version_text = "VirtualBox VboxManage Interface (Version: )";
    // A version text without numbers counts as not newer, whatever it is compared with.
    EXPECT_FALSE(vm_.hypervisor_newer_than(4, 2, 0));
}

TEST_F(VmLogTest, DumpWritesTheThreeSections) {
    vm_.hypervisor_home_dir = dir_.path() + "/home";
    mkdir("home", 0755);
    write_file("home/VBoxSVC.log", "svc line\n");
    vm_log("vm line\n");
    write_file("vbox_trace.txt", "trace line\n");
    StderrCapture err;
    vm_.dump_hypervisor_logs(true);
    // Pins the order, headings and blank lines of the output exactly; a change to the layout has
    // to be made here too.
    EXPECT_EQ(err.text(),
              "\n    Hypervisor System Log:\n\nsvc line\n\n    VM Execution Log:\n\nvm line\n\n"
              "    VM Trace Log:\n\ntrace line\n");
    // Dumping also leaves a copy of the service log in the slot folder, taken from the
    // hypervisor's home folder.
    EXPECT_EQ(read_file("VBoxSVC.log"), "svc line\n");
}

TEST_F(VmLogTest, DumpWithoutLogsPrintsNothingForExitStatusZero) {
    StderrCapture err;
    // With false and no logs on disk not even the headings may appear, so stderr stays empty.
    vm_.dump_hypervisor_logs(false);
    EXPECT_EQ(err.text(), "");
}

TEST(VmObject, DefaultsAndNoOps) {
    vboxmanage::VBOX_VM vm;
    EXPECT_TRUE(vm.headless);
    EXPECT_FALSE(vm.is_online || vm.is_paused || vm.is_saving || vm.is_restoring || vm.is_crashed);
    EXPECT_EQ(vm.machine_pid, 0);
    EXPECT_EQ(vm.last_guest_log_stamp, (std::array<int32_t, 4>{{0, 0, 0, 0}}));
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");  // the job part is cleared too
    // No VM process known: the priority operations do nothing.
    EXPECT_EQ(vm.lower_machine_priority(), 0);
    EXPECT_EQ(vm.restore_machine_priority(), 0);
    // Starts at 7 to show that the status is really set to 0 when there is no process, not just
    // left alone.
    int status = 7;
    EXPECT_EQ(vm.collect_machine_exit_status(status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vm.start_hypervisor_service(), -148);
    // No floppy channel: nothing sent, nothing received.
    std::string data = "keep";
    // Without a channel both calls return 1, and a failed receive keeps the caller's text.
    EXPECT_EQ(vm.floppy_send("x"), 1);
    EXPECT_EQ(vm.floppy_receive(data), 1);
    EXPECT_EQ(data, "keep");
    // Setting the flag does not open a channel by itself, so sending still fails.
    vm.enable_floppyio = true;
    EXPECT_EQ(vm.floppy_send("x"), 1);
    std::string dir;
    EXPECT_TRUE(vm.get_slot_dir(dir));
    EXPECT_EQ(dir[0], '/');
}

// The longest path that fits has 254 characters. At 255 the call returns false and empties the
// result instead of handing back a shortened path.
TEST(VmObject, SlotDirOfTwoHundredFiftyFiveCharactersDoesNotFit) {
    ScratchDir dir{ScratchDir::entered};
    vboxmanage::VBOX_VM vm;
    struct {
        size_t length;
        bool fits;
    } cases[] = {{254, true}, {255, false}, {256, false}};
    for (const auto& c : cases) {
        // Pads the folder name to reach the exact length: a scratch path of 20 characters needs
        // 233 more for 254, as 20 + 1 + 233 = 254.
        std::string path = dir.path() + "/" + std::string(c.length - dir.path().size() - 1, 'd');
        ASSERT_EQ(path.size(), c.length);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(chdir(path.c_str()), 0);
        std::string got = "old";
        EXPECT_EQ(vm.get_slot_dir(got), c.fits) << c.length;
        EXPECT_EQ(got, c.fits ? path : "") << c.length;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
}

TEST(VmObject, PriorityResultsAreErrorCodes) {
    // A child that only sleeps plays the VM process. It leaves through _exit() so that it never
    // runs the test program's own cleanup.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    vboxmanage::VBOX_VM vm;
    vm.machine_pid = child;
    EXPECT_EQ(vm.lower_machine_priority(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
    // Taking a raised nice value back needs a privilege this test may not have.
    int rc = vm.restore_machine_priority();
    EXPECT_TRUE(rc == 0 || rc == ERR_USER_PERMISSION) << rc;
    kill(child, SIGKILL);
    int status = 0;
    // Reaping matters: a killed child that nobody has waited for keeps its process id, and the
    // calls below could still find it.
    waitpid(child, &status, 0);
    EXPECT_EQ(vm.lower_machine_priority(), ERR_NOT_FOUND);  // the process is gone
    EXPECT_EQ(vm.restore_machine_priority(), ERR_NOT_FOUND);
}

TEST(VmObject, CpuSecondsNeverDecrease) {
    vboxmanage::VBOX_VM vm;
    vm.machine_pid = getpid();
    // volatile keeps the compiler from dropping the loop, which is there to use up measurable CPU
    // time.
    volatile double x = 0;
    for (int i = 0; i < 20000000; ++i)
        x = x + i * 0.5;
    EXPECT_GT(x, 0.0);
    double seen = vm.machine_cpu_seconds();
    EXPECT_GT(seen, 0.0);
    vm.machine_pid = 999999999;  // the process is gone
    // Once the process can no longer be read, the last value seen is returned, so the total does
    // not fall back to 0.
    EXPECT_DOUBLE_EQ(vm.machine_cpu_seconds(), seen);
}

TEST(VmObject, FrontendStartIsTracedAndItsExitCollected) {
    ScratchDir dir{ScratchDir::entered};
    vboxmanage::VBOX_VM vm;
    vm.machine_name = "vm one";
    // Starting succeeds although the program is missing: the child exists by then, and its failure
    // shows only in its exit status.
    EXPECT_EQ(vm.start_machine_frontend(), 0);
    ASSERT_GT(vm.machine_pid, 0);
    EXPECT_EQ(read_file("vbox_replay.txt"), "VboxHeadless.exe --startvm vm one --vrde config\n");
    EXPECT_NE(read_file("vbox_trace.txt").find("\nExit Code: 0\nOutput:\n\n"), std::string::npos);
    // The program is not on this platform: the child ends with the system error number.
    int status = 0;
    // The child ends in its own time, so this polls for up to 200 x 10 ms, about 2 seconds. A
    // failed start gives a non-zero status, which ends the loop early.
    for (int i = 0; i < 200 && status == 0; ++i) {
        vm.collect_machine_exit_status(status);
        usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
}
