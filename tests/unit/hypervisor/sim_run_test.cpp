// Run control, snapshots, throttles and counters against the simulator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "sim_support.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/process.h"

using namespace hvtest;

namespace {

// Drives the VM operations against the simulated VBoxManage and checks their return codes and
// flags, the exact commands in the replay log and the messages on stderr. sim() reads or changes
// the simulator without going through vm_, which gives an independent view of its state and
// creates situations vm_ has not heard of. replay_.take() empties the log as it returns it, so a
// call before a step discards the set-up commands. Cases with long waits, or that need a fresh
// process, are disabled bodies which SimRunSlow runs in children with a faster clock.
const std::string Q = "VBoxManage -q ";

// Waits up to `seconds` (real time) for a process to vanish.
bool gone_within(int pid, double seconds) {
    double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        if (!process_exists(pid))
            return true;
        usleep(20000);
    }
    // A last look, because the process may have ended during the final 20 ms sleep. With a limit
    // of zero it is the only look.
    return !process_exists(pid);
}

// The nice value of each thread of a process, from /proc/PID/task/TID/stat.
std::vector<int> thread_nice_values(int pid) {
    std::vector<int> values;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIRECTORY_LISTER lister(tasks);
    for (std::string tid; lister.next_entry(tid);) {
        std::string stat = read_file(tasks + "/" + tid + "/stat");
        // The command name stands in parentheses and may itself contain spaces or a ")", so fields
        // can be counted reliably only from the last one. A text without any, such as an empty
        // one, adds no value.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string field;
        // After the command name: state is field 3, nice is field 19.
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        // The loop makes 17 reads, fields 3 to 19, and field keeps the last of them, the nice
        // value.
        values.push_back(atoi(field.c_str()));
    }
    return values;
}

}  // namespace

class SimRun : public SimPreparedTest {
  protected:
    // Returns the text between the quotes: VMState="saved" gives saved. Searching with the ="
    // included keeps keys that merely begin with VMState from matching; the 9 is the length of
    // that search text. Without such a line the result is empty.
    std::string state() {
        std::string info = sim({"showvminfo", "quarn_test", "--machinereadable"});
        size_t at = info.find("VMState=\"");
        return at == std::string::npos ? "" : info.substr(at + 9, info.find('"', at + 9) - at - 9);
    }
    // Returns the ids in the order of the listing, which the prune test relies on. Lines without
    // "(UUID: ", such as the answer for a VM without snapshots, add nothing.
    std::vector<std::string> snapshot_uuids() {
        std::vector<std::string> uuids;
        for (const std::string& l : lines_of(sim({"snapshot", "quarn_test", "list"}))) {
            size_t at = l.find("(UUID: ");
            if (at != std::string::npos)
                uuids.push_back(l.substr(at + 7, l.find(')', at) - at - 7));
        }
        return uuids;
    }
};

TEST_F(SimRun, WholeLifecycleLeavesNothingBehind) {
    start();
    // Kept aside because the later launch gives the VM another process, and the end of this one is
    // checked after the save.
    int first_pid = vm_.machine_pid;
    replay_.take();
    StderrCapture err;

    // The time is cut, not rounded: 3599.9 gives the name quarn_3599.
    EXPECT_EQ(vm_.take_checkpoint_snapshot(3599.9, SAVED), 0);
    // The guest is paused before the snapshot and resumed after it. The closing list belongs to
    // the pruning, which finds only the current snapshot here and so sends no delete.
    EXPECT_EQ(replay_.take(), (std::vector<std::string>{
                                  Q + "controlvm \"quarn_test\" pause",
                                  Q + "snapshot \"quarn_test\" take quarn_3599",
                                  Q + "controlvm \"quarn_test\" resume",
                                  Q + "snapshot \"quarn_test\" list ",
                              }));
    EXPECT_TRUE(vm_.is_online);
    EXPECT_FALSE(vm_.is_paused);
    EXPECT_EQ(snapshot_uuids().size(), 1u);

    EXPECT_EQ(vm_.pause_machine(), 0);
    EXPECT_TRUE(vm_.is_paused);
    // pause_machine() has already set the flag; the poll reads the state from the tool and has to
    // come to the same result.
    vm_.refresh_state(false);
    EXPECT_TRUE(vm_.is_online && vm_.is_paused);
    EXPECT_EQ(vm_.resume_machine(), 0);
    EXPECT_FALSE(vm_.is_paused);

    EXPECT_EQ(vm_.save_machine_state(), 0);
    EXPECT_FALSE(vm_.is_online);
    EXPECT_EQ(state(), "saved");
    EXPECT_TRUE(gone_within(first_pid, 5));

    EXPECT_EQ(vm_.restore_checkpoint_snapshot(), 0);
    EXPECT_EQ(vm_.launch_machine(), 0);
    vm_.refresh_state(false);
    EXPECT_TRUE(vm_.is_online);
    int second_pid = vm_.machine_pid;

    vm_.tear_down_machine();
    std::string log = err.text();
    EXPECT_TRUE(gone_within(second_pid, 5));
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(sim({"list", "runningvms"}).empty());
    for (const char* m : {"Creating new snapshot for VM.", "Checkpoint completed.", "Stopping VM.",
                          "Successfully stopped VM.", "Restore from previously saved snapshot.",
                          "Restore completed.", "Powering off VM.", "Deregistering VM."})
        EXPECT_NE(log.find(m), std::string::npos) << m;
}

