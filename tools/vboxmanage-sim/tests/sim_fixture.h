// The simulator driven as the product drives it, for the simulator's own tests: one process per
// command, state in a fresh VBOX_USER_HOME, a slot, and no VM process left at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "support/program_run.h"
#include "support/scratch_files.h"

namespace sim_fixture {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

struct RUN {
    std::string output;  // standard output and error, merged as the product reads them
    int status = -1;
};

// The wait is only a safety net: a busy machine may take seconds to schedule the process watched.
inline bool eventually(const std::function<bool()>& cond, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline char process_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

// The text after `marker` up to `stop` (or the line end); empty when the marker is missing.
inline std::string after(const std::string& text, const std::string& marker, char stop = '\n',
                         size_t from = 0) {
    size_t p = text.find(marker, from);
    if (p == std::string::npos)
        return "";
    p += marker.size();
    size_t e = text.find(stop, p);
    return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

inline bool process_alive(int pid) {
    char s = process_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

class Sim : public ::testing::Test {
  protected:
    ScratchDir home_dir_, slot_dir_;
    std::string home = home_dir_.path(), slot = slot_dir_.path();

    void SetUp() override { mkdir((slot + "/shared").c_str(), 0755); }

    void TearDown() override {
        // Power off whatever still runs, then make sure no VM process is left.
        std::vector<int> pids;
        std::istringstream in(run({"list", "runningvms"}).output);
        std::string line;
        while (std::getline(in, line)) {
            size_t q = line.find('"', 1);
            if (q == std::string::npos)
                continue;
            std::string name = line.substr(1, q - 1);
            int pid = vm_pid(name);
            run({"controlvm", name, "poweroff"});
            if (pid > 0)
                pids.push_back(pid);
        }
        for (int pid : pids)
            EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "pid " << pid;
    }

    // One invocation as "VBoxManage -q ...", run by the words of prefix when given (a wrapper
    // such as faketime), with the state folder in its environment.
    RUN run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> all = prefix;
        all.push_back(SIM_BINARY);
        all.push_back("-q");
        all.insert(all.end(), args.begin(), args.end());
        test_support::ProgramRun p = test_support::run_program(all, {"VBOX_USER_HOME=" + home});
        RUN r;
        r.output = p.output;
        r.status =
            p.wait_status != -1 && WIFEXITED(p.wait_status) ? WEXITSTATUS(p.wait_status) : -1;
        return r;
    }

    std::string state(const std::string& vm) {
        std::string out = run({"showvminfo", vm, "--machinereadable"}).output;
        return out.find("VMState=\"") == std::string::npos ? "?" : after(out, "VMState=\"", '"');
    }

    std::string vm_log(const std::string& vm) {
        return read_file(slot + "/" + vm + "/Logs/VBox.log");
    }

    int vm_pid(const std::string& vm) { return atoi(after(vm_log(vm), "Process ID: ").c_str()); }

    // A VM as build_machine makes one: IDE disk holding the guest script, shared folder.
    void build(const std::string& vm, const std::string& script, bool shared = true) {
        write_file(slot + "/" + vm + ".vdi", script);
        ASSERT_EQ(run({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64",
                       "--register"})
                      .status,
                  0);
        ASSERT_EQ(run({"modifyvm", vm, "--memory", "256"}).output, "");
        ASSERT_EQ(run({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide",
                       "--controller", "PIIX4"})
                      .output,
                  "");
        ASSERT_EQ(run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
                       "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                       slot + "/" + vm + ".vdi"})
                      .output,
                  "");
        if (shared) {
            ASSERT_EQ(
                run({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"})
                    .output,
                "");
        }
    }

    void start(const std::string& vm) {
        RUN r = run({"startvm", vm, "--type", "headless"});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(eventually([&] { return vm_pid(vm) > 0; }));
    }

    // Guest time as the VM process publishes it (-1 when it publishes none).
    double guest_time(const std::string& vm) {
        std::string uuid =
            after(run({"showvminfo", vm, "--machinereadable"}).output, "\nUUID=\"", '"');
        sim::RUNTIME rt;
        return sim::read_runtime(home + "/sim-vm-" + uuid + ".run", rt) ? rt.guest_time : -1;
    }

    bool shared_file(const std::string& name) { return sim::file_exists(slot + "/shared/" + name); }
};

}  // namespace sim_fixture
