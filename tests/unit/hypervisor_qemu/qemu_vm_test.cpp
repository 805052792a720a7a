// The QEMU VM object without a running QEMU: what it has no counterpart for, what it answers
// while no VM runs, its files, its logs and scans. (The operations on a running guest are
// proven end to end in tests/e2e-qemu.)
#include "hypervisor/qemu/qemu_vm.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hypervisor/qemu/deadline.h"
#include "hypervisor/qemu/qemu_status.h"
#include "qemu_test_support.h"
#include "util/errors.h"

namespace {

using qemu_test::count_of;
using qemu_test::read_all;
using qemu_test::write_file;

// Gives each test a VM object in an empty working directory. Members are built in the order they
// are declared and destroyed in reverse, so the directory is there before the VM object and goes
// away after it.
class QemuVmTest : public ::testing::Test {
  protected:
    QemuVmTest() {
        vm.machine_base_name = "quarn_test";
        vm.machine_name = "quarn_test";
        // There is no such device, so KVM is never usable in these tests and a built VM gets TCG,
        // whatever the host can do.
        vm.kvm_device = "/nonexistent/kvm";
    }
    qemu_test::ScratchDir dir;  // first: the VM's paths are taken from the working directory
    qemu::VBOX_VM vm;
};

TEST_F(QemuVmTest, WhatQemuLacksIsSaidOnceAndAnsweredNotAvailable) {
    qemu_test::StderrCapture log;
    // A starting value other than 0 shows whether the failed reads below write to it.
    double bytes = 7;
    EXPECT_EQ(vm.set_network_cap(100), QEMU_NOT_AVAILABLE);
    // The second call has to give the same answer but no second message, since the count below
    // allows just one.
    EXPECT_EQ(vm.set_network_cap(200), QEMU_NOT_AVAILABLE);
    EXPECT_EQ(vm.read_bytes_sent(bytes), QEMU_NOT_AVAILABLE);
    EXPECT_EQ(vm.read_bytes_received(bytes), QEMU_NOT_AVAILABLE);
    EXPECT_EQ(bytes, 7) << "the caller keeps its totals";
    EXPECT_EQ(vm.start_machine_frontend(), QEMU_NOT_AVAILABLE);
    std::string path = "unchanged";
    EXPECT_EQ(vm.find_guest_additions_image(path), ERR_NOT_FOUND);
    EXPECT_EQ(vm.find_default_bridge_interface(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "unchanged");
    EXPECT_TRUE(vm.remote_desktop_extension_present()) << "VNC is part of QEMU";
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "Network throttle is not available with this hypervisor"), 1);
    // Sent and received bytes share one message, so the two reads above add a single line to the
    // log between them.
    EXPECT_EQ(count_of(text, "Network byte counters are not available with this hypervisor"), 1);
    EXPECT_EQ(count_of(text, "front-end is not available with this hypervisor"), 1);
}

