// The launch line made from the machine's definition, and the machine file.
#include "hypervisor/qemu/qemu_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The arguments as one text, each followed by a blank, for searching.
std::string joined(const std::vector<std::string>& args) {
    // The blank after the last argument matters too: a search for "-m 256 " then matches only the
    // whole value and would not accept "-m 2560".
    std::string text;
    for (const std::string& a : args)
        text += a + " ";
    return text;
}

// The base that the tests below change field by field. Network, forwards, VNC port, ISO and cache
// disk stay at their defaults, which is why the plain row can demand that "-netdev", "-vnc" and
// "cdrom" are absent.
QEMU_MACHINE plain_machine() {
    QEMU_MACHINE m;
    m.name = "quarn_abc";
    m.memory_mb = 256;
    m.cpus = "2";
    m.disk = "/slot/quarn_abc/disk.qcow2";
    m.state = "/slot/quarn_abc/vmstate.qcow2";
    m.floppy = "/slot/vm_floppy_0.img";
    m.shared = "/slot/shared";
    return m;
}

TEST(MachineArguments, WhatEachPartOfTheMachineAdds) {
    QEMU_MACHINE iso = plain_machine();
    // The disk has to go here, because this row also checks that no "disk0" appears once the cache
    // disk is the machine's only hard disk.
    iso.disk.clear();
    iso.iso = "/slot/vm_isocontext.iso";
    iso.cache = "/slot/quarn_abc/cache.qcow2";
    iso.controller = "sata";
    QEMU_MACHINE net = plain_machine();
    net.network = true;
    net.forwards = {{8080, 80, false}, {2222, 22, true}};
    net.vnc_port = 5911;
    QEMU_MACHINE kvm = plain_machine();
    kvm.accel = "kvm";
    QEMU_MACHINE mapped_file = plain_machine();
    mapped_file.shared_model = "mapped-file";
    // Each row gives texts that the launch line must contain and texts that it must not. The
    // second list catches a part that leaks into a machine that did not ask for it, such as "tcg"
    // beside KVM.
    struct {
        const char* what;
        QEMU_MACHINE machine;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"plain",
         plain_machine(),
         {"-accel tcg ", "-m 256 ", "-smp 2 ", "-nodefaults ", "-display none ",
          "-device pvpanic -action panic=pause ",
          "-drive file=/slot/quarn_abc/disk.qcow2,format=qcow2,if=none,id=drive-disk0,"
          "node-name=disk0 -device ide-hd,bus=ide.0,unit=0,drive=drive-disk0 ",
          "node-name=vmstate0 ", "file=/slot/vm_floppy_0.img,format=raw,if=floppy,index=0 ",
          "-fsdev local,id=shared0,path=/slot/shared,security_model=mapped-xattr ",
          "mount_tag=shared "},
         {"-netdev", "-vnc", "kvm", "cdrom"}},
        {"ISO with cache disk on SATA",
         iso,
         {"-device ich9-ahci,id=ahci0 ", "media=cdrom,readonly=on ",
          "-device ide-cd,bus=ahci0.0,drive=drive-iso ",
          "-device ide-hd,bus=ahci0.1,drive=drive-cache0 "},
         {"disk0"}},
        {"network, forwards and remote desktop",
         net,
         {"-netdev user,id=net0,hostfwd=tcp:127.0.0.1:8080-:80,hostfwd=tcp::2222-:22 ",
          "-device e1000,netdev=net0,id=nic0 ", "-device VGA -vnc 127.0.0.1:11 "},
         {}},
        {"KVM", kvm, {"-accel kvm -cpu host "}, {"tcg"}},
        {"share without extended attributes",
         mapped_file,
         {"-fsdev local,id=shared0,path=/slot/shared,security_model=mapped-file "},
         {"mapped-xattr"}},
    };
    for (const auto& c : cases) {
        // Searching one joined text lets a single expectation span an option, its value and the
        // options after it, so the order within such a group is checked as well.
        std::string text = joined(machine_arguments(c.machine));
        for (const std::string& p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << c.what << ": no '" << p << "' in\n"
                                                       << text;
        for (const std::string& a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << c.what << ": '" << a << "' in\n" << text;
    }
}

// A comma ends a value in QEMU's option syntax and a doubled comma stands for a literal one.
// Without the doubling, a folder named "/slot,readonly=off" would be cut at the comma and its
// remainder read as a further option.
TEST(MachineArguments, CommasInPathsCannotAddOptions) {
    QEMU_MACHINE m = plain_machine();
    m.shared = "/slot,readonly=off/shared";
    m.disk = "/a,file.locking=off/disk.qcow2";
    std::string text = joined(machine_arguments(m));
    EXPECT_NE(text.find("path=/slot,,readonly=off/shared,"), std::string::npos) << text;
    EXPECT_NE(text.find("file=/a,,file.locking=off/disk.qcow2,"), std::string::npos) << text;
    // Each comma is doubled by itself, even beside another: one comma becomes two, and the pair
    // before c becomes four.
    EXPECT_EQ(option_value("a,b,,c"), "a,,b,,,,c");
}

TEST(MachineArguments, EveryRunHasALockedPidFileIsStoppedAndWatched) {
    // In order: the pid file, the two monitor sockets, QEMU's own log and the guest's console log.
    // The search texts below tie each path to its option, so swapping two fields shows up.
    QEMU_RUN_FILES f{"/slot/m/qemu.pid", "m/qmp.sock", "m/qmp-throttle.sock", "/slot/qemu.log",
                     "/slot/qemu_console.log"};
    std::string text = joined(run_arguments(f, true));
    EXPECT_NE(text.find(std::string("-sandbox ") + QEMU_SANDBOX + " "), std::string::npos);
    // The first check only proves that the constant is passed on. This one pins its content, so
    // that QEMU stays barred from starting other programs.
    EXPECT_NE(std::string(QEMU_SANDBOX).find("spawn=deny"), std::string::npos);
    // With the second argument false the option is left out altogether, not passed with weaker
    // settings.
    EXPECT_EQ(joined(run_arguments(f, false)).find("-sandbox"), std::string::npos);
    EXPECT_EQ(text.find("-daemonize"), std::string::npos) << "a daemon outlives guestkeeper";
    for (const char* p :
         {"-S ", "-pidfile /slot/m/qemu.pid ", "-qmp unix:m/qmp.sock,server=on,wait=off ",
          "-qmp unix:m/qmp-throttle.sock,server=on,wait=off ", "-D /slot/qemu.log ",
          "-chardev file,id=console,path=/slot/qemu_console.log,append=on "})
        EXPECT_NE(text.find(p), std::string::npos) << p << " in " << text;
}

TEST(MachineArguments, SnapshotsCoverTheStateAndTheDisksButNotTheFloppy) {
    // The state image comes first in the list, and the comparison is on the order as well as the
    // names. The floppy of plain_machine must not turn up.
    EXPECT_EQ(snapshot_devices(plain_machine()), (std::vector<std::string>{"vmstate0", "disk0"}));
    QEMU_MACHINE iso = plain_machine();
    iso.iso = "/slot/x.iso";
    iso.cache = "/slot/c.qcow2";
    // The disk of plain_machine is still set here, yet only the cache disk is listed: with an ISO,
    // the cache disk takes the place of the main disk.
    EXPECT_EQ(snapshot_devices(iso), (std::vector<std::string>{"vmstate0", "cache0"}));
    iso.cache.clear();
    EXPECT_EQ(snapshot_devices(iso), (std::vector<std::string>{"vmstate0"}))
        << "an ISO-only VM keeps its memory in the state image alone";
}

TEST(MachineFile, RoundTripAndRefusals) {
    QEMU_MACHINE m = plain_machine();
    m.accel = "kvm";
    m.network = true;
    m.forwards = {{8080, 80, false}, {2222, 22, true}};
    m.vnc_port = 5999;
    QEMU_MACHINE back;
    ASSERT_TRUE(machine_from_text(machine_to_text(m), back));
    // The two machines are compared through their launch lines, not field by field, so a value
    // counts as kept when it yields the same arguments.
    EXPECT_EQ(joined(machine_arguments(back)), joined(machine_arguments(m)));

    // The last two show that both a name and a state image are required: either one alone is
    // refused, as are empty text, text that is not JSON and a JSON array.
    for (const char* bad : {"", "not json", "[]", "{\"name\": \"x\"}", "{\"state\": \"/s\"}"})
        EXPECT_FALSE(machine_from_text(bad, back)) << bad;
    // Values of another shape fall back to safe ones; forwards to port 0 are dropped.
    ASSERT_TRUE(machine_from_text(
        "{\"name\":\"x\",\"state\":\"/s\",\"accel\":7,\"cpus\":\"\",\"controller\":\"scsi\","
        "\"forwards\":[{\"host_port\":0,\"guest_port\":80},{\"host_port\":\"8\"}]}",
        back));
    // A number where text is expected, an empty CPU count and an unknown controller do not make
    // the file invalid. Each falls back by itself to the default checked here.
    EXPECT_EQ(back.accel, "tcg");
    EXPECT_EQ(back.cpus, "1");
    EXPECT_EQ(back.controller, "ide");
    // The first forward has host port 0. The second has its host port as text and no guest port at
    // all, and is dropped as well.
    EXPECT_TRUE(back.forwards.empty());
    // A share is never given to the guest unmapped, whatever the file says.
    for (const char* model : {"passthrough", "none", "", "mapped-xattr"}) {
        ASSERT_TRUE(machine_from_text(
            std::string("{\"name\":\"x\",\"state\":\"/s\",\"shared\":\"/s/shared\",") +
                "\"shared_model\":\"" + model + "\"}",
            back));
        // The unmapped models, "none" and the empty text all end up as "mapped-xattr", the same as
        // when that model is named outright.
        EXPECT_EQ(back.shared_model, "mapped-xattr") << model;
    }
    m.shared_model = "mapped-file";
    ASSERT_TRUE(machine_from_text(machine_to_text(m), back));
    // This is the other mapped model, and it has to survive the file; otherwise a share on a file
    // system without extended attributes would go back to "mapped-xattr" on the next read.
    EXPECT_EQ(back.shared_model, "mapped-file");
}

}  // namespace
