// The QEMU benchmarks' common parts: the test guest's image (tools/guest-image, cached outside
// the clone), a slot that asks for QEMU, and quarn-client started on it with the guest's
// scenario in the init data. Real clocks: QEMU's timing must not be sped up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/scratch_files.h"

extern char** environ;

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
    pid_t client_pid = -1;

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
        std::vector<std::string> args = {std::string(GK_BINARY_DIR) + "/bin/quarn-client",
                                         "--plain",
                                         "--slot",
                                         slot_dir,
                                         "--max-restarts",
                                         "0",
                                         "--set",
                                         "vm_extensions_disabled=1",
                                         "--set",
                                         "wu_name=gkguest:" + scenario,
                                         "--",
                                         std::string(GK_BINARY_DIR) + "/bin/guestkeeper"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, client_out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawn(&client_pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return rc == 0;
    }

    int job_pid() const {
        std::string out = test_support::read_file(client_out);
        size_t pos = out.find("run 1 started:");
        size_t pid_at = pos == std::string::npos ? pos : out.find("(pid ", pos);
        return pid_at == std::string::npos ? 0 : atoi(out.c_str() + pid_at + 5);
    }

    bool finished(int& status) {
        if (client_pid <= 0)
            return true;
        int st = 0;
        if (waitpid(client_pid, &st, WNOHANG) != client_pid)
            return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        client_pid = -1;
        return true;
    }

    ~QEMU_JOB() {
        if (client_pid > 0) {
            kill(-client_pid, SIGTERM);
            sleep(2);
            kill(-client_pid, SIGKILL);
            waitpid(client_pid, nullptr, 0);
        }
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
};

}  // namespace qemu_bench
