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
    // Suspended once the guest is under way, however long its boot took; resumed once the
    // suspension has been watched long enough to show steps that did not come.
    control_script("run 1 when fraction 0.2 suspend\nrun 1 when file " + cue_path("resume") +
                   " resume\n");
    LOG_WATCH paused{"(old = 'running', new = 'paused')"};
    LOG_WATCH resumed{"(old = 'paused', new = 'running')"};
    // The steps when the pause had settled (a step under way at the pause may still land) and
    // when the resumption was asked for.
    long at_pause = -1, at_resume = -1;
    double settled_at = -1;
    CLIENT_OUTCOME r = run_session("steps=16,step=1", {}, [&](double seconds) {
        std::string log = job_log();
        paused.look(log, seconds);
        resumed.look(log, seconds);
        long steps = static_cast<long>(guest_steps().size());
        if (!paused.seen() || at_resume >= 0)
            return;
        if (at_pause < 0 && seconds >= paused.seen_at + 1) {
            at_pause = steps;
            settled_at = seconds;
        } else if (at_pause >= 0 && seconds >= settled_at + 6) {
            at_resume = steps;
            give_cue("resume");
        }
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_TRUE(paused.seen()) << "the VM was never paused";
    ASSERT_GE(at_resume, 0) << "the session ended while suspended";
    EXPECT_GT(resumed.seen_at, paused.seen_at) << "the VM was never resumed";
    EXPECT_GT(at_pause, 0) << "the guest ran before the suspension";
    EXPECT_EQ(at_resume, at_pause) << "the guest made progress while suspended";
    EXPECT_EQ(guest_steps().size(), 16u);
}

TEST_F(ClientControl, NetworkCableFollowsTheClient) {
    REQUIRE_QEMU();
    prepare_slot("<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
    control_script(
        "run 1 when fraction 0.25 suspend_network\nrun 1 when fraction 0.6 resume_network\n");
    // The job log tells when the cable is to go: the first pass connected it, the client's
    // suspension disconnects it, its resumption connects it again. Each line comes before
    // the change; the guest's own steps show the link it has.
    const std::string down_line = "Disabling network access for VM.";
    const std::string up_line = "Enabling network access for VM.";
    int port = 0;
    bool before = false, during = false, after = false;
    CLIENT_OUTCOME r = run_session("steps=24,step=1", {}, [&](double) {
        if (port == 0) {
            std::string checkpoint = slot_file("vbox_checkpoint.xml");
            size_t at = checkpoint.find("<webapi_port>");
            if (at != std::string::npos)
                port = atoi(checkpoint.c_str() + at + 13);
            return;
        }
        bool down_asked = job_log().find(down_line) != std::string::npos;
        std::string links;  // the guest's link at each step, runs of one collapsed: "udu"
        for (const GUEST_STEP& s : guest_steps()) {
            char c = s.carrier == 1 ? 'u' : s.carrier == 0 ? 'd' : '?';
            if (links.empty() || links.back() != c)
                links += c;
        }
        bool answered = http_get(port, 3).find("guest ok") != std::string::npos;
        // Read again: the cable may have come back while the request waited.
        bool up_asked = count_of(job_log(), up_line) >= 2;
        if (!down_asked)
            before = before || answered;
        else if (links.find('d') != std::string::npos && !up_asked)
            during = during || answered;
        else if (links.find("du") != std::string::npos)
            after = after || answered;
    });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_NE(port, 0) << "no forwarded port in the checkpoint";
    std::string log = job_log();
    ASSERT_NE(log.find(down_line), std::string::npos) << "the cable was never disconnected";
    ASSERT_GE(count_of(log, up_line), 2) << "the cable was never connected again";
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
    // A guest that burns its processor until it is let go; TCG burns the host's all the time
    // anyway. The measurement starts once the cap is set and the guest has taken a step, and
    // spans some seconds of the guest's burning.
    double cpu_from = -1, cpu_to = -1, from = -1, to = -1;
    CLIENT_OUTCOME r = run_session(
        "steps=300,step=1,mode=burn,stopon=stop", {"--set", "cpu_usage_limit=50"},
        [&](double seconds) {
            if (to >= 0)
                return;
            if (from < 0) {
                if (job_log().find("Setting CPU throttle for VM. (50%)") != std::string::npos &&
                    !guest_steps().empty() && (cpu_from = qemu_cpu_seconds()) >= 0)
                    from = seconds;
            } else if (seconds >= from + 10) {
                cpu_to = qemu_cpu_seconds();
                to = seconds;
                release_guest("stop");
            }
        });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    ASSERT_GE(from, 0) << "the cap was never set on a running guest";
    ASSERT_GE(cpu_to, 0) << "the VM ended before the measurement did";
    EXPECT_LT((cpu_to - cpu_from) / (to - from), 0.75)
        << "QEMU used more than its cap of one processor";
    std::string log = job_log();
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