TEST_F(SimRun, PriorityReachesEveryThreadOfTheVmProcess) {
    start();
    int pid = vm_.machine_pid;
    // The main thread and one per guest processor (the VM has 2); they start with the VM.
    for (int i = 0; i < 250 && thread_nice_values(pid).size() < 3; ++i)
        usleep(20000);
    // Must stop the test here, as the comparisons below expect exactly three values. The loop
    // above allows 250 times 20 ms, about 5 seconds, for the threads to appear.
    ASSERT_EQ(thread_nice_values(pid).size(), 3u);

    EXPECT_EQ(vm_.lower_machine_priority(), 0);
    // On Linux the nice value belongs to a single thread, so setting it for the process id alone
    // would change the main thread and leave the other two at 0.
    EXPECT_EQ(thread_nice_values(pid), std::vector<int>(3, 10));
    // Going from 10 back to 0 raises the priority, which the system may refuse to an ordinary
    // user. Lowering has been checked by then, so the test is skipped and not failed.
    int restored = vm_.restore_machine_priority();
    if (restored == ERR_USER_PERMISSION)
        GTEST_SKIP() << "raising the priority again needs privilege";
    EXPECT_EQ(restored, 0);
    EXPECT_EQ(thread_nice_values(pid), std::vector<int>(3, 0));
}

TEST_F(SimRun, PollsAreNeverTracedAndLogStateChanges) {
    start();
    replay_.take();
    {
        StderrCapture err;
        vm_.refresh_state(true);
        vm_.refresh_state(true);
        std::string log = err.text();
        // At most one, not exactly one: whether the first poll reports a change depends on the
        // state last reported in this process, possibly by an earlier test. The second poll finds
        // the same state and must stay silent.
        EXPECT_LE(count_of(log, "VM state change detected."), 1u);
    }
    EXPECT_FALSE(vm_.machine_log_text.empty());  // refreshed while online
    // The VM is stopped without vm_ knowing, so the next poll is what discovers it.
    sim({"controlvm", "quarn_test", "poweroff"});
    StderrCapture err;
    vm_.refresh_state(true);
    std::string log = err.text();
    EXPECT_FALSE(vm_.is_online);
    EXPECT_NE(log.find("VM is no longer is a running state. It is in 'poweroff'."),
              std::string::npos);
    EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'poweroff')"),
              std::string::npos);
    EXPECT_TRUE(replay_.take().empty());
}

TEST_F(SimRun, FailedSavestateKillsTheVmAtOnce) {
    start();
    int pid = vm_.machine_pid;
    // Only the first savestate is refused. The VM keeps running after that, so the code falls back
    // to ending its process, and the 0 below means that the VM is down, not that its state was
    // saved.
    plan(
        "reply 1 controlvm * savestate => VBoxManage: error: Details: code NS_ERROR_FAILURE "
        "(0x80004005)\n");
    StderrCapture err;
    double started = now_seconds();
    EXPECT_EQ(vm_.save_machine_state(), 0);
    // A refused command must skip the long wait for the VM to stop; the accepted one in
    // ChildSaveThatTimesOut waits for at least 299 seconds.
    EXPECT_LT(now_seconds() - started, 5.0);
    std::string log = err.text();
    EXPECT_NE(log.find("VM did not stop when requested."), std::string::npos);
    EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos);
    EXPECT_TRUE(gone_within(pid, 5));
}

TEST_F(SimRun, SaveOfAnOfflineVmRunsNoCommand) {
    StderrCapture err;
    ASSERT_EQ(vm_.build_machine(), 0);
    replay_.take();
    vm_.is_online = true;  // stale flag: the poll decides
    EXPECT_EQ(vm_.save_machine_state(), 0);
    // "Stopping VM." is logged although nothing is sent, so the messages cannot prove this. The
    // poll itself leaves no line in the replay log.
    EXPECT_TRUE(replay_.take().empty());
    EXPECT_NE(err.text().find("Stopping VM."), std::string::npos);
}

