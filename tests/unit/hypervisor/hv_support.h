// Small helpers for the hypervisor tests: recorded outputs, stand-ins for the VBoxManage
// program and re-runs under faketime; the shared scratch folder, stderr capture and
// environment overrides.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_override.h"
#include "support/faketime.h"
#include "support/scratch_files.h"
#include "support/stderr_capture.h"
#include "support/text_lines.h"
#include "util/child_process.h"

namespace hvtest {

using test_support::count_of;
using test_support::EnvOverride;
using test_support::lines_of;
using test_support::PathFirst;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::StderrCapture;
using test_support::write_file;

inline std::string fixture(const std::string& name) {
    return read_file(std::string(GK_SOURCE_DIR) + "/tests/fixtures/vboxmanage/" + name);
}

// A stand-in VBoxManage written as a small script into dir/bin.
inline std::string install_fake_tool(const std::string& dir, const std::string& body) {
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/VBoxManage", "#!/bin/bash\n" + body, 0755);
    return bin;
}

// Runs the tests matching `filter` of this program (disabled ones included) in a child
// under faketime at `rate` (for example "x20"), with our environment and working directory
// and the "NAME=value" entries of `environment`. Returns the child's exit status (0: its tests
// passed); `output` gets what it printed.
//
// With shared_clock false the child gets faketime's library without its wrapper: each process
// of the child's tree then speeds up its clocks from its own start. The wrapper's shared clock
// comes with a semaphore that every stat() takes, and a process killed inside one (a VM process
// that a test has killed, or its watchdog) leaves every other process of the tree waiting on it
// for good.
inline int run_self_under_faketime(const std::string& filter, const std::string& rate,
                                   std::string& output,
                                   const std::vector<std::string>& environment = {},
                                   bool shared_clock = true) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[n > 0 ? n : 0] = 0;
    CHILD_PROCESS child;
    SPAWN_OPTIONS opt;
    opt.capture_output = true;
    opt.environment = {"GK_HV_FAKETIME_CHILD=1", "ASAN_OPTIONS=verify_asan_link_order=0"};
    opt.environment.insert(opt.environment.end(), environment.begin(), environment.end());
    test_support::remove_stale_faketime_files();
    std::vector<std::string> argv = {"/usr/bin/faketime",
                                     "-f",
                                     "+0 " + rate,
                                     self,
                                     "--gtest_filter=" + filter,
                                     "--gtest_also_run_disabled_tests"};
    if (!shared_clock) {
        argv.erase(argv.begin(), argv.begin() + 3);
        opt.environment.push_back("LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1");
        opt.environment.push_back("FAKETIME=+0 " + rate);
    }
    if (child.spawn(argv, opt) != 0)
        return -1;
    child.read_output(output);
    child.close_output();
    int status = 0;
    child.wait(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool in_faketime_child() {
    return getenv("GK_HV_FAKETIME_CHILD") != nullptr;
}

using test_support::have_faketime;

}  // namespace hvtest
