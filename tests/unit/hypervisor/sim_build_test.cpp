// VM creation, registration and removal against the simulator, checked through the exact
// command lines of "vbox_replay.txt".
#include <gtest/gtest.h>

#include <algorithm>

#include "floppy/floppy_io.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "sim_support.h"
#include "util/errors.h"
#include "util/files.h"

using namespace hvtest;

namespace {

// Every expected row starts with this prefix, and the tests compare whole command lines, so
// trailing spaces and quoting count. Most tests set fields on a VM object, prepare it, empty the
// replay log, run one operation and compare the commands logged since then, along with the status,
// stderr text and what the simulator has registered. Namespace-scope strings are initialized in
// order of definition, so this one has to stay above kDeviceRows and kNat, which are built from
// it.
const std::string Q = "VBoxManage -q ";

// Gives the first seven commands of a build, which are the same for all the jobs here apart from
// the slot, the OS type and the cable state. createvm carries --register, so the VM is registered
// from the first command on, and a build that stops later leaves a registered VM behind. Tests may
// patch a row by index: row 3 is the CPU count.
std::vector<std::string> common_rows(const std::string& slot, const std::string& os, bool network) {
    return {
        Q + "createvm --name \"quarn_test\" --basefolder \"" + slot + "\" --ostype \"" + os +
            "\" --register",
        Q + "modifyvm \"quarn_test\" --description \"desc\" ",
        Q + "modifyvm \"quarn_test\" --memory 512 ",
        Q + "modifyvm \"quarn_test\" --cpus 2 ",
        Q + "modifyvm \"quarn_test\" --acpi on --ioapic on ",
        Q + "modifyvm \"quarn_test\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        Q + "modifyvm \"quarn_test\" --cableconnected1 " + (network ? "on " : "off "),
    };
}

// Device switches that follow the network rows in every build. The last row also marks how far a
// build got when it is refused before storage is set up.
const std::vector<std::string> kDeviceRows = {
    Q + "modifyvm \"quarn_test\" --usb off ",
    Q + "modifyvm \"quarn_test\" --uart1 off --uart2 off ",
    Q + "modifyvm \"quarn_test\" --lpt1 off --lpt2 off ",
    Q + "modifyvm \"quarn_test\" --audio none ",
    Q + "modifyvm \"quarn_test\" --clipboard disabled ",
    Q + "modifyvm \"quarn_test\" --draganddrop disabled ",
};

void append(std::vector<std::string>& to, const std::vector<std::string>& rows) {
    to.insert(to.end(), rows.begin(), rows.end());
}

// The cable is off in this row even when common_rows switched it on just before. The later command
// wins, so a networked VM also leaves the build disconnected.
const std::string kNat =
    Q + "modifyvm \"quarn_test\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ";

}  // namespace

// GoogleTest makes a new fixture object for each TEST_F, so options set on vm_ in one test don't
// reach the next.
class SimBuild : public SimTest {
  protected:
    // prepare_hypervisor_context, then only the build's own commands are looked at.
    int prepare_and_build() {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be
        // used in a function that returns int.
        EXPECT_EQ(vm_.prepare_hypervisor_context(), 0);
        EXPECT_EQ(vm_.guest_additions_image, ga());
        // Throws away the commands logged during preparation. Without this the exact comparisons
        // would see them in front of createvm.
        replay_.take();
        StderrCapture err;
        int rc = vm_.build_machine();
        // Copied to a member because the capture ends with this function, while the tests search
        // the text afterwards.
        log_ = err.text();
        return rc;
    }
    // Stderr of build_machine alone; it stays empty until prepare_and_build has run.
    std::string log_;
};

