// Whole jobs on a real guest: quarn-client runs guestkeeper with a job file that asks for QEMU,
// the guest is the project's test image (tools/guest-image), and the clocks are real.
//
// The slot is prepared here, not by the client, so that the disk image's time stamp can be set
// to the epoch: guestkeeper seeds its random first-checkpoint offset with that time stamp
// multiplied by the clock, so every run draws the same offset (read back from the job log).
// The guest's scenario is a word list in the workunit name, which reaches the guest in the init
// data on the floppy.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Only a guard against a hung session: the tests act on what the job shows, and a guest at
// the VM's low priority on a machine whose every core is busy may take minutes to boot.
constexpr double SESSION_GUARD_SECONDS = 600;

struct CLIENT_OUTCOME {
    int client_status = -1;
    std::map<std::string, std::string> result;  // the "quarn-client result:" pairs
    std::string output;
    bool timed_out = false;

    std::string operator[](const std::string& key) const;
    int number(const std::string& key) const;
};

// One line the guest appended to shared/steps.log.
struct GUEST_STEP {
    std::string boot;  // the guest's boot id: it survives snapshots, not a fresh boot
    int step = 0;
    int carrier = -1;  // the network card's link: 1, 0, or -1 without one
};

// The session's time at which the job log first held text (occurrence times), -1 until then.
struct LOG_WATCH {
    std::string text;
    int occurrence = 1;
    double seen_at = -1;
    void look(const std::string& log, double seconds);
    bool seen() const { return seen_at >= 0; }
};

// Watches a run for a checkpoint that holds a guest step and for a step the guest took after
// it: an end of the run then sends the next run back to that checkpoint, a step or more before
// where the guest was, whatever the boot and the checkpoints' times.
struct CHECKPOINT_THEN_STEP {
    bool stepped = false, checkpointed = false;
    double checkpoint_at_step = 0;  // the checkpoint's elapsed time when a step was first seen
    size_t steps_at_checkpoint = 0;
};

class QemuJobTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The slot: vbox_job.xml with the QEMU backend, the usual exchange files and extra
    // elements; the guest image as vm_image.vdi.
    void prepare_slot(const std::string& extra_job_elements = "");
    void control_script(const std::string& text);
    // A cue is a file outside the slot that a control-script line waits for
    // ("when file " + cue_path("quit") + " quit"): the test gives it once the job has shown
    // what the action must follow.
    std::string cue_path(const std::string& name) const;
    void give_cue(const std::string& name);
    // Puts an empty file in the guest's shared folder: the guest's stopon= and holdfor= words
    // wait for one.
    void release_guest(const std::string& name);

    // One client session on the slot. guest: the scenario words ("steps=30,step=1"). While it
    // runs, watch is called about every 0.2 s with the seconds since the session began.
    CLIENT_OUTCOME run_session(const std::string& guest, const std::vector<std::string>& args = {},
                               const std::function<void(double)>& watch = {},
                               double timeout = SESSION_GUARD_SECONDS);

    std::string job_log() const;
    std::string slot_file(const std::string& name) const;
    std::vector<GUEST_STEP> guest_steps() const;
    // The pid in the VM's pid file, 0 when there is none.
    int qemu_pid() const;
    // CPU seconds of the VM's QEMU process so far, -1 when there is none.
    double qemu_cpu_seconds() const;
    // QEMU processes whose command line names this slot.
    std::vector<int> qemu_processes() const;
    static int count_of(const std::string& text, const std::string& needle);

    // The guest's count of steps when it ended: "guest finished N steps" in its completion file,
    // -1 without one.
    int finished_steps() const;
    // True once the watch has seen both; call it at each look of a session.
    bool checkpoint_then_step(CHECKPOINT_THEN_STEP& watch) const;
    // The elapsed time of the slot's last checkpoint, 0 before the first.
    double checkpoint_elapsed() const;
    // The index of the first step that repeats an earlier one or goes back (a restore from a
    // snapshot), -1 when the steps only go forward.
    static size_t restore_point(const std::vector<GUEST_STEP>& steps);

    std::string root, slot_dir;
    bool kvm_allowed = false;  // tests run under TCG unless they ask for KVM
};

// Skips the test when QEMU or the guest image is missing.
#define REQUIRE_QEMU()                \
    do {                              \
        std::string why_not;          \
        if (!qemu_available(why_not)) \
            GTEST_SKIP() << why_not;  \
    } while (0)

bool qemu_available(std::string& why_not);
// An HTTP GET of / on 127.0.0.1:port within timeout seconds; the response text, empty on failure.
std::string http_get(int port, double timeout);
