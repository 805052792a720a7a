// The client's controls on a real guest: suspend and resume, the network cable; and the guest's
// own failures (a panic) and KVM's.
#include <fcntl.h>
#include <unistd.h>

#include "qemu_harness.h"

namespace {

using ClientControl = QemuJobTest;

// The session's time at which the job log first held text, -1 until then.
struct LOG_WATCH {
    std::string text;
    int occurrence = 1;
    double seen_at = -1;
    void look(const std::string& log, double seconds) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        if (seen_at < 0 && n >= occurrence)
            seen_at = seconds;
    }
};

TEST_F(ClientControl, NoGuestProgressWhileSuspended) {
    REQUIRE_QEMU();
    prepare_slot();
    // Suspended once the guest is under way, however long its boot took.
    control_script("run 1 when fraction 0.2 suspend\nrun 1 at 32 resume\n");
    LOG_WATCH paused{"(old = 'running', new = 'paused')"};
    LOG_WATCH resumed{"(old = 'paused', new = 'running')"};
    std::vector<std::pair<double, size_t>> seen;  // steps that reached the host, by time
    CLIENT_OUTCOME r = run_session("steps=16,step=1", {}, [&](double seconds) {
        std::string log = job_log();
        paused.look(log, seconds);
        resumed.look(log, seconds);
        seen.emplace_back(seconds, guest_steps().size());
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_GE(paused.seen_at, 0) << "the VM was never paused";
    ASSERT_GT(resumed.seen_at, paused.seen_at + 5) << "too short a suspension to tell";
    size_t at_pause = 0, at_resume = 0;
    for (const auto& s : seen) {
        if (s.first <= paused.seen_at + 1.5)
            at_pause = s.second;  // a step under way at the pause may still land
        // The state change is logged by the pass after the one that resumed the VM.
        if (s.first < resumed.seen_at - 1.5)
            at_resume = s.second;
    }
    EXPECT_GT(at_pause, 0u) << "the guest ran before the suspension";
    EXPECT_EQ(at_resume, at_pause) << "the guest made progress while suspended";
    EXPECT_EQ(guest_steps().size(), 16u);
}

TEST_F(ClientControl, NetworkCableFollowsTheClient) {
    REQUIRE_QEMU();
    prepare_slot("<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
    control_script(
        "run 1 when fraction 0.25 suspend_network\nrun 1 when fraction 0.6 resume_network\n");
    // The job log tells when the cable went: the first pass connected it, the client's
    // suspension disconnected it, its resumption connected it again.
    LOG_WATCH down{"Disabling network access for VM."};
    LOG_WATCH up_again{"Enabling network access for VM.", 2};
    int port = 0;
    bool before = false, during = false, after = false;
    CLIENT_OUTCOME r = run_session("steps=24,step=1", {}, [&](double seconds) {
        std::string log = job_log();
        down.look(log, seconds);
        up_again.look(log, seconds);
        if (port == 0) {
            std::string checkpoint = slot_file("vbox_checkpoint.xml");
            size_t at = checkpoint.find("<webapi_port>");
            if (at != std::string::npos)
                port = atoi(checkpoint.c_str() + at + 13);
            return;
        }
        bool answered = http_get(port, 0.8).find("guest ok") != std::string::npos;
        if (down.seen_at < 0)
            before = before || answered;
        else if (seconds > down.seen_at + 1 && up_again.seen_at < 0)
            during = during || answered;
        else if (up_again.seen_at >= 0 && seconds > up_again.seen_at + 1)
            after = after || answered;
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_NE(port, 0) << "no forwarded port in the checkpoint";
    ASSERT_GE(down.seen_at, 0) << "the cable was never disconnected";
    ASSERT_GE(up_again.seen_at, 0) << "the cable was never connected again";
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
    // What the host's KVM did is remembered for the user: here, for this test only.
    std::string cache = root + "/cache";
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    prepare_slot();
    CLIENT_OUTCOME r = run_session("steps=4,step=1");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    std::string log = job_log();
    EXPECT_NE(log.find("Using KVM hardware acceleration for VM."), std::string::npos);
    if (log.find("KVM can't run this VM") != std::string::npos) {
        // A KVM that opens but fails on the guest (nested, as on many CI machines): the same
        // run goes on under TCG, and the user's next VMs start under TCG.
        EXPECT_EQ(r.number("runs"), 1);
        EXPECT_EQ(r.output.find("Forign VM Hypervisor"), std::string::npos);
        EXPECT_EQ(access((cache + "/guestkeeper/qemu-kvm-unusable").c_str(), R_OK), 0);
    } else {
        EXPECT_EQ(r.number("runs"), 1) << "KVM ran the guest";
    }
    EXPECT_EQ(guest_steps().size(), 4u);
}

}  // namespace
