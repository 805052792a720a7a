/*
 * Checks the functions that turn VBoxManage output and VM log text into states, numbers, codes and
 * decisions. Inputs are short literal strings or captured texts loaded through fixture(), and no
 * VM or simulator runs. Most tests walk a table of rows and print the row's text on a mismatch, so
 * a failing case can be told from its neighbours. Variables that a function writes to often start
 * with a value the right answer cannot have, which exposes a result that was left unwritten. The
 * log tests also cover state handed from one call to the next and text that is cut in the middle
 * of a line.
 */
#include "hypervisor/virtualbox/vbox_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "hv_support.h"
#include "hypervisor/virtualbox/command_runner.h"

using hvtest::fixture;

// The state is the quoted value of the VMState line, returned without its quotes. Output of a
// failed query has no such line and must give false, not an empty state.
TEST(VmState, ReadsValueFromMachineReadableOutput) {
    std::string value;
    ASSERT_TRUE(parse_vm_state(fixture("showvminfo-machinereadable-running.txt"), value));
    EXPECT_EQ(value, "running");
    // VMStateChangeTime= must not be mistaken for the state line.
    EXPECT_TRUE(parse_vm_state("VMStateChangeTime=\"x\"\nVMState=\"paused\"\n", value));
    EXPECT_EQ(value, "paused");
    EXPECT_FALSE(parse_vm_state(fixture("showvminfo-not-found.txt"), value));
}

