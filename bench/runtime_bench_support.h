// A fresh process with the runtime started in a temporary slot, for the
// runtime's benchmarks: the child measures and sends its figures back.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace runtime_bench
