// The client's controls on a real guest: suspend and resume, the network cable; and the guest's
// own failures (a panic) and KVM's.
#include <fcntl.h>
#include <unistd.h>

#include "qemu_harness.h"

namespace {

using ClientControl = QemuJobTest;

TEST_F(ClientControl, NoGuestProgressWhileSuspended) {
    REQUIRE_QEMU();
    prepare_slot();
    control_script("run 1 at 18 suspend\nrun 1 at 28 resume\n");
    // Steps that reach the host, by the session's clock.
    std::vector<std::pair<double, size_t>> seen;
    CLIENT_OUTCOME r = run_session("steps=20,step=1", {}, [&](double seconds) {
        seen.emplace_back(seconds, guest_steps().size());
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    size_t at_suspend = 0, at_resume = 0;
    for (const auto& s : seen) {
        if (s.first <= 19.5)
            at_suspend = s.second;  // a step under way at the pause may still land
        if (s.first <= 27.5)
            at_resume = s.second;
    }
    EXPECT_GT(at_suspend, 0u) << "the guest ran before the suspension";
    EXPECT_EQ(at_resume, at_suspend) << "the guest made progress while suspended";
    std::string log = job_log();
    EXPECT_NE(log.find("(old = 'running', new = 'paused')"), std::string::npos);
    EXPECT_EQ(guest_steps().size(), 20u);
}

TEST_F(ClientControl, NetworkCableFollowsTheClient) {
    REQUIRE_QEMU();
    prepare_slot("<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
    control_script("run 1 at 18 suspend_network\nrun 1 at 26 resume_network\n");
    int port = 0;
    bool before = false, during = false, after = false;
    CLIENT_OUTCOME r = run_session("steps=24,step=1", {}, [&](double seconds) {
        if (port == 0) {
            std::string checkpoint = slot_file("vbox_checkpoint.xml");
            size_t at = checkpoint.find("<webapi_port>");
            if (at != std::string::npos)
                port = atoi(checkpoint.c_str() + at + 13);
            return;
        }
        // The client's change reaches the VM with its next heartbeat and the next pass: up to
        // two seconds, more on a busy host.
        bool answered = http_get(port, 0.8).find("guest ok") != std::string::npos;
        if (seconds < 17.5)
            before = before || answered;
        else if (seconds > 21 && seconds < 25.5)
            during = during || answered;
        else if (seconds > 29)
            after = after || answered;
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_NE(port, 0) << "no forwarded port in the checkpoint";
    EXPECT_TRUE(before) << "the guest's web page was not reachable through the forward";
    EXPECT_FALSE(during) << "reachable with the cable disconnected";
    EXPECT_TRUE(after) << "not reachable again after the cable was connected";
    // The guest's own view of the link: up, down, up again.
    std::string carriers;
    for (const GUEST_STEP& s : guest_steps()) {
        char c = s.carrier == 1 ? 'u' : s.carrier == 0 ? 'd' : '?';
        if (carriers.empty() || carriers.back() != c)
            carriers += c;
    }
    EXPECT_EQ(carriers, "udu");
    std::string log = job_log();
    EXPECT_NE(log.find("Disabling network access for VM."), std::string::npos);
}

TEST_F(ClientControl, CpuCapHoldsTheVmBack) {
    REQUIRE_QEMU();
    prepare_slot();
    // A guest that burns its processor; TCG burns the host's all the time anyway.
    double started = -1, ended = -1;
    CLIENT_OUTCOME r =
        run_session("steps=4,step=1,mode=burn", {"--set", "cpu_usage_limit=50"}, [&](double s) {
            if (started < 0 && s >= 8)
                started = qemu_cpu_seconds();
            if (ended < 0 && s >= 18)
                ended = qemu_cpu_seconds();
        });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_GE(started, 0);
    ASSERT_GE(ended, 0) << "the VM ended before the measurement did";
    EXPECT_LT((ended - started) / 10, 0.75) << "QEMU used more than its cap of one processor";
    std::string log = job_log();
    EXPECT_NE(log.find("Setting CPU throttle for VM. (50%)"), std::string::npos);
    EXPECT_EQ(log.find("new = 'paused'"), std::string::npos)
        << "the cap's pauses are no pause of the VM";
}

TEST_F(ClientControl, GuestPanicEndsTheJobAsACrash) {
    REQUIRE_QEMU();
    prepare_slot();
    CLIENT_OUTCOME r = run_session("steps=10,step=1,panic=2");
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "194");
    EXPECT_EQ(r.number("runs"), 1);
    std::string log = job_log();
    EXPECT_NE(log.find("QEMU reports a guest panic."), std::string::npos);
    EXPECT_NE(log.find("new = 'gurumeditation'"), std::string::npos);
    EXPECT_NE(log.find("VM Premature Shutdown Detected."), std::string::npos);
    EXPECT_EQ(guest_steps().size(), 2u);
}

TEST_F(ClientControl, KvmThatCannotRunTheGuestGivesWayToTcg) {
    REQUIRE_QEMU();
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "no usable /dev/kvm on this host";
    close(fd);
    kvm_allowed = true;
    prepare_slot();
    CLIENT_OUTCOME r = run_session("steps=4,step=1");
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    std::string log = job_log();
    EXPECT_NE(log.find("Using KVM hardware acceleration for VM."), std::string::npos);
    if (log.find("KVM can't run this VM") != std::string::npos) {
        // A KVM that opens but fails on the guest (nested, as on many CI machines): a
        // temporary exit, and the next run uses TCG.
        EXPECT_EQ(r.number("runs"), 2);
        EXPECT_NE(r.output.find("Forign VM Hypervisor locked hardware acceleration features."),
                  std::string::npos);
    } else {
        EXPECT_EQ(r.number("runs"), 1) << "KVM ran the guest";
    }
    EXPECT_EQ(guest_steps().size(), 4u);
}

}  // namespace
