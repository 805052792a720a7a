// The CPU cap of a QEMU VM. QEMU has none of its own: the cap is a cgroup v2 cpu.max where a
// writable, delegated cgroup with the cpu controller exists, otherwise a duty cycle of QMP
// stop and cont on a second monitor connection, run by a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "hypervisor/qemu/qmp_client.h"

// The cgroup v2 mount point in /proc/self/mountinfo text, empty when there is none.
std::string cgroup2_mount_point(const std::string& mountinfo);
// Our cgroup v2 path ("/user.slice/..."), from /proc/self/cgroup text; empty when none.
std::string own_cgroup2_path(const std::string& proc_cgroup);
// The cpu.max line for percent of cpus processors over period_us.
std::string cpu_max_line(int percent, int cpus, int period_us);

// A child cgroup of ours (or of our parent's) that holds the QEMU process and caps it.
class CGROUP_CPU_CAP {
  public:
    // The candidate parents are found below mount_point from our cgroup path.
    CGROUP_CPU_CAP(std::string mount_point, std::string own_path);
    // The cgroups of this process, from /proc.
    static CGROUP_CPU_CAP for_this_process();

    // Moves pid into the cgroup named name (created in the first candidate parent whose
    // children get the cpu controller) and writes its cpu.max. 0, or ERR_NOT_FOUND /
    // ERR_WRITE_FAILED with the reason in why.
    int apply(int pid, int percent, int cpus, const std::string& name, std::string& why);
    // Removes the cgroup once its process is gone (failures ignored).
    void remove();
    bool active() const { return !path_.empty(); }

  private:
    int find_parent(const std::string& name, std::string& why);

    std::string mount_point_;
    std::string own_path_;
    std::string path_;  // the cgroup in use
};

// Stops the VM for (100 - percent) % of every period and lets it run the rest. The driver
// holds the cycle off while it pauses, snapshots or stops the VM itself.
class DUTY_CYCLE {
  public:
    DUTY_CYCLE() = default;
    ~DUTY_CYCLE();
    DUTY_CYCLE(const DUTY_CYCLE&) = delete;
    DUTY_CYCLE& operator=(const DUTY_CYCLE&) = delete;

    // Starts (or retunes) the cycle over a QMP connection to socket. 0, or the connection's
    // failure with the reason in why.
    int start(const std::string& socket, int percent, double period_seconds, std::string& why);
    // Ends the cycle; a VM that the cycle had stopped runs again.
    void stop();
    // The driver takes the VM over; the cycle leaves it alone until release.
    void hold();
    void release();
    bool running() const { return thread_.joinable(); }
    // Runs poll(stopped) while the cycle stands still, stopped telling whether the cycle has the
    // VM stopped: a state poll and the cycle's own stop or cont cannot cross.
    template <class POLL>
    void while_still(POLL poll) {
        std::lock_guard<std::mutex> lock(mutex_);
        poll(stopped_by_cycle_);
    }

  private:
    void run();
    bool wait_while_running(double seconds);
    void vm_stop_locked();
    void vm_cont_locked();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    QMP_CLIENT qmp_;
    std::string socket_;
    int percent_ = 100;
    double period_ = 0.5;
    bool quit_ = false;
    bool ended_ = false;  // the thread left its loop (QEMU went away)
    bool held_ = false;
    bool stopped_by_cycle_ = false;
};
