// QEMU's run states as the VM object's flags, and the host facts the backend reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hypervisor/qemu/qemu_host.h"
#include "hypervisor/qemu/qemu_state.h"
#include "qemu_test_support.h"

namespace {

TEST(QemuState, StatusesAsFlags) {
    // One row for each QEMU status: the name shown for it, then the flags in the order online,
    // paused, saving, restoring, crashed. In these rows a crashed VM is not online, while a
    // paused, saving or restoring one is.
    struct {
        const char* status;
        const char* name;
        bool online, paused, saving, restoring, crashed;
    } cases[] = {
        {"running", "running", true, false, false, false, false},
        {"paused", "paused", true, true, false, false, false},
        {"prelaunch", "starting", true, false, false, false, false},
        {"inmigrate", "restoring", true, false, false, true, false},
        {"restore-vm", "restoring", true, false, false, true, false},
        {"save-vm", "saving", true, false, true, false, false},
        {"finish-migrate", "saving", true, false, true, false, false},
        {"suspended", "running", true, false, false, false, false},
        {"shutdown", "poweroff", false, false, false, false, false},
        {"guest-panicked", "gurumeditation", false, false, false, false, true},
        {"internal-error", "gurumeditation", false, false, false, false, true},
        {"io-error", "gurumeditation", false, false, false, false, true},
    };
    for (const auto& c : cases) {
        // The second argument is left out here, so "io-error" counts as a crash in this table. The
        // checks after the loop give the same status with the argument set to true.
        QEMU_STATE s = state_from_status(c.status);
        EXPECT_EQ(s.name, c.name) << c.status;
        EXPECT_EQ(s.is_online, c.online) << c.status;
        EXPECT_EQ(s.is_paused, c.paused) << c.status;
        EXPECT_EQ(s.is_saving, c.saving) << c.status;
        EXPECT_EQ(s.is_restoring, c.restoring) << c.status;
        EXPECT_EQ(s.is_crashed, c.crashed) << c.status;
        EXPECT_TRUE(s.known) << c.status;
    }
    // A state of a later QEMU: the process answers, so the VM counts as there.
    QEMU_STATE later = state_from_status("hibernating");
    // An unknown status keeps QEMU's own word as its name, and known is false so that a caller can
    // tell it from the statuses in the table.
    EXPECT_FALSE(later.known);
    EXPECT_TRUE(later.is_online);
    EXPECT_EQ(later.name, "hibernating");

    // A write that met a full host disk stops the VM with the same status: a pause, not a crash.
    QEMU_STATE full = state_from_status("io-error", true);
    EXPECT_EQ(full.name, "paused");
    EXPECT_TRUE(full.is_online);
    EXPECT_TRUE(full.is_paused);
    EXPECT_FALSE(full.is_crashed);
    // The disk-full argument must not disturb a status that is a pause anyway.
    EXPECT_TRUE(state_from_status("paused", true).is_paused);

    // These three states come from no QEMU status; they describe a VM whose process is not there.
    // None may look online, and only the aborted one is checked as a crash.
    EXPECT_EQ(powered_off_state().name, "poweroff");
    EXPECT_FALSE(powered_off_state().is_online);
    EXPECT_EQ(saved_state().name, "saved");
    EXPECT_TRUE(aborted_state().is_crashed);
    EXPECT_FALSE(aborted_state().is_online);
}

TEST(QemuHost, VersionOutputs) {
    // The rows cover a distribution's suffix after the number, a missing third part that reads as
    // 0, and a warning line ahead of the version. Version 6.0.0 is accepted and 5.2.0 refused, so
    // the limit lies between them.
    struct {
        const char* output;
        bool found;
        int major, minor, micro;
        bool supported;
    } cases[] = {
        {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)\nCopyright (c) 2003-2022 "
         "Fabrice Bellard and the QEMU Project developers\n",
         true, 7, 2, 22, true},
        {"QEMU emulator version 6.0.0\n", true, 6, 0, 0, true},
        {"QEMU emulator version 5.2.0 (Debian 1:5.2+dfsg-11+deb11u2)\n", true, 5, 2, 0, false},
        {"QEMU emulator version 8.2\n", true, 8, 2, 0, true},
        {"qemu-system-x86_64: warning: something\nQEMU emulator version 9.1.3\n", true, 9, 1, 3,
         true},
        {"", false, 0, 0, 0, false},
        {"QEMU emulator version x.y\n", false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        int major = 0, minor = 0, micro = 0;
        EXPECT_EQ(parse_qemu_version(c.output, major, minor, micro), c.found) << c.output;
        // Without a version the three numbers mean nothing, so they are not compared.
        if (!c.found)
            continue;
        EXPECT_EQ(major, c.major) << c.output;
        EXPECT_EQ(minor, c.minor) << c.output;
        EXPECT_EQ(micro, c.micro) << c.output;
        EXPECT_EQ(qemu_version_supported(major, minor), c.supported) << c.output;
    }
}

TEST(QemuHost, KvmDeviceThatIsNotKvm) {
    std::string why;
    // Two kinds of failure are covered: a path that can't be opened, where the reason has to name
    // the path, and a device that opens but does not answer as KVM.
    EXPECT_FALSE(kvm_usable("/nonexistent/kvm", why));
    EXPECT_NE(why.find("can't open /nonexistent/kvm"), std::string::npos) << why;
    EXPECT_FALSE(kvm_usable("/dev/null", why)) << "a device that does not speak the KVM API";
}

}  // namespace

