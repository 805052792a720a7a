// The CPU cap: cgroup v2 discovery and cpu.max on a stand-in cgroup tree, and the stop/cont
// duty cycle against a monitor that plays QEMU's part.
#include "hypervisor/qemu/qemu_cpu_cap.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "qemu_test_support.h"
#include "util/errors.h"

namespace {

using qemu_test::read_all;
using qemu_test::write_file;

TEST(CpuCgroup, MountPointAndOwnPath) {
    // A mixed layout as systemd sets it up: the file system type after the " - " decides, so
    // neither the tmpfs at /sys/fs/cgroup nor the v1 cpu hierarchy may be taken for cgroup v2.
    const char* mountinfo =
        "24 30 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
        "33 24 0:28 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
        "34 33 0:29 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
        "36 33 0:31 / /sys/fs/cgroup/cpu rw,nosuid shared:12 - cgroup cgroup rw,cpu\n";
    EXPECT_EQ(cgroup2_mount_point(mountinfo), "/sys/fs/cgroup/unified");
    EXPECT_EQ(cgroup2_mount_point("36 33 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"),
              "");
    // The line that begins with "0::" is the v2 one; numbered lines with controller names belong
    // to v1 hierarchies.
    EXPECT_EQ(own_cgroup2_path("12:cpu:/\n0::/user.slice/user-1000.slice/session-2.scope\n"),
              "/user.slice/user-1000.slice/session-2.scope");
    EXPECT_EQ(own_cgroup2_path("1:cpu:/x\n"), "");
}

TEST(CpuCgroup, QuotaLines) {
    // The quota is the percentage of the period times the processors: 50 % of 100000 for one
    // processor is 50000.
    EXPECT_EQ(cpu_max_line(50, 1, 100000), "50000 100000\n");
    EXPECT_EQ(cpu_max_line(25, 4, 100000), "100000 100000\n") << "a share of every processor";
    // Full use is written as "max", which means no limit, and not as a quota of 200000.
    EXPECT_EQ(cpu_max_line(100, 2, 100000), "max 100000\n");
    // One percent of 50000 is only 500 for one processor, and no processor at all would give 0;
    // either way the quota is raised to 1000.
    EXPECT_EQ(cpu_max_line(1, 0, 50000), "1000 50000\n") << "the kernel's smallest quota";
}

TEST(CpuCgroup, ChildOfTheFirstDelegatedCgroupHoldsTheProcess) {
    qemu_test::ScratchDir dir;
    mkdir("a", 0755);
    mkdir("a/b", 0755);
    // Our own cgroup hands no cpu controller to its children, its parent does.
    write_file("a/b/cgroup.subtree_control", "memory\n");
    write_file("a/cgroup.subtree_control", "cpu memory\n");
    CGROUP_CPU_CAP cap(dir.path(), "/a/b");
    std::string why;
    ASSERT_EQ(cap.apply(4242, 50, 2, "quarn-qemu-x", why), 0) << why;
    EXPECT_TRUE(cap.active());
    EXPECT_EQ(read_all("a/quarn-qemu-x/cgroup.procs"), "4242\n");
    // 50 % of two processors is one whole processor: 100000 out of every 100000 microseconds.
    EXPECT_EQ(read_all("a/quarn-qemu-x/cpu.max"), "100000 100000\n");
    // A new run's process moves in; the cap follows the preferences.
    ASSERT_EQ(cap.apply(4343, 100, 2, "quarn-qemu-x", why), 0) << why;
    // These are plain files, so the second pid simply replaces the first one.
    EXPECT_EQ(read_all("a/quarn-qemu-x/cgroup.procs"), "4343\n");
    EXPECT_EQ(read_all("a/quarn-qemu-x/cpu.max"), "max 100000\n");
}

TEST(CpuCgroup, NoDelegationNoCgroup) {
    qemu_test::ScratchDir dir;
    mkdir("a", 0755);
    write_file("a/cgroup.subtree_control", "memory pids\n");
    std::string why;
    CGROUP_CPU_CAP none(dir.path(), "/a");
    EXPECT_EQ(none.apply(1, 50, 1, "quarn-qemu-x", why), ERR_NOT_FOUND);
    EXPECT_NE(why.find("cpu controller"), std::string::npos) << why;
    EXPECT_FALSE(none.active());
    // An empty mount point stands for a system without cgroup v2; the error code is the same as
    // for missing delegation, and only the text tells the two apart.
    CGROUP_CPU_CAP no_hierarchy("", "");
    EXPECT_EQ(no_hierarchy.apply(1, 50, 1, "quarn-qemu-x", why), ERR_NOT_FOUND);
    EXPECT_NE(why.find("no cgroup v2"), std::string::npos) << why;
}

// A monitor that answers like QEMU: greeting, capabilities, query-status, stop and cont.
class FakeMonitor {
  public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns, even if accept has not been reached.
    explicit FakeMonitor(const std::string& path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdowns wake the thread out of accept or recv, where it would otherwise block the join
    // for good. The descriptors are closed only after the join, when the thread can no longer use
    // them.
    ~FakeMonitor() {
        done_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (peer_ >= 0)
            shutdown(peer_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        if (peer_ >= 0)
            close(peer_);
    }
    std::string status() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    void set_status(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = s;
    }
    // Atomic, because the tests read them while the monitor's thread counts.
    std::atomic<int> stops{0}, conts{0};

  private:
    void say(const std::string& text) {
        // MSG_NOSIGNAL turns a client that has hung up into a failed send; a SIGPIPE would end the
        // whole test program.
        if (send(peer_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
        }
    }
    void serve() {
        // Takes a single connection, which is all that one cycle needs.
        peer_ = accept(listener_, nullptr, nullptr);
        if (peer_ < 0)
            return;
        say("{\"QMP\": {\"version\": {\"qemu\": {\"major\": 7, \"minor\": 2, \"micro\": 0}}}}\r\n");
        std::string buffer;
        char chunk[1024];
        while (!done_) {
            ssize_t n = recv(peer_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t end;
            // One recv can bring part of a line or several lines, so complete lines are taken off
            // the front and the rest waits for more.
            while ((end = buffer.find('\n')) != std::string::npos) {
                nlohmann::json request =
                    nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                answer(request);
            }
        }
    }
    // Each reply repeats the request's id, and commands without a branch of their own, such as the
    // capabilities handshake, get an empty result. The lock is held until the reply is sent, so a
    // status set by a test cannot slip in between a change and its answer.
    void answer(const nlohmann::json& request) {
        std::string command = request.value("execute", "");
        nlohmann::json reply = {{"id", request["id"]}, {"return", nlohmann::json::object()}};
        std::lock_guard<std::mutex> lock(mutex_);
        if (command == "query-status") {
            reply["return"] = {{"status", status_}, {"running", status_ == "running"}};
        } else if (command == "stop") {
            ++stops;
            status_ = "paused";
        } else if (command == "cont") {
            ++conts;
            status_ = "running";
        }
        say(reply.dump() + "\r\n");
    }

    int listener_ = -1;
    int peer_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string status_ = "running";
};

void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Whether the cycle has the VM stopped right now.
bool stopped_by(DUTY_CYCLE& cycle) {
    bool stopped = false;
    // The answer holds for the moment of the call only: the cycle goes on once the callback has
    // returned.
    cycle.while_still([&](bool s) { stopped = s; });
    return stopped;
}

TEST(DutyCycle, StopsAndContinuesTheVmInTurn) {
    qemu_test::ScratchDir dir;
    FakeMonitor qemu("cap.sock");
    DUTY_CYCLE cycle;
    std::string why;
    ASSERT_EQ(cycle.start("cap.sock", 50, 0.1, why), 0) << why;
    // About ten periods of 0.1 s; asking for only six stops leaves room for a busy machine.
    sleep_for(1.05);
    // stops is read first, so a cont that arrives between the two reads can only make the
    // difference smaller. A difference of one is normal while the VM is in its stopped part.
    int stops = qemu.stops, conts = qemu.conts;
    EXPECT_GE(stops, 6);
    EXPECT_LE(stops - conts, 1) << "every stop is followed by a cont";
    cycle.stop();
    EXPECT_EQ(qemu.status(), "running") << "the cycle ends with the VM running";
    EXPECT_FALSE(cycle.running());
}

TEST(DutyCycle, LeavesTheVmAloneWhileTheDriverHoldsIt) {
    qemu_test::ScratchDir dir;
    FakeMonitor qemu("cap.sock");
    DUTY_CYCLE cycle;
    std::string why;
    ASSERT_EQ(cycle.start("cap.sock", 50, 0.1, why), 0) << why;
    sleep_for(0.3);
    cycle.hold();
    EXPECT_FALSE(stopped_by(cycle)) << "the driver's own stop and cont count now";
    // Counted after hold() has returned, so the cycle's last commands are already in; five periods
    // without a new one then show that it rests.
    int before = qemu.stops + qemu.conts;
    sleep_for(0.5);
    EXPECT_EQ(qemu.stops + qemu.conts, before);
    // Sets the status directly, without a cont command, so the counters move only through the
    // cycle.
    qemu.set_status("running");  // the driver's cont, as resume_machine gives it
    cycle.release();
    sleep_for(0.5);
    EXPECT_GT(qemu.stops + qemu.conts, before);
}

TEST(DutyCycle, StandsStillWhileTheStateIsPolled) {
    qemu_test::ScratchDir dir;
    FakeMonitor qemu("cap.sock");
    DUTY_CYCLE cycle;
    std::string why;
    ASSERT_EQ(cycle.start("cap.sock", 50, 0.1, why), 0) << why;
    sleep_for(0.2);
    int before = 0, after = 0;
    // Both counts are taken inside the callback, the only stretch in which the cycle promises to
    // stand still.
    cycle.while_still([&](bool) {
        before = qemu.stops + qemu.conts;
        sleep_for(0.5);  // five periods
        after = qemu.stops + qemu.conts;
    });
    EXPECT_EQ(after, before) << "the cycle stopped or continued the VM during a poll";
    sleep_for(0.3);
    EXPECT_GT(qemu.stops + qemu.conts, after) << "and goes on after it";
    cycle.stop();
}

TEST(DutyCycle, NeverContinuesAGuestThatPanickedWhileStopped) {
    qemu_test::ScratchDir dir;
    FakeMonitor qemu("cap.sock");
    DUTY_CYCLE cycle;
    std::string why;
    // Run 10 % of the time: the VM is mostly stopped by the cycle.
    ASSERT_EQ(cycle.start("cap.sock", 10, 0.2, why), 0) << why;
    // With 10 % of 0.2 s the VM runs for 0.02 s and is stopped for 0.18 s, so one of these tries,
    // spread over a second, should meet it stopped.
    for (int i = 0; i < 50 && !stopped_by(cycle); ++i)
        sleep_for(0.02);
    ASSERT_TRUE(stopped_by(cycle));
    // The guest's state changes while the cycle still counts the VM as stopped by itself. A cont
    // sent without asking for the status would set it to "running" and hide the panic.
    qemu.set_status("guest-panicked");
    int conts = qemu.conts;
    sleep_for(0.6);
    EXPECT_EQ(qemu.conts, conts);
    EXPECT_EQ(qemu.status(), "guest-panicked");
    cycle.stop();
    // Ending the cycle normally leaves the VM running, but a panicked guest must be spared that
    // last cont as well.
    EXPECT_EQ(qemu.status(), "guest-panicked");
}

TEST(DutyCycle, NoMonitorNoCycle) {
    qemu_test::ScratchDir dir;
    DUTY_CYCLE cycle;
    std::string why;
    EXPECT_NE(cycle.start("missing.sock", 50, 0.1, why), 0);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(cycle.running());
}

}  // namespace