TEST_F(SimRun, StrayRunningVmIsPoweredOffBeforeTheStart) {
    start();
    vboxmanage::VBOX_VM again;  // a later run: process id unknown
    configure(again);
    // The version text that prepare_hypervisor_context() would set is handed over instead.
    again.hypervisor_version_text = vm_.hypervisor_version_text;
    replay_.take();
    StderrCapture err;
    EXPECT_EQ(again.bring_up_machine(false), 0);
    std::vector<std::string> got = replay_.take();
    auto off = std::find(got.begin(), got.end(), Q + "controlvm \"quarn_test\" poweroff");
    auto on = std::find(got.begin(), got.end(), Q + "startvm \"quarn_test\" --type headless");
    // Both searches need their check against end(): with startvm missing, on would be end() and
    // off < on would still hold.
    EXPECT_TRUE(off != got.end() && on != got.end() && off < on);
    EXPECT_GT(again.machine_pid, 0);
}

// The counterpart of FailedSavestateKillsTheVmAtOnce. There the known process id allows a kill;
// here a second VBOX_VM has no id, so a power-off that keeps being refused ends the bring-up with
// -149 and no start follows.
TEST_F(SimRun, StrayVmThatWillNotStopFailsTheBringUp) {
    start();
    vboxmanage::VBOX_VM again;
    configure(again);
    plan(
        "reply * controlvm * poweroff => VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE "
        "(0x80bb0002)\n");
    replay_.take();
    StderrCapture err;
    EXPECT_EQ(again.bring_up_machine(false), -149);
    std::string log = err.text();
    EXPECT_NE(log.find("VM was NOT successfully terminated."), std::string::npos);  // pid unknown
    for (const std::string& l : replay_.take())
        EXPECT_EQ(l.find("startvm"), std::string::npos) << l;
    EXPECT_TRUE(process_exists(vm_.machine_pid));  // nothing was signalled blindly
}

TEST_F(SimRun, QuitRequestStopsBringUpBeforeTheStart) {
    runtime_status.quit_request = 1;
    StderrCapture err;
    int rc = vm_.bring_up_machine(false);
    // The request flag is global to the process, so it is put back before the checks; left at 1 it
    // would stop the bring-up in later tests as well.
    runtime_status.quit_request = 0;
    EXPECT_EQ(rc, -1000);
    // The VM is registered although no startvm was sent, so the request takes effect between the
    // build and the start.
    EXPECT_EQ(registered(), std::vector<std::string>{"quarn_test"});
    for (const std::string& l : replay_.take())
        EXPECT_EQ(l.find("startvm"), std::string::npos) << l;
}

TEST_F(SimRun, RegisterOnlyNeitherPollsNorStarts) {
    vm_.register_only = true;
    StderrCapture err;
    // A nonzero code even though the registration succeeded: it tells the caller that no VM was
    // started. The poweroff state below confirms both halves, since an unregistered VM would give
    // an empty text.
    EXPECT_EQ(vm_.bring_up_machine(false), -108);
    EXPECT_EQ(state(), "poweroff");
    EXPECT_EQ(vm_.machine_name, "quarn_test");
}

TEST_F(SimRun, PruneDeletesFromTheEndAndKeepsTheCurrent) {
    StderrCapture err;
    ASSERT_EQ(vm_.build_machine(), 0);
    // Taken through the simulator, so no pruning happens in between. The listing is s1, s2, s3,
    // and s3, the last one taken, is the current one.
    for (const char* s : {"s1", "s2", "s3"})
        sim({"snapshot", "quarn_test", "take", s});
    std::vector<std::string> uuids = snapshot_uuids();
    ASSERT_EQ(uuids.size(), 3u);
    replay_.take();
    EXPECT_EQ(vm_.prune_snapshots(false), 0);
    // Deleting runs from the end of the listing and skips the current snapshot: index 2 stays,
    // then 1 goes, then 0.
    EXPECT_EQ(replay_.take(), (std::vector<std::string>{
                                  Q + "snapshot \"quarn_test\" list ",
                                  Q + "snapshot \"quarn_test\" delete \"" + uuids[1] + "\" ",
                                  Q + "snapshot \"quarn_test\" delete \"" + uuids[0] + "\" ",
                              }));
    EXPECT_EQ(snapshot_uuids(), std::vector<std::string>{uuids[2]});
    // With true the current snapshot goes as well, which leaves none.
    EXPECT_EQ(vm_.prune_snapshots(true), 0);
    EXPECT_TRUE(snapshot_uuids().empty());
    EXPECT_EQ(vm_.prune_snapshots(true), 0);  // "does not have any snapshots"
}

TEST_F(SimRun, SnapshotsOfTheSameSecondLeaveOne) {
    start();
    StderrCapture err;
    // 100.2 and 100.7 are both cut to 100, so the two snapshots share the name quarn_100. Pruning
    // therefore cannot tell the old one from the new one by name.
    EXPECT_EQ(vm_.take_checkpoint_snapshot(100.2, SAVED), 0);
    EXPECT_EQ(vm_.take_checkpoint_snapshot(100.7, SAVED), 0);
    EXPECT_EQ(snapshot_uuids().size(), 1u);
    EXPECT_NE(sim({"snapshot", "quarn_test", "list"}).find("quarn_100"), std::string::npos);
}

