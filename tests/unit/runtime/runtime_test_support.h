// Fixtures for the runtime's tests: a temporary slot, a shared block the test
// plays the client on, and children that run the runtime in a fresh process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/shm.h"
#include "support/faketime.h"
#include "support/forked_child.h"
#include "support/scratch_files.h"
#include "util/process.h"

namespace runtime_test {

// The driver's options: primary, watching the client, reading control messages.
inline RUNTIME_OPTIONS driver_options() {
    return RUNTIME_OPTIONS{1, 1, 1, 0, 0, 0};
}
// A runtime that acts on control messages by itself.
inline RUNTIME_OPTIONS acting_options() {
    return RUNTIME_OPTIONS{1, 1, 1, 0, 1, 0};
}

using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// A scratch slot that can hold the client's init data.
class TempSlot : public test_support::ScratchDir {
  public:
    // "init_data.xml" with the given elements (tag -> value); shm_key -1 by
    // default, so the block is the slot's "quarn_mmap_file".
    void write_init_data(std::map<std::string, std::string> fields = {}) const {
        if (!fields.count("shm_key"))
            fields["shm_key"] = "-1";
        std::string text = "<app_init_data>\n";
        for (const auto& field : fields)
            text += "<" + field.first + ">" + field.second + "</" + field.first + ">\n";
        text += "</app_init_data>\n";
        write("init_data.xml", text);
    }
};

// The client's view of the slot's "quarn_mmap_file": created zeroed and mapped
// shared, so a forked runtime and the test see the same channels.
class MappedBlock {
  public:
    explicit MappedBlock(const TempSlot& slot, size_t size = sizeof(CLIENT_SHM)) {
        std::string path = slot / "quarn_mmap_file";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return;
        if (ftruncate(fd, static_cast<off_t>(size)) == 0 && size >= sizeof(CLIENT_SHM)) {
            void* p = mmap(nullptr, sizeof(CLIENT_SHM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                block_ = static_cast<CLIENT_SHM*>(p);
        }
        close(fd);
    }
    ~MappedBlock() {
        if (block_)
            munmap(block_, sizeof(CLIENT_SHM));
    }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;

    CLIENT_SHM* operator->() const { return block_; }
    CLIENT_SHM* get() const { return block_; }

  private:
    CLIENT_SHM* block_ = nullptr;
};

// Waits until predicate holds or seconds pass; true when it held.
inline bool wait_for(const std::function<bool()>& predicate, double seconds) {
    double end = now_seconds() + seconds;
    while (!predicate()) {
        if (now_seconds() > end)
            return false;
        usleep(10000);
    }
    return true;
}

// Sends a message and waits until the runtime has taken it.
inline bool deliver(SHM_CHANNEL& channel, const char* text, double seconds = 5) {
    if (!wait_for([&] { return !channel.has_message(); }, seconds))
        return false;
    channel.send(text);
    return wait_for([&] { return !channel.has_message(); }, seconds);
}

// A forked child running body in the slot directory. The child ends with
// status 0 when body returns without a failed expectation, 1 otherwise; the
// runtime may end it earlier with a status of its own. wait() gives its exit
// status, 128 + signal when killed by one, or -1 on timeout (it is then killed).
class Child : public test_support::ForkedChild {
  public:
    Child(const TempSlot& slot, const std::function<void()>& body)
        : ForkedChild(
              [&body] {
                  body();
                  return ::testing::Test::HasFailure() ? 1 : 0;
              },
              slot.path()) {}
    // Runs argv (with extra environment entries) in the slot, stdout discarded.
    Child(const TempSlot& slot, const std::vector<std::string>& argv,
          const std::vector<std::string>& environment)
        : ForkedChild(
              [&] {
                  int null_fd = open("/dev/null", O_WRONLY);
                  if (null_fd >= 0)
                      dup2(null_fd, STDOUT_FILENO);
                  for (const std::string& entry : environment)
                      putenv(strdup(entry.c_str()));
                  std::vector<char*> args;
                  for (const std::string& a : argv)
                      args.push_back(const_cast<char*>(a.c_str()));
                  args.push_back(nullptr);
                  execv(args[0], args.data());
                  return 127;
              },
              slot.path()) {}
};

// Re-runs this test program under faketime at 20 times the speed, playing
// the named scenario (see runtime_scenarios in the tests). The runtime's
// long waits (35 s, 30 s, 10 s) then take a few real seconds.
inline std::vector<std::string> fast_clock_command(const std::string& scenario,
                                                   std::vector<std::string>& environment) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    test_support::remove_stale_faketime_files();
    environment.push_back("GK_RUNTIME_SCENARIO=" + scenario);
    const char* asan = getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
    return {"/usr/bin/faketime",
            "-f",
            "+0 x20",
            self,
            "--gtest_also_run_disabled_tests",
            "--gtest_filter=RuntimeScenario.DISABLED_Run"};
}

using test_support::have_faketime;

}  // namespace runtime_test

namespace runtime_test {

// Scenarios run by RuntimeScenario.DISABLED_Run in a re-run of this program.
inline std::map<std::string, std::function<void()>>& scenarios() {
    static std::map<std::string, std::function<void()>> all;
    return all;
}
struct ScenarioRegistration {
    ScenarioRegistration(const std::string& name, std::function<void()> body) {
        scenarios()[name] = std::move(body);
    }
};

// Seconds between two "HH:MM:SS" texts found after the markers in text; -1 when missing.
inline int seconds_between(const std::string& text, const std::string& first,
                           const std::string& second) {
    auto clock_before = [&](const std::string& marker) -> int {
        size_t at = text.find(marker);
        if (at == std::string::npos)
            return -1;
        size_t line = text.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        int h, m, s;
        if (sscanf(text.c_str() + line, "%d:%d:%d", &h, &m, &s) != 3)
            return -1;
        return h * 3600 + m * 60 + s;
    };
    int a = clock_before(first), b = clock_before(second);
    if (a < 0 || b < 0)
        return -1;
    return b >= a ? b - a : b + 86400 - a;
}

}  // namespace runtime_test
