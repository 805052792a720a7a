// Every parser of the hypervisor's output and logs on real VirtualBox outputs (4.1 to 7.2.6,
// Linux, Windows and macOS hosts), copied byte for byte into tests/fixtures/vboxmanage-real
// (SOURCES.md there says where each comes from). One row per file, with what each parser must
// find in it; a file without a row fails the coverage test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hv_support.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"

namespace {

// Table-driven checks that hold each parser to fixed answers: a row names a fixture file and what
// must be read from it, and a test loops over its table, loads the file through real() and
// compares. One file may stand in several tables, since the same text goes through several
// parsers. The coverage test ties folder and tables together in both directions, by way of
// fixture_files() and files_of(). The parsers are called afresh for each row; only the guest line
// check carries state from one call to the next, within a single log.
const std::string REAL_DIR = std::string(GK_SOURCE_DIR) + "/tests/fixtures/vboxmanage-real/";

// REAL_DIR ends in a slash, so the bare file name of a row completes the path. Carriage returns
// stay in the text, which lets the CRLF logs test that the parsers drop them.
std::string real(const std::string& name) {
    return hvtest::read_file(REAL_DIR + name);
}

// The failure scans as letters: D accel disabled, I accel in use, U accel unsupported,
// P power-up failure, H host out of memory, G guest out of memory, F a full host disk; and
// Z when the log leaves the VM paused for a full disk.
std::string findings(const std::string& text) {
    // The order here is the order of the letters in the result, and the tests compare whole
    // strings. A row with several findings must therefore list its letters as D, I, U, P, H, G, F,
    // with Z last.
    const struct {
        char letter;
        LOG_FINDING finding;
    } scans[] = {
        {'D', LOG_FINDING::accel_disabled},     {'I', LOG_FINDING::accel_in_use},
        {'U', LOG_FINDING::accel_unsupported},  {'P', LOG_FINDING::power_up_failure},
        {'H', LOG_FINDING::host_out_of_memory}, {'G', LOG_FINDING::guest_out_of_memory},
        {'F', LOG_FINDING::disk_full},
    };
    std::string found;
    // The scans don't exclude each other: each one sees the whole text, and every hit adds its
    // letter. An empty string in a row is thus a check of its own, that none of the scans gives a
    // false alarm on that text.
    for (const auto& s : scans) {
        if (vm_log_shows(text, s.finding))
            found += s.letter;
    }
    // The pause has its own parser, so it is told apart from the full disk itself: a log with both
    // gives "FZ", while one that only reports the full disk would give "F".
    if (log_shows_disk_full_pause(text))
        found += 'Z';
    return found;
}

// Command outputs: the status code the runner reads (0: none, a success) and the failure
// texts in them (a start failure's output names the VM log's error).
struct OUTPUT_ROW {
    const char* file;
    // Unsigned, because the failure codes have their top bit set; the test casts the parser's
    // result to the same type before comparing.
    uint32_t code;
    // Letters in the order that findings() builds them; "" means that no scan may match.
    const char* findings;
};
// The headless start failures share the code 0x80004005, so only the letter tells their causes
// apart: D, U or I. Warnings printed before a version must not be taken for a failure, hence the 0
// in those rows.
const OUTPUT_ROW OUTPUTS[] = {
    {"list-bridgedifs-one-linux-v6.0.txt", 0, ""},
    {"list-extpacks-oracle-vrdp-unknownhost-v6.0.4.txt", 0, ""},
    {"list-extpacks-renamed-pack-no-vrde-linux-v7.2.6.txt", 0, ""},
    {"list-hdds-base-and-differencing-linux-v6.0.txt", 0, ""},
    {"list-hostinfo-ubuntu-linux-v4.2.txt", 0, ""},
    {"list-systemproperties-guest-additions-iso-linux-v7.0.txt", 0, ""},
    {"list-vms-error-com-server-exec-failure-windows-v4.2.12.txt", 0x80080005, ""},
    {"list-vms-two-macos-v5.2.txt", 0, ""},
    {"modifyvm-error-session-locked-unixhost-v4.2.txt", 0x80bb0007, ""},
    {"showvminfo-error-object-not-ready-e-accessdenied-macos-v5.0.txt", 0x80070005, ""},
    {"showvminfo-human-poweroff-nested-snapshots-descriptions-linux-v6.1.txt", 0, ""},
    {"showvminfo-machinereadable-poweroff-snapshot-lines-linux-v6.0.txt", 0, ""},
    {"showvminfo-machinereadable-running-headless-macos-v5.0.txt", 0, ""},
    {"snapshot-list-machinereadable-tree-current-inner-unknownhost-vunknown.txt", 0, ""},
    {"snapshot-list-none-exit1-unixhost-v4.3.txt", 0, ""},
    {"startvm-error-not-found-cygwin-windows-v5.2.txt", 0x80bb0001, ""},
    {"startvm-error-session-locked-unixhost-v6.1.txt", 0x80bb0007, ""},
    {"startvm-error-session-locked-windows-v7.0.txt", 0x80bb0007, ""},
    // "... with exit code 1 (0x1)" comes first: the failure's code is the Details line's.
    {"startvm-fail-terminated-unexpectedly-linux-v6.0.txt", 0x80004005, ""},
    {"startvm-headless-fail-nem-vmx-all-disabled-windows-v6.1.txt", 0x80004005, "D"},
    {"startvm-headless-fail-no-vmx-ubuntu-linux-v5.0.txt", 0x80004005, "U"},
    {"startvm-headless-fail-no-vmx-windows-v5.2.txt", 0x80004005, "U"},
    {"startvm-headless-fail-vmx-all-disabled-linux-v5.1.txt", 0x80004005, "D"},
    {"startvm-headless-fail-vmx-all-disabled-linux-v6.0.txt", 0x80004005, "D"},
    {"startvm-headless-fail-vmx-in-vmx-root-mode-kvm-linux-v6.0.txt", 0x80004005, "I"},
    {"storagectl-error-session-locked-debian-linux-v5.2.10.txt", 0x80bb0007, ""},
    {"vboxmanage-error-e-outofmemory-windows-v4.3.txt", 0x8007000e, ""},
    {"version-beta-windows-v5.0.0.txt", 0, ""},
    {"version-logname-warning-linux-v7.0.18.txt", 0, ""},
    {"version-plain-debian-linux-v4.3.36.txt", 0, ""},
    {"version-plain-linux-v4.3.28.txt", 0, ""},
    {"version-plain-ose-freebsd-v4.3.16.txt", 0, ""},
    {"version-vboxdrv-warning-fedora-linux-v4.1.24.txt", 0, ""},
    {"version-vboxdrv-warning-kernel-4.15.1-linux-v5.2.6.txt", 0, ""},
    {"version-vboxdrv-warning-kernel-5.0.0-linux-v6.0.12.txt", 0, ""},
};

// VM logs: the host's process id (0: none), the guest lines relayed from the whole file,
// the first and the last of them, and the failure texts.
struct LOG_ROW {
    const char* file;
    // With 0 the parser must return false as well as leave the number alone.
    int pid;
    // Counted from a single call that starts with a zeroed stamp, so it covers the log from its
    // first line to its last.
    size_t guest_lines;
    const char* findings;
    // The first and last lines catch what the count alone would miss, such as one line dropped and
    // another wrongly taken. Both are "" when guest_lines is 0.
    const char* first_guest_line;
    const char* last_guest_line;
};
// Expected lines are exact, including trailing blanks as in "DX=0000 ". They follow the log's
// content, not the file's name: the row named v6.1.36 begins with a BIOS line that says 6.1.34.
// Rows named for a failed power-up carry the letter of the cause or none at all, but no P.
const LOG_ROW LOGS[] = {
    {"vbox-log-crlf-windows-v5.1.14.txt", 10280, 10, "", "Guest Log: BIOS: VirtualBox 5.1.14",
     "Guest Log: rmnet_ctrl: misc device minor 48, IRQ 20, I/O port d020, MMIO at 00000000e2000000 "
     "(size 0x400000)"},
    {"vbox-log-crlf-windows-v6.0.6.txt", 11192, 9, "", "Guest Log: BIOS: VirtualBox 6.0.6",
     "Guest Log: BIOS: AX=0305 BX=0000 CX=0000 DX=0000 "},
    {"vbox-log-crlf-windows-v6.1.14.txt", 12212, 0, "", "", ""},
    {"vbox-log-crlf-windows-v7.0.12.txt", 17116, 13, "", "Guest Log: BIOS: VirtualBox 7.0.12",
     "Guest Log: vboxguest: misc device minor 58, IRQ 20, I/O port d040, MMIO at "
     "0x00000000f0400000 (size 0x0000000000400000)"},
    {"vbox-log-crlf-windows-v7.0.14.txt", 3828, 59, "", "Guest Log: BIOS: VirtualBox 7.0.14",
     "Guest Log: 06:44:42.699258 vminfo   Error: Unable to connect to system D-Bus (3/3): D-Bus "
     "not installed"},
    {"vbox-log-crlf-windows-v7.2.4.txt", 18792, 0, "", "", ""},
    {"vbox-log-excerpt-disk-full-paused-unknownhost-vunknown.txt", 0, 0, "FZ", "", ""},
    {"vbox-log-excerpt-no-vmx-power-up-failed-linux-v6.1.txt", 0, 0, "U", "", ""},
    {"vbox-log-excerpt-power-up-failed-vmx-all-disabled-linux-v6.0.txt", 0, 0, "D", "", ""},
    {"vbox-log-excerpt-power-up-failed-vmx-in-vmx-root-mode-linux-v6.0.txt", 0, 0, "I", "", ""},
    {"vbox-log-excerpt-vrde-missing-power-up-failed-hrc-linux-v7.2.6.txt", 0, 0, "", "", ""},
    {"vbox-log-failed-start-saved-state-invalid-linux-v5.2.18.txt", 21664, 0, "", "", ""},
    {"vbox-log-guest-log-poweroff-macos-v6.1.12.txt", 2192, 12, "",
     "Guest Log: BIOS: VirtualBox 6.1.12",
     "Guest Log: vbg_heartbeat_init: Setting up heartbeat to trigger every 2000 milliseconds"},
    {"vbox-log-guest-log-poweroff-windows-v4.2.8.txt", 4860, 12, "",
     "Guest Log: BIOS: VirtualBox 4.2.8", "Guest Log: VBoxDisp[0]: VBVA enabled"},
    {"vbox-log-guest-log-poweroff-windows-v5.0.6.txt", 10548, 4, "",
     "Guest Log: BIOS: VirtualBox 5.0.6", "Guest Log: BIOS: Booting from Hard Disk..."},
    {"vbox-log-guest-log-savestate-macos-v4.2.18.txt", 10176, 10, "",
     "Guest Log: BIOS: VirtualBox 4.2.18", "Guest Log: No bootable medium found! System halted."},
    {"vbox-log-guest-process-id-linux-v6.1.36.txt", 14634, 54, "",
     "Guest Log: BIOS: VirtualBox 6.1.34",
     "Guest Log: Sending monitor positions (8 of them)  to the host: VINF_SUCCESS"},
    {"vbox-log-guest-process-id-linux-v7.2.0.txt", 14608, 48, "",
     "Guest Log: BIOS: VirtualBox 7.2.0",
     "Guest Log: Sending monitor positions (8 of them)  to the host: VINF_SUCCESS"},
    {"vbox-log-guru-meditation-windows-v7.1.6.txt", 43164, 117, "",
     "Guest Log: BIOS: VirtualBox 7.1.6",
     "Guest Log: int13_cdrom: function 48, unmapped device for ELDL=ef"},
    {"vbox-log-lf-windows-v7.0.8.txt", 17032, 28, "", "Guest Log: BIOS: VirtualBox 7.0.8",
     "Guest Log: BIOS: INT18: BOOT FAILURE"},
    {"vbox-log-many-guest-process-ids-windows-v7.2.2.txt", 12984, 186, "",
     "Guest Log: BIOS: VirtualBox 7.2.2",
     "Guest Log: 14:11:28.001474 RTThrdPP  Error: Unable to notify X11 monitor thread"},
    {"vbox-log-pause-resume-linux-v7.0.24.txt", 133964, 12, "",
     "Guest Log: BIOS: VirtualBox 7.0.24",
     "Guest Log: vbg_heartbeat_init: Setting up heartbeat to trigger every 2000 milliseconds"},
    {"vbox-log-powering-off-macos-v6.1.12.txt", 26003, 48, "", "Guest Log: BIOS: VirtualBox 6.1.12",
     "Guest Log: vbg_heartbeat_init: Setting up heartbeat to trigger every 2000 milliseconds"},
    {"vbox-log-poweroff-debian-linux-v7.0.6.txt", 52957, 23, "",
     "Guest Log: BIOS: VirtualBox 7.0.6", "Guest Log: BIOS: Booting from Hard Disk..."},
    {"vbox-log-poweroff-linux-v6.1.24.txt", 23390, 3, "",
     "Guest Log: vboxguest: host-version: 6.1.24r145767 0x8000000f",
     "Guest Log: vboxguest: misc device minor 124, IRQ 20, I/O port c140, MMIO at "
     "0x0000000082000000 (size 0x0000000000400000)"},
    {"vbox-log-poweroff-linux-v7.0.4.txt", 31951, 8, "", "Guest Log: BIOS: VirtualBox 7.0.4",
     "Guest Log: BIOS: Booting from CD-ROM..."},
    {"vbox-log-poweroff-linux-v7.2.0.txt", 3773, 57, "", "Guest Log: BIOS: VirtualBox 7.2.0",
     "Guest Log: Sending monitor positions (8 of them)  to the host: VINF_SUCCESS"},
    {"vbox-log-poweroff-macos-v6.0.8.txt", 75890, 13, "", "Guest Log: BIOS: VirtualBox 6.0.8",
     "Guest Log: vboxguest: misc device minor 58, IRQ 20, I/O port d040, MMIO at "
     "0x00000000f1400000 (size 0x0000000000400000)"},
    {"vbox-log-poweroff-ubuntu-linux-v6.1.50.txt", 151040, 13, "",
     "Guest Log: BIOS: VirtualBox 6.1.50",
     "Guest Log: vboxguest: misc device minor 123, IRQ 20, I/O port d040, MMIO at "
     "0x00000000f0400000 (size 0x0000000000400000)"},
    {"vbox-log-poweroff-windows-v6.0.10.txt", 1892, 6, "", "Guest Log: BIOS: VirtualBox 6.0.10",
     "Guest Log: BIOS: KBD: int09h_handler(): unknown scancode read: 0x5b!"},
    {"vbox-log-poweroff-windows-v6.1.12.txt", 2384, 12, "", "Guest Log: BIOS: VirtualBox 6.1.12",
     "Guest Log: No bootable medium found! System halted."},
    {"vbox-log-reset-ubuntu-linux-v6.1.50.txt", 133303, 23, "",
     "Guest Log: BIOS: VirtualBox 6.1.50",
     "Guest Log: vboxguest: misc device minor 123, IRQ 20, I/O port d040, MMIO at "
     "0x00000000f0400000 (size 0x0000000000400000)"},
    {"vbox-log-running-crlf-windows-v7.2.4.txt", 7424, 24, "", "Guest Log: BIOS: VirtualBox 7.2.4",
     "Guest Log: 19:55:54.032798 main     vbglR3GuestCtrlDetectPeekGetCancelSupport: Supported "
     "(#1)"},
    {"vbox-log-running-debian-linux-v7.0.6.txt", 53990, 29, "", "Guest Log: BIOS: VirtualBox 7.0.6",
     "Guest Log: vboxguest: misc device minor 61, IRQ 20, I/O port d040, MMIO at "
     "0x00000000f0400000 (size 0x0000000000400000)"},
    {"vbox-log-running-guest-process-id-windows-v5.0.14.txt", 10840, 16, "",
     "Guest Log: BIOS: VirtualBox 5.0.14",
     "Guest Log: 00:00:00.001472 main     5.0.6 r103037 started. Verbose level = 0"},
    {"vbox-log-running-linux-v7.2.6.txt", 13138, 21, "", "Guest Log: BIOS: VirtualBox 7.2.6",
     "Guest Log: 07:18:29.197519 main     vbglR3GuestCtrlDetectPeekGetCancelSupport: Supported "
     "(#1)"},
    {"vbox-log-running-windows-v7.1.8.txt", 12844, 7, "", "Guest Log: BIOS: VirtualBox 7.1.8",
     "Guest Log: BIOS: Booting from CD-ROM..."},
    {"vbox-log-savestate-macos-v4.2.18.txt", 10293, 0, "", "", ""},
    {"vbox-log-suspend-resume-linux-v7.2.6.txt", 12330, 21, "", "Guest Log: BIOS: VirtualBox 7.2.6",
     "Guest Log: 22:32:49.430624 main     vbglR3GuestCtrlDetectPeekGetCancelSupport: Supported "
     "(#1)"},
    {"vbox-log-suspended-windows-v5.1.26.txt", 7524, 11, "", "Guest Log: BIOS: VirtualBox 5.1.26",
     "Guest Log: vboxguest: misc device minor 55, IRQ 9, I/O port d020, MMIO at 00000000f0400000 "
     "(size 0x400000)"},
};

struct VERSION_ROW {
    const char* file;
    // Only these three numbers are compared; a revision such as the "r105127" form after them is
    // not.
    int major, minor, release;
};
// Each of these files also needs its row in OUTPUTS, because the prefix "version-" belongs to both
// tables.
const VERSION_ROW VERSIONS[] = {
    {"version-beta-windows-v5.0.0.txt", 5, 0, 0},
    {"version-logname-warning-linux-v7.0.18.txt", 7, 0, 18},
    {"version-plain-debian-linux-v4.3.36.txt", 4, 3, 36},
    {"version-plain-linux-v4.3.28.txt", 4, 3, 28},
    {"version-plain-ose-freebsd-v4.3.16.txt", 4, 3, 16},
    // The warnings before the version name kernels: 3.7.3, 4.15.1 and 5.0.0.
    {"version-vboxdrv-warning-fedora-linux-v4.1.24.txt", 4, 1, 24},
    {"version-vboxdrv-warning-kernel-4.15.1-linux-v5.2.6.txt", 5, 2, 6},
    {"version-vboxdrv-warning-kernel-5.0.0-linux-v6.0.12.txt", 6, 0, 12},
};

// showvminfo: the VMState value ("": none).
struct STATE_ROW {
    const char* file;
    // An empty state asks for two things: the parser returns false, and the value it was given
    // stays empty.
    const char* state;
};
// The error output and the human-readable listing must give no state at all; only the
// machine-readable form has one to read.
const STATE_ROW STATES[] = {
    {"showvminfo-error-object-not-ready-e-accessdenied-macos-v5.0.txt", ""},
    {"showvminfo-human-poweroff-nested-snapshots-descriptions-linux-v6.1.txt", ""},
    {"showvminfo-machinereadable-poweroff-snapshot-lines-linux-v6.0.txt", "poweroff"},
    {"showvminfo-machinereadable-running-headless-macos-v5.0.txt", "running"},
};

// Snapshot listings: whether the listing says there are none, and the identifiers pruning
// deletes, in order, keeping the current one and with every one. The human showvminfo holds
// the tree that "snapshot list" prints, after its "Snapshots:" line.
struct SNAPSHOT_ROW {
    const char* file;
    // Kept apart from the lists because an empty list doesn't prove that there are no snapshots:
    // the machine-readable tree gives empty lists with false here, the "none" answer gives empty
    // lists with true.
    bool says_none;
    // Compared as vectors, so the order counts too. The two differ by the current snapshot: in the
    // nested tree d4ac9981... appears only in delete_all, which makes it the one that is kept.
    std::vector<std::string> keep_current, delete_all;
};
// The showvminfo file is here by choice: the coverage test demands rows in this table only for
// names that begin with "snapshot-", but accepts others as long as the file exists.
const SNAPSHOT_ROW SNAPSHOTS[] = {
    // The machine-readable form names no "(UUID: ": nothing is deleted from it.
    {"snapshot-list-machinereadable-tree-current-inner-unknownhost-vunknown.txt", false, {}, {}},
    {"snapshot-list-none-exit1-unixhost-v4.3.txt", true, {}, {}},
    {"showvminfo-human-poweroff-nested-snapshots-descriptions-linux-v6.1.txt",
     false,
     {"d4c5a498-a1ad-4283-867a-3a09066b1174", "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"},
     {"d4ac9981-118e-4c37-bb47-c4f7a91f9ff7", "d4c5a498-a1ad-4283-867a-3a09066b1174",
      "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"}},
};

// Host listings: the value each query takes from them.
struct MARKER_ROW {
    const char* file;
    const char* marker;
    // Compared exactly, so blanks between the marker and its value must not end up in it.
    const char* value;
};
const MARKER_ROW MARKERS[] = {
    {"list-bridgedifs-one-linux-v6.0.txt", "Name:", "eno1"},
    {"list-systemproperties-guest-additions-iso-linux-v7.0.txt",
     "Default Guest Additions ISO:", "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
};

struct EXTPACK_ROW {
    const char* file;
    bool offers_vrdp;  // the listing alone; from 7.2.6 the base package has it (see sim tests)
};
const EXTPACK_ROW EXTPACKS[] = {
    {"list-extpacks-oracle-vrdp-unknownhost-v6.0.4.txt", true},
    {"list-extpacks-renamed-pack-no-vrde-linux-v7.2.6.txt", false},
};

struct HOST_ROW {
    const char* file;
    // What assess_host_info must return; the test also expects no warnings, whichever value stands
    // here.
    bool ready;
};
const HOST_ROW HOSTS[] = {
    {"list-hostinfo-ubuntu-linux-v4.2.txt", true},
};

// Gives the fixture names in sorted order, without the folder's path. A folder that can't be
// opened gives an empty list, which the coverage test reports.
std::vector<std::string> fixture_files() {
    std::vector<std::string> names;
    DIR* dir = opendir(REAL_DIR.c_str());
    // The check of dir comes first in the condition, so readdir() is never called with a null
    // pointer.
    for (dirent* e; dir && (e = readdir(dir));) {
        std::string name = e->d_name;
        // The leading dot rules out "." and ".." along with hidden files; SOURCES.md is
        // documentation and has no row.
        if (name[0] != '.' && name != "SOURCES.md")
            names.push_back(name);
    }
    if (dir)
        closedir(dir);
    // readdir() promises no order, and the coverage test runs a binary search on this list, which
    // needs it sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// compare() clamps the length to the text, so a text shorter than the prefix simply compares
// unequal: "list" does not start with "list-".
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Works for any table whose rows have a member called file, so a new row type must keep that name.
// A multiset keeps duplicates, which is how the coverage test can see a file listed twice; a set
// would hide it.
template <typename ROWS>
std::multiset<std::string> files_of(const ROWS& rows) {
    std::multiset<std::string> files;
    for (const auto& row : rows)
        files.insert(row.file);
    return files;
}

}  // namespace

// Every file of the folder has its row in the table of its kind, once, and every row names a
// file that is there.
TEST(RealOutputs, EveryFixtureHasItsRows) {
    std::vector<std::string> files = fixture_files();
    // Stops here, since with an empty list each row of each table would fail below and bury the
    // real cause.
    ASSERT_FALSE(files.empty()) << "no fixtures in " << REAL_DIR;
    const struct {
        const char* table;
        std::multiset<std::string> rows;
        // A file must have a row in every table with a matching prefix:
        // "version-plain-linux-v4.3.28.txt" matches OUTPUTS and VERSIONS and needs a row in both.
        // A new kind of fixture needs its prefix added here.
        std::vector<const char*> prefixes;  // the files this table must cover
    } tables[] = {
        {"LOGS", files_of(LOGS), {"vbox-log-"}},
        {"OUTPUTS",
         files_of(OUTPUTS),
         {"list-", "modifyvm-", "showvminfo-", "snapshot-", "startvm-", "storagectl-",
          "vboxmanage-", "version-"}},
        {"VERSIONS", files_of(VERSIONS), {"version-"}},
        {"STATES", files_of(STATES), {"showvminfo-"}},
        {"SNAPSHOTS", files_of(SNAPSHOTS), {"snapshot-"}},
        {"MARKERS", files_of(MARKERS), {"list-bridgedifs-", "list-systemproperties-"}},
        {"EXTPACKS", files_of(EXTPACKS), {"list-extpacks-"}},
        {"HOSTS", files_of(HOSTS), {"list-hostinfo-"}},
    };
    // Collects over all the tables the files that matched a prefix, for the last check of the
    // test.
    std::set<std::string> covered;
    for (const auto& t : tables) {
        for (const std::string& f : files) {
            bool of_kind = false;
            for (const char* p : t.prefixes)
                of_kind = of_kind || starts_with(f, p);
            if (of_kind) {
                // A count of 0 is a forgotten row, 2 a duplicated one. The file counts as covered
                // either way, so that a missing row is reported once here and not again at the
                // end.
                EXPECT_EQ(t.rows.count(f), 1u) << f << " needs one row in " << t.table;
                covered.insert(f);
            }
        }
        // The other direction: a row whose file was renamed or removed is reported by name, rather
        // than showing up as a puzzling parser failure.
        for (const std::string& row : t.rows)
            EXPECT_TRUE(std::binary_search(files.begin(), files.end(), row))
                << t.table << " names " << row << ", which is not in " << REAL_DIR;
    }
    // A file that matches no prefix passes the loops above without a word, so it has to be caught
    // here.
    for (const std::string& f : files)
        EXPECT_TRUE(covered.count(f)) << f << " is of no kind a table covers: give it rows";
}

TEST(RealOutputs, StatusCodeAndFailureTextsOfEveryCommandOutput) {
    for (const OUTPUT_ROW& row : OUTPUTS) {
        std::string text = real(row.file);
        // The second argument is 0 for every row, so a code other than 0 in the result has to come
        // from the text.
        EXPECT_EQ(static_cast<uint32_t>(vbm_status_from_output(text, 0)), row.code) << row.file;
        EXPECT_EQ(findings(text), row.findings) << row.file;
    }
}

TEST(RealOutputs, ProcessIdGuestLinesAndFailureTextsOfEveryVmLog) {
    for (const LOG_ROW& row : LOGS) {
        std::string log = real(row.file);
        // The host's line is near the top: the first 8192 bytes that the product reads hold
        // it, and the guest's "Process ID: " lines further down never count.
        int pid = 0;
        // For a log shorter than 8192 bytes substr() gives all of it. Both the return value and
        // the number are checked, as a parser could report success without setting pid.
        EXPECT_EQ(parse_process_id(log.substr(0, 8192), pid), row.pid != 0) << row.file;
        EXPECT_EQ(pid, row.pid) << row.file;
        // Cleared so that the second parse has to find the number itself; the value left by the
        // first would otherwise hide a miss.
        pid = 0;
        parse_process_id(log, pid);
        EXPECT_EQ(pid, row.pid) << row.file;

        // newer_guest_log_lines() reads and updates both variables, and they must be passed on
        // together. All zeros means that nothing has been relayed yet, so the first call returns
        // every guest line of the log.
        std::array<int32_t, 4> stamp{{0, 0, 0, 0}};
        int at_stamp = 0;
        std::vector<std::string> lines = newer_guest_log_lines(log, stamp, at_stamp);
        EXPECT_EQ(lines.size(), row.guest_lines) << row.file;
        // front() and back() are undefined on an empty vector; the "" used instead is what rows
        // without guest lines hold.
        EXPECT_EQ(lines.empty() ? "" : lines.front(), row.first_guest_line) << row.file;
        EXPECT_EQ(lines.empty() ? "" : lines.back(), row.last_guest_line) << row.file;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find('\r'), std::string::npos) << row.file << ": " << line;
        // The same log with the state left by the first call must give nothing, or a poll of an
        // unchanged log would relay its last lines again.
        EXPECT_TRUE(newer_guest_log_lines(log, stamp, at_stamp).empty()) << row.file;

        EXPECT_EQ(findings(log), row.findings) << row.file;
    }
}

TEST(RealOutputs, VersionNumberAfterTheWarnings) {
    for (const VERSION_ROW& row : VERSIONS) {
        // As the version query keeps it: line ends removed.
        std::string output = real(row.file);
        // Without line ends, the warnings and the version run together in one line, so the parser
        // can't rely on the version starting a line of its own.
        output.erase(std::remove_if(output.begin(), output.end(),
                                    [](char ch) { return ch == '\r' || ch == '\n'; }),
                     output.end());
        // Starts at -1 because 0 is a valid answer: for 5.0.0, a minor or release number that was
        // never set would otherwise pass.
        int major = -1, minor = -1, release = -1;
        // The output is put inside a banner, so the warnings also land after "(Version: ". In the
        // row for 5.2.6 the kernel's 4.15.1 comes first there, and the parser must pass over it to
        // reach 5, 2, 6.
        EXPECT_TRUE(parse_version_numbers(
            "VirtualBox VboxManage Interface (Version: " + output + ")", major, minor, release))
            << row.file;
        EXPECT_EQ(major, row.major) << row.file;
        EXPECT_EQ(minor, row.minor) << row.file;
        EXPECT_EQ(release, row.release) << row.file;
    }
}

TEST(RealOutputs, MachineState) {
    for (const STATE_ROW& row : STATES) {
        std::string value;
        // The first character of the expected state is tested: it is the terminating zero only for
        // "", where the parser must return false.
        EXPECT_EQ(parse_vm_state(real(row.file), value), *row.state != 0) << row.file;
        EXPECT_EQ(value, row.state) << row.file;
    }
}

TEST(RealOutputs, SnapshotListings) {
    for (const SNAPSHOT_ROW& row : SNAPSHOTS) {
        std::string listing = real(row.file);
        // Only the human showvminfo output has this heading on a line of its own; snapshot
        // listings don't match and are used whole.
        size_t tree = listing.find("\nSnapshots:\n");
        // Drops the machine's settings above the tree, where a UUID would not be a snapshot's. The
        // heading itself and the line end before it stay in the text.
        if (tree != std::string::npos)
            listing.erase(0, tree);
        EXPECT_EQ(listing_says_no_snapshots(listing), row.says_none) << row.file;
        // The flag is the one difference between the two calls: false spares the current snapshot,
        // true includes it.
        EXPECT_EQ(snapshots_to_delete(listing, false), row.keep_current) << row.file;
        EXPECT_EQ(snapshots_to_delete(listing, true), row.delete_all) << row.file;
    }
}

TEST(RealOutputs, HostListings) {
    for (const MARKER_ROW& row : MARKERS) {
        std::string value;
        EXPECT_TRUE(parse_marker_value(real(row.file), row.marker, value)) << row.file;
        EXPECT_EQ(value, row.value) << row.file;
    }
    for (const EXTPACK_ROW& row : EXTPACKS)
        EXPECT_EQ(extension_packs_offer_vrdp(real(row.file)), row.offers_vrdp) << row.file;
    for (const HOST_ROW& row : HOSTS) {
        std::string message;
        std::vector<std::string> warnings;
        // The message is not compared, only the verdict and, below, the absence of warnings.
        EXPECT_EQ(assess_host_info(real(row.file), 0, message, warnings), row.ready) << row.file;
        EXPECT_EQ(warnings.size(), 0u) << row.file;
    }
}
