// The CPU cap as a cgroup v2 cpu.max, on a host that delegates a cgroup v2 subtree with the cpu
// controller to this user (systemd's Delegate=, a container's own hierarchy). Elsewhere the cap
// is the duty cycle, which the client-control tests cover.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qemu_harness.h"

namespace {

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The cgroup v2 mount point, empty without one.
std::string cgroup2_mount() {
    std::istringstream lines(text_of("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        return mount_point;
    }
    return "";
}

// The cgroup v2 folder of path's line "0::" in /proc/PID/cgroup text, empty without one.
std::string v2_path(const std::string& proc_cgroup) {
    size_t at = proc_cgroup.find("0::");
    if (at == std::string::npos)
        return "";
    size_t end = proc_cgroup.find('\n', at);
    return proc_cgroup.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

// Whether this process's cgroup, or its parent, hands the cpu controller to children it may
// make.
bool delegated_cpu_cgroup(const std::string& mount) {
    std::string own = v2_path(text_of("/proc/self/cgroup"));
    if (mount.empty() || own.empty())
        return false;
    for (std::string dir = mount + own;; dir = dir.substr(0, dir.rfind('/'))) {
        std::string control = text_of(dir + "/cgroup.subtree_control");
        if ((" " + control).find(" cpu") != std::string::npos && access(dir.c_str(), W_OK) == 0)
            return true;
        if (dir.size() <= mount.size())
            return false;
    }
}

using CgroupCap = QemuJobTest;

TEST_F(CgroupCap, ADelegatedCgroupCapsQemuWithCpuMax) {
    REQUIRE_QEMU();
    std::string mount = cgroup2_mount();
    if (!delegated_cpu_cgroup(mount))
        GTEST_SKIP() << "no delegated cgroup v2 subtree with the cpu controller on this host";
    prepare_slot();
    std::string cgroup, cpu_max;
    CLIENT_OUTCOME r =
        run_session("steps=6,step=1,mode=burn", {"--set", "cpu_usage_limit=40"}, [&](double) {
            int pid = qemu_pid();
            if (!cpu_max.empty() || pid == 0)
                return;
            std::string path = v2_path(text_of("/proc/" + std::to_string(pid) + "/cgroup"));
            if (path.find("/quarn-qemu-") != std::string::npos) {
                cgroup = mount + path;
                cpu_max = text_of(cgroup + "/cpu.max");
            }
        });
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(cpu_max, "40000 100000\n") << "QEMU's cgroup: " << cgroup;
    EXPECT_EQ(job_log().find("CPU throttle by pausing"), std::string::npos);
    EXPECT_NE(access(cgroup.c_str(), F_OK), 0) << "the cgroup outlived its VM";
}

}  // namespace
