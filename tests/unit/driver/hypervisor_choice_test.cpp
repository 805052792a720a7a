// The job file's choice of hypervisor, read before the VM object exists.
#include "driver/hypervisor_choice.h"

#include <gtest/gtest.h>

#include <memory>

#include "driver_test_util.h"
#if GK_QEMU_BACKEND
#include "hypervisor/qemu/qemu_vm.h"
#endif
#include "hypervisor/vbox_vm.h"

namespace {

// The names are matched exactly. Capitals and a trailing blank both count, so "QEMU" and "qemu "
// are unknown rather than a second spelling of qemu.
TEST(HypervisorKind, NamesAndTheirBackends) {
    struct {
        const char* value;
        HYPERVISOR_KIND kind;
    } cases[] = {
        {"", HYPERVISOR_KIND::virtualbox},        {"virtualbox", HYPERVISOR_KIND::virtualbox},
        {"qemu", HYPERVISOR_KIND::qemu},          {"QEMU", HYPERVISOR_KIND::unknown},
        {"kvm", HYPERVISOR_KIND::unknown},        {"qemu ", HYPERVISOR_KIND::unknown},
        {"VirtualBox", HYPERVISOR_KIND::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hypervisor_kind(c.value), c.kind) << "'" << c.value << "'";
}

using HypervisorChoice = SlotDirTest;

// The steps share one slot folder and each rewrites vbox_job.xml, so their order matters.
TEST_F(HypervisorChoice, ReadsOnlyTheHypervisorElement) {
    EXPECT_EQ(read_job_hypervisor(), "") << "no job file";
    write_file("vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n");
    EXPECT_EQ(read_job_hypervisor(), "");
    // The blanks around the value are trimmed here, since hypervisor_kind would not accept " qemu
    // ". The nested port_forward element ahead of it must not stop the search.
    write_file("vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<port_forward><host_port>1</host_port>"
               "</port_forward>\n<hypervisor> qemu </hypervisor>\n</vbox_job>\n");
    EXPECT_EQ(read_job_hypervisor(), "qemu");
    // Through a logical-name link file, as a project may ship the job file.
    write_file("real_job.xml", "<vbox_job><hypervisor>virtualbox</hypervisor></vbox_job>\n");
    // vbox_job.xml now holds nothing but the link, so "virtualbox" can only come from
    // real_job.xml.
    write_file("vbox_job.xml", "<soft_link>real_job.xml</soft_link>\n");
    EXPECT_EQ(read_job_hypervisor(), "virtualbox");
}

TEST_F(HypervisorChoice, CreatesTheBackendTheJobAsksFor) {
    std::unique_ptr<VBOX_BASE> vm;
#if GK_QEMU_BACKEND
    write_file("vbox_job.xml", "<vbox_job><hypervisor>qemu</hypervisor></vbox_job>\n");
    vm.reset(create_job_machine());
    // Both backends name their class VBOX_VM, in different namespaces. dynamic_cast gives null for
    // the wrong one, which makes this a check of the backend and not only of a non-null result.
    EXPECT_NE(dynamic_cast<qemu::VBOX_VM*>(vm.get()), nullptr);
#endif
    write_file("vbox_job.xml", "<vbox_job><os_name>Linux26</os_name></vbox_job>\n");
    // The new object is created before reset deletes the old one, so two VM objects exist for a
    // moment.
    vm.reset(create_job_machine());
    EXPECT_NE(dynamic_cast<vboxmanage::VBOX_VM*>(vm.get()), nullptr);
}

#if !GK_QEMU_BACKEND
TEST_F(HypervisorChoice, QemuInABuildWithoutItsBackendEndsTheRunWithAClearError) {
    write_file("vbox_job.xml", "<vbox_job><hypervisor>qemu</hypervisor></vbox_job>\n");
    // An exit status keeps only the low eight bits, so an end with -178 is seen as 256 - 178 = 78.
    // EXPECT_EXIT runs the call in a child process and matches the text against its stderr.
    EXPECT_EXIT(create_job_machine(), ::testing::ExitedWithCode(256 - 178),
                "built without the QEMU backend");
}
#endif

TEST_F(HypervisorChoice, UnknownHypervisorEndsTheRunWithAClearError) {
    write_file("vbox_job.xml", "<vbox_job><hypervisor>xen</hypervisor></vbox_job>\n");
    EXPECT_EXIT(create_job_machine(), ::testing::ExitedWithCode(256 - 178),
                "unknown hypervisor 'xen' in vbox_job.xml");
}

}  // namespace