TEST_F(QemuVmTest, WithoutAVmNothingRunsAndNothingFails) {
    qemu_test::StderrCapture log;
    EXPECT_EQ(vm.check_registration(), ERR_NOT_FOUND);
    EXPECT_FALSE(vm.machine_file_exists());
    EXPECT_FALSE(vm.disk_already_known());
    vm.refresh_state(true);
    EXPECT_FALSE(vm.is_online);
    EXPECT_FALSE(vm.is_crashed);
    // Pause and resume need a running VM and report that there is none. Power off and save return
    // 0 instead, because what they are meant to bring about, no running VM, already holds.
    EXPECT_EQ(vm.pause_machine(), QEMU_STATUS_NOT_RUNNING);
    EXPECT_EQ(vm.resume_machine(), QEMU_STATUS_NOT_RUNNING);
    EXPECT_EQ(vm.power_off_machine(), 0);
    EXPECT_EQ(vm.save_machine_state(), 0);
    EXPECT_EQ(vm.set_guest_network(false), 0) << "set when the VM starts";
    // The wish is kept in the object although there is no VM to apply it to, so that the next
    // start can follow it.
    EXPECT_TRUE(vm.network_blocked);
    EXPECT_EQ(vm.set_cpu_cap(50), 0);
    EXPECT_EQ(vm.machine_cpu_seconds(), 0);
    EXPECT_EQ(vm.lower_machine_priority(), 0);
    EXPECT_EQ(vm.prune_snapshots(true), 0);
    EXPECT_EQ(vm.discover_machine_pid(), ERR_NOT_FOUND);
    // The value 5 can't be mistaken for an answer: the call has to overwrite it with 0 even though
    // no process ever ran.
    int status = 5;
    EXPECT_EQ(vm.collect_machine_exit_status(status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vm.restore_checkpoint_snapshot(), ERR_NOT_FOUND) << "no VM, no snapshot";
    std::string text = log.text();
    EXPECT_EQ(text.find("VM state change detected"), std::string::npos)
        << "a VM that never ran is not reported as changed";
    EXPECT_NE(text.find("Stopping VM."), std::string::npos);
}

TEST_F(QemuVmTest, OldQemuIsRefusedByTheHostCheck) {
    qemu_test::StderrCapture log;
    vm.hypervisor_version_text = "QEMU QMP Interface (Version: 5.2.0)";
    std::string message;
    EXPECT_FALSE(vm.check_host_ready(message));
    EXPECT_NE(message.find("QEMU is too old"), std::string::npos) << message;
    // The minor number outranks the last one, so 5.2.0 is newer than 5.1.9 although 0 is less than
    // 9. The comparison is strict: the next line shows that a version is not newer than itself.
    EXPECT_TRUE(vm.hypervisor_newer_than(5, 1, 9));
    EXPECT_FALSE(vm.hypervisor_newer_than(5, 2, 0));
}

TEST_F(QemuVmTest, LogsAndScans) {
    std::string text = "untouched";
    // A missing trace file is an error and leaves the caller's text alone, while the service log
    // below succeeds and empties it.
    EXPECT_EQ(vm.read_command_trace(text, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(vm.read_service_log(text, true, 8192), 0);
    EXPECT_EQ(text, "") << "QEMU runs no service";
    write_file("qemu.log",
               "2026-12-24T10:00:00.000000Z qemu-system-x86_64: KVM internal error. "
               "Suberror: 1\nemulation failure\n");
    EXPECT_EQ(vm.read_machine_log(vm.machine_log_text, true, 8192), 0);
    EXPECT_FALSE(vm.log_shows_accel_in_use())
        << "a KVM that cannot run the guest gives way to TCG within the start, which then holds";
    EXPECT_FALSE(vm.log_shows_host_out_of_memory());
    // The scans work on the text held in machine_log_text, not on the file, so a test can set it
    // directly. A caller has to read the log first, or the scans judge old text.
    vm.machine_log_text =
        "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n";
    EXPECT_TRUE(vm.log_shows_host_out_of_memory());
    EXPECT_FALSE(vm.log_shows_accel_in_use());
}

TEST_F(QemuVmTest, GuestLinesOfTheConsoleAreRelayedOnceAndAsText) {
    // This line is in the file before the first pass and must never be relayed.
    write_file("qemu_console.log", "10:00:00.010000 Guest Log: from an earlier run\n");
    qemu_test::StderrCapture log;
    vm.relay_guest_log_lines();  // starts at the end: earlier runs relayed their lines
    {
        // Appending keeps the bytes already passed over, so the reading position stays valid. The
        // text ends in the middle of a line to show that an unfinished line is held back until its
        // end arrives.
        FILE* f = fopen("qemu_console.log", "a");
        fputs(
            "SYSLINUX 6.04\r\n10:00:01.020000 Guest Log: step 1 at 100%s\r\n"
            "kernel noise\n10:00:02.030000 Guest Log: half a li",
            f);
        fclose(f);
    }
    vm.relay_guest_log_lines();
    // Nothing was added since the last pass, so this one must neither repeat the finished line nor
    // give out the unfinished one.
    vm.relay_guest_log_lines();
    {
        FILE* f = fopen("qemu_console.log", "a");
        fputs("ne\n", f);
        fclose(f);
    }
    vm.relay_guest_log_lines();
    std::string text = log.text();
    EXPECT_EQ(text.find("earlier run"), std::string::npos);
    // The text searched for starts right after the log's own prefix, so the guest's time stamp
    // must be gone, and it ends in a bare newline, so the carriage return must be gone too. The
    // "%s" has to come through as written, which it would not if guest text were used as a format.
    EXPECT_EQ(count_of(text, "): Guest Log: step 1 at 100%s\n"), 1) << text;
    EXPECT_EQ(count_of(text, "): Guest Log: half a line\n"), 1) << text;
    EXPECT_EQ(text.find("SYSLINUX"), std::string::npos);
    EXPECT_EQ(text.find("kernel noise"), std::string::npos);
}

// The console file is kept open between passes: a file made afresh under its name (removed,
// or replaced by another) is the one read from then on, and a line longer than the limit is cut.
TEST_F(QemuVmTest, ConsoleReadsFollowTheFileNowAtItsName) {
    // The first pass starts at the end of the file. With an empty file that is the beginning, so
    // everything written after it is relayed.
    write_file("qemu_console.log", "");
    qemu_test::StderrCapture log;
    vm.relay_guest_log_lines();
    write_file("qemu_console.log", "Guest Log: first\n");
    vm.relay_guest_log_lines();
    // The replacement begins with the same 17 bytes that were already read under the old file. Its
    // first line is expected only once in the log, so reading goes on behind those bytes and does
    // not start over.
    write_file("other", "Guest Log: first\nGuest Log: from the new file\n");
    ASSERT_EQ(rename("other", "qemu_console.log"), 0);
    vm.relay_guest_log_lines();
    ASSERT_EQ(unlink("qemu_console.log"), 0);
    // A pass while there is no file at that name has to do no harm, and the passes after it must
    // pick up the file once it is back.
    vm.relay_guest_log_lines();
    write_file("qemu_console.log", "");  // shorter than what was read: read from its start
    vm.relay_guest_log_lines();
    write_file("qemu_console.log", "Guest Log: " + std::string(3000, 'y') + "\r\n");
    vm.relay_guest_log_lines();
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "): Guest Log: first\n"), 1) << text;
    EXPECT_EQ(count_of(text, "): Guest Log: from the new file\n"), 1) << text;
    // The limit of 1024 characters includes the 11 of "Guest Log: ", which leaves 1013 of the 3000
    // y's.
    EXPECT_EQ(count_of(text, "): Guest Log: " + std::string(1024 - 11, 'y') + "\n"), 1)
        << "cut at the limit";
}

TEST_F(QemuVmTest, ConsoleFileIsKeptBounded) {
    std::string big(qemu::CONSOLE_LOG_LIMIT + 100, 'x');
    big += "\n";
    write_file("qemu_console.log", "");
    // This pass over the empty file is needed first: a first pass over the large file would start
    // at its end and read none of it.
    vm.relay_guest_log_lines();
    write_file("qemu_console.log", big);
    // The file is larger than the limit, and one pass need not get through all of it. The repeated
    // passes let the reading reach the end, after which the file is to be emptied.
    for (int i = 0; i < 80; ++i)
        vm.relay_guest_log_lines();
    struct stat st;
    ASSERT_EQ(stat("qemu_console.log", &st), 0);
    // The file is still there, as the stat above requires; only its content is gone.
    EXPECT_EQ(st.st_size, 0) << "emptied once read past its limit";
}

// The shell returns a non-zero status when it can't find the program, so a missing tool and a
// failing one both count as not installed, and the tests that need it are skipped.
bool qemu_img_installed() {
    return system("qemu-img --version >/dev/null 2>&1") == 0;
}

TEST_F(QemuVmTest, BuildsTheVmInTheSlotAndRemovesItAgain) {
    if (!qemu_img_installed())
        GTEST_SKIP() << "qemu-img is not installed";
    ASSERT_EQ(system("qemu-img create -q -f vdi vm_image.vdi 4M"), 0);
    mkdir("shared", 0771);
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy_0.img";
    vm.cpu_count_text = "2";
    // The fraction is cut off, not rounded: the machine file must say 128, not 129.
    vm.memory_size_mb = 128.7;
    vm.enable_floppyio = true;
    vm.enable_shared_directory = true;
    vm.enable_network = true;
    // Only the guest's port is given. The host's port is left for build_machine to choose, and the
    // test later finds the same number in the object and in the machine file.
    vm.pf_guest_port = 80;
    vm.enable_remotedesktop = true;
    qemu_test::StderrCapture log;
    ASSERT_EQ(vm.build_machine(), 0) << log.text();

    EXPECT_TRUE(vm.network_blocked) << "the cable waits for the first pass";
    EXPECT_GT(vm.pf_host_port, 0) << "a forwarded port was chosen";
    // VNC displays count from port 5900, so a port above it means display 1 or higher.
    EXPECT_GT(vm.remote_desktop_port, 5900);
    QEMU_MACHINE m;
    // The machine file in the VM's folder is read back, because a later run has only that file to
    // learn the machine from.
    ASSERT_TRUE(machine_from_text(read_all("quarn_test/quarn_test.qemu"), m));
    EXPECT_EQ(m.accel, "tcg") << "no usable KVM";
    EXPECT_EQ(m.memory_mb, 128);
    EXPECT_EQ(m.cpus, "2");
    ASSERT_EQ(m.forwards.size(), 1u);
    EXPECT_EQ(m.forwards[0].host_port, vm.pf_host_port);
    EXPECT_EQ(m.forwards[0].guest_port, 80);
    // A forward that is not remote listens on the loopback address only, so other hosts can't
    // reach the guest's port.
    EXPECT_FALSE(m.forwards[0].remote);
    EXPECT_EQ(m.vnc_port, vm.remote_desktop_port);
    EXPECT_EQ(m.shared, dir.path() + "/shared");
    struct stat st;
    EXPECT_EQ(stat("quarn_test/disk.qcow2", &st), 0);
    EXPECT_EQ(stat("quarn_test/vmstate.qcow2", &st), 0);
    ASSERT_EQ(stat("vm_floppy_0.img", &st), 0);
    EXPECT_EQ(st.st_size, 28672);
    std::string text = log.text();
    EXPECT_NE(text.find("Using TCG emulation for VM"), std::string::npos);
    EXPECT_NE(text.find("forwarding host port"), std::string::npos);
    EXPECT_NE(read_all("qemu_trace.txt").find("qemu-img convert -q -f vdi -O qcow2"),
              std::string::npos)
        << "the format of the job's image is named, never guessed";

    // A later run finds it, with its floppy channel.
    qemu::VBOX_VM again;
    // This object has not built anything and is given only the base name and the floppy settings.
    // It has to recognise the VM by what the first object left in the slot.
    again.machine_base_name = "quarn_test";
    again.enable_floppyio = true;
    again.floppy_image_file = "vm_floppy_0.img";
    EXPECT_EQ(again.check_registration(), 0);
    EXPECT_EQ(again.floppy_send("QUARN_USERNAME=x\n"), 0);
    // The text goes to the very start of the floppy image. It is 17 characters long with its
    // newline, and the rest of the image is not compared.
    EXPECT_EQ(read_all("vm_floppy_0.img").substr(0, 17), "QUARN_USERNAME=x\n");

    // Removing the VM takes away what build_machine made, the folder and the floppy image, but not
    // the disk image the VM was built from.
    EXPECT_EQ(again.unregister_machine(true), 0);
    EXPECT_NE(stat("quarn_test", &st), 0) << "the VM's folder is gone";
    EXPECT_NE(stat("vm_floppy_0.img", &st), 0);
    EXPECT_EQ(stat("vm_image.vdi", &st), 0) << "the job's own image stays";
    EXPECT_EQ(again.check_registration(), ERR_NOT_FOUND);
}

bool qemu_installed() {
    return system("qemu-system-x86_64 --version >/dev/null 2>&1") == 0 && qemu_img_installed();
}

// The parent pid in /proc/PID/stat, 0 when there is no such process.
int parent_of(int pid) {
    // The command name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the last one is looked for. After it come a blank, the one-letter state and
    // another blank, as in ") S 1234", which puts the parent's pid 4 characters further on.
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos ? 0 : atoi(stat.c_str() + paren + 4);
}

// A real QEMU (an empty disk: the firmware finds nothing to boot and waits) in a slot whose
// cgroup v2 hierarchy is a scratch folder, where this process's cgroup hands the cpu
// controller to its children.
TEST_F(QemuVmTest, ARunningVmIsOurChildAndItsCapIsItsCgroupsCpuMax) {
    if (!qemu_installed())
        GTEST_SKIP() << "QEMU is not installed";
    ASSERT_EQ(system("qemu-img create -q -f vdi vm_image.vdi 4M"), 0);
    mkdir("cgroup", 0755);
    mkdir("cgroup/job", 0755);
    write_file("cgroup/job/cgroup.subtree_control", "cpu memory\n");
    // The second argument is this process's own cgroup within the hierarchy. The files there are
    // plain files, so the test can read back exactly what was written without needing rights over
    // real cgroups.
    vm.use_cgroup_hierarchy(dir.path() + "/cgroup", "/job");
    vm.disk_image_file = "vm_image.vdi";
    vm.memory_size_mb = 64;
    qemu_test::StderrCapture log;
    ASSERT_EQ(vm.build_machine(), 0) << log.text();
    ASSERT_EQ(vm.launch_machine(), 0) << log.text();
    // The pid is kept for the checks after power off, when the object need no longer hold it.
    int pid = vm.machine_pid;
    EXPECT_EQ(parent_of(pid), getpid()) << "QEMU is our child, not a daemon";
    EXPECT_EQ(pid_file_holder("quarn_test/qemu.pid"), pid) << "QEMU holds its pid file's lock";

    EXPECT_EQ(vm.set_cpu_cap(40), 0);
    EXPECT_EQ(read_all("cgroup/job/quarn-qemu-quarn_test/cgroup.procs"),
              std::to_string(pid) + "\n");
    // The cap in percent becomes a share of a period of 100000 microseconds: 40 gives 40000 in
    // each period.
    EXPECT_EQ(read_all("cgroup/job/quarn-qemu-quarn_test/cpu.max"), "40000 100000\n");
    EXPECT_EQ(log.text().find("CPU throttle by pausing"), std::string::npos) << "no duty cycle";
    EXPECT_EQ(vm.set_cpu_cap(100), 0);
    // A cap of 100 lifts the limit with "max" and does not write a quota as long as the period.
    EXPECT_EQ(read_all("cgroup/job/quarn-qemu-quarn_test/cpu.max"), "max 100000\n");

    EXPECT_EQ(vm.power_off_machine(), 0) << log.text();
    // A process that has ended but was not waited for still has its entry under /proc, so 0 here
    // means that it was reaped as well as stopped.
    EXPECT_EQ(parent_of(pid), 0) << "powered off and reaped";
    EXPECT_EQ(vm.unregister_machine(true), 0);
}

// QEMU's own start-up errors land where the start-failure scans look, and a QEMU that ends
// while starting is seen at once, not after the monitor's wait.
TEST_F(QemuVmTest, AStartThatQemuRefusesFailsAtOnceWithItsWordsInTheLog) {
    if (!qemu_installed())
        GTEST_SKIP() << "QEMU is not installed";
    ASSERT_EQ(system("qemu-img create -q -f vdi vm_image.vdi 4M"), 0);
    vm.disk_image_file = "vm_image.vdi";
    vm.memory_size_mb = 1e9;  // a petabyte
    qemu_test::StderrCapture log;
    // The build has to succeed in spite of the memory size, because the host's memory is only
    // asked for when QEMU starts.
    ASSERT_EQ(vm.build_machine(), 0) << log.text();
    double started = monotonic_seconds();
    EXPECT_NE(vm.launch_machine(), 0);
    // A start that missed QEMU's end would wait out the whole timeout. Half of it leaves room for
    // a slow host and still tells the two apart.
    EXPECT_LT(monotonic_seconds() - started, qemu::QEMU_LAUNCH_TIMEOUT / 2);
    EXPECT_NE(log.text().find("QEMU ended while starting"), std::string::npos) << log.text();
    // The scan below looks at machine_log_text, so the log has to be read into it after the failed
    // start.
    vm.read_machine_log(vm.machine_log_text, true, 8192);
    EXPECT_TRUE(vm.log_shows_host_out_of_memory()) << vm.machine_log_text;
    EXPECT_EQ(vm.unregister_machine(true), 0);
}

// Another QEMU (another slot's, or the volunteer's own VM) that got the number a killed QEMU of
// this VM left in its pid file.
TEST_F(QemuVmTest, AStalePidFileNeverCostsAnotherQemu) {
    // The kernel takes a process's command name from the file it executes, so a copy of sleep
    // under this name looks like QEMU to anything that goes by the name. The kernel also shortens
    // the name to 15 characters, hence the wait below compares only the first 11.
    ASSERT_EQ(system("cp /bin/sleep qemu-system-x86_64"), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("./qemu-system-x86_64", "qemu-system-x86_64", "300", static_cast<char*>(nullptr));
        // Reached only if the exec failed. Leaving with _exit keeps the forked copy from running
        // on into the rest of the tests.
        _exit(127);
    }
    // Its command name is QEMU's once it has exec'd.
    for (int i = 0;
         i < 5000 &&
         read_all("/proc/" + std::to_string(other) + "/comm").compare(0, 11, "qemu-system") != 0;
         ++i)
        usleep(1000);
    mkdir("quarn_test", 0771);
    // The file names a live process with QEMU's name, but nobody holds a lock on it. The lock is
    // the only thing that tells this process from the VM's own.
    write_file("quarn_test/qemu.pid", std::to_string(other) + "\n");

    qemu_test::StderrCapture log;
    // The object is even told that this pid is its machine, so the calls below must check the lock
    // and not rely on the number they hold.
    vm.machine_pid = other;
    vm.refresh_state(false);
    EXPECT_FALSE(vm.is_online) << "a pid file nobody holds names no VM";
    EXPECT_EQ(vm.discover_machine_pid(), ERR_NOT_FOUND);
    EXPECT_EQ(vm.power_off_machine(), 0);
    EXPECT_EQ(vm.unregister_machine(false), 0);
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. Sending signal 0 would not do as a
    // check, since that also succeeds for a killed child that has not been reaped.
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other QEMU was signalled";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
}

TEST_F(QemuVmTest, ABuildThatFailsLeavesNoVmBehind) {
    if (!qemu_img_installed())
        GTEST_SKIP() << "qemu-img is not installed";
    // The file exists but is no VDI image, so the build gets as far as the conversion, which then
    // fails because the source format is given as vdi.
    write_file("vm_image.vdi", "not a VDI image");
    vm.disk_image_file = "vm_image.vdi";
    qemu_test::StderrCapture log;
    EXPECT_NE(vm.build_machine(), 0);
    // The failed build must not leave anything behind that check_registration would take for a
    // finished VM.
    EXPECT_EQ(vm.check_registration(), ERR_NOT_FOUND) << "an unfinished VM is never started";
    EXPECT_NE(log.text().find("qemu-img convert"), std::string::npos);
}

}  // namespace