// The baseline: an "ide" controller with the disk image on port 0 and the guest additions disc on
// port 1. With no network asked for, the NAT row is still sent, but the cable is off in both rows
// that mention it.
TEST_F(SimBuild, PlainJob) {
    ASSERT_EQ(prepare_and_build(), 0);
    std::vector<std::string> want = common_rows(slot_, "Ubuntu_64", false);
    want.push_back(kNat);
    append(want, kDeviceRows);
    append(want,
           {
               Q + "storagectl \"quarn_test\" --name \"Hard Disk Controller\" --add \"ide\" "
                   "--controller \"PIIX4\" ",
               Q +
                   "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 0 "
                   "--device 0 --type hdd --setuuid \"\" --medium \"" +
                   slot_ + "/vm_image.vdi\" ",
               Q +
                   "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 1 "
                   "--device 0 --type dvddrive --medium \"" +
                   ga() + "\" ",
               Q + "bandwidthctl \"quarn_test\" add \"quarn_test_net\" --type network --limit "
                   "1024G ",
           });
    // take() hands over the log and empties it, so the whole list has to be checked from this one
    // call.
    EXPECT_EQ(replay_.take(), want);
    EXPECT_EQ(registered(), std::vector<std::string>{"quarn_test"});
    EXPECT_TRUE(vm_.machine_file_exists());
    // network_blocked stays false although the cable is off: the job never asked for a network, so
    // there is nothing to block. The networked test expects true.
    EXPECT_FALSE(vm_.network_blocked);
    for (const char* m :
         {"Create VM. (quarn_test, slot#3)", "Setting Memory Size for VM. (512MB)",
          "Setting CPU Count for VM. (2)", "Disabling VM Network Access.",
          "Setting Network Configuration for NAT.", "Disabling Drag and Drop Support for VM.",
          "Adding storage controller(s) to VM.", "Adding virtual disk drive to VM. (vm_image.vdi)",
          "Adding VirtualBox Guest Additions to VM.",
          "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)"})
        EXPECT_NE(log_.find(m), std::string::npos) << m;
}

// Turns on many options at once to pin the order of their commands: controllers, then media,
// bandwidth group, port forwards, remote desktop and the shared folder last.
TEST_F(SimBuild, NetworkedJobWithForwardsFloppyRemoteDesktopAndSharedFolder) {
    use_init_data(INIT_DATA_CHOICE{"fpu sse2", 7, 4, 0, false, 3});  // no acceleration
    // The type without "_64" matters: a 64-bit guest without acceleration is refused, while this
    // one is built with --hwvirtex off.
    vm_.os_name = "Ubuntu";
    vm_.enable_network = true;
    // Asks for a forward to guest port 80 with a host port picked during the build. It is added
    // after the explicit entries of port_forwards.
    vm_.pf_guest_port = 80;
    VBOX_PORT_FORWARD remote;
    remote.host_port = 2222;
    remote.guest_port = 22;
    remote.is_remote = true;
    vm_.port_forwards.push_back(remote);
    vm_.enable_floppyio = true;
    vm_.floppy_image_file = "vm_floppy.img";
    vm_.enable_remotedesktop = true;
    vm_.enable_shared_directory = true;
    // The relative name lands in the slot directory, which is why the expected host path is slot_
    // + "/shared".
    mkdir("shared", 0755);
    ASSERT_EQ(prepare_and_build(), 0);

    // Both ports are chosen while the VM is built, so the expected rows can only be put together
    // now. Zero means that no port was assigned, and comparing rows made from it would prove
    // nothing.
    ASSERT_NE(vm_.pf_host_port, 0);
    ASSERT_NE(vm_.remote_desktop_port, 0);
    ASSERT_TRUE(vm_.floppy && vm_.floppy->ready());
    EXPECT_TRUE(vm_.network_blocked);  // the cable is disconnected after creation
    std::vector<std::string> want = common_rows(slot_, "Ubuntu", true);
    want.push_back(kNat);
    append(want, kDeviceRows);
    append(
        want,
        {
            Q + "modifyvm \"quarn_test\" --hwvirtex off ",
            Q + "storagectl \"quarn_test\" --name \"Hard Disk Controller\" --add \"ide\" "
                "--controller \"PIIX4\" ",
            Q + "storagectl \"quarn_test\" --name \"Floppy Controller\" --add floppy ",
            Q +
                "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 0 "
                "--device 0 --type hdd --setuuid \"\" --medium \"" +
                slot_ + "/vm_image.vdi\" ",
            Q +
                "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 1 "
                "--device 0 --type dvddrive --medium \"" +
                ga() + "\" ",
            Q +
                "storageattach \"quarn_test\" --storagectl \"Floppy Controller\" --port 0 "
                "--device 0 --medium \"" +
                slot_ + "/vm_floppy.img\" ",
            Q + "bandwidthctl \"quarn_test\" add \"quarn_test_net\" --type network --limit 1024G ",
            Q + "modifyvm \"quarn_test\" --natpf1 \",tcp,,2222,,22\" ",
            Q + "modifyvm \"quarn_test\" --natpf1 \",tcp,127.0.0.1," +
                std::to_string(vm_.pf_host_port) + ",,80\" ",
            Q + "list extpacks",
            Q +
                "modifyvm \"quarn_test\" --vrde on --vrdeextpack default --vrdeauthlibrary "
                "default --vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
                std::to_string(vm_.remote_desktop_port) + " ",
            Q + "sharedfolder add \"quarn_test\" --name \"shared\" --hostpath \"" + slot_ +
                "/shared\"",
        });
    EXPECT_EQ(replay_.take(), want);
    EXPECT_NE(log_.find("Hardware acceleration CPU extensions not detected."), std::string::npos);
    EXPECT_NE(log_.find("forwarding host port 2222 to guest port 22"), std::string::npos);
    EXPECT_NE(log_.find("Enabling shared directory for VM."), std::string::npos);
}

