// One whole job per test: a job folder, a slot, a simulator state folder, quarn-client running
// guestkeeper under faketime, and checks that nothing is left behind.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

struct JOB_OUTCOME {
    int client_status = -1;                     // quarn-client's exit status
    std::map<std::string, std::string> result;  // its "quarn-client result:" line
    std::string output;                         // everything it printed
    bool timed_out = false;

    std::string operator[](const std::string& key) const;
    int number(const std::string& key) const;
};

class JobTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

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
    // Number of lines of text that contain needle.
    static int count_lines(const std::string& text, const std::string& needle);

    std::string root, job_dir, slot_dir, vbox_home;
    bool keep_registration = false;  // the scenario leaves a VM registered on purpose
};
