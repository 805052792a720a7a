// Forms of the real tool that the recorded outputs do not hold, or that only show when the
// VM object acts on them: older and newer wordings, lines the host stamps alike, a listing
// that answers "none" with a failure code, and the simulator playing other versions.
#include <gtest/gtest.h>

#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "sim_support.h"

using namespace hvtest;

TEST(RealForms, FailureTextsOfOtherVersionsAndHosts) {
    struct {
        const char* line;
        LOG_FINDING finding;
        bool shown;
    } cases[] = {
        // 4.x: a missing VT-x named only in words.
        {"VMSetError: VT-x is not available.", LOG_FINDING::accel_unsupported, true},
        // A Windows host that falls back to Hyper-V says the same words and runs on.
        {"HM: HMR3Init: Attempting fall back to NEM: VT-x is not available",
         LOG_FINDING::accel_unsupported, false},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
         LOG_FINDING::power_up_failure, true},
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))",
         LOG_FINDING::power_up_failure, true},
        {"Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))",
         LOG_FINDING::power_up_failure, true},
        {"Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))",
         LOG_FINDING::power_up_failure, true},
        {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))",
         LOG_FINDING::power_up_failure, false},
        {"VMSetError: ... rc=VERR_NO_LOW_MEMORY", LOG_FINDING::host_out_of_memory, true},
    };
    for (const auto& c : cases) {
        std::string log = std::string("00:00:01.250000 ") + c.line + "\r\n";
        EXPECT_EQ(vm_log_shows(log, c.finding), c.shown) << c.line;
    }
}

TEST(RealForms, OnlyTheHostsProcessIdCounts) {
    int pid = 7;
    EXPECT_FALSE(parse_process_id(
        "00:00:36.575050 VMMDev: Guest Log: 13:56:27.444654 main     Process ID: 756\n", pid));
    EXPECT_EQ(pid, 7);
    EXPECT_TRUE(parse_process_id(
        "VirtualBox VM 5.0.14 r105127 win.amd64 (Jan 19 2016 16:40:17) release log\r\n"
        "00:00:01.100786 Process ID: 17440\r\n",
        pid));
    EXPECT_EQ(pid, 17440);
}

// The machine-readable form of 7.0: a human-readable first line, unquoted values, keys with
// blanks, a description over several lines.
TEST(RealForms, StateOfA7x0MachineReadableListing) {
    const std::string output =
        "Encryption:     disabled\n"
        "name=\"quarn_0123456789abcdef\"\n"
        "description=\"moved from an older host\n"
        "where its VMState=\"saved\" was kept\"\n"
        "memory=2048\n"
        "VideoMode=\"720,400,0\"@0,0 1\n"
        "VMStateChangeTime=\"2024-03-14T06:44:09.790000000\"\n"
        "VMState=\"running\"\n"
        "GuestAdditionsFacility_VirtualBox Base Driver=50,1458910695598\n";
    std::string value;
    ASSERT_TRUE(parse_vm_state(output, value));
    EXPECT_EQ(value, "running");
}

// The host writes several guest lines at once with one stamp: each is relayed, once, also
// when a later poll finds more of them.
TEST(RealForms, GuestLinesSharingTheHostsStampAreEachRelayedOnce) {
    const std::string first =
        "00:01:17.295986 VMMDev: Guest Log: 13:57:08.201640 main     Executable: VBoxClient\r\n"
        "00:01:17.295986 VMMDev: Guest Log: 13:57:08.201641 main     Process ID: 1358\r\n";
    const std::string more =
        "00:01:17.295986 VMMDev: Guest Log: 13:57:08.202011 main     VBoxClient 7.1.8\r\n";
    std::array<int32_t, 4> stamp{{0, 0, 0, 0}};
    int at_stamp = 0;
    EXPECT_EQ(
        newer_guest_log_lines(first, stamp, at_stamp),
        (std::vector<std::string>{"Guest Log: 13:57:08.201640 main     Executable: VBoxClient",
                                  "Guest Log: 13:57:08.201641 main     Process ID: 1358"}));
    EXPECT_EQ(newer_guest_log_lines(first + more, stamp, at_stamp),
              (std::vector<std::string>{"Guest Log: 13:57:08.202011 main     VBoxClient 7.1.8"}));
    EXPECT_TRUE(newer_guest_log_lines(first + more, stamp, at_stamp).empty());
}