TEST_F(SimRun, LostServiceDuringRestoreIsReported) {
    StderrCapture err;
    ASSERT_EQ(vm_.build_machine(), 0);
    // Only the first restore is answered this way, and a second try would get the simulator's own
    // answer for a VM without snapshots. The special code therefore shows that a lost service is
    // reported at once.
    plan(
        "reply 1 snapshot * restorecurrent => VBoxManage: error: The RPC server is unavailable "
        "(RPC_S_SERVER_UNAVAILABLE)\n");
    EXPECT_EQ(vm_.restore_checkpoint_snapshot(), HV_STATUS_RPC_UNAVAILABLE);
    EXPECT_EQ(err.text().find("Restore completed."), std::string::npos);
}

// The tool answers a VM without snapshots with a text and exit status 1, no status code: that is
// no restored checkpoint. Bring-up then starts the guest afresh and says the checkpoint is lost.
TEST_F(SimRun, NoSnapshotToRestoreStartsTheGuestAfresh) {
    StderrCapture err;
    ASSERT_EQ(vm_.build_machine(), 0);
    EXPECT_EQ(vm_.restore_checkpoint_snapshot(), ERR_NOT_FOUND);

    vboxmanage::VBOX_VM rebuilt;  // a later run, which finds that VM not built to its end
    configure(rebuilt);
    rebuilt.hypervisor_version_text = vm_.hypervisor_version_text;
    // The true asks for a restore before the start. The bring-up still returns 0 when there is
    // nothing to restore, so the caller learns of the loss from checkpoint_lost and not from the
    // code.
    EXPECT_EQ(rebuilt.bring_up_machine(true), 0);
    EXPECT_TRUE(rebuilt.checkpoint_lost);
    EXPECT_GT(rebuilt.machine_pid, 0) << "started all the same";
    std::string log = err.text();
    EXPECT_EQ(log.find("Restore completed."), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: VM quarn_test has no snapshot to go on from: the checkpoint is "
                       "lost and the job starts again from its beginning."),
              std::string::npos)
        << log;
}

TEST_F(SimRun, CountersAndCapsOfARunningVm) {
    start();
    replay_.take();
    StderrCapture err;
    // Starting below zero makes a counter that was never written fail the checks below.
    double rx = -1, tx = -1;
    EXPECT_EQ(vm_.read_bytes_received(rx), 0);
    EXPECT_EQ(vm_.read_bytes_sent(tx), 0);
    EXPECT_GE(rx, 0);
    EXPECT_GE(tx, 0);
    EXPECT_EQ(vm_.set_cpu_cap(50), 0);
    EXPECT_EQ(vm_.set_network_cap(256), 0);
    // Zero lifts the cap. For the running VM this is sent as a very large limit, 1024G, and the
    // log message shows the same figure.
    EXPECT_EQ(vm_.set_network_cap(0), 0);
    EXPECT_EQ(vm_.set_guest_network(false), 0);
    // The flag is the inverse of the argument: false blocks the network, true unblocks it.
    EXPECT_TRUE(vm_.network_blocked);
    EXPECT_EQ(vm_.set_guest_network(true), 0);
    EXPECT_FALSE(vm_.network_blocked);
    EXPECT_EQ(replay_.take(),
              (std::vector<std::string>{
                  Q + "debugvm \"quarn_test\" statistics --pattern \"/Devices/*/ReceiveBytes\" ",
                  Q + "debugvm \"quarn_test\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
                  Q + "controlvm \"quarn_test\" cpuexecutioncap 50 ",
                  Q + "bandwidthctl \"quarn_test\" set \"quarn_test_net\" --limit 256K ",
                  Q + "bandwidthctl \"quarn_test\" set \"quarn_test_net\" --limit 1024G ",
                  Q + "controlvm \"quarn_test\" setlinkstate1 off",
                  Q + "controlvm \"quarn_test\" setlinkstate1 on",
              }));
    std::string log = err.text();
    for (const char* m :
         {"Setting CPU throttle for VM. (50%)", "Setting network throttle for VM. (256KB)",
          "Setting network throttle for VM. (1024GB)", "Disabling network access for VM.",
          "Enabling network access for VM."})
        EXPECT_NE(log.find(m), std::string::npos) << m;
}

