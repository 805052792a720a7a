// The QEMU benchmarks' common parts: the test guest's image (tools/guest-image, cached outside
// the clone), a slot that asks for QEMU, and quarn-client started on it with the guest's
// scenario in the init data. Real clocks: QEMU's timing must not be sped up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/client_process.h"
#include "support/scratch_files.h"

namespace qemu_bench {

// The cached guest image, built first when the cache has none. Empty when it cannot be had.
inline std::string guest_image() {
    std::string dir = std::string(GK_BINARY_DIR) + "/qemu-guest";
    std::string image = dir + "/vm_image.vdi";
    if (access(image.c_str(), R_OK) != 0) {
        std::string command = "bash '" + std::string(GK_SOURCE_DIR) +
                              "/tools/guest-image/cached-image.sh' '" + dir + "' >&2";
        if (system(command.c_str()) != 0)
            return "";
    }
    return access(image.c_str(), R_OK) == 0 ? image : "";
}

inline bool copy_file(const std::string& from, const std::string& to) {
    std::string data = test_support::read_file(from);
    FILE* f = fopen(to.c_str(), "wb");
    if (!f || data.empty())
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// A job in a fresh folder on the QEMU backend, run by quarn-client.
class QEMU_JOB {
  public:
    std::string root, slot_dir, client_out;

    bool set_up(const std::string& job_elements) {
        char tmpl[] = "/tmp/gk-bench-qemu-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        root = tmpl;
        slot_dir = root + "/slot";
        client_out = root + "/client.out";
        std::string image = guest_image();
        if (image.empty() || mkdir(slot_dir.c_str(), 0755) != 0 ||
            !copy_file(image, slot_dir + "/vm_image.vdi"))
            return false;
        FILE* f = fopen((slot_dir + "/vbox_job.xml").c_str(), "w");
        if (!f)
            return false;
        fprintf(f, "<vbox_job>\n<hypervisor>qemu</hypervisor>\n%s\n</vbox_job>\n",
                job_elements.c_str());
        return fclose(f) == 0;
    }

    // quarn-client on the slot, the guest's scenario words in the workunit name, under TCG.
    bool start(const std::string& scenario) {
        std::string error;
        if (client_.start(std::string(GK_BINARY_DIR) + "/bin/quarn-client",
                          {"--plain", "--slot", slot_dir, "--max-restarts", "0", "--set",
                           "vm_extensions_disabled=1", "--set", "wu_name=gkguest:" + scenario},
                          std::string(GK_BINARY_DIR) + "/bin/guestkeeper", {}, 1, client_out,
                          error))
            return true;
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }

    int job_pid() const {
        std::string out = test_support::read_file(client_out);
        size_t pos = out.find("run 1 started:");
        size_t pid_at = pos == std::string::npos ? pos : out.find("(pid ", pos);
        return pid_at == std::string::npos ? 0 : atoi(out.c_str() + pid_at + 5);
    }

    // true once the client has ended (its status in status).
    bool finished(int& status) { return client_.ended(status); }

    ~QEMU_JOB() {
        // An interrupted client asks its job to quit, and the job (in a process group of its
        // own) powers QEMU off first: give it the time before the client's group is killed.
        int status = 0;
        if (client_.pid() > 0)
            kill(client_.pid(), SIGTERM);
        for (int i = 0; i < 300 && !client_.ended(status); ++i)
            usleep(100000);
        client_.stop();
        // A QEMU left by an interrupted run: only the one this slot's pid file names.
        std::string slot_pidfiles = "for f in '" + slot_dir +
                                    "'/quarn_*/qemu.pid; do [ -f \"$f\" ] && p=$(cat \"$f\") && "
                                    "grep -qa '" +
                                    slot_dir +
                                    "' /proc/$p/cmdline 2>/dev/null && kill -9 $p; done; true";
        if (system(slot_pidfiles.c_str()) != 0) {
        }
        if (!root.empty())
            test_support::remove_tree(root);
    }

  private:
    test_support::ClientProcess client_;
};

}  // namespace qemu_bench
