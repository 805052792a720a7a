// Small fixtures for the hypervisor tests: recorded outputs, a scratch slot
// directory, captured standard error, environment overrides and stand-ins for
// the VBoxManage program.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/child_process.h"

namespace hvtest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

inline std::string fixture(const std::string& name) {
    return read_file(std::string(GK_SOURCE_DIR) + "/tests/fixtures/vboxmanage/" + name);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A fresh directory that is the working directory for the fixture's life.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/gk-hv-XXXXXX";
        path_ = mkdtemp(tmpl);
        char cwd[4096];
        old_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        if (chdir(path_.c_str()) != 0)
            abort();
    }
    ~ScratchDir() {
        if (chdir(old_.c_str()) != 0) {
        }
        nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_, old_;
};

// Everything written to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        fflush(stderr);
        char tmpl[] = "/tmp/gk-hv-err-XXXXXX";
        fd_ = mkstemp(tmpl);
        file_ = tmpl;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() {
        restore();
        unlink(file_.c_str());
    }
    std::string text() {
        restore();
        return read_file(file_);
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }
    int fd_ = -1, saved_ = -1;
    std::string file_;
};

class EnvOverride {
  public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

// Puts `dir` first on PATH for the fixture's life.
class PathFirst {
  public:
    explicit PathFirst(const std::string& dir)
        : guard_("PATH",
                 (dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str()) {}

  private:
    EnvOverride guard_;
};

// A stand-in VBoxManage written as a small script into dir/bin.
inline std::string install_fake_tool(const std::string& dir, const std::string& body) {
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/VBoxManage", "#!/bin/bash\n" + body, 0755);
    return bin;
}

// Runs the tests matching `filter` of this program (disabled ones included) in a child
// under faketime at `rate` (for example "x20"), with our environment and working directory.
// Returns the child's exit status (0: its tests passed); `output` gets what it printed.
inline int run_self_under_faketime(const std::string& filter, const std::string& rate,
                                   std::string& output) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[n > 0 ? n : 0] = 0;
    CHILD_PROCESS child;
    SPAWN_OPTIONS opt;
    opt.capture_output = true;
    opt.environment = {"GK_HV_FAKETIME_CHILD=1", "ASAN_OPTIONS=verify_asan_link_order=0"};
    std::vector<std::string> argv = {"/usr/bin/faketime",
                                     "-f",
                                     "+0 " + rate,
                                     self,
                                     "--gtest_filter=" + filter,
                                     "--gtest_also_run_disabled_tests"};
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

inline bool have_faketime() {
    return access("/usr/bin/faketime", X_OK) == 0;
}

}  // namespace hvtest
