// Whole-job benchmarks: a job folder, a slot and a simulator state folder in a fresh temporary
// directory, quarn-client running the built guestkeeper against the built simulator, and
// readers for what the processes leave in /proc and in their files while they run. Uses only
// the built binaries under GK_BINARY_DIR (and faketime when asked for).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/client_process.h"
#include "support/env_override.h"
#include "support/faketime.h"
#include "support/scratch_files.h"

namespace job_bench {

using test_support::read_file;
using test_support::write_file;

inline double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A process's own CPU (all its threads, children excluded) and its peak resident set.
struct PROC_SAMPLE {
    bool alive = false;
    long long cpu_ticks = 0;  // utime + stime
    long long cpu_ns = -1;    // the same in nanoseconds, from the threads' scheduler stats
    long long hwm_kb = -1;    // VmHWM; absent once the process is a zombie
};

inline PROC_SAMPLE sample_process(int pid) {
    PROC_SAMPLE s;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return s;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field && f.size() < 14)
        f.push_back(field);
    if (f.size() < 13)
        return s;
    s.alive = f[0] != "Z" && f[0] != "X";
    // After ')': state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime(14) stime(15).
    s.cpu_ticks = atoll(f[11].c_str()) + atoll(f[12].c_str());
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task_dir.c_str())) {
        long long sum = 0;
        bool any = false;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string text = read_file(task_dir + "/" + e->d_name + "/schedstat");
            if (!text.empty()) {
                sum += atoll(text.c_str());
                any = true;
            }
        }
        closedir(d);
        if (any)
            s.cpu_ns = sum;
    }
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t pos = status.find("VmHWM:");
    if (pos != std::string::npos)
        s.hwm_kb = atoll(status.c_str() + pos + 6);
    return s;
}

// Counts lines of a growing file that contain a needle, reading only what was added.
class LINE_COUNTER {
  public:
    LINE_COUNTER(std::string path, std::string needle)
        : path_(std::move(path)), needle_(std::move(needle)) {}
    long poll() {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return count_;
        if (lseek(fd, offset_, SEEK_SET) == offset_) {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                pending_.append(buf, static_cast<size_t>(n));
                offset_ += n;
            }
        }
        close(fd);
        size_t start = 0, end;
        while ((end = pending_.find('\n', start)) != std::string::npos) {
            if (pending_.substr(start, end - start).find(needle_) != std::string::npos)
                ++count_;
            start = end + 1;
        }
        pending_.erase(0, start);
        return count_;
    }
    long count() const { return count_; }

  private:
    std::string path_, needle_, pending_;
    off_t offset_ = 0;
    long count_ = 0;
};

// Lines such as a VM log holds, to a given size.
inline std::string log_filler(size_t bytes) {
    std::string text;
    for (long i = 0; text.size() < bytes; ++i)
        text += "00:00:01.000000 PGM: Filler line " + std::to_string(i) +
                " of the kind a long-running VM writes (ring-3 pool, page table entries)\n";
    text.resize(bytes);
    text.back() = '\n';
    return text;
}

// The VM's own log in a slot, once the VM has written it; empty until then.
inline std::string find_vm_log(const std::string& slot) {
    std::string found;
    if (DIR* d = opendir(slot.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string path = slot + "/" + e->d_name + "/Logs/VBox.log";
            if (std::string(e->d_name).rfind("quarn_", 0) == 0 && access(path.c_str(), F_OK) == 0)
                found = path;
        }
        closedir(d);
    }
    return found;
}

// Appends text to an existing file, as a log writer does.
inline void append_to(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0) {
            // The next look appends again.
        }
        close(fd);
    }
}

// One job: folders, files, the client process and the clean-up. The simulator's state folder
// is the environment's while the object lives.
class JOB_RUN {
    test_support::ScratchDir dir_;

  public:
    const std::string root = dir_.path(), job_dir = root + "/job", slot_dir = root + "/slot",
                      vbox_home = root + "/vbox", client_out = root + "/client.out";

    bool set_up(const std::string& job_body, const std::string& guest_script,
                const std::string& control_script) {
        if (mkdir(job_dir.c_str(), 0755) || mkdir(vbox_home.c_str(), 0755))
            return false;
        return write_file(job_dir + "/vbox_job.xml",
                          "<vbox_job>\n" + job_body + "\n</vbox_job>\n") &&
               write_file(job_dir + "/vm_image.vdi", guest_script) &&
               write_file(root + "/control.txt", control_script);
    }

    // quarn-client, under faketime at the given clock factor when speed is above 1.
    bool start(int speed) {
        std::string error;
        if (client_.start(std::string(GK_BINARY_DIR) + "/bin/quarn-client",
                          {"--plain", "--job", job_dir, "--slot", slot_dir, "--script",
                           root + "/control.txt", "--max-restarts", "0"},
                          std::string(GK_BINARY_DIR) + "/bin/guestkeeper", {}, speed, client_out,
                          error))
            return true;
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }

    // The job program's pid, from the client's "run 1 started: ... (pid N)" line; 0 until then.
    int job_pid() const {
        std::string out = read_file(client_out);
        size_t pos = out.find("run 1 started:");
        if (pos == std::string::npos)
            return 0;
        size_t pid_at = out.find("(pid ", pos);
        size_t eol = out.find('\n', pos);
        if (pid_at == std::string::npos || (eol != std::string::npos && pid_at > eol))
            return 0;
        return atoi(out.c_str() + pid_at + 5);
    }

    // true once the client has ended (its status in status).
    bool finished(int& status) { return client_.ended(status); }

    void stop() { client_.stop(); }

    std::string calls_log() const { return vbox_home + "/sim-calls.log"; }

    // Removing the state folder afterwards also ends any VM process the simulator still runs.
    ~JOB_RUN() {
        stop();
        if (getenv("GK_BENCH_KEEP"))
            dir_.keep();
    }

  private:
    test_support::ClientProcess client_;
    test_support::EnvOverride home_{"VBOX_USER_HOME", vbox_home};
    test_support::PathFirst path_{std::string(GK_BINARY_DIR) + "/sim-bin"};
};

}  // namespace job_bench