TEST_F(SimRun, CapsAndCableOfAStoppedVmOnAnOldHypervisor) {
    plan("version 4.2.0r83030\n");
    StderrCapture err;
    // Run again so that the version comes from the plan and not from the fixture's own
    // preparation.
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    // The comparison is strict: 4.2.0 is not newer than 4.2.0, which selects the older commands
    // below.
    ASSERT_FALSE(vm_.hypervisor_newer_than(4, 2, 0));
    ASSERT_EQ(vm_.build_machine(), 0);
    replay_.take();
    EXPECT_EQ(vm_.set_network_cap(0), 0);
    EXPECT_EQ(vm_.set_guest_network(true), 0);
    // The VM is built but not started, so both settings go through modifyvm and not controlvm.
    // Without a bandwidth group on this version, lifting the cap becomes a network card speed of
    // 0.
    EXPECT_EQ(replay_.take(), (std::vector<std::string>{
                                  Q + "modifyvm \"quarn_test\" --nicspeed1 0 ",
                                  Q + "modifyvm \"quarn_test\" --cableconnected1 on ",
                              }));
}

TEST_F(SimRun, HostQueries) {
    std::string message = "unchanged";
    StderrCapture err;
    EXPECT_TRUE(vm_.check_host_ready(message));
    // The text is written only when the host is not ready, so a caller's own value survives a good
    // answer.
    EXPECT_EQ(message, "unchanged");
    EXPECT_TRUE(vm_.remote_desktop_extension_present());
    std::string iface;
    EXPECT_EQ(vm_.find_default_bridge_interface(iface), 0);
    EXPECT_EQ(iface, "eth0");
    EXPECT_EQ(vm_.hypervisor_version_text,
              "VirtualBox VboxManage Interface (Version: 6.1.50r161033)");

    // Inside a plan line an escaped \n stands for a line break in the tool's answer, while a real
    // newline ends the plan line. The first rule thus gives one answer of three lines, in which
    // the warning outweighs the ordinary host information after it.
    plan(
        "hostinfo WARNING: The vboxdrv kernel module is not loaded.\\nHost Information:\\n"
        "Processor count: 4\n"
        "reply * list extpacks => Pack no. 0:   Oracle VM VirtualBox Extension Pack\n");
    EXPECT_FALSE(vm_.check_host_ready(message));
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
    // The name of the pack in the listing is not enough to count as present.
    EXPECT_FALSE(vm_.remote_desktop_extension_present());
}

TEST_F(SimRun, VersionWithWarningsBeforeIt) {
    // The kernel number 4.15.1 in the warning must not be taken for the version. If it were, the
    // check against 5.2.17 below would fail.
    plan(
        "version WARNING: The vboxdrv kernel module is not loaded. Either there is no module\\n"
        "         available for the current kernel (4.15.1-generic) or it failed to\\n"
        "5.2.18r124319\n");
    StderrCapture err;
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    // Only the line with the version may be kept, without the warnings before it.
    EXPECT_EQ(vm_.hypervisor_version_text.find('\n'), std::string::npos);
    EXPECT_TRUE(vm_.hypervisor_newer_than(5, 2, 17));
    // The same version does not count as newer; only 5.2.17 and below do.
    EXPECT_FALSE(vm_.hypervisor_newer_than(5, 2, 18));
}

TEST_F(SimRun, HypervisorHomeFollowsTheEnvironment) {
    StderrCapture err;
    {
        EnvOverride unset("VBOX_USER_HOME", nullptr);
        EnvOverride home("HOME", home_dir_.c_str());  // the simulator then still finds its state
        vboxmanage::VBOX_VM vm;
        ASSERT_EQ(vm.prepare_hypervisor_context(), 0);
        EXPECT_EQ(vm.hypervisor_home_dir, home_dir_ + "/.VirtualBox");
        // With HOME set and no sandbox the directory is only worked out, not exported to the
        // environment.
        EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
    }
    {
        // Sandboxed: the project directory's sibling, created and exported.
        mkdir("project", 0755);
        APP_INIT_DATA aid;
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s/project", slot_.c_str());
        aid.using_sandbox = true;
        FILE* f = fopen("init_data.xml", "w");
        write(f, aid);
        fclose(f);
        // The project directory and the sandbox flag reach prepare_hypervisor_context() by way of
        // this file, so it has to be written, closed and read in before the call.
        quarn_read_init_data_file();
        // prepare_hypervisor_context() overwrites the variable here, so the override's other task
        // is to bring the earlier value back at the end of the block.
        EnvOverride keep("VBOX_USER_HOME", home_dir_.c_str());
        vboxmanage::VBOX_VM vm;
        vm.prepare_hypervisor_context();
        std::string want = slot_ + "/project/../virtualbox";
        // The path is compared with its "..", as the code does not shorten it. The system resolves
        // it only if the project directory exists, which is why that was created first.
        EXPECT_EQ(vm.hypervisor_home_dir, want);
        EXPECT_TRUE(is_directory((slot_ + "/virtualbox").c_str()));
        ASSERT_NE(getenv("VBOX_USER_HOME"), nullptr);
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), want);
    }
    {
        // No HOME: the sandbox path as well, even without the sandbox flag.
        APP_INIT_DATA aid;
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s/project", slot_.c_str());
        FILE* f = fopen("init_data.xml", "w");
        write(f, aid);
        fclose(f);
        quarn_read_init_data_file();
        // Both are overridden: HOME is removed to force the sandbox path, and VBOX_USER_HOME is
        // held because the call exports a new value.
        EnvOverride keep("VBOX_USER_HOME", home_dir_.c_str()), no_home("HOME", nullptr);
        vboxmanage::VBOX_VM vm;
        vm.prepare_hypervisor_context();
        EXPECT_EQ(vm.hypervisor_home_dir, slot_ + "/project/../virtualbox");
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), vm.hypervisor_home_dir);
    }
}

