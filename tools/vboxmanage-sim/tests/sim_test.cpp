// The simulator driven as the product drives it: one process per command, state in a fresh
// VBOX_USER_HOME, a VM process per started VM.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "sim_fixture.h"
#include "support/faketime.h"
#include "support/scratch_files.h"

namespace {

using namespace sim_fixture;

TEST_F(Sim, RunsTheGuestScriptFromTheDiskImage) {
    // The events are spread over 0.8 seconds of guest time, and the power-off comes last so that
    // the files are complete when the state changes. The "100% %s" would come out garbled if the
    // text were ever used as a printf format.
    build("vm",
          "at 0.2 log relayed 100% %s\nat 0.3 progress 0.25\nat 0.4 trickle tr body\\n\n"
          "at 0.5 symlink link tr\nat 0.5 fill big 5000\n"
          "at 0.6 complete 0 1 all done\\n\nat 0.8 poweroff\n");
    start("vm");
    int pid = vm_pid("vm");
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(state("vm"), "running");
    // The state may read "poweroff" while the process is still on its way out, so the end of the
    // process is waited for separately.
    ASSERT_TRUE(eventually([&] { return state("vm") == "poweroff"; }));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    // The two words after "complete" are written on a line each, and the remaining text follows
    // with its "\\n" turned into a newline.
    EXPECT_EQ(read_file(slot + "/shared/completion"), "0\n1\nall done\n");
    EXPECT_EQ(read_file(slot + "/shared/progress"), "0.25\n");
    EXPECT_EQ(read_file(slot + "/shared/tr"), "body\n");
    EXPECT_TRUE(sim::file_exists(slot + "/shared/link"));
    // readlink does not terminate the string. The zeroed array and the size less one leave a zero
    // at the end; the result 2 is the length of the link's target, "tr".
    char target[64] = {};
    EXPECT_EQ(readlink((slot + "/shared/link").c_str(), target, sizeof target - 1), 2);
    EXPECT_EQ(sim::file_size(slot + "/shared/big"), 5000);
    // "HH:MM:SS.uuuuuu VMMDev: Guest Log: HH:MM:SS.uuuuuu main     ..." with the text as
    // written: the host's stamp, then the guest's own.
    std::string log = vm_log("vm");
    // Finds the text by the part after the guest's stamp and works back to the start of the line:
    // a 15-character stamp, 20 characters of " VMMDev: Guest Log: " and another 15-character stamp
    // make 50. The check for more than 51 keeps the look at the character before the line inside
    // the log.
    size_t at = log.find(" main     relayed 100% %s\n");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_GT(at, 51u);
    size_t line = at - 50;
    int h, m, sec, us, n = 0;
    EXPECT_EQ(log[line - 1], '\n');
    // %n stores how many characters were read and does not count as a conversion, so a good stamp
    // gives 4 with n at 15: eight for the time, one point and six digits.
    EXPECT_EQ(sscanf(log.substr(line, 15).c_str(), "%2d:%2d:%2d.%6d%n", &h, &m, &sec, &us, &n), 4);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(log.substr(line + 15, 20), " VMMDev: Guest Log: ");
    EXPECT_EQ(sscanf(log.substr(line + 35, 15).c_str(), "%2d:%2d:%2d.%6d%n", &h, &m, &sec, &us, &n),
              4);
    EXPECT_EQ(n, 15);
}

TEST_F(Sim, StartvmReturnsAtOnceAndRotatesTheLog) {
    build("vm", "at 100 poweroff\n");
    start("vm");
    int first = vm_pid("vm");
    // The caller's pipe reached end of file although the VM process lives on.
    EXPECT_TRUE(process_alive(first));
    // A second start of a running VM is refused with exit status 1, and the first process stays
    // the one that controlvm then stops.
    EXPECT_EQ(run({"startvm", "vm"}).status, 1);
    run({"controlvm", "vm", "poweroff"});
    // Checked without polling: controlvm poweroff may return only once the VM process has ended.
    EXPECT_FALSE(process_alive(first));
    start("vm");
    EXPECT_NE(vm_pid("vm"), first);
    // The new start moved the former log to VBox.log.1, recognised here by the first process's
    // number, so a restart does not lose the earlier run's log.
    EXPECT_NE(read_file(slot + "/vm/Logs/VBox.log.1").find("Process ID: " + std::to_string(first)),
              std::string::npos);
}

TEST_F(Sim, ModifyvmOnARunningVmIsSessionLocked) {
    build("vm", "at 100 poweroff\n");
    start("vm");
    RUN r = run({"modifyvm", "vm", "--cableconnected1", "on"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("VBoxManage: error: The machine 'vm' is already locked by a session "
                            "(or being locked or unlocked)\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos);
    // Changing controllers and unregistering need the same exclusive lock as modifyvm, so a
    // running VM refuses them with the same code.
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"storagectl", "vm", "--name", "Floppy Controller", "--add",
                                   "floppy"},
          std::vector<std::string>{"unregistervm", "vm", "--delete"}})
        EXPECT_NE(run(cmd).output.find("(0x80bb0007)"), std::string::npos) << cmd[0];
    // The cable can still be changed while the VM runs, through controlvm. The result shows up
    // under the same key that modifyvm sets.
    EXPECT_EQ(run({"controlvm", "vm", "setlinkstate1", "off"}).output, "");
    EXPECT_NE(run({"showvminfo", "vm", "--machinereadable"}).output.find("cableconnected1=\"off\""),
              std::string::npos);
    run({"controlvm", "vm", "poweroff"});
    // The command refused above now succeeds without output, which shows that the power-off
    // released the lock.
    EXPECT_EQ(run({"modifyvm", "vm", "--cableconnected1", "on"}).output, "");
}

TEST_F(Sim, PauseStopsTheProcessAndGuestTime) {
    build("vm", "at 100 poweroff\n");
    start("vm");
    int pid = vm_pid("vm");
    ASSERT_EQ(run({"controlvm", "vm", "pause"}).output, "");
    EXPECT_EQ(state("vm"), "paused");
    // /proc reports a stopped process as 'T', or 't' when a tracer holds it; both mean that it
    // does not run.
    char s = process_state(pid);
    EXPECT_TRUE(s == 'T' || s == 't') << s;
    double paused_at = guest_time("vm");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // An exact comparison of doubles is right here: a stopped process publishes no new time, so
    // the same value is read twice.
    EXPECT_EQ(guest_time("vm"), paused_at);
    ASSERT_EQ(run({"controlvm", "vm", "resume"}).output, "");
    EXPECT_EQ(state("vm"), "running");
    // The time must pass the paused value by a margin, so that the clock is seen to run again and
    // not merely to have been written once more.
    EXPECT_TRUE(eventually([&] { return guest_time("vm") > paused_at + 0.2; }));
    // The two seconds spent stopped did not count.
    EXPECT_LT(guest_time("vm"), paused_at + 1.5);
    // Resuming a VM that is not paused is an error with a code of its own, different from the one
    // for a locked session.
    EXPECT_NE(run({"controlvm", "vm", "resume"}).output.find("(0x80bb0002)"), std::string::npos);
}

TEST_F(Sim, SavedStateKeepsGuestTimePowerOffDiscardsIt) {
    // "boots" gains one x per boot that runs the script from its beginning, so its length counts
    // fresh starts. "early" comes later in the script, so once it exists the append has been done
    // too.
    build("vm", "at 0.1 append boots x\nat 0.3 write early x\nat 100 poweroff\n");
    start("vm");
    ASSERT_TRUE(eventually([&] { return shared_file("early"); }));
    double before = guest_time("vm");
    RUN r = run({"controlvm", "vm", "savestate"});
    // Failures carry a result code in brackets, so the absence of "(0x" is the test for success;
    // other text in the output is allowed.
    EXPECT_EQ(r.output.find("(0x"), std::string::npos) << r.output;
    EXPECT_EQ(state("vm"), "saved");
    // Removed so that its return after the restart would reveal an event that was run twice.
    unlink((slot + "/shared/early").c_str());
    start("vm");
    // The time goes on from the saved value. A cold boot would begin again near zero, below the
    // 0.3 at which "early" was written.
    EXPECT_GE(guest_time("vm"), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(shared_file("early"));  // passed events do not run again
    EXPECT_EQ(read_file(slot + "/shared/boots"), "x");
    run({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(state("vm"), "poweroff");
    // The power-off threw the saved time away, so the append at 0.1 runs once more and the file
    // grows from "x" to "xx".
    start("vm");  // a fresh boot runs the script from the start
    EXPECT_TRUE(eventually([&] { return read_file(slot + "/shared/boots") == "xx"; }));
}

TEST_F(Sim, SnapshotListingMarksTheCurrentOneAndRestoreReturnsItsGuestTime) {
    build("vm", "at 0.2 write one x\nat 100 poweroff\n");
    EXPECT_NE(run({"snapshot", "vm", "list"}).output.find("does not have any snapshots"),
              std::string::npos);
    start("vm");
    ASSERT_TRUE(eventually([&] { return shared_file("one"); }));
    // Paused so that guest time stands still while the value is read and the three snapshots are
    // taken; taken_at then holds for each of them.
    run({"controlvm", "vm", "pause"});
    double taken_at = guest_time("vm");
    for (const char* name : {"quarn_1", "quarn_2", "quarn_3"})
        EXPECT_NE(run({"snapshot", "vm", "take", name}).output.find("Snapshot taken. UUID: "),
                  std::string::npos);
    run({"controlvm", "vm", "resume"});
    std::string listing = run({"snapshot", "vm", "list"}).output;
    std::vector<std::string> uuids;
    size_t indent = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // The number of leading blanks is the depth in the tree. It has to grow from line to line,
        // starting from an indent of 0 that the first line must exceed as well.
        size_t blanks = line.find_first_not_of(' ');
        EXPECT_GT(blanks, indent) << listing;  // each a child of the one before
        indent = blanks;
        std::string name = after(line, "Name: ", ' ');
        std::string uuid = after(line, " (UUID: ", ')');
        EXPECT_EQ(uuid.size(), 36u) << line;
        // The length is tested first because size() - 2 would wrap around on a shorter line. The
        // final " *" marks the current snapshot, which must be the last one taken.
        bool current = line.size() > 2 && line.compare(line.size() - 2, 2, " *") == 0;
        EXPECT_EQ(current, name == "quarn_3") << listing;
        uuids.push_back(uuid);
    }
    ASSERT_EQ(uuids.size(), 3u) << listing;
    // Deletes the middle snapshot and then the root, by UUID. The children move up each time, so
    // quarn_3 ends as the root with the smallest indent and is still the current one.
    EXPECT_EQ(run({"snapshot", "vm", "delete", uuids[1]}).output.find("(0x"), std::string::npos);
    EXPECT_EQ(run({"snapshot", "vm", "delete", uuids[0]}).output.find("(0x"), std::string::npos);
    listing = run({"snapshot", "vm", "list"}).output;
    EXPECT_EQ(listing, "   Name: quarn_3 (UUID: " + uuids[2] + ") *\n");
    EXPECT_NE(run({"snapshot", "vm", "restorecurrent"}).output.find("(0x80bb0002)"),
              std::string::npos);  // not while running
    run({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(run({"snapshot", "vm", "restorecurrent"}).output.find("(0x"), std::string::npos);
    // The snapshots were taken from a live VM, so restoring one yields a saved state to continue
    // from and not a powered-off machine.
    EXPECT_EQ(state("vm"), "saved");
    unlink((slot + "/shared/one").c_str());
    start("vm");
    // The start resumes at the snapshot's guest time, which is past 0.2. The event that wrote
    // "one" therefore counts as done, and the deleted file must not come back.
    EXPECT_GE(guest_time("vm"), taken_at);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(shared_file("one"));
}

TEST_F(Sim, UnknownVmsAndDisksCarryTheMarkers) {
    // A disk file that exists but was never registered. It tells "object not found" apart from the
    // file error that a path without a file gives.
    write_file(slot + "/loose.vdi", "");
    const struct {
        std::vector<std::string> args;
        const char* marker;
    } cases[] = {
        {{"showvminfo", "nosuch", "--machinereadable"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"controlvm", "nosuch", "pause"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"showhdinfo", slot + "/missing.vdi"}, "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"showhdinfo", slot + "/loose.vdi"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"registervm", slot + "/nosuch/nosuch.vbox"}, "VBOX_E_FILE_ERROR (0x80bb0004)"},
    };
    for (const auto& c : cases) {
        // The cases share nothing and change nothing, so each one is a plain call that must exit
        // with 1 and carry its marker.
        RUN r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.output.find(c.marker), std::string::npos) << c.args[0] << ": " << r.output;
    }
}

TEST_F(Sim, LeftoverDiskNamesItsVmAndRegistrationSurvivesTheFile) {
    build("vm", "at 100 poweroff\n");
    std::string uuid =
        after(run({"showvminfo", "vm", "--machinereadable"}).output, "\nUUID=\"", '"');
    ASSERT_EQ(uuid.size(), 36u);
    // A disk in use reports the VM that holds it with that VM's UUID, which is how a leftover VM
    // can be found from its disk path alone.
    EXPECT_NE(run({"showhdinfo", slot + "/vm.vdi"}).output.find("(UUID: " + uuid + ")"),
              std::string::npos);
    // Addressed by UUID, as the clean-up of a leftover VM does.
    EXPECT_EQ(run({"unregistervm", uuid}).output, "");
    EXPECT_NE(run({"showvminfo", "vm"}).output.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_EQ(run({"registervm", slot + "/vm/vm.vbox"}).output, "");
    EXPECT_NE(run({"showvminfo", "vm", "--machinereadable"}).output.find("name=\"vm\"\n"),
              std::string::npos);
    // Registering the same file again must fail with its own code, and the VM is not entered
    // twice.
    EXPECT_NE(run({"registervm", slot + "/vm/vm.vbox"}).output.find("(0x80bb000c)"),
              std::string::npos);
}

TEST_F(Sim, RemovalDeletesOnlyTheDisksStillAttached) {
    build("a", "");
    build("b", "");
    // a: controllers removed first, so its disk survives "unregistervm --delete".
    EXPECT_EQ(run({"storagectl", "a", "--name", "Hard Disk Controller", "--remove"}).output, "");
    run({"unregistervm", "a", "--delete"});
    EXPECT_TRUE(sim::file_exists(slot + "/a.vdi"));
    EXPECT_FALSE(sim::file_exists(slot + "/a/a.vbox"));
    // The disk is still known after its VM is gone. closemedium without a delete option removes
    // that entry, and showhdinfo then answers as it does for an unregistered file.
    EXPECT_EQ(run({"closemedium", "disk", slot + "/a.vdi"}).output, "");
    EXPECT_NE(run({"showhdinfo", slot + "/a.vdi"}).output.find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    // b keeps its controller, so the disk image goes with the settings, and the VM's folder is
    // removed too.
    run({"unregistervm", "b", "--delete"});
    EXPECT_FALSE(sim::file_exists(slot + "/b.vdi"));
    EXPECT_FALSE(sim::dir_exists(slot + "/b"));
    EXPECT_EQ(run({"list", "vms"}).output, "");
}

TEST_F(Sim, ByteCountersGrowWhileTheCableIsConnected) {
    build("vm", "net 10000 4000\nat 100 poweroff\n");
    // Asks for one statistic by a pattern with a wildcard for the device. The second find makes
    // sure that exactly one counter matched, as atof reads the first value and would hide a
    // second.
    auto counter = [&](const char* which) {
        std::string out =
            run({"debugvm", "vm", "statistics", "--pattern", std::string("/Devices/*/") + which})
                .output;
        size_t first = out.find("c=\"");
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find("c=\"", first + 1), std::string::npos) << out;  // one counter
        return atof(after(out, "c=\"", '"').c_str());
    };
    start("vm");
    EXPECT_TRUE(eventually([&] { return counter("ReceiveBytes") > 2000; }));
    EXPECT_GT(counter("TransmitBytes"), 0);
    run({"controlvm", "vm", "setlinkstate1", "off"});
    // A count may still move just after the cable is unplugged, so the comparison is retried until
    // two readings 400 ms apart agree. With the cable connected they would differ, as the counter
    // was seen to grow above.
    EXPECT_TRUE(eventually([&] {
        double rx = counter("ReceiveBytes");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return counter("ReceiveBytes") == rx;
    }));
    run({"controlvm", "vm", "poweroff"});
    // Statistics come from a live VM process, so after the power-off the same query has to give an
    // error and not the last values.
    RUN off = run({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_NE(off.output.find("is not currently running"), std::string::npos);
}

TEST_F(Sim, VanishedOrCrashedVmProcessIsAborted) {
    build("vm", "at 100 poweroff\n");
    build("crashes", "at 0.3 crash\n");
    start("vm");
    start("crashes");
    // SIGKILL gives the process no chance to record anything. The settings still say that it runs,
    // so a later command has to notice that the process is gone and report "aborted".
    kill(vm_pid("vm"), SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("vm") == "aborted"; }));
    EXPECT_TRUE(eventually([&] { return state("crashes") == "aborted"; }));
    // The process records its end before it exits.
    EXPECT_TRUE(eventually([&] { return !process_alive(vm_pid("crashes")); }));
    start("vm");  // an aborted VM starts again
    EXPECT_EQ(state("vm"), "running");
}

TEST_F(Sim, GuestOutOfMemoryShowsInTheLogAndKeepsRunning) {
    build("vm", "at 0.2 oom\nat 100 poweroff\n");
    start("vm");
    // An out-of-memory event inside the guest is visible in the log text alone; the VM itself must
    // go on, as the state check below confirms.
    EXPECT_TRUE(
        eventually([&] { return vm_log("vm").find("EXIT_OUT_OF_MEMORY") != std::string::npos; }));
    EXPECT_EQ(state("vm"), "running");
}

TEST_F(Sim, WatchdogEndsAPausedVmWhenItsStateFolderDisappears) {
    build("vm", "at 100 poweroff\n");
    start("vm");
    int pid = vm_pid("vm");
    // Pausing stops the VM process, as the pause test shows, so the end must come about even
    // though that process cannot look at the folder itself.
    run({"controlvm", "vm", "pause"});
    std::string moved = home + "-gone";
    // Renaming takes the folder away in one step with its contents unharmed. It gets its old name
    // back at the end because TearDown runs commands in it.
    ASSERT_EQ(rename(home.c_str(), moved.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    rename(moved.c_str(), home.c_str());
}

TEST_F(Sim, VmStopsWritingOnceItsStateFolderIsBeingRemoved) {
    // rm -rf deletes the files first and the folder last: a VM process that went on writing
    // its clock file there would make the final rmdir fail.
    build("vm", "at 100 poweroff\n");
    start("vm");
    int pid = vm_pid("vm");
    // The lock file goes first, and its absence alone must make the VM process end while the rest
    // of the folder is still there. No command may be run from here to the rmdir, as it would
    // write to the folder again.
    ASSERT_EQ(unlink((home + "/sim.lock").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    std::string calls = home + "/sim-calls.log";
    unlink(calls.c_str());
    for (const char* name : {"sim-registry.txt", "VBoxSVC.log"})
        unlink((home + "/" + name).c_str());
    std::string runtime;
    // Three rounds with a pause after each give a process that still writes the time to recreate
    // its file. Anything written after the last round would remain and make rmdir fail.
    for (int i = 0; i < 3; ++i) {
        DIR* d = opendir(home.c_str());
        // The test of d comes first, so a failed opendir skips the loop. Names starting with
        // "sim-vm-" are the files kept per VM, such as the one guest_time reads.
        for (dirent* e; d && (e = readdir(d));)
            if (std::string(e->d_name).compare(0, 7, "sim-vm-") == 0)
                unlink((home + "/" + e->d_name).c_str());
        if (d)
            closedir(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // rmdir succeeds on an empty folder only, so this one call checks that nothing was left or
    // written back.
    EXPECT_EQ(rmdir(home.c_str()), 0) << strerror(errno);
    // TearDown still runs the tool with this folder as its home, so it is made again.
    mkdir(home.c_str(), 0700);
}

TEST_F(Sim, IdleLimitFromThePlanEndsAForgottenVm) {
    // Written before the start so that the VM process finds the limit in its plan.
    write_file(home + "/sim-plan.txt", "idle-limit 1\n");
    build("vm", "at 100 poweroff\n");
    start("vm");
    int pid = vm_pid("vm");
    // Waits 4 seconds at most instead of the usual 5, with the limit set to 1. The script's
    // power-off at 100 cannot be what ends the process, and the state "aborted" confirms that it
    // was no orderly shutdown.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 4));
    EXPECT_EQ(state("vm"), "aborted");
}

TEST_F(Sim, PlanFaults) {
    build("vm", "at 100 poweroff\n");
    write_file(slot + "/reply.txt", "VBoxManage: error: from a file (0x80bb0005)\n");
    // One plan for the whole test: a line stops applying when its count is used up, so the order
    // of the calls below matters. "=>" gives the reply in the line itself, "=<" names a file that
    // holds it.
    write_file(
        home + "/sim-plan.txt",
        "# counted replies, then the real answer\n"
        "reply 2 modifyvm * --memory => VBoxManage: error: locked\\nDetails: (0x80bb0007)\n"
        "reply * list extpacks => Extension Packs: 0\n"
        "reply 1 list bridgedifs =< " +
            slot +
            "/reply.txt\n"
            "version WARNING: The vboxdrv kernel module is not loaded.\\n4.3.12r93733\n"
            "hostinfo Host Information:\n"
            "delay 1 0.5 list systemproperties\n"
            "stay-online 1 controlvm * savestate\n"
            "start-fail 1 startvm => VMSetError: VT-x is disabled in the BIOS for all CPU modes "
            "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n"
            "no-pid\n");
    for (int i = 0; i < 3; ++i) {
        RUN r = run({"modifyvm", "vm", "--memory", "512"});
        // The first two calls get the planned error and the third gets through to the real
        // command, hence i < 2.
        EXPECT_EQ(r.output.find("(0x80bb0007)") != std::string::npos, i < 2) << i << r.output;
    }
    EXPECT_EQ(run({"list", "extpacks"}).output, "Extension Packs: 0\n");
    // The reply from the file is given once; the call after it lists the host's interfaces again.
    EXPECT_EQ(run({"list", "bridgedifs"}).output, "VBoxManage: error: from a file (0x80bb0005)\n");
    EXPECT_NE(run({"list", "bridgedifs"}).output.find("Name:            eth0"), std::string::npos);
    // The version text may have a warning line before the number, as a host without its kernel
    // module prints it; the "\\n" in the plan separates the two lines.
    EXPECT_EQ(run({"--version"}).output,
              "WARNING: The vboxdrv kernel module is not loaded.\n4.3.12r93733\n");
    EXPECT_EQ(run({"list", "hostinfo"}).output, "Host Information:\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(run({"list", "systemproperties"}).output.find("Default Guest Additions ISO:"),
              std::string::npos);
    // The delay is 0.5 seconds; 450 ms leaves a little room for timing. The real answer still
    // follows after the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));

    // The planned failure must look like a real one in three places: an error code in the output,
    // the reason in the VM's log, and a state that is still powered off.
    RUN r = run({"startvm", "vm", "--type", "headless"});
    EXPECT_NE(r.output.find("(0x80004005)"), std::string::npos) << r.output;
    EXPECT_NE(vm_log("vm").find("VERR_VMX_MSR_ALL_VMX_DISABLED"), std::string::npos);
    EXPECT_EQ(state("vm"), "poweroff");
    // The failure had a count of 1, so this start succeeds. The start helper cannot be used,
    // because it waits for a process number and "no-pid" keeps that line out of the log.
    r = run({"startvm", "vm", "--type", "headless"});
    ASSERT_EQ(r.status, 0) << r.output;
    // "Package type:" comes after the place of the process number, so once it is there the missing
    // number is not just late.
    EXPECT_TRUE(
        eventually([&] { return vm_log("vm").find("Package type:") != std::string::npos; }));
    EXPECT_EQ(vm_log("vm").find("Process ID: "), std::string::npos);
    // With "stay-online 1" the first savestate reports no error yet leaves the VM running; the
    // second one is carried out.
    EXPECT_EQ(run({"controlvm", "vm", "savestate"}).output.find("(0x"), std::string::npos);
    EXPECT_EQ(state("vm"), "running");  // left online
    run({"controlvm", "vm", "savestate"});
    EXPECT_EQ(state("vm"), "saved");
}

TEST_F(Sim, PlanKillsTheCallerBeforeOrAfterTheCommand) {
    build("vm", "at 1000 complete 0\n");
    write_file(home + "/sim-plan.txt",
               "kill-caller 1 before modifyvm vm --memory\n"
               "kill-caller 1 after modifyvm vm --cpus\n");
    // The shell is the caller: it prints its line only when it outlives the call.
    const std::vector<std::string> caller = {"sh", "-c", "\"$0\" \"$@\"; echo survived"};
    RUN before = run({"modifyvm", "vm", "--memory", "512"}, caller);
    EXPECT_EQ(before.output, "");
    // run gives -1 when the process did not exit by itself, which is how the killed shell is told
    // from one that returned an error.
    EXPECT_EQ(before.status, -1) << "ended by a signal";
    RUN after = run({"modifyvm", "vm", "--cpus", "3"}, caller);
    EXPECT_EQ(after.output, "");
    EXPECT_EQ(after.status, -1);
    std::string info = run({"showvminfo", "vm", "--machinereadable"}).output;
    // 256 is the memory that build sets, so the change to 512 was not made. The cpus value below
    // shows the other case, where the command was finished before the caller was killed.
    EXPECT_NE(info.find("\nmemory=256\n"), std::string::npos) << "killed before: nothing done";
    EXPECT_NE(info.find("\ncpus=3\n"), std::string::npos) << "killed after: done";
    // The count of the "before" line is used up, so the same command now leaves its caller alive.
    EXPECT_EQ(run({"modifyvm", "vm", "--memory", "512"}, caller).output, "survived\n")
        << "each line once";

    // An unknown word in place of "before" or "after" is reported with its line number, even by a
    // command the line does not name.
    write_file(home + "/sim-plan.txt", "kill-caller 1 during modifyvm\n");
    EXPECT_NE(run({"list", "vms"}).output.find("line 1: expected before or after"),
              std::string::npos);
}

TEST_F(Sim, HangEndsWhenTheStateFolderDisappears) {
    write_file(home + "/sim-plan.txt", "hang * list hostinfo\n");
    // The command below blocks this thread, so a second one has to take the folder away, half a
    // second into the call.
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rename(home.c_str(), (home + "-gone").c_str());
    });
    auto t0 = std::chrono::steady_clock::now();
    RUN r = run({"list", "hostinfo"});
    // Joined before the folder gets its name back, so the rename away has certainly been done by
    // then.
    remover.join();
    rename((home + "-gone").c_str(), home.c_str());
    // Shows that the call did hang until the folder went, and the check after it that the hang did
    // not turn into a real answer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
    EXPECT_EQ(r.output.find("Processor count:"), std::string::npos);
}

TEST_F(Sim, HostQueriesCarryTheMarkers) {
    std::string version = run({"--version"}).output;
    int a, b, c, r, n = 0;
    // %n comes after the newline in the format, so n equals the length of the output just when
    // nothing follows the version line. It starts at 0, which fails the comparison if the parse
    // stops early.
    EXPECT_EQ(sscanf(version.c_str(), "%d.%d.%dr%d\n%n", &a, &b, &c, &r, &n), 4) << version;
    EXPECT_EQ(size_t(n), version.size()) << version;
    EXPECT_NE(run({"list", "hostinfo"}).output.find("\nProcessor count: "), std::string::npos);
    std::string ext = run({"list", "extpacks"}).output;
    EXPECT_NE(ext.find("Oracle VM VirtualBox Extension Pack"), std::string::npos);
    EXPECT_NE(ext.find("VBoxVRDP"), std::string::npos);
    std::string iso =
        after(run({"list", "systemproperties"}).output, "Default Guest Additions ISO:");
    // Drops the blanks that align the value after its label, leaving a path that can be opened.
    iso = iso.substr(iso.find_first_not_of(' '));
    EXPECT_TRUE(sim::file_exists(iso)) << iso;  // attachable
    // Position 0 means that the listing opens with an interface, with no warning or heading before
    // it.
    EXPECT_EQ(run({"list", "bridgedifs"}).output.find("Name:"), 0u);
}

TEST_F(Sim, CallsLogHoldsEachArgumentVectorExactly) {
    // The arguments hold a blank, quotes, shell syntax and an empty string. They reach the tool as
    // they are, and the log puts quotes around those with blanks or nothing in them and a
    // backslash before inner quotes. The call is logged although there is no such VM.
    run({"modifyvm", "no such", "--description", "a \"b\"; $(rm -rf /)", "--x", ""});
    run({"--version"});
    EXPECT_EQ(read_file(home + "/sim-calls.log"),
              "-q modifyvm \"no such\" --description \"a \\\"b\\\"; $(rm -rf /)\" --x \"\"\n"
              "-q --version\n");
}

// Eight threads run three commands each, and the processes share one state folder. If two of them
// read and wrote the registry without taking turns, one registration would overwrite another and
// the final count would fall below 8.
TEST_F(Sim, ParallelInvocationsKeepEveryRegistration) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] {
            // The name is made inside the thread from its own copy of i; the loop variable changes
            // while the threads run.
            std::string name = "vm" + std::to_string(i);
            run({"createvm", "--name", name, "--basefolder", slot, "--register"});
            run({"modifyvm", name, "--memory", "64"});
            run({"storagectl", name, "--name", "c", "--add", "sata", "--controller", "IntelAHCI",
                 "--portcount", "3"});
        });
    for (auto& t : threads)
        t.join();
    std::string vms = run({"list", "vms"}).output;
    for (int i = 0; i < 8; ++i) {
        // Checks the last two settings of each VM, so a change lost after the registration is
        // found as well.
        std::string info =
            run({"showvminfo", "vm" + std::to_string(i), "--machinereadable"}).output;
        EXPECT_NE(info.find("memory=64\n"), std::string::npos) << i;
        EXPECT_NE(info.find("storagecontrollername0=\"c\""), std::string::npos) << i;
    }
    EXPECT_EQ(std::count(vms.begin(), vms.end(), '\n'), 8) << vms;
}

TEST_F(Sim, FaketimeCompressesGuestTime) {
    if (access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime not installed";
    build("vm", "at 20 write late x\nat 100 poweroff\n");
    auto t0 = std::chrono::steady_clock::now();
    test_support::remove_stale_faketime_files();
    // Calls run directly because start takes no prefix. The VM process inherits the faster clock
    // from startvm, so 20 seconds of guest time pass in about one real second.
    RUN r = run({"startvm", "vm", "--type", "headless"}, {"faketime", "-f", "+0 x20"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(eventually([&] { return shared_file("late"); }, 10));
    // Without the faster clock the file could not appear before 20 seconds. The test's own process
    // is not under faketime, so its steady clock measures real time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST(SimScript, ParsesActionsAndReportsBadLines) {
    std::vector<std::string> problems;
    // Three lines are good events, given out of time order, and three are bad: a time that is no
    // number, an unknown action, and "trickle" without its arguments.
    sim::GUEST_SCRIPT s = sim::parse_guest_script(
        "# comment\nfile completion done.txt\ncpu 0.5\nat 60 complete 3 1 bye now\\n\n"
        "at 30 progress 0.5\nat 10 log  two  blanks\nat x log bad time\nat 5 fly\n"
        "at 7 trickle\n",
        problems);
    EXPECT_EQ(s.completion_file, "done.txt");
    EXPECT_EQ(s.cpu, 0.5);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0].at, 10);  // in time order
    // One blank separates "log" from its text and the others belong to the text, so two blanks in
    // the script leave one at the front.
    EXPECT_EQ(s.events[0].text, " two  blanks");
    EXPECT_EQ(s.events[1].words, (std::vector<std::string>{"progress", "0.5"}));
    // For "complete" the leading numbers are kept as words and the rest as text, with the blanks
    // inside it and the "\\n" turned into a newline.
    EXPECT_EQ(s.events[2].words, (std::vector<std::string>{"complete", "3", "1"}));
    EXPECT_EQ(s.events[2].text, "bye now\n");
    // A bad line adds one problem and is left out, without stopping the lines after it.
    EXPECT_EQ(problems.size(), 3u);
}

}  // namespace

TEST(SimPlan, FirstMatchingLineWithUsesLeftApplies) {
    ScratchDir dir;
    const std::string& home = dir.path();
    // The first two lines overlap on purpose: "--cpus" matches both, and "--c*" also matches
    // "--cableconnected1". The last line is no directive and must be reported without disturbing
    // the others.
    write_file(home + "/sim-plan.txt",
               "reply 1 modifyvm \"my vm\" --cpus => first\n"
               "reply 2 modifyvm * --c* => second\\tthird\n"
               "hang * startvm\n"
               "delay 1 2.5 showvminfo\n"
               "frobnicate\n");
    // The rows run in order and use up the counts. Row 0 takes the single use of the first line,
    // rows 1 and 2 the two uses of the second, and row 3 finds nothing left. A pattern covers the
    // start of the arguments, so further ones may follow, but a call shorter than the pattern does
    // not match.
    const struct {
        std::vector<std::string> args;
        sim::PLAN_ACTION::KIND kind;
        const char* text;
    } calls[] = {
        {{"modifyvm", "my vm", "--cpus", "2"}, sim::PLAN_ACTION::reply, "first\n"},
        {{"modifyvm", "my vm", "--cpus", "2"}, sim::PLAN_ACTION::reply, "second\tthird\n"},
        {{"modifyvm", "other", "--cableconnected1", "on"},
         sim::PLAN_ACTION::reply,
         "second\tthird\n"},
        {{"modifyvm", "other", "--cableconnected1", "on"}, sim::PLAN_ACTION::none, ""},
        {{"modifyvm"}, sim::PLAN_ACTION::none, ""},  // shorter than the pattern
        {{"startvm", "vm", "--type", "headless"}, sim::PLAN_ACTION::hang, ""},
        {{"startvm", "vm"}, sim::PLAN_ACTION::hang, ""},
        {{"showvminfo", "vm"}, sim::PLAN_ACTION::delay, ""},
        {{"showvminfo", "vm"}, sim::PLAN_ACTION::none, ""},
    };
    int row = 0;
    for (const auto& c : calls) {
        std::string problem;
        // Uses are counted across calls for the same folder, as in the real tool runs, where each
        // command is a process of its own. The text of a reply comes back with a newline at its
        // end.
        sim::PLAN_ACTION a = sim::take_plan_action(home, c.args, sim::PLAN_BEFORE, problem);
        EXPECT_EQ(a.kind, c.kind) << "row " << row;
        if (c.kind == sim::PLAN_ACTION::reply) {
            EXPECT_EQ(a.text, c.text) << "row " << row;
        }
        if (c.kind == sim::PLAN_ACTION::delay) {
            EXPECT_EQ(a.seconds, 2.5) << "row " << row;
        }
        // The bad line is reported on each call, whether or not another line matched.
        EXPECT_EQ(problem, "sim-plan.txt line 5: unknown directive 'frobnicate'") << "row " << row;
        ++row;
    }
}

// Settings files written before keep reading as the same state and are written back unchanged.
TEST(SimState, StoredStateLinesReadAndWriteBackAsTheyAre) {
    const struct {
        const char* stored;
        sim::VM_STATE state;
        const char* shown;
    } rows[] = {
        {"poweroff", sim::VM_STATE::poweroff, "powered off"},
        {"running", sim::VM_STATE::running, "running"},
        {"paused", sim::VM_STATE::paused, "paused"},
        {"saved", sim::VM_STATE::saved, "saved"},
        {"aborted", sim::VM_STATE::aborted, "aborted"},
    };
    for (const auto& row : rows) {
        // A complete settings file with tab-separated fields, in the order in which
        // serialize_machine writes them. The process fields are 0 even for "running": parsing
        // takes the stored state as it is and does not look for a process.
        std::string text =
            std::string("# vboxmanage-sim machine\nuuid\tu-1\nname\tvm\nostype\tOther\n") +
            "state\t" + row.stored +
            "\npid\t0\t0\nguest-time\t12.500000\nstart-from\t-1.000000\ncurrent\t\n";
        sim::MACHINE m;
        ASSERT_TRUE(sim::parse_machine(text, m)) << row.stored;
        EXPECT_EQ(m.state, row.state) << row.stored;
        EXPECT_STREQ(sim::state_shown(m.state), row.shown) << row.stored;
        // Compares the whole text, so a change in field order, number format or state word would
        // show up here before it made existing files unreadable.
        EXPECT_EQ(sim::serialize_machine(m), text) << row.stored;
    }
}

namespace {

// A tool that crashes, fails without a word, floods its caller, or fails only a later call.
TEST_F(Sim, PlanCrashesSilentExitsFloodsAndSkippedCalls) {
    build("vm", "at 1000 complete 0\n");
    // The number after each directive is how often it applies. "die" then takes a signal name,
    // "exit" a status and "flood" a number of bytes; "2:1" skips two matching calls and applies to
    // one.
    write_file(home + "/sim-plan.txt",
               "die 1 SEGV snapshot vm take\n"
               "exit 1 3 storageattach\n"
               "flood 1 1000000 showvminfo vm\n"
               "reply 2:1 list hostinfo => third\n");
    // The shell reports how the tool ended: 128 + the signal for a crash.
    const std::vector<std::string> status_of = {"sh", "-c", "\"$0\" \"$@\"; echo \"status=$?\""};
    // SIGSEGV is signal 11, so the shell reports 128 + 11 = 139. The shell itself survives and can
    // print the status.
    EXPECT_NE(run({"snapshot", "vm", "take", "s1"}, status_of).output.find("status=139\n"),
              std::string::npos);
    EXPECT_EQ(run({"snapshot", "vm", "list"}).output.find("s1"), std::string::npos)
        << "the crashed take changed nothing";
    // The output is nothing but the shell's own line, so the tool ended with status 3 and without
    // a word. The real command would have complained about the missing arguments.
    EXPECT_EQ(run({"storageattach", "vm", "--storagectl", "x"}, status_of).output, "status=3\n");

    RUN flood = run({"showvminfo", "vm", "--machinereadable"});
    ASSERT_GT(flood.output.size(), 1000000u);
    // The filler comes in lines of 79 x and a newline, 80 bytes each, so 1000000 bytes are exactly
    // 12500 lines.
    EXPECT_EQ(flood.output.substr(0, 80), std::string(79, 'x') + "\n");
    // The first character that is not filler stands at offset 1000000, so the flood has exactly
    // the planned size and the real answer begins right after it.
    EXPECT_EQ(flood.output.find_first_not_of("x\n"), 1000000u);
    EXPECT_NE(flood.output.find("VMState=\"", 1000000), std::string::npos)
        << "the real answer follows";
    const std::string filler(79, 'x');
    // The flood had one use, so the same query now gives the plain answer.
    EXPECT_EQ(run({"showvminfo", "vm", "--machinereadable"}).output.find(filler),
              std::string::npos);

    // The first two calls are the skipped ones, the third gets the planned reply, and the fourth
    // finds the count used up and is real again.
    EXPECT_NE(run({"list", "hostinfo"}).output, "third\n");
    EXPECT_NE(run({"list", "hostinfo"}).output, "third\n");
    EXPECT_EQ(run({"list", "hostinfo"}).output, "third\n");
    EXPECT_NE(run({"list", "hostinfo"}).output, "third\n");

    // A signal name that is not known is reported with its line number and not ignored, so a
    // misspelt plan is noticed.
    write_file(home + "/sim-plan.txt", "die 1 BOGUS list vms\n");
    EXPECT_NE(run({"list", "vms"}).output.find("line 1: expected a signal"), std::string::npos);
}

}  // namespace
