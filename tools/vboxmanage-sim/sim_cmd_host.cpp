// Listings and host queries: --version and list.
#include <time.h>
#include <unistd.h>

#include "sim_commands.h"

namespace sim {

namespace {

// Answers host queries with text that is partly fixed, partly taken from the host, the state
// folder and the fault plan. list_command looks its word up in LISTINGS and calls the function
// found there, which writes its lines through the call. Listings whose shape depends on the
// version played read the plan again themselves and compare with at_least, so they share no cached
// version.
void list_hostinfo(CALL& c) {
    PLAN_SETTINGS ps = read_plan_settings(c.st.home);
    // A text from the plan replaces the whole listing, and the host is then not queried at all.
    if (ps.has_hostinfo) {
        c.say(ps.hostinfo + "\n");
        return;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    // The time is broken down as UTC because the printed text ends in "Z".
    gmtime_r(&ts.tv_sec, &tm);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    // Pages are divided by the pages in a megabyte: with 4096-byte pages that is 256, so 4194304
    // pages print as 16384 MByte. Multiplying pages by page size first could overflow a 32-bit
    // long. The nanoseconds are padded to nine digits, so 5000000 reads as .005000000.
    c.say(
        format("Host Information:\n\nHost time: %s.%09ldZ\nProcessor online count: %ld\n"
               "Processor count: %ld\nProcessor online core count: %ld\nProcessor core count: %ld\n"
               "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n"
               "Processor supports long mode: yes\nProcessor supports nested paging: yes\n"
               "Processor#0 speed: 3000 MHz\nProcessor#0 description: Simulated CPU @ 3.00GHz\n"
               "Memory size: %ld MByte\nMemory available: %ld MByte\nOperating system: Linux\n"
               "Operating system version: 6.1.0\n",
               when, ts.tv_nsec, cpus, cpus, cpus, cpus, pages / (1048576 / page),
               avail / (1048576 / page)));
}

// The extension pack's listing as the version played prints it. From 7.1 the pack lost the
// "VM" in its name, the fields are padded wider and a crypto module is named; from 7.2.6 the
// VRDP server is in the base package and the pack names no VRDE module.
void list_extpacks(CALL& c) {
    SIM_VERSION v = simulated_version(read_plan_settings(c.st.home));
    // The older listing differs in padding and even in trailing blanks, so it is kept as a
    // separate text.
    if (!v.at_least(7, 1, 0)) {
        c.say(
            "Extension Packs: 1\n"
            "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
            "Version:      " +
            v.number + "\nRevision:     " + v.revision +
            "\n"
            "Edition:      \n"
            "Description:  Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
            "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
            "VRDE Module:  VBoxVRDP\n"
            "Usable:       true \n"
            "Why unusable: \n");
        return;
    }
    // True from 7.1.0 up to just before 7.2.6, as older versions have returned above. It drives
    // both the description and the VRDE line, which must agree.
    bool vrdp_in_pack = !v.at_least(7, 2, 6);
    c.say(
        "Extension Packs: 1\n"
        "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
        "Version:        " +
        v.number + "\nRevision:       " + v.revision +
        "\n"
        "Edition:\n"
        "Description:    Oracle Cloud Infrastructure integration, " +
        (vrdp_in_pack ? "VirtualBox RDP, " : "") + "PXE ROM.\n" +
        (vrdp_in_pack ? "VRDE Module:    VBoxVRDP\n" : "VRDE Module:\n") +
        "Crypto Module:\n"
        "Usable:         true\n"
        "Why unusable:\n");
}

// The pack's name in the version played.
std::string pack_name(const SIM_VERSION& v) {
    // The boundary is the same as in list_extpacks; the two have to change together, or the
    // listings would name different packs.
    return v.at_least(7, 1, 0) ? "Oracle VirtualBox Extension Pack"
                               : "Oracle VM VirtualBox Extension Pack";
}

// The guest additions image that the properties name exists (empty), so it can be attached.
std::string guest_additions_path(const STATE& st) {
    std::string p = st.path("VBoxGuestAdditions.iso");
    // An existing file is left as it is. Appending nothing creates a missing one, so asking for
    // the system properties can add a file to the state folder.
    if (!file_exists(p))
        append_file(p, "");
    return p;
}

void list_systemproperties(CALL& c) {
    SIM_VERSION v = simulated_version(read_plan_settings(c.st.home));
    // The API version is built from major and minor alone, so 7.1.4 prints as 7_1.
    c.say("API version:                     " + std::to_string(v.major) + "_" +
          std::to_string(v.minor) +
          "\n"
          "Minimum guest RAM size:          4 Megabytes\n"
          "Maximum guest RAM size:          2097152 Megabytes\n"
          "Minimum video RAM size:          0 Megabytes\n"
          "Maximum video RAM size:          256 Megabytes\n"
          "Minimum guest CPU count:         1\n"
          "Maximum guest CPU count:         64\n"
          "Virtual disk limit (info):       2199022206976 Bytes\n"
          "Maximum Serial Port count:       4\n"
          "Maximum Parallel Port count:     2\n"
          "Maximum Boot Position:           4\n"
          "Default machine folder:          " +
          c.st.home + "/VirtualBox VMs\n" +
          "Default hard disk format:        VDI\n"
          "VRDE auth library:               VBoxAuth\n"
          "Webservice auth. library:        VBoxAuth\n"
          "Remote desktop ExtPack:          " +
          pack_name(v) +
          "\n"
          "Log history count:               3\n"
          "Default frontend:                \n"
          "Default audio driver:            ALSA\n"
          "Autostart database path:         \n"
          "Default Guest Additions ISO:     " +
          guest_additions_path(c.st) + "\n" + "Logging Level:                   all\n");
}

void list_bridgedifs(CALL& c) {
    // One made-up adapter with constant values, whatever the host has. The blank line at the end
    // closes its record.
    c.say(
        "Name:            eth0\n"
        "GUID:            30687465-0000-4000-8000-0242ac110002\n"
        "DHCP:            Disabled\n"
        "IPAddress:       172.17.0.2\n"
        "NetworkMask:     255.255.0.0\n"
        "IPV6Address:     \n"
        "IPV6NetworkMaskPrefixLength: 0\n"
        "HardwareAddress: 02:42:ac:11:00:02\n"
        "MediumType:      Ethernet\n"
        "Wireless:        No\n"
        "Status:          Up\n"
        "VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
}

// Paused VMs count as running here, because running() is true for both states. With no matching VM
// nothing is printed.
void list_machines(CALL& c, bool running_only) {
    for (const auto& m : c.st.machines)
        if (!running_only || m.running())
            c.say("\"" + m.name + "\" {" + m.uuid + "}\n");
}

// This wrapper and the next give list_machines the signature that the table needs.
void list_vms(CALL& c) {
    list_machines(c, false);
}

void list_runningvms(CALL& c) {
    list_machines(c, true);
}

// A new listing needs a row here and a function that takes just the call.
const struct {
    const char* what;
    void (*run)(CALL&);
} LISTINGS[] = {
    {"hostinfo", list_hostinfo},
    {"extpacks", list_extpacks},
    {"systemproperties", list_systemproperties},
    {"bridgedifs", list_bridgedifs},
    {"vms", list_vms},
    {"runningvms", list_runningvms},
};

}  // namespace

// Real hosts print warnings before the version: the plan picks among their texts.
void version_command(CALL& c) {
    PLAN_SETTINGS ps = read_plan_settings(c.st.home);
    // Warnings go out without an added line end, unlike the version text below.
    for (const std::string& warning : ps.version_warnings)
        c.say(warning);
    SIM_VERSION v;
    // The plan's text is printed as it stands, keeping suffixes such as "_Debian" that parsing
    // would drop. Without one the defaults give "6.1.50r161033".
    c.say(ps.has_version ? ps.version + "\n" : v.number + "r" + v.revision + "\n");
}

void list_command(CALL& c) {
    // A missing word becomes empty text, which matches no row and ends in the syntax error. Words
    // after the second are ignored.
    std::string what = c.args.size() > 1 ? c.args[1] : "";
    for (const auto& listing : LISTINGS) {
        if (what == listing.what) {
            listing.run(c);
            return;
        }
    }
    c.syntax_error("Unknown subcommand '" + what + "'");
}

}  // namespace sim