// The long waits run in a child under faketime; each child body is a disabled test with its
// own slot and simulator state.
TEST_F(SimRun, DISABLED_ChildPowerOffThatTimesOut) {
    if (!in_faketime_child())
        GTEST_SKIP();
    start();
    int pid = vm_.machine_pid;
    // The command is accepted but the VM stays up, so only the expiry of the wait leads to the
    // kill. The 0 returned means that the VM is gone in the end.
    plan("stay-online * controlvm * poweroff\n");
    StderrCapture err;
    double started = now_seconds();
    EXPECT_EQ(vm_.power_off_machine(), 0);
    // At 50-fold speed these 299 seconds take about 6 real ones.
    EXPECT_GE(now_seconds() - started, 299.0);
    std::string log = err.text();
    EXPECT_NE(log.find("VM did not power off when requested."), std::string::npos);
    EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos);
    // gone_within() measures on the same fast clock, so 100 seconds are only about two real ones.
    EXPECT_TRUE(gone_within(pid, 100));
}

TEST_F(SimRun, DISABLED_ChildSaveThatTimesOut) {
    if (!in_faketime_child())
        GTEST_SKIP();
    start();
    int pid = vm_.machine_pid;
    // Unlike the refused savestate in FailedSavestateKillsTheVmAtOnce, this one reports success
    // while the VM stays up, so the whole wait has to pass before the process is killed.
    plan("stay-online * controlvm * savestate\n");
    StderrCapture err;
    double started = now_seconds();
    EXPECT_EQ(vm_.save_machine_state(), 0);
    EXPECT_GE(now_seconds() - started, 299.0);
    std::string log = err.text();
    EXPECT_NE(log.find("VM did not stop when requested."), std::string::npos);
    EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos);
    EXPECT_TRUE(gone_within(pid, 100));
}

TEST_F(SimRun, DISABLED_ChildLaunchWithoutProcessId) {
    if (!in_faketime_child())
        GTEST_SKIP();
    plan("no-pid\n");
    StderrCapture err;
    ASSERT_EQ(vm_.build_machine(), 0);
    double started = now_seconds();
    EXPECT_EQ(vm_.launch_machine(), -182);
    // 46 one-second waits; the tool's own run time counts 50-fold here.
    EXPECT_GE(now_seconds() - started, 45.0);
    // The upper bound leaves 24 seconds beyond the 46 waits, about half a real second for the
    // tool's own runs.
    EXPECT_LE(now_seconds() - started, 70.0);
    EXPECT_EQ(vm_.machine_pid, 0);
    EXPECT_NE(err.text().find("VM failed to start."), std::string::npos);
}

TEST_F(SimRun, DISABLED_ChildFailuresWithRetries) {
    if (!in_faketime_child())
        GTEST_SKIP();
    StderrCapture err;
    // No such VM: every command fails and is retried.
    vm_.machine_name = "nothing";
    double bytes = 42;
    EXPECT_NE(vm_.read_bytes_received(bytes), 0);
    // A failed query leaves the caller's value alone, so an earlier reading is not replaced by a
    // wrong one.
    EXPECT_EQ(bytes, 42);
    EXPECT_NE(vm_.set_guest_network(false), 0);
    // The flag is set although the command failed, so it records what was asked for and not what
    // the tool confirmed.
    EXPECT_TRUE(vm_.network_blocked);
}

// Needs a process of its own, because the last reported state outlives a single VBOX_VM: after
// another test it could be "running", and this poll would then log a change.
TEST_F(SimRun, DISABLED_ChildFirstPollOfAStoppedVm) {
    if (!in_faketime_child())
        GTEST_SKIP();
    StderrCapture quiet;
    ASSERT_EQ(vm_.build_machine(), 0);
    quiet.text();
    // A fresh process: the last reported state starts as "poweroff".
    StderrCapture err;
    vm_.refresh_state(true);
    EXPECT_EQ(err.text(), "");
}