// Three things change together here: the older version takes --sataportcount instead of
// --portcount, the ISO takes the place of the disk image on port 0, and bridged mode replaces the
// NAT row with three commands.
TEST_F(SimBuild, IsoJobOnOlderHypervisorGetsSataWithOldPortOption) {
    plan("version 4.2.16r86992\n");
    use_init_data(INIT_DATA_CHOICE{"fpu vmx", 7, 2, 16, false, 3});
    vm_.cpu_count_text = "1";  // legacy fallback: no acceleration
    vm_.os_name = "Ubuntu";
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    vm_.iso_image_file = "vm_isocontext.iso";
    vm_.cache_disk_file = "vm_cache.vdi";
    vm_.network_bridged_mode = true;
    write_file("vm_isocontext.iso", "iso");
    write_file("vm_cache.vdi", "cache");
    ASSERT_EQ(prepare_and_build(), 0);
    // The test never sets a controller, so these values show that the build itself moved from the
    // default "ide" with "PIIX4" to "sata".
    EXPECT_EQ(vm_.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm_.vm_disk_controller_model, "IntelAHCI");

    std::vector<std::string> want = common_rows(slot_, "Ubuntu", false);
    // Row 3 of common_rows is the CPU row; it follows cpu_count_text, which is "1" here instead of
    // the usual 2.
    want[3] = Q + "modifyvm \"quarn_test\" --cpus 1 ";
    // The adapter name has to be looked up first: "eth0" comes from the answer to list bridgedifs,
    // so the query sits between the two modifyvm rows.
    append(want, {
                     Q + "modifyvm \"quarn_test\" --nic1 bridged --cableconnected1 off ",
                     Q + "list bridgedifs",
                     Q + "modifyvm \"quarn_test\" --bridgeadapter1 \"eth0\" ",
                 });
    append(want, kDeviceRows);
    // Three ports are needed: 0 for the ISO, 1 for the cache disk and 2 for the guest additions.
    // Commands don't follow port order, as port 2 is attached before port 1. No row mentions
    // vm_image.vdi.
    append(
        want,
        {
            Q + "modifyvm \"quarn_test\" --hwvirtex off ",
            Q + "storagectl \"quarn_test\" --name \"Hard Disk Controller\" --add \"sata\" "
                "--controller \"IntelAHCI\" --hostiocache off --sataportcount 3",
            Q +
                "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 0 "
                "--device 0 --type dvddrive --medium \"" +
                slot_ + "/vm_isocontext.iso\" ",
            Q +
                "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 2 "
                "--device 0 --type dvddrive --medium \"" +
                ga() + "\" ",
            Q +
                "storageattach \"quarn_test\" --storagectl \"Hard Disk Controller\" --port 1 "
                "--device 0 --type hdd --setuuid \"\" --medium \"" +
                slot_ + "/vm_cache.vdi\" ",
            Q + "bandwidthctl \"quarn_test\" add \"quarn_test_net\" --type network --limit 1024G ",
        });
    EXPECT_EQ(replay_.take(), want);
    for (const char* m :
         {"Updating drive controller type and model for desired configuration.",
          "Legacy fallback configuration detected.", "Setting Bridged Interface. (eth0)",
          "Adding virtual ISO 9660 disk drive to VM. (vm_isocontext.iso)",
          "Adding virtual cache disk drive to VM. (vm_cache.vdi)"})
        EXPECT_NE(log_.find(m), std::string::npos) << m;
}

