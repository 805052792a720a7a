// A slot and a private simulator state folder for tests that drive the VM object against
// the VBoxManage simulator.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "hv_support.h"
#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"

namespace hvtest {

// A checkpoint saver whose file is always saved.
inline const CHECKPOINT_SAVER SAVED = [] { return 0; };

struct INIT_DATA_CHOICE {
    const char* p_features = "fpu vmx sse2";
    int major = 7, minor = 4, release = 0;
    bool vm_extensions_disabled = false;
    int slot = 3;
};

// Writes "init_data.xml" in the working directory and has the runtime read it.
inline void use_init_data(const INIT_DATA_CHOICE& c) {
    APP_INIT_DATA aid;
    aid.major_version = c.major;
    aid.minor_version = c.minor;
    aid.release = c.release;
    aid.vm_extensions_disabled = c.vm_extensions_disabled;
    aid.slot = c.slot;
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", c.p_features);
    FILE* f = fopen("init_data.xml", "w");
    write(f, aid);
    fclose(f);
    quarn_read_init_data_file();
}

// Runs the simulator directly (not through the product) and returns what it printed.
inline std::string sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    CHILD_PROCESS child;
    SPAWN_OPTIONS opt;
    opt.capture_output = true;
    std::string out;
    if (child.spawn(argv, opt) == 0) {
        child.read_output(out);
        child.close_output();
        int status = 0;
        child.wait(status);
    }
    return out;
}

// Replay lines written since the last call.
class ReplayReader {
  public:
    std::vector<std::string> take() {
        std::vector<std::string> all = lines_of(read_file("vbox_replay.txt"));
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                       all.end());
        seen_ = all.size();
        return fresh;
    }

  private:
    size_t seen_ = 0;
};

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        slot_ = dir_.path();
        home_dir_ = slot_ + "/vbox-home";
        mkdir(home_dir_.c_str(), 0755);
        home_.reset(new EnvOverride("VBOX_USER_HOME", home_dir_.c_str()));
        path_.reset(new PathFirst(std::string(GK_BINARY_DIR) + "/sim-bin"));
        write_file("vm_image.vdi", "at 1000 complete 0\n");
        use_init_data(INIT_DATA_CHOICE());
        configure(vm_);
    }
    void TearDown() override {
        // Leave no VM process behind, whatever the test did (its fault plan included).
        unlink((home_dir_ + "/sim-plan.txt").c_str());
        for (const std::string& line : lines_of(sim({"list", "runningvms"}))) {
            size_t a = line.find('"'), b = line.find('"', a + 1);
            if (a != std::string::npos && b != std::string::npos)
                sim({"controlvm", line.substr(a + 1, b - a - 1), "poweroff"});
        }
        EXPECT_EQ(sim({"list", "runningvms"}), "") << "a VM was left running";
    }
    void configure(VBOX_BASE& vm, const std::string& name = "quarn_test") {
        vm.machine_base_name = name;
        vm.machine_name = name;
        vm.machine_description = "desc";
        vm.disk_image_file = "vm_image.vdi";
        vm.os_name = "Ubuntu_64";
        vm.memory_size_mb = 512.7;
        vm.cpu_count_text = "2";
    }
    void plan(const std::string& text) { write_file(home_dir_ + "/sim-plan.txt", text); }
    // Names of the VMs the simulator holds.
    std::vector<std::string> registered() {
        std::vector<std::string> names;
        for (const std::string& line : lines_of(sim({"list", "vms"}))) {
            size_t a = line.find('"'), b = line.find('"', a + 1);
            if (a != std::string::npos && b != std::string::npos)
                names.push_back(line.substr(a + 1, b - a - 1));
        }
        return names;
    }
    std::string ga() { return home_dir_ + "/VBoxGuestAdditions.iso"; }

    ScratchDir dir_{ScratchDir::entered};
    std::string slot_, home_dir_;
    std::unique_ptr<EnvOverride> home_;
    std::unique_ptr<PathFirst> path_;
    vboxmanage::VBOX_VM vm_;
    ReplayReader replay_;
};

// A SimTest whose hypervisor context is prepared, with a start of the VM.
class SimPreparedTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        StderrCapture quiet;
        ASSERT_EQ(vm_.prepare_hypervisor_context(), 0);
    }
    // Builds and starts the VM; it is online and its process id is known afterwards.
    void start() {
        StderrCapture quiet;
        ASSERT_EQ(vm_.bring_up_machine(false), 0);
        ASSERT_GT(vm_.machine_pid, 0);
        vm_.refresh_state(false);
        ASSERT_TRUE(vm_.is_online);
    }
};

}  // namespace hvtest