// A registration query that fails is asked again, and never taken for an answer.
TEST_F(SimRun, DISABLED_ChildRegistrationIsAskedAgainUntilKnown) {
    if (!in_faketime_child())
        GTEST_SKIP();
    StderrCapture err;
    // Not registered, and the first answer names no VM: the VM is built, not assumed.
    plan("reply 1 showvminfo => VBoxManage: warning: nothing to see here\n");
    vm_.register_only = true;
    EXPECT_EQ(vm_.bring_up_machine(false), -108);
    EXPECT_EQ(registered(), std::vector<std::string>{"quarn_test"});
    vm_.register_only = false;

    // Registered, and the service never answers: neither started nor built again.
    plan(
        "reply * showvminfo => VBoxManage: error: The RPC server is unavailable "
        "(RPC_S_SERVER_UNAVAILABLE)\n");
    replay_.take();
    double started = now_seconds();
    EXPECT_EQ(vm_.bring_up_machine(false), VBOX_REGISTRATION_UNKNOWN);
    // At least two full pauses lie between the queries; the 0.1 allows for rounding of the clock.
    EXPECT_GE(now_seconds() - started, 2 * VBOX_REGISTRATION_RETRY_SECONDS - 0.1);
    std::vector<std::string> got = replay_.take();
    // Unlike the polls of refresh_state(), these queries are logged. The exact count, with
    // showvminfo in each line, shows that no createvm or startvm was sent.
    EXPECT_EQ(got.size(), static_cast<size_t>(VBOX_REGISTRATION_QUERIES));
    for (const std::string& l : got)
        EXPECT_NE(l.find("showvminfo \"quarn_test\" --machinereadable"), std::string::npos) << l;
    EXPECT_NE(err.text().find("ERROR: VirtualBox did not say whether VM quarn_test is registered"),
              std::string::npos);
}

// One ctest entry per child, so that the long ones run side by side.
class SimRunSlow : public ::testing::TestWithParam<const char*> {};

TEST_P(SimRunSlow, UnderFaketime) {
    if (!have_faketime())
        GTEST_SKIP() << "faketime not installed";
    std::string body = std::string("SimRun.DISABLED_Child") + GetParam();
    std::string out;
    // The rows kill VM processes, so no shared clock (see run_self_under_faketime).
    EXPECT_EQ(run_self_under_faketime(body, "x50", out, {}, false), 0) << body << "\n" << out;
}