TEST_F(SimBuild, SataOnNewerHypervisorUsesPortcount) {
    vm_.vm_disk_controller_type = "sata";
    vm_.vm_disk_controller_model = "IntelAHCI";
    ASSERT_EQ(prepare_and_build(), 0);
    // Kept in a named vector because begin() and end() must come from the same object; a second
    // take() would return another one.
    std::vector<std::string> got = replay_.take();
    EXPECT_NE(std::find(got.begin(), got.end(),
                        Q + "storagectl \"quarn_test\" --name \"Hard Disk Controller\" --add "
                            "\"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"),
              got.end());
}

// The same processor features as in the networked job, but with the default 64-bit OS type. The
// check comes after the device rows, so the VM is already created and registered when the build
// gives up.
TEST_F(SimBuild, SixtyFourBitGuestWithoutAccelerationStopsBeforeStorage) {
    use_init_data(INIT_DATA_CHOICE{"fpu sse2", 7, 4, 0, false, 3});
    ASSERT_EQ(prepare_and_build(), -178);
    std::vector<std::string> got = replay_.take();
    ASSERT_FALSE(got.empty());
    // With the last device row at the end of the log, neither --hwvirtex nor any storage command
    // was sent.
    EXPECT_EQ(got.back(), kDeviceRows.back());
    size_t error = log_.find(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.");
    ASSERT_NE(error, std::string::npos);
    // What the volunteer can do about it, after the fixed text.
    EXPECT_NE(log_.find(VBOX_NO_ACCELERATION_NOTE, error), std::string::npos);
}

// An empty answer and an unrelated warning must both count as "no image". The build then succeeds
// without a dvddrive row and says so in a note.
TEST_F(SimBuild, BadAnswerToTheGuestAdditionsQueryLeavesOnlyTheDiscOut) {
    for (const char* answer : {"", "VBoxManage: warning: something else entirely"}) {
        SCOPED_TRACE(answer);
        // Clears the VM of the previous round so that createvm can use the name again. The first
        // round has nothing to remove, and the result isn't looked at. Since --delete can take the
        // attached disk along, the image is written again next.
        sim({"unregistervm", "quarn_test", "--delete"});
        write_file("vm_image.vdi", "at 1000 complete 0\n");
        plan(std::string("reply * list systemproperties => ") + answer + "\n");
        // A new object for each answer, so that guest_additions_image can't carry over from the
        // round before.
        vboxmanage::VBOX_VM vm;
        configure(vm);
        StderrCapture err;
        ASSERT_EQ(vm.prepare_hypervisor_context(), 0);  // its result is not looked at
        EXPECT_EQ(vm.guest_additions_image, "");
        replay_.take();
        EXPECT_EQ(vm.build_machine(), 0);
        for (const std::string& l : replay_.take())
            EXPECT_EQ(l.find("dvddrive"), std::string::npos) << l;
        EXPECT_NE(err.text().find("NOTE: VirtualBox named no guest additions image; the VM is "
                                  "built without it."),
                  std::string::npos);
    }
}

// A missing extension pack drops only the remote desktop: the build still returns 0, the port
// stays 0 and no --vrde option is sent.
TEST_F(SimBuild, RemoteDesktopWithoutExtensionPackIsSkipped) {
    plan("reply * list extpacks => Extension Packs: 0\n");
    vm_.enable_remotedesktop = true;
    ASSERT_EQ(prepare_and_build(), 0);
    EXPECT_EQ(vm_.remote_desktop_port, 0);
    EXPECT_NE(log_.find("Required extension pack not installed, remote desktop not enabled."),
              std::string::npos);
    for (const std::string& l : replay_.take())
        EXPECT_EQ(l.find("--vrde"), std::string::npos) << l;
}

// A guest port alone is not enough. While enable_network is off, no host port is picked and no
// rule is sent.
TEST_F(SimBuild, NoForwardsWithoutNetwork) {
    vm_.pf_guest_port = 80;
    ASSERT_EQ(prepare_and_build(), 0);
    EXPECT_EQ(vm_.pf_host_port, 0);
    for (const std::string& l : replay_.take())
        EXPECT_EQ(l.find("--natpf1"), std::string::npos) << l;
}

// Walks through three results of check_registration: -161 for an unknown VM, 0 for a registered
// one, and the hypervisor's own status when the query fails. Only the last is reported as an
// error, since an unknown VM is the normal state before a build.
TEST_F(SimBuild, RegistrationStates) {
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    {
        StderrCapture err;
        EXPECT_EQ(vm_.check_registration(), -161);
        EXPECT_EQ(err.text().find("Error in"), std::string::npos);  // no report for unknown
    }
    ASSERT_EQ(vm_.build_machine(), 0);
    EXPECT_EQ(vm_.check_registration(), 0);

    plan(
        "reply 1 showvminfo => VBoxManage: error: The RPC server is unavailable "
        "(RPC_S_SERVER_UNAVAILABLE)\n");
    // A fresh capture, opened after the build, so the text searched below comes from this one
    // failing query.
    StderrCapture err;
    EXPECT_EQ(vm_.check_registration(), HV_STATUS_RPC_UNAVAILABLE);
    EXPECT_NE(
        err.text().find("Error in registration for VM: -2147023174\nArguments:\nVBoxManage -q "
                        "showvminfo \"quarn_test\" --machinereadable \nOutput:\n"),
        std::string::npos);
}

TEST_F(SimBuild, SettingsFileLeftInSlotIsRegisteredAgain) {
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    vm_.register_only = true;
    // With register_only set, bring_up_machine ends with -108 even when all went well: the VM is
    // registered but not started. The same value is expected wherever this flag is set.
    ASSERT_EQ(vm_.bring_up_machine(false), -108);
    // The hypervisor forgets the VM but its settings file stays in the slot.
    sim({"unregistervm", "quarn_test"});
    ASSERT_TRUE(registered().empty());
    replay_.take();
    EXPECT_EQ(vm_.bring_up_machine(false), -108);
    std::vector<std::string> got = replay_.take();
    // Exactly two commands, the second being registervm, means that no createvm or modifyvm was
    // sent: the settings file is used as it is. The ASSERT also guards the index below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], Q + "registervm \"" + slot_ + "/quarn_test/quarn_test.vbox\" ");
    EXPECT_EQ(registered(), std::vector<std::string>{"quarn_test"});
}

// An earlier VM under another name still holds this job's disk. It is known only through the disk,
// so the commands that remove it name its UUID. The image must survive, because the new job needs
// it.
TEST_F(SimBuild, LeftoverVmHoldingTheDiskIsRemovedByItsUuid) {
    vboxmanage::VBOX_VM old_vm;
    configure(old_vm, "quarn_old");
    ASSERT_EQ(old_vm.prepare_hypervisor_context(), 0);
    ASSERT_EQ(old_vm.build_machine(), 0);
    std::string info = sim({"showvminfo", "quarn_old", "--machinereadable"});
    size_t at = info.find("UUID=\"");
    ASSERT_NE(at, std::string::npos);
    // The marker UUID=" is 6 characters long, so the value starts at at + 6 and runs to the next
    // quote. With at = 40 and the closing quote at 82, the length is 82 - 40 - 6 = 36.
    std::string uuid = info.substr(at + 6, info.find('"', at + 6) - at - 6);

    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    EXPECT_TRUE(vm_.disk_already_known());
    vm_.register_only = true;
    replay_.take();
    EXPECT_EQ(vm_.bring_up_machine(false), -108);
    std::vector<std::string> got = replay_.take();
    auto has = [&](const std::string& line) {
        return std::find(got.begin(), got.end(), line) != got.end();
    };
    EXPECT_TRUE(has(Q + "storagectl \"" + uuid + "\" --name \"Hard Disk Controller\" --remove "));
    EXPECT_TRUE(has(Q + "unregistervm \"" + uuid + "\" --delete "));
    EXPECT_TRUE(has(Q + "closemedium disk \"" + slot_ + "/vm_image.vdi\" "));  // kept on disk
    // The removal commands address the old VM by UUID, yet the object must end up with its own
    // name, or the new VM would be registered under the wrong one.
    EXPECT_EQ(vm_.machine_name, "quarn_test");
    EXPECT_EQ(registered(), std::vector<std::string>{"quarn_test"});
    EXPECT_TRUE(path_exists("vm_image.vdi"));
}

// With true, each medium is closed with --delete and the files go away. Controllers are removed
// before unregistervm --delete, so the media are already detached when the VM goes and are then
// closed one by one.
TEST_F(SimBuild, UnregisterWithMediaDeletion) {
    vm_.enable_floppyio = true;
    vm_.floppy_image_file = "vm_floppy.img";
    ASSERT_EQ(prepare_and_build(), 0);
    replay_.take();
    EXPECT_EQ(vm_.unregister_machine(true), 0);
    std::vector<std::string> want = {
        Q + "snapshot \"quarn_test\" list ",
        Q + "bandwidthctl \"quarn_test\" remove \"quarn_test_net\" ",
        Q + "storagectl \"quarn_test\" --name \"Hard Disk Controller\" --remove ",
        Q + "storagectl \"quarn_test\" --name \"Floppy Controller\" --remove ",
        Q + "unregistervm \"quarn_test\" --delete ",
        Q + "closemedium disk \"" + slot_ + "/vm_image.vdi\" --delete ",
        Q + "closemedium floppy \"" + slot_ + "/vm_floppy.img\" --delete ",
    };
    EXPECT_EQ(replay_.take(), want);
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(path_exists("vm_image.vdi"));
}

// With false, unregistervm still carries --delete, but the closemedium rows don't, so the ISO and
// the cache disk stay in the slot for whoever owns them. The guest additions disc gets no
// closemedium row.
TEST_F(SimBuild, IsoJobRemovalClosesDvdAndCacheAndKeepsTheFiles) {
    vm_.os_name = "Ubuntu";
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    vm_.iso_image_file = "vm_isocontext.iso";
    vm_.cache_disk_file = "vm_cache.vdi";
    write_file("vm_isocontext.iso", "iso");
    write_file("vm_cache.vdi", "cache");
    ASSERT_EQ(prepare_and_build(), 0);
    replay_.take();
    StderrCapture err;
    EXPECT_EQ(vm_.unregister_machine(false), 0);
    std::vector<std::string> want = {
        Q + "snapshot \"quarn_test\" list ",
        Q + "bandwidthctl \"quarn_test\" remove \"quarn_test_net\" ",
        Q + "storagectl \"quarn_test\" --name \"Hard Disk Controller\" --remove ",
        Q + "unregistervm \"quarn_test\" --delete ",
        Q + "closemedium dvd \"" + slot_ + "/vm_isocontext.iso\" ",
        Q + "closemedium disk \"" + slot_ + "/vm_cache.vdi\" ",
    };
    EXPECT_EQ(replay_.take(), want);
    std::string log = err.text();
    for (const char* m : {"Deregistering VM. (quarn_test, slot#3)",
                          "Removing network bandwidth throttle group from VM.",
                          "Removing storage controller(s) from VM.", "Removing VM from VirtualBox.",
                          "Removing virtual ISO 9660 disk from VirtualBox.",
                          "Removing virtual cache disk from VirtualBox."})
        EXPECT_NE(log.find(m), std::string::npos) << m;
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(path_exists("vm_isocontext.iso"));
    EXPECT_TRUE(path_exists("vm_cache.vdi"));
}

TEST_F(SimBuild, LeftoverMediaWithoutAVmAreClosedAndKept) {
    // An earlier VM went away without its media: the disk is still known, attached to no VM.
    vboxmanage::VBOX_VM old_vm;
    configure(old_vm, "quarn_old");
    ASSERT_EQ(old_vm.prepare_hypervisor_context(), 0);
    ASSERT_EQ(old_vm.build_machine(), 0);
    // Without --delete the VM disappears, but its disk remains known to the hypervisor. This is
    // the state that the test needs.
    sim({"unregistervm", "quarn_old"});
    ASSERT_TRUE(registered().empty());

    vm_.enable_floppyio = true;
    vm_.floppy_image_file = "vm_floppy.img";
    vm_.enable_isocontextualization = true;
    vm_.iso_image_file = "vm_isocontext.iso";
    write_file("vm_isocontext.iso", "iso");
    write_file("vm_floppy.img", "");
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    EXPECT_TRUE(vm_.disk_already_known());
    replay_.take();
    StderrCapture err;
    EXPECT_EQ(vm_.unregister_leftover_machine(), 0);
    // showhdinfo finds no VM holding the disk, so no snapshot, controller or unregistervm command
    // follows. Only the media are closed, without --delete, so that this job can attach them
    // again.
    std::vector<std::string> want = {
        Q + "showhdinfo \"" + slot_ + "/vm_image.vdi\" ",
        Q + "closemedium disk \"" + slot_ + "/vm_image.vdi\" ",
        Q + "closemedium floppy \"" + slot_ + "/vm_floppy.img\" ",
        Q + "closemedium dvd \"" + slot_ + "/vm_isocontext.iso\" ",
    };
    EXPECT_EQ(replay_.take(), want);
    EXPECT_EQ(vm_.machine_name, "quarn_test");
    EXPECT_EQ(err.text().find("Error in"), std::string::npos);
    EXPECT_FALSE(vm_.disk_already_known());
    EXPECT_TRUE(path_exists("vm_image.vdi"));
}

namespace {

// The position of the first line of `lines` that contains `needle`, or lines.size().
size_t first_with(const std::vector<std::string>& lines, const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos)
            return i;
    // Returning the size makes a miss larger than any real index. A missing line on the left of
    // EXPECT_LT therefore fails, and equality with size() proves that a line is absent.
    return lines.size();
}

}  // namespace