// Some 4.3 builds answer an empty snapshot listing with NS_ERROR_FAILURE.
TEST(RealForms, EmptyListingWithAFailureCodePrunesNothing) {
    ScratchDir dir{ScratchDir::entered};
    std::string bin = install_fake_tool(
        dir.path(),
        "echo \"$@\" >> calls\n"
        "echo 'This machine does not have any snapshots'\n"
        "echo 'VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
        "SessionMachine, interface IMachine'\n"
        "exit 1\n");
    PathFirst path(bin);
    vboxmanage::VBOX_VM vm;
    vm.machine_name = "quarn_abc";
    StderrCapture err;
    EXPECT_EQ(vm.prune_snapshots(true), 0);
    EXPECT_EQ(read_file("calls"), "-q snapshot quarn_abc list\n");
}

// The VM object against the simulator playing other versions, with the real shapes.
class RealShapes : public SimTest {
  protected:
    void prepare() {
        StderrCapture quiet;
        ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    }
    // Builds with a remote desktop requested; true when it was enabled.
    bool remote_desktop_enabled() {
        prepare();
        vm_.enable_remotedesktop = true;
        vm_.remote_desktop_port = 0;
        replay_.take();
        StderrCapture quiet;
        EXPECT_EQ(vm_.build_machine(), 0);
        bool enabled = false;
        for (const std::string& line : replay_.take())
            enabled = enabled || line.find(" --vrde on ") != std::string::npos;
        EXPECT_EQ(enabled, vm_.remote_desktop_port != 0);
        vm_.unregister_machine(false);
        return enabled;
    }
};

TEST_F(RealShapes, RemoteDesktopOnCurrentHosts) {
    struct {
        const char* plan;
        bool enabled;
    } cases[] = {
        {"version 6.1.50r161033\n", true},
        {"version 7.1.8r168469\n", true},  // the pack named without "VM"
        {"version 7.2.6r172322\n", true},  // the pack without a VRDE module
        {"version 7.2.6r172322\nreply * list extpacks => Extension Packs: 0\n", true},
        {"version 7.2.4r170995\nreply * list extpacks => Extension Packs: 0\n", false},
    };
    for (const auto& c : cases) {
        plan(c.plan);
        EXPECT_EQ(remote_desktop_enabled(), c.enabled) << c.plan;
    }
}

// A failed start's code is the failure's (0x80004005), not the VM process's exit code; the
// VM log that the start left names the cause.
TEST_F(RealShapes, FailedStartsGiveTheFailuresCode) {
    struct {
        const char* plan;
        bool accel_disabled;
    } cases[] = {
        {"start-fail * startvm => Power up failed (vrc=VERR_GENERAL_FAILURE, "
         "rc=NS_ERROR_FAILURE (0X80004005))\n",
         false},
        {"start-error * startvm => VT-x is disabled in the BIOS for all CPU modes "
         "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n",
         true},
    };
    prepare();
    {
        StderrCapture quiet;
        ASSERT_EQ(vm_.build_machine(), 0);
    }
    for (const auto& c : cases) {
        plan(c.plan);
        StderrCapture err;
        EXPECT_EQ(vm_.launch_machine(), static_cast<int>(0x80004005u)) << c.plan;
        EXPECT_NE(err.text().find("VM failed to start."), std::string::npos);
        vm_.read_machine_log(vm_.machine_log_text, true, VBOX_LOG_TAIL_BYTES);
        EXPECT_EQ(vm_.log_shows_accel_disabled(), c.accel_disabled) << c.plan;
    }
}

// A Windows-style log (CRLF) of a 5.0+ guest: its lines reach the job log with the guest's
// own stamp and without the carriage return.
TEST_F(RealShapes, GuestLinesOfACrlfLog) {
    plan("crlf-logs\n");
    write_file("vm_image.vdi", "at 0.1 log booted 100% %s\nat 1000 complete 0\n");
    prepare();
    {
        StderrCapture quiet;
        ASSERT_EQ(vm_.bring_up_machine(false), 0);
    }
    std::string relayed;
    for (int i = 0; i < 100 && relayed.find("booted") == std::string::npos; ++i) {
        usleep(50000);
        StderrCapture err;
        vm_.relay_guest_log_lines();
        relayed += err.text();
    }
    EXPECT_NE(read_file("VBox.log").find("main     booted 100% %s\r\n"), std::string::npos);
    size_t at = relayed.find("): Guest Log: ");
    ASSERT_NE(at, std::string::npos) << relayed;
    std::string line = relayed.substr(at + 3, relayed.find('\n', at) - at - 3);
    int h, m, s, us, n = 0;
    EXPECT_EQ(sscanf(line.c_str(), "Guest Log: %2d:%2d:%2d.%6d main     %n", &h, &m, &s, &us, &n),
              4)
        << line;
    EXPECT_EQ(line.substr(size_t(n)), "booted 100% %s") << line;
    StderrCapture quiet;
    vm_.power_off_machine();
}