// Matching is exact and case-sensitive, so "Running" is as unknown as a made-up word. "poweroff"
// and "saved" also come back as not known with every flag false, so a caller that needs to tell
// them apart has to look at the text. A live snapshot deletion counts as online but not as paused,
// even in its "paused" form.
TEST(VmState, MappingTable) {
    struct {
        const char* value;
        bool online, paused, saving, restoring, crashed, known;
    } cases[] = {
        {"running", true, false, false, false, false, true},
        {"paused", true, true, false, false, false, true},
        {"starting", true, false, false, false, false, true},
        {"stopping", true, false, false, false, false, true},
        {"saving", true, false, true, false, false, true},
        {"restoring", true, false, false, true, false, true},
        {"livesnapshotting", true, false, false, false, false, true},
        {"deletingsnapshotlive", true, false, false, false, false, true},
        {"deletingsnapshotlivepaused", true, false, false, false, false, true},
        {"aborted", false, false, false, false, true, true},
        {"gurumeditation", false, false, false, false, true, true},
        {"poweroff", false, false, false, false, false, false},
        {"saved", false, false, false, false, false, false},
        {"Running", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a row passes only if map_vm_state()
        // really writes the flag.
        bool known = !c.known;
        VBOX_STATE_FLAGS f = map_vm_state(c.value, known);
        EXPECT_EQ(f.is_online, c.online) << c.value;
        EXPECT_EQ(f.is_paused, c.paused) << c.value;
        EXPECT_EQ(f.is_saving, c.saving) << c.value;
        EXPECT_EQ(f.is_restoring, c.restoring) << c.value;
        EXPECT_EQ(f.is_crashed, c.crashed) << c.value;
        EXPECT_EQ(known, c.known) << c.value;
    }
}

// The 7 marks an untouched result: a failed search must leave the caller's process id as it was.
TEST(ProcessId, FoundInVmLogOrNot) {
    int pid = 7;
    ASSERT_TRUE(parse_process_id(fixture("vbox-log-running.txt"), pid));
    EXPECT_EQ(pid, 24817);
    pid = 7;
    EXPECT_FALSE(parse_process_id(fixture("vbox-log-no-pid.txt"), pid));
    // The marker is there but only blanks follow it before the line ends, which counts as no
    // process id. The check for 7 below covers this call and the one before it.
    EXPECT_FALSE(parse_process_id("00:00:00.1 Process ID:    \n", pid));
    EXPECT_EQ(pid, 7);
}

// Ids come back in the order they are to be deleted, the reverse of the listing. With false the
// current snapshot, 3d902b5c, is left out; with true it is included and here comes first.
TEST(SnapshotListing, DeletesFromTheEndKeepingCurrent) {
    std::string listing = fixture("snapshot-list-three.txt");
    EXPECT_EQ(snapshots_to_delete(listing, false),
              (std::vector<std::string>{"2c8f1a4b-6d3e-4f90-8b12-c3d4e5f60712",
                                        "1b7e0f3a-5c2d-4e8f-9a01-b2c3d4e5f601"}));
    EXPECT_EQ(snapshots_to_delete(listing, true),
              (std::vector<std::string>{"3d902b5c-7e4f-4a01-9c23-d4e5f6071823",
                                        "2c8f1a4b-6d3e-4f90-8b12-c3d4e5f60712",
                                        "1b7e0f3a-5c2d-4e8f-9a01-b2c3d4e5f601"}));
    // A listing without snapshots gives an empty vector even when the current one may go, so a
    // caller's delete loop simply does not run.
    EXPECT_TRUE(snapshots_to_delete(fixture("snapshot-list-none.txt"), true).empty());
    // The text after the last line feed is not a line.
    EXPECT_TRUE(snapshots_to_delete("Name: a (UUID: u1)", true).empty());
}

// The sum runs over all the counters in the output, and output without a counter gives 0 rather
// than an error.
TEST(Counters, SumsEveryDevice) {
    EXPECT_DOUBLE_EQ(sum_counter_values(fixture("debugvm-statistics-receive.txt")), 350.0);
    EXPECT_DOUBLE_EQ(sum_counter_values(""), 0.0);
}

// Only finite decimal numbers count. Had "nan" or "inf" been let in, it would spoil the whole sum;
// "0x10" read as hexadecimal would give 21 instead of 5, and "1e999" is beyond the range of a
// double. Exponents are fine: 1e3 + 5 = 1005.
TEST(Counters, TextsThatAreNotDecimalNumbersAddNothing) {
    struct {
        const char* counter;
        double sum;  // with a second counter of 5
    } cases[] = {
        {"abc", 5},  {"nan", 5},   {"NAN", 5}, {"inf", 5},     {"-infinity", 5},
        {"0x10", 5}, {"1e999", 5}, {"", 5},    {"12.5", 17.5}, {"1e3", 1005},
    };
    for (const auto& c : cases) {
        // The good counter comes after the tested one, so a bad text must be skipped without
        // ending the scan.
        std::string output = std::string("<C c=\"") + c.counter + "\"/><C c=\"5\"/>";
        EXPECT_DOUBLE_EQ(sum_counter_values(output), c.sum) << c.counter;
    }
}

// The value is the rest of the marker's line without the blanks around it. With several bridges
// listed, the first "Name:" is the one used.
TEST(MarkerValue, GuestAdditionsAndFirstBridge) {
    std::string v;
    ASSERT_TRUE(parse_marker_value(fixture("list-systemproperties.txt"),
                                   "Default Guest Additions ISO:", v));
    EXPECT_EQ(v, "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    ASSERT_TRUE(parse_marker_value(fixture("list-bridgedifs.txt"), "Name:", v));
    EXPECT_EQ(v, "enp0s31f6");
    // Only blanks and a carriage return follow the marker, so there is no value. The search must
    // not run on into the GUID line.
    EXPECT_FALSE(parse_marker_value("Name:   \r\nGUID: x\n", "Name:", v));
}

TEST(Version, LastThreeNumberGroupWins) {
    struct {
        std::string output;
        bool found;
        int major, minor, release;
    } cases[] = {
        {fixture("version-plain.txt"), true, 4, 3, 12},
        {fixture("version-with-vboxdrv-warning.txt"), true, 5, 2, 18},
        {"6.1.50_Ubuntu r161033", true, 6, 1, 50},
        {"1.2.3.4", true, 1, 2, 3},
        {"garbage", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::string text = c.output;
        // The output is joined into one line before it goes into the banner, so a warning and the
        // version end up side by side, as the parser has to cope with.
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        text = "VirtualBox VboxManage Interface (Version: " + text + ")";
        int a = -1, b = -1, r = -1;
        EXPECT_EQ(parse_version_numbers(text, a, b, r), c.found) << text;
        // The numbers are compared only on success; what they hold after a failure is not part of
        // the contract tested here.
        if (c.found) {
            EXPECT_EQ(a, c.major) << text;
            EXPECT_EQ(b, c.minor) << text;
            EXPECT_EQ(r, c.release) << text;
        }
    }
}

// The RPC text wins over both a hexadecimal code and the start value. Otherwise the first code in
// parentheses is taken, even without its closing parenthesis, and with neither of them the start
// value comes back unchanged, so -108 stays -108.
TEST(StatusCode, FromOutputText) {
    struct {
        std::string output;
        int start, code;
    } cases[] = {
        {fixture("error-session-locked-modifyvm-running.txt"), 0, HV_STATUS_SESSION_LOCKED},
        {fixture("showvminfo-not-found.txt"), 0, static_cast<int>(0x80bb0001u)},
        {fixture("error-rpc-server-unavailable.txt"), 0, HV_STATUS_RPC_UNAVAILABLE},
        {"failed (0x80bb0007) and RPC_S_SERVER_UNAVAILABLE", 0, HV_STATUS_RPC_UNAVAILABLE},
        {"RPC_S_SERVER_UNAVAILABLE", -108, HV_STATUS_RPC_UNAVAILABLE},
        {"first (0x1) then (0x2)", 0, 1},
        {"unterminated (0x80080005", 0, HV_STATUS_SERVICE_UNREACHABLE},
        {"", 0, 0},
        {"", -108, -108},
        {"Machine 'vm' is not currently running", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vbm_status_from_output(c.output, c.start), c.code) << c.output;
    // Codes are 32-bit patterns held in a signed int: 0x80bb0007 is 2159738887, and less 2^32 that
    // is -2135228409.
    EXPECT_EQ(HV_STATUS_SESSION_LOCKED, -2135228409);
}

// A tail that nearly fills the limit may begin in the middle of a line, so its first line is
// dropped. "partial\nwhole\n" has 14 bytes: with a limit of 129 there are 115 bytes to spare and
// it is trimmed, with 130 there are 116 and it is kept. The 19 bytes without a line feed leave 115
// of 134, and as no line start is found nothing remains. The small limits 0 and 100 trim nothing.
TEST(LogTail, TrimsPartialFirstLineOnlyNearTheLimit) {
    struct {
        std::string text;
        bool tail;
        unsigned limit;
        std::string expect;
    } cases[] = {
        {"partial\nwhole\n", true, 129, "whole\n"},
        {"partial\nwhole\n", true, 130, "partial\nwhole\n"},
        {"partial\nwhole\n", false, 129, "partial\nwhole\n"},
        {"no line feed at all", true, 134, ""},
        {std::string(100, 'a') + "\n", true, 8192, std::string(100, 'a') + "\n"},
        {"x\ny\n", true, 0, "x\ny\n"},
        {"x\ny\n", true, 100, "x\ny\n"},
    };
    for (const auto& c : cases) {
        // Trimming works in place, so each row is tried on a copy of its text.
        std::string t = c.text;
        trim_log_tail(t, c.tail, c.limit);
        EXPECT_EQ(t, c.expect) << c.text;
    }
}

// The stamp and at_stamp carry the reading position from one call to the next; passing them back
// unchanged is what keeps a line from being returned twice.
TEST(GuestLog, EachLineOnceInStampOrder) {
    std::array<int32_t, 4> stamp{{0, 0, 0, 0}};
    int at_stamp = 0;
    std::string log = fixture("vbox-log-running.txt");
    auto first = newer_guest_log_lines(log, stamp, at_stamp);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "Guest Log: guest booted, 100% of init done");
    EXPECT_EQ(first[2], "Guest Log: job started");
    // The stamp moves to the last line returned, here 9 seconds and a fraction of 4110. That is
    // why "late" at 8 seconds is dropped below and "new" at 10.000001 comes through.
    EXPECT_EQ(stamp, (std::array<int32_t, 4>{{0, 0, 9, 4110}}));
    EXPECT_TRUE(newer_guest_log_lines(log, stamp, at_stamp).empty());
    // An older stamp never comes through; a newer one does; an unfinished line waits.
    log +=
        "00:00:08.000000 Guest Log: late\n00:00:10.000001 Guest Log: new\n00:00:11.0 Guest Log: "
        "half";
    auto next = newer_guest_log_lines(log, stamp, at_stamp);
    EXPECT_EQ(next, (std::vector<std::string>{"Guest Log: new"}));
}

// Converting a double outside the range of int is undefined in C++, so the value has to be limited
// before the cast. Fractions are cut toward zero, which makes -0.5 a plain 0, and NaN becomes 0
// because it compares with neither limit.
TEST(MemorySize, TruncatedAndHeldAtIntLimits) {
    struct {
        double mb;
        int want;
    } cases[] = {
        {512.7, 512},
        {0, 0},
        {-0.5, 0},
        {2147483646.9, 2147483646},
        {1e12, INT_MAX},
        {-1e12, INT_MIN},
        {std::numeric_limits<double>::infinity(), INT_MAX},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncated_memory_mb(c.mb), c.want) << c.mb;
}

// Without vmx or svm, or with the hypervisor flag set, acceleration is disabled, or unsupported
// when the guest's name ends in "_64". The disabled-extensions setting counts from 7.2.17 on,
// whereas up to 7.2.16 a CPU count of "1" decides instead. Messages add up over the reasons: one
// feature problem gives 2, while the last row has three reasons and gives 4.
TEST(Acceleration, DecisionTable) {
    using D = ACCEL_DECISION;
    struct {
        const char* features;
        int major, minor, release;
        bool ext_disabled;
        const char* cpus;
        const char* os;
        D decision;
        size_t messages;
    } cases[] = {
        {"fpu vmx sse2", 7, 4, 0, false, "2", "Ubuntu", D::keep, 0},
        {"fpu svm", 7, 4, 0, false, "2", "Ubuntu_64", D::keep, 0},
        {"fpu sse2", 7, 4, 0, false, "2", "Ubuntu", D::disable, 2},
        {"fpu sse2", 7, 4, 0, false, "2", "Ubuntu_64", D::unsupported, 2},
        {"vmx hypervisor", 7, 4, 0, false, "2", "Ubuntu", D::disable, 2},
        {"vmx", 7, 2, 17, true, "2", "Ubuntu", D::disable, 2},
        {"vmx", 7, 2, 17, false, "1", "Ubuntu", D::keep, 0},
        {"vmx", 7, 2, 16, true, "2", "Ubuntu", D::keep, 0},
        {"vmx", 7, 2, 16, false, "1", "Ubuntu", D::disable, 3},
        {"vmx", 6, 9, 99, false, "1", "Debian_64", D::unsupported, 3},
        {"sse2 hypervisor", 8, 0, 0, true, "1", "Ubuntu", D::disable, 4},
    };
    for (const auto& c : cases) {
        ACCEL_INPUT in;
        in.p_features = c.features;
        in.major_version = c.major;
        in.minor_version = c.minor;
        in.release = c.release;
        in.vm_extensions_disabled = c.ext_disabled;
        in.cpu_count_text = c.cpus;
        in.os_name = c.os;
        std::vector<std::string> messages;
        // Several rows share the same features, so the label also carries the version, CPU count
        // and guest name.
        std::string row = std::string(c.features) + " " + std::to_string(c.major) + "." +
                          std::to_string(c.minor) + "." + std::to_string(c.release) + " " + c.cpus +
                          " " + c.os;
        EXPECT_EQ(decide_acceleration(in, messages), c.decision) << row;
        EXPECT_EQ(messages.size(), c.messages) << row;
    }
}

// The table above only counts messages; this pins their wording and order. The CPU count of "1" at
// 7.2.16 brings the first two, and the 64-bit guest, which cannot do without acceleration, turns
// the result into unsupported and adds the closing error.
TEST(Acceleration, MessagesForLegacyClientAnd64BitGuest) {
    ACCEL_INPUT in;
    in.p_features = "vmx";
    in.major_version = 7;
    in.minor_version = 2;
    in.release = 16;
    in.cpu_count_text = "1";
    in.os_name = "Ubuntu_64";
    std::vector<std::string> m;
    EXPECT_EQ(decide_acceleration(in, m), ACCEL_DECISION::unsupported);
    EXPECT_EQ(m, (std::vector<std::string>{
                     "Legacy fallback configuration detected. Disabling VirtualBox hardware "
                     "acceleration support.",
                     "NOTE: Upgrading to QUARN 7.2.16 or better may re-enable hardware "
                     "acceleration.",
                     "ERROR: Invalid configuration.  VM type requires acceleration but the current "
                     "configuration cannot support it."}));
}

// A non-zero command code ends the assessment at once: the last row has good output, yet it is not
// ready and carries neither message nor warnings. With code 0 the output decides, and a driver
// problem gets a message of its own, apart from the general communication failure.
TEST(HostInfo, Verdicts) {
    struct {
        std::string output;
        int code;
        bool ready;
        const char* message;
        size_t warnings;
    } cases[] = {
        {fixture("list-hostinfo.txt"), 0, true, "", 0},
        {fixture("list-hostinfo-truncated.txt"), 0, false,
         "Communication with VM Hypervisor failed.", 1},
        {"", 0, false, "Communication with VM Hypervisor failed.", 2},
        {fixture("list-hostinfo-no-vboxdrv.txt"), 0, false,
         "Please update/recompile VirtualBox kernel drivers.", 2},
        {fixture("list-hostinfo.txt"), -2135228409, false, "", 0},
    };
    for (const auto& c : cases) {
        std::string message;
        std::vector<std::string> warnings;
        EXPECT_EQ(assess_host_info(c.output, c.code, message, warnings), c.ready) << c.output;
        EXPECT_EQ(message, c.message) << c.output;
        EXPECT_EQ(warnings.size(), c.warnings) << c.output;
    }
}

// A pause for a full disk holds from the disk-full error until the VM runs again; a later pause
// of anyone's is not one. The lines are those of a real log (the fixture of the paused VM).
TEST(DiskFullPause, FromTheLastErrorUntilTheVmRunsAgain) {
    // The pieces below are joined into logs, so each row differs only in the order of events. This
    // one supplies an earlier change to RUNNING, which must not cancel an error that comes after
    // it.
    const std::string ran = "00:00:03.3 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n";
    // The VM is already suspended when the error is logged, so the error line comes after the
    // state change and not before it.
    const std::string full =
        "00:44:46.6 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
        "00:44:46.6 Console: Machine state changed to 'Paused'\n"
        "00:44:46.6 Console: VM runtime error: fatal=false, errorID=DevAHCI_DISKFULL "
        "message=\"Host system reported disk full. VM execution is suspended. You can resume "
        "after freeing some space\"\n";
    const std::string resumed =
        "00:50:00.1 Changing the VM state from 'SUSPENDED' to 'RESUMING'\n"
        "00:50:00.1 Changing the VM state from 'RESUMING' to 'RUNNING'\n"
        "00:50:00.1 Console: Machine state changed to 'Running'\n";
    // A pause with no error line of its own. After a resume it must not bring the old disk-full
    // error back to life.
    const std::string paused_by_us =
        "00:51:00.0 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
        "00:51:00.0 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n";
    std::string other_device = full;
    // Swaps the 7 characters of "DevAHCI" so that the id reads DevATA_DISKFULL; the match may not
    // depend on the device.
    other_device.replace(other_device.find("DevAHCI"), 7, "DevATA");
    const struct {
        const char* name;
        std::string log;
        bool paused_for_disk;
    } cases[] = {
        {"paused for the disk", ran + full, true},
        {"another device met the full disk", ran + other_device, true},
        {"only the error lines are left in the tail", full, true},
        {"resumed since", ran + full + resumed, false},
        {"paused again by someone else since", ran + full + resumed + paused_by_us, false},
        {"full again after a resume", ran + full + resumed + full, true},
        {"no disk-full error", ran + paused_by_us, false},
    };
    // In "full again after a resume" the last error comes after the last RUNNING, hence true.
    // Adding only the resume puts RUNNING last, hence false.
    for (const auto& c : cases)
        EXPECT_EQ(log_shows_disk_full_pause(c.log), c.paused_for_disk) << c.name;
}