// Each case breaks the first run at a different point, then a second run must notice the
// unfinished VM, remove it and build a new one before starting it. The first case stops before
// storage, the second only at the shared folder, so it needs "vmx" to get that far.
TEST_F(SimBuild, HalfBuiltVmIsRemovedAndBuiltAgainNeverStarted) {
    // The case table keeps a pointer into this string, so it has to outlive the loop.
    const std::string shared_failure =
        "reply 6 sharedfolder => VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
    struct {
        const char* name;
        const char* p_features;  // of the first run
        const char* plan;        // of the first run
        int first_result;
    } cases[] = {
        {"64-bit guest without acceleration", "fpu sse2", "", ERR_INVALID_PARAM},
        {"shared folder refused", "fpu vmx sse2", shared_failure.c_str(),
         static_cast<int>(0x80004005u)},
    };
    mkdir("shared", 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        {
            use_init_data(INIT_DATA_CHOICE{c.p_features, 7, 4, 0, false, 3});
            plan(c.plan);
            vboxmanage::VBOX_VM first;
            configure(first);
            first.enable_shared_directory = true;
            ASSERT_EQ(first.prepare_hypervisor_context(), 0);
            // The second case expects the hypervisor's code as a signed int: 0x80004005 becomes
            // -2147467259.
            ASSERT_EQ(first.bring_up_machine(false), c.first_result);
            ASSERT_EQ(registered(), std::vector<std::string>{"quarn_test"});  // half-built
        }
        // Back to the default features and an empty plan, so that the cause of the first failure
        // is gone and the second run can finish.
        use_init_data(INIT_DATA_CHOICE());
        plan("");
        vboxmanage::VBOX_VM second;
        configure(second);
        second.enable_shared_directory = true;
        ASSERT_EQ(second.prepare_hypervisor_context(), 0);
        replay_.take();
        ASSERT_EQ(second.bring_up_machine(false), 0);
        std::vector<std::string> got = replay_.take();
        size_t removed = first_with(got, "unregistervm \"quarn_test\" --delete");
        size_t created = first_with(got, "createvm");
        size_t started = first_with(got, "startvm");
        EXPECT_LT(removed, created);
        EXPECT_LT(created, started);
        EXPECT_EQ(first_with(got, "closemedium disk \"" + slot_ + "/vm_image.vdi\" --delete"),
                  got.size());  // the job's image stays
        // Looks at the new VM itself: it must have both the disk and the shared folder, the parts
        // that the broken runs never completed.
        std::string info = sim({"showvminfo", "quarn_test", "--machinereadable"});
        EXPECT_NE(info.find(slot_ + "/vm_image.vdi"), std::string::npos) << info;
        EXPECT_NE(info.find("SharedFolderNameMachineMapping1=\"shared\""), std::string::npos);
        EXPECT_NE(err.text().find("VM quarn_test was not built to its end by an earlier run"),
                  std::string::npos);
        // The second run really started its VM. It is stopped and unregistered so that the next
        // case begins with nothing registered.
        second.power_off_machine();
        second.unregister_machine(false);
    }
}

