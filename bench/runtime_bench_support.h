// A fresh process with the runtime started in a temporary slot, for the
// runtime's benchmarks: the child measures and sends its figures back.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/shm.h"
#include "support/scratch_files.h"

namespace runtime_bench {

// Runs measure() in a forked child whose runtime is attached to a mapped block
// in a temporary slot; returns the numbers it produced (empty on failure).
inline std::vector<double> run_in_runtime(const RUNTIME_OPTIONS& options,
                                          const std::function<std::vector<double>()>& measure) {
    test_support::ScratchDir dir;
    const std::string& slot = dir.path();
    if (!test_support::write_file(dir / "init_data.xml",
                                  "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n"))
        return {};
    int fd = open((slot + "/quarn_mmap_file").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(CLIENT_SHM)) != 0)
        return {};
    close(fd);

    int channel[2];
    if (pipe(channel) != 0)
        return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        if (chdir(slot.c_str()) != 0 || quarn_start_runtime(options) != 0 ||
            quarn_in_standalone_mode())
            _exit(1);
        std::vector<double> figures = measure();
        ssize_t bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
        _exit(write(channel[1], figures.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 1);
    }
    close(channel[1]);
    std::vector<double> figures;
    double value;
    while (read(channel[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
        figures.push_back(value);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return figures;
}

// The wake-ups that the runtime is bound to take, and nothing else: a thread sleeping 0.1 s at a
// time and a 100 ms interval timer whose handler takes a CPU sample, with the worker waiting.
// Runs for `seconds` in a forked child; its CPU as a share of one core (-1 on failure). This
// is the least any runtime can cost on this host.
namespace floor_detail {
inline void take_sample(int) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
}
inline void* sleep_in_tenths(void*) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;)
        usleep(100000);
}
inline double cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
// This process's share of the fixed wake-ups: a thread that sleeps in tenths of a second
// and an interval timer that takes a sample ten times a second.
inline void start_wakeups() {
    pthread_t thread;
    pthread_create(&thread, nullptr, sleep_in_tenths, nullptr);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = take_sample;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval period = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &period, nullptr);
}
}  // namespace floor_detail

// The same program as a process of its own that runs until it is killed (or its parent ends),
// for a benchmark that samples its CPU as it samples a job's; its pid, or -1.
inline pid_t start_bare_wakeups() {
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
    floor_detail::start_wakeups();
    for (;;)
        pause();
}

inline double bare_wakeups_share(double seconds) {
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        floor_detail::start_wakeups();
        usleep(200000);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        double cpu_start = floor_detail::cpu_seconds(), wall = 0;
        while (wall < seconds) {
            pause();
            clock_gettime(CLOCK_MONOTONIC, &t1);
            wall = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                   static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
        }
        double share = (floor_detail::cpu_seconds() - cpu_start) / wall;
        _exit(write(channel[1], &share, sizeof share) == sizeof share ? 0 : 1);
    }
    close(channel[1]);
    double share = -1;
    if (read(channel[0], &share, sizeof share) != sizeof share)
        share = -1;
    close(channel[0]);
    waitpid(pid, nullptr, 0);
    return share;
}

}  // namespace runtime_bench