TEST(QemuHost, AKvmFailureIsRememberedForADayThenTriedAgain) {
    qemu_test::ScratchDir dir;
    // The folders below the scratch directory do not exist yet, so remembering the failure has to
    // create them.
    std::string file = dir.path() + "/cache/guestkeeper/qemu-kvm-unusable";
    std::string why;
    EXPECT_FALSE(kvm_remembered_unusable(file, 1000, why)) << "nothing remembered yet";
    remember_kvm_unusable(file, 1000, "status internal-error");
    // The record is stamped 1000 and holds from that second up to, but not including, 1000 +
    // KVM_RECHECK_SECONDS. This line and the next check fall on either side of that end.
    EXPECT_TRUE(kvm_remembered_unusable(file, 1000 + KVM_RECHECK_SECONDS - 1, why));
    EXPECT_EQ(why, "status internal-error");
    EXPECT_FALSE(kvm_remembered_unusable(file, 1000 + KVM_RECHECK_SECONDS, why))
        << "tried again after a day";
    // At time 999 the stamp of 1000 lies ahead, as after the host's clock was set back. Were it
    // believed, KVM could stay ruled out for longer than the recheck time.
    EXPECT_FALSE(kvm_remembered_unusable(file, 999, why)) << "a stamp from the future is no fact";
    forget_kvm_unusable(file);
    EXPECT_FALSE(kvm_remembered_unusable(file, 1000, why));
    // Content that does not start with a time counts as no record, so a damaged file can't keep
    // KVM switched off.
    qemu_test::write_file(file, "not a time\n");
    EXPECT_FALSE(kvm_remembered_unusable(file, 1000, why));
    EXPECT_FALSE(kvm_remembered_unusable("", 1000, why));
}

TEST(QemuHost, KvmMemoryLivesInTheUsersCache) {
    // The environment belongs to the whole process, so the old values are kept for the tests that
    // run later. They are copied into strings because setenv may invalidate what getenv returned.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    const char* xdg = getenv("XDG_CACHE_HOME");
    std::string saved_xdg = xdg ? xdg : "";
    setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(kvm_memory_file(), "/x/cache/guestkeeper/qemu-kvm-unusable");
    // A relative XDG_CACHE_HOME is ignored and HOME decides instead; otherwise the file's place
    // would change with the working directory.
    setenv("XDG_CACHE_HOME", "relative", 1);
    setenv("HOME", "/home/quarn", 1);
    EXPECT_EQ(kvm_memory_file(), "/home/quarn/.cache/guestkeeper/qemu-kvm-unusable");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("HOME");
    EXPECT_EQ(kvm_memory_file(), "") << "nowhere to keep it";
    // Both variables are unset at this point, so one that was not set before simply stays that
    // way. The pointer xdg only tells whether there was a value; the value itself comes from the
    // copy.
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
    if (xdg)
        setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
}
