// Whole jobs: a job folder, a slot, a simulator state folder, quarn-client running guestkeeper
// under faketime, and checks that nothing is left behind.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/text_lines.h"

using test_support::count_lines;

struct JOB_OUTCOME {
    int client_status = -1;                     // quarn-client's exit status
    std::map<std::string, std::string> result;  // its "quarn-client result:" line
    std::string output;                         // everything it printed
    bool timed_out = false;

    std::string operator[](const std::string& key) const;
    int number(const std::string& key) const;
};

// What quarn-client's output says of its job (its exit status given beside).
JOB_OUTCOME outcome_of(int client_status, const std::string& output);

// ASAN_OPTIONS as this process has them, with what lets faketime preload itself before
// AddressSanitizer.
std::string asan_options_for_faketime();

// Pids of processes whose environment holds VBOX_USER_HOME=home: the simulator's VM processes
// and anything else a test started against that state folder.
std::vector<int> processes_using(const std::string& home);
// Kills those of pids that still use home, never a process that took over one of their pids.
void kill_processes_using(const std::vector<int>& pids, const std::string& home);

// One job in a scratch folder of its own, with the simulator's state folder first on the
// environment for its life. When it ends it checks that nothing is left behind and removes the
// folder (kept with GK_E2E_KEEP set).
// Runs the simulator with "-q" and args in this process's environment; what it printed on
// standard output.
std::string run_simulator(const std::vector<std::string>& args);

class JOB_SCENARIO {
  public:
    JOB_SCENARIO();
    ~JOB_SCENARIO();
    JOB_SCENARIO(const JOB_SCENARIO&) = delete;
    JOB_SCENARIO& operator=(const JOB_SCENARIO&) = delete;

    // <vbox_job>body</vbox_job> in the job folder.
    void job_file(const std::string& body);
    // The guest script, as the job's disk image.
    void guest_script(const std::string& text);
    // The client's control script.
    void control_script(const std::string& text);
    // The simulator's fault plan.
    void fault_plan(const std::string& text);
    void write_file(const std::string& path, const std::string& text);

    // Runs the job to its end. speed: faketime's clock factor.
    JOB_OUTCOME run(const std::vector<std::string>& client_args = {},
                    const std::vector<std::string>& job_args = {}, int speed = 20,
                    double real_timeout = 300);

    std::string job_log() const;  // the slot's stderr.txt
    std::string calls() const;    // every VBoxManage call, one per line
    std::string slot_file(const std::string& name) const;
    bool slot_has(const std::string& name) const;
    // Names of the VMs the simulator still has registered.
    std::string registered_vms() const;
    // Runs the simulator directly with "-q" and args (as a volunteer's own VBoxManage command
    // would run); what it printed on standard output.
    std::string vboxmanage(const std::vector<std::string>& args) const;

    // Trades places with other: folders, environment and what the end checks.
    void swap(JOB_SCENARIO& other);

    std::string root, job_dir, slot_dir, vbox_home;
    bool keep_registration = false;  // the scenario leaves a VM registered on purpose

  private:
    void check_nothing_left();

    struct PLACE;  // the scratch folder and the environment that points into it
    std::unique_ptr<PLACE> place_;
    bool ran_ = false;  // a job ran: its log and calls are worth showing after a failure
};

// One job per test.
class JobTest : public ::testing::Test, public JOB_SCENARIO {};

// A fresh job for one row of a table: the test's own job is set aside while the row lives, and
// the row's job is checked and removed when the row ends.
class FRESH_JOB {
  public:
    explicit FRESH_JOB(JOB_SCENARIO& job) : job_(job) { job_.swap(set_aside_); }
    ~FRESH_JOB() { job_.swap(set_aside_); }
    FRESH_JOB(const FRESH_JOB&) = delete;
    FRESH_JOB& operator=(const FRESH_JOB&) = delete;

  private:
    JOB_SCENARIO& job_;
    JOB_SCENARIO set_aside_;  // made fresh; holds the test's job during the row, the row's after
};