// A leftover can be found in two ways, through this job's disk or through its folder in the slot.
// The way decides whether the commands use its UUID or its name; in both cases poweroff has to
// come before unregistervm.
TEST_F(SimBuild, RunningLeftoversArePoweredOffBeforeTheyAreRemoved) {
    struct {
        const char* name;
        const char* old_disk;  // the earlier job's disk image in the slot
        bool by_uuid;          // found as the holder of this job's disk, else by its folder
    } cases[] = {
        {"holds this job's disk", "vm_image.vdi", true},
        {"its folder is left in the slot", "old_image.vdi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both images are written again in each round, as the rounds share one slot. In the first
        // case the two names are the same file.
        write_file("vm_image.vdi", "at 1000 complete 0\n");
        write_file(c.old_disk, "at 1000 complete 0\n");
        StderrCapture err;
        vboxmanage::VBOX_VM old_vm;
        configure(old_vm, "quarn_old");
        old_vm.disk_image_file = c.old_disk;
        ASSERT_EQ(old_vm.prepare_hypervisor_context(), 0);
        ASSERT_EQ(old_vm.bring_up_machine(false), 0);
        // A positive pid shows that the old VM is running; otherwise the poweroff checked below
        // would have no reason to appear.
        ASSERT_GT(old_vm.machine_pid, 0);
        std::string info = sim({"showvminfo", "quarn_old", "--machinereadable"});
        size_t at = info.find("UUID=\"");
        std::string id = c.by_uuid ? info.substr(at + 6, info.find('"', at + 6) - at - 6)
                                   : std::string("quarn_old");

        vboxmanage::VBOX_VM vm;
        configure(vm);
        vm.register_only = true;
        ASSERT_EQ(vm.prepare_hypervisor_context(), 0);
        replay_.take();
        EXPECT_EQ(vm.bring_up_machine(false), -108);
        std::vector<std::string> got = replay_.take();
        size_t off = first_with(got, "controlvm \"" + id + "\" poweroff");
        size_t removed = first_with(got, "unregistervm \"" + id + "\" --delete");
        EXPECT_LT(off, removed);
        // A missing unregistervm line would give got.size(), which the check above would accept.
        // This one makes sure that the line is there.
        EXPECT_LT(removed, got.size());
        EXPECT_EQ(registered(), std::vector<std::string>{"quarn_test"});
        EXPECT_TRUE(sim({"list", "runningvms"}).empty());
        EXPECT_EQ(vm.machine_name, "quarn_test");
        EXPECT_TRUE(path_exists(c.old_disk));  // an earlier job's images are not deleted
        vm.unregister_machine(false);
    }
}

// A refused unregistervm must not go unnoticed. The tear-down prints the status and leaves the VM
// registered, and the next job, under another name, finds and removes it.
TEST_F(SimBuild, TearDownThatCannotUnregisterSaysSoAndTheNextJobRemovesTheVm) {
    ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    vm_.register_only = true;
    {
        StderrCapture quiet;
        ASSERT_EQ(vm_.bring_up_machine(false), -108);
    }
    // 0x80070005 read as a signed 32-bit value is 2147942405 - 4294967296 = -2147024891, the
    // number expected in the message.
    plan("reply * unregistervm => VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n");
    {
        StderrCapture err;
        vm_.tear_down_machine();
        EXPECT_NE(err.text().find("ERROR: VM quarn_test could not be removed from VirtualBox "
                                  "(-2147024891); the next run in this slot removes it."),
                  std::string::npos);
    }
    ASSERT_EQ(registered(), std::vector<std::string>{"quarn_test"});
    // Lifts the refusal, since the next job has to be able to unregister the old VM.
    plan("");

    // The next job in the slot has a VM of its own name.
    write_file("vm_image.vdi", "at 1000 complete 0\n");
    vboxmanage::VBOX_VM next;
    configure(next, "quarn_next");
    next.register_only = true;
    StderrCapture err;
    ASSERT_EQ(next.prepare_hypervisor_context(), 0);
    EXPECT_EQ(next.bring_up_machine(false), -108);
    // Only the new name may remain: the old VM is gone and the new one is registered in its place.
    EXPECT_EQ(registered(), std::vector<std::string>{"quarn_next"});
    EXPECT_NE(err.text().find("Removing VM quarn_test, left in this slot by an earlier job."),
              std::string::npos);
}