// The disabled bodies run only through these rows, so a new one has to be added here by the part
// of its name after "DISABLED_Child".
INSTANTIATE_TEST_SUITE_P(Children, SimRunSlow,
                         ::testing::Values("PowerOffThatTimesOut", "SaveThatTimesOut",
                                           "LaunchWithoutProcessId", "FailuresWithRetries",
                                           "FirstPollOfAStoppedVm",
                                           "RegistrationIsAskedAgainUntilKnown"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

namespace {

// The VM's snapshots by name, the current one marked with a "*" after it.
std::vector<std::string> snapshot_names() {
    // The names keep the order of the listing, so comparing the whole vector checks the order, the
    // marker and the count at once.
    std::vector<std::string> names;
    for (const LISTED_SNAPSHOT& s : listed_snapshots(sim({"snapshot", "quarn_test", "list"})))
        names.push_back(s.name + (s.current ? "*" : ""));
    return names;
}

using Names = std::vector<std::string>;

}  // namespace

// The older snapshot goes only once the file naming the new one is saved; a file that cannot be
// saved takes the new snapshot with it.
TEST_F(SimRun, CheckpointFileAndSnapshotAlwaysAgree) {
    start();
    StderrCapture err;
    ASSERT_EQ(vm_.take_checkpoint_snapshot(100, SAVED), 0);
    Names while_saving;
    // The callback runs in the place where the checkpoint file would be saved, so it sees the
    // moment in between: the new snapshot exists and is current, and the old one is not deleted
    // yet.
    EXPECT_EQ(vm_.take_checkpoint_snapshot(200,
                                           [&] {
                                               while_saving = snapshot_names();
                                               return 0;
                                           }),
              0);
    EXPECT_EQ(while_saving, (Names{"quarn_100", "quarn_200*"}));
    EXPECT_EQ(snapshot_names(), Names{"quarn_200*"});

    // The saver's own error is not passed on; the caller gets one code for a checkpoint that does
    // not count, whatever the reason. The quarn_300 snapshot is removed and quarn_200 becomes
    // current again.
    EXPECT_EQ(vm_.take_checkpoint_snapshot(300, [] { return ERR_FWRITE_FAILED; }),
              VBOX_CHECKPOINT_NOT_SAVED);
    EXPECT_EQ(snapshot_names(), Names{"quarn_200*"});
    EXPECT_TRUE(vm_.is_online && !vm_.is_paused) << "the VM goes on";
    EXPECT_NE(err.text().find("its new snapshot is deleted again"), std::string::npos);
}

// A run killed between a snapshot and its file left the newer snapshot current.
TEST_F(SimRun, RestoreGoesBackToTheSnapshotTheCheckpointNames) {
    start();
    StderrCapture err;
    ASSERT_EQ(vm_.take_checkpoint_snapshot(100, SAVED), 0);
    // Taking it through the simulator imitates the killed run: no checkpoint was saved for
    // quarn_200 and nothing pruned quarn_100.
    sim({"snapshot", "quarn_test", "take", "quarn_200"});
    ASSERT_EQ(vm_.power_off_machine(), 0);

    vm_.checkpoint_snapshot = "quarn_100";
    EXPECT_EQ(vm_.restore_checkpoint_snapshot(), 0);
    // The newer snapshot is deleted, not just passed over, so that the one the checkpoint names is
    // current again.
    EXPECT_EQ(snapshot_names(), Names{"quarn_100*"});
    EXPECT_NE(err.text().find("Snapshot quarn_200 was taken after the last saved checkpoint, "
                              "which names quarn_100"),
              std::string::npos);

    // A checkpoint that names no snapshot of the VM changes nothing: the current one is restored.
    vm_.checkpoint_snapshot = "quarn_7";
    EXPECT_EQ(vm_.restore_checkpoint_snapshot(), 0);
    EXPECT_EQ(snapshot_names(), Names{"quarn_100*"});
}

// The build record that could not be written after the build is written before a checkpoint
// counts, and the next run then takes the VM with its checkpoint for built.
TEST_F(SimRun, BuildRecordIsWrittenAgainBeforeACheckpointCounts) {
    // A directory in the place of the temporary file makes writing the record fail even for root,
    // whom permission bits would not stop. The name must match the one the code writes to.
    ASSERT_EQ(mkdir("vbox_built_machine.txt.new", 0700), 0);
    // The failed record does not stop the build or the start; the machine simply runs without one.
    start();
    EXPECT_FALSE(path_exists("vbox_built_machine.txt"));
    StderrCapture err;
    // Uses the build record as the saver, so a record that cannot be written makes the whole
    // checkpoint fail.
    CHECKPOINT_SAVER save = [this] { return vm_.record_build_if_missing(); };
    EXPECT_EQ(vm_.take_checkpoint_snapshot(100, save), VBOX_CHECKPOINT_NOT_SAVED);
    EXPECT_NE(err.text().find("ERROR: can't write vbox_built_machine.txt: Is a directory"),
              std::string::npos);
    ASSERT_EQ(rmdir("vbox_built_machine.txt.new"), 0);
    EXPECT_EQ(vm_.take_checkpoint_snapshot(200, save), 0);
    ASSERT_EQ(vm_.power_off_machine(), 0);

    vboxmanage::VBOX_VM again;
    configure(again);
    again.hypervisor_version_text = vm_.hypervisor_version_text;
    // The identity is compared with the one in the record, so without this copy the VM could be
    // taken for one of another job and built again.
    again.job_identity = vm_.job_identity;
    again.checkpoint_snapshot = "quarn_200";
    replay_.take();
    EXPECT_EQ(again.bring_up_machine(true), 0);
    std::vector<std::string> got = replay_.take();
    // No createvm means that the record was accepted; the restorecurrent looked for below shows
    // that the run then goes on from the snapshot.
    for (const std::string& l : got)
        EXPECT_EQ(l.find("createvm"), std::string::npos) << l;
    EXPECT_NE(std::find(got.begin(), got.end(), Q + "snapshot \"quarn_test\" restorecurrent "),
              got.end());
}

// A VM built for another job (the same name, a new disk image) is removed, never with the
// image, and built again.
TEST_F(SimRun, VmOfAnotherJobIsBuiltAgainWithoutTouchingTheImage) {
    start();
    // Stopped first, so that the test is about the differing identity and not about a VM that is
    // still running.
    ASSERT_EQ(vm_.power_off_machine(), 0);
    vboxmanage::VBOX_VM next;
    configure(next);
    next.hypervisor_version_text = vm_.hypervisor_version_text;
    next.job_identity = vm_.job_identity;
    // Only the image differs, which is why the message names the disk image as the reason.
    next.job_identity.image = "another:image";
    replay_.take();
    StderrCapture err;
    EXPECT_EQ(next.bring_up_machine(false), 0);
    std::vector<std::string> got = replay_.take();
    EXPECT_NE(err.text().find("VM quarn_test was built for another job (vbox_built_machine.txt "
                              "names another disk image)"),
              std::string::npos);
    // Closing the medium is allowed, but VBoxManage deletes the image file itself when --delete is
    // given with it.
    for (const std::string& l : got)
        EXPECT_TRUE(l.find("closemedium") == std::string::npos ||
                    l.find("--delete") == std::string::npos)
            << l;
    // Checks the file as well, independently of which commands were sent.
    EXPECT_EQ(read_file("vm_image.vdi"), "at 1000 complete 0\n");
    bool created = false;
    for (const std::string& l : got)
        created = created || l.find("createvm") != std::string::npos;
    EXPECT_TRUE(created);
    // The new VM was started by next, which holds its process id, so it is stopped through next
    // and not through vm_.
    next.power_off_machine();
}
