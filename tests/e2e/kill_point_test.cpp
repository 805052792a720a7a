// guestkeeper killed outright (SIGKILL) at a named point of a job, then started again in the same
// slot as the client would after a crash: the job ends with the guest's status, its checkpoint
// never went back and was never torn, and nothing is left behind, the job's records included. The
// simulator's fault plan kills the program from inside the call named by the row ("kill-caller"),
// so each row dies exactly there, before that call did anything or right after it answered.
#include <cstdio>
#include <string>

#include "e2e/harness.h"
#include "e2e/job_common.h"

namespace {

// What the run after the kill does with the VM the killed run left.
enum class RESTART {
    rebuilds,          // a half-built VM: removed and built again
    boots_again,       // no checkpoint saved yet: the VM is stopped and started afresh
    restores,          // a saved checkpoint: the VM is stopped and goes on from its snapshot
    goes_back,         // a snapshot newer than the saved checkpoint: deleted, then as restores
    finishes,          // the guest had completed: the job ends without starting the VM
    ends_as_recorded,  // the killed run was ending the job: the end it recorded stands
};

struct KILL_POINT {
    const char* name;
    const char* plan;         // the simulator's "kill-caller" line
    const char* killed_call;  // in the last call of the killed run
    const char* script;       // the guest's
    RESTART restart;
    const char* job = "";          // more of the job file
    int trickles = -1;             // trickle-ups the client took over both runs; -1: not counted
    const char* upload = nullptr;  // intermediate upload "partial.dat" the guest wrote: its bytes
};

// Names the row in test listings.
void PrintTo(const KILL_POINT& p, std::ostream* os) {
    *os << p.name;
}

// Long enough for two checkpoints of a run: the first comes at most 60 + 599 s into it.
const char* const CHECKPOINTING_GUEST = "at 2 log booted\nat 800 complete 0\n";
const char* const SHORT_GUEST = "at 2 log booted\nat 60 complete 0\n";
const char* const QUICK_GUEST = "at 2 log booted\nat 20 complete 0\n";

const KILL_POINT KILL_POINTS[] = {
    {"BuildAfterCreation", "kill-caller 1 after createvm\n", " createvm ", SHORT_GUEST,
     RESTART::rebuilds},
    {"BuildAfterDiskAttach", "kill-caller 1 after storageattach\n", " storageattach ", SHORT_GUEST,
     RESTART::rebuilds},
    {"StartBeforeTheProcessIsKnown", "kill-caller 1 after startvm\n", " startvm ", SHORT_GUEST,
     RESTART::boots_again},
    // The registration query and the start-up's polls come first; the guest completes well after
    // the pass that polls, however slowly the passes go.
    {"SupervisionPoll", "kill-caller 30:1 before showvminfo\n", " showvminfo ",
     "at 2 log booted\nat 200 complete 0\n", RESTART::boots_again},
    // The VM is paused for the snapshot.
    {"SnapshotTakeBefore", "kill-caller 1 before snapshot * take\n", " take ", CHECKPOINTING_GUEST,
     RESTART::boots_again},
    {"SnapshotTakeAfter", "kill-caller 1 after snapshot * take\n", " take ", CHECKPOINTING_GUEST,
     RESTART::boots_again},
    // The first checkpoint's prune lists its one snapshot; its file was saved before.
    {"BetweenSnapshotAndCheckpointFile", "kill-caller 1 after snapshot * list\n", " list",
     CHECKPOINTING_GUEST, RESTART::restores},
    // The second checkpoint's snapshot is taken; its file is not saved yet.
    {"SecondSnapshotBeforeItsFile", "kill-caller 1:1 after snapshot * take\n", " take ",
     CHECKPOINTING_GUEST, RESTART::goes_back},
    // The build is on record; the VM is about to start.
    {"BuildRecordedBeforeTheStart", "kill-caller 1 before startvm\n", " startvm ", SHORT_GUEST,
     RESTART::boots_again},
    // The second checkpoint's prune deletes the first one's snapshot.
    {"PruneBeforeDelete", "kill-caller 1 before snapshot * delete\n", " delete ",
     CHECKPOINTING_GUEST, RESTART::restores},
    {"PruneAfterDelete", "kill-caller 1 after snapshot * delete\n", " delete ", CHECKPOINTING_GUEST,
     RESTART::restores},
    // The guest completed; the VM is being taken apart.
    {"TearDownBeforePowerOff", "kill-caller 1 before controlvm * poweroff\n", " poweroff",
     QUICK_GUEST, RESTART::finishes},
    {"TearDownAfterControllerRemoval", "kill-caller 1 after storagectl * --name * --remove\n",
     " --remove", QUICK_GUEST, RESTART::finishes},
    {"TearDownAfterUnregistering", "kill-caller 1 after unregistervm\n", " unregistervm ",
     QUICK_GUEST, RESTART::finishes},
    {"TearDownAfterDiskDeletion", "kill-caller 1 after closemedium disk\n", " closemedium ",
     QUICK_GUEST, RESTART::finishes},
    // The job's duration was reached after a checkpoint; the VM is being taken apart.
    {"DurationTearDownBeforePowerOff", "kill-caller 1 before controlvm * poweroff\n", " poweroff",
     "at 2 log booted\n", RESTART::ends_as_recorded, "<job_duration>800</job_duration>\n"},
    {"DurationTearDownAfterControllerRemoval",
     "kill-caller 1 after storagectl * --name * --remove\n", " --remove", "at 2 log booted\n",
     RESTART::ends_as_recorded, "<job_duration>800</job_duration>\n"},
    {"DurationTearDownAfterDiskDeletion", "kill-caller 1 after closemedium disk\n", " closemedium ",
     "at 2 log booted\n", RESTART::ends_as_recorded, "<job_duration>800</job_duration>\n"},
    // The guest powered the VM off at its end, in a job without a duration.
    {"ShutdownTearDownAfterDiskDeletion", "kill-caller 1 after closemedium disk\n", " closemedium ",
     "at 2 log booted\nat 20 poweroff\n", RESTART::ends_as_recorded},
    // A trigger file's trickle-up was handed over long before the kill: the restored guest does
    // not write it again, and the run after the kill does not send it again.
    {"TrickleHandedOverBeforeTheKill", "kill-caller 1 before snapshot * delete\n", " delete ",
     "at 2 log booted\nat 5 trickle report <step>1</step>\nat 800 complete 0\n", RESTART::restores,
     "<trickle_trigger_file>report</trickle_trigger_file>\n", 1},
    // An intermediate upload was copied and requested long before the kill: the copy holds the
    // guest's bytes at the end, and no half copy is left.
    {"UploadRequestedBeforeTheKill", "kill-caller 1 before snapshot * delete\n", " delete ",
     "at 2 log booted\nat 5 upload partial.dat some results\nat 800 complete 0\n",
     RESTART::restores, "<intermediate_upload_file>partial.dat</intermediate_upload_file>\n", -1,
     "some results"},
};

// "vbox_checkpoint.xml" as the program writes it, whole, and what it says.
struct CHECKPOINT_SEEN {
    bool present = false;
    bool whole = false;
    double elapsed = 0, cpu = 0;
};

CHECKPOINT_SEEN checkpoint_in(const JOB_SCENARIO& job) {
    CHECKPOINT_SEEN seen;
    if (!job.slot_has("vbox_checkpoint.xml"))
        return seen;
    seen.present = true;
    std::string text = job.slot_file("vbox_checkpoint.xml");
    int webapi = 0, desktop = 0, used = -1;
    sscanf(text.c_str(),
           "<vbox_checkpoint>\n    <elapsed_time>%lf</elapsed_time>\n    <cpu_time>%lf</cpu_time>\n"
           "    <webapi_port>%d</webapi_port>\n"
           "    <remote_desktop_port>%d</remote_desktop_port>\n</vbox_checkpoint>\n%n",
           &seen.elapsed, &seen.cpu, &webapi, &desktop, &used);
    seen.whole = used == static_cast<int>(text.size());
    return seen;
}

std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

class KillPoint : public ::testing::TestWithParam<KILL_POINT>, public JOB_SCENARIO {};

TEST_P(KillPoint, RestartInTheSameSlotEndsTheJobRight) {
    const KILL_POINT& p = GetParam();
    job_file(basic_job() + std::string(p.job));
    guest_script(p.script);
    fault_plan(p.plan);
    JOB_OUTCOME killed = run({"--max-restarts", "0"}, {}, 100);
    ASSERT_EQ(killed["outcome"], "crashed") << killed.output;
    ASSERT_EQ(killed["exit_status"], "-9");
    std::string calls_before = calls();
    EXPECT_NE(last_line(calls_before).find(p.killed_call), std::string::npos)
        << "killed elsewhere: " << last_line(calls_before);
    CHECKPOINT_SEEN at_kill = checkpoint_in(*this);
    EXPECT_TRUE(!at_kill.present || at_kill.whole) << slot_file("vbox_checkpoint.xml");

    fault_plan("");
    size_t log_mark = job_log().size();
    JOB_OUTCOME r = run({"--existing-slot", "--max-restarts", "0"}, {}, 100);
    EXPECT_EQ(r["outcome"], "finished") << r.output;
    EXPECT_EQ(r["finish_status"], "0");
    EXPECT_EQ(r.number("temporary_exits"), 0);

    // A restarted run that starts the VM reports the checkpoint it went on from.
    if (p.restart != RESTART::finishes && p.restart != RESTART::ends_as_recorded) {
        EXPECT_GE(std::stod("0" + r["checkpoint_cpu_time"]), at_kill.cpu)
            << "the checkpoint went back";
    }
    for (const char* record :
         {"vbox_checkpoint.xml", "vbox_checkpoint_job.txt", "vbox_webapi.xml",
          "vbox_remote_desktop.xml", "vbox_built_machine.txt", "vbox_job_end.txt",
          "vbox_tool_deaths.txt", "vbox_trickle_handover.txt"})
        EXPECT_FALSE(slot_has(record)) << record << " outlived the job";

    std::string again = calls().substr(calls_before.size());
    std::string log = job_log().substr(log_mark);
    const int built = count_lines(again, " createvm "), started = count_lines(again, " startvm ");
    const int restored = count_lines(again, " restorecurrent");
    switch (p.restart) {
        case RESTART::rebuilds:
            EXPECT_LT(again.find(" unregistervm "), again.find(" createvm ")) << again;
            EXPECT_EQ(built, 1) << again;
            EXPECT_EQ(started, 1);
            break;
        case RESTART::boots_again:
            EXPECT_EQ(built, 0) << again;
            EXPECT_EQ(restored, 0);
            EXPECT_EQ(started, 1);
            break;
        case RESTART::goes_back:
            EXPECT_NE(log.find("was taken after the last saved checkpoint"), std::string::npos)
                << log;
            EXPECT_LT(again.find(" delete "), again.find(" restorecurrent")) << again;
            [[fallthrough]];
        case RESTART::restores:
            ASSERT_GT(at_kill.cpu, 0) << "no checkpoint was saved before the kill";
            EXPECT_EQ(built, 0) << again;
            EXPECT_EQ(restored, 1);
            EXPECT_LT(again.find(" restorecurrent"), again.find(" startvm ")) << again;
            EXPECT_EQ(started, 1);
            break;
        case RESTART::finishes:
            EXPECT_EQ(built + started, 0) << again;
            EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
            break;
        case RESTART::ends_as_recorded:
            EXPECT_EQ(built + started, 0) << again;
            EXPECT_NE(log.find("The job ended with status 0 in an earlier run"), std::string::npos)
                << log;
            break;
    }
    if (p.trickles >= 0) {
        EXPECT_EQ(killed.number("trickles") + r.number("trickles"), p.trickles) << r.output;
        EXPECT_FALSE(slot_has("shared/report"));
        EXPECT_FALSE(slot_has("vbox_trickle_handover.txt"));
        EXPECT_FALSE(slot_has("trickle_up.xml"));
    }
    if (p.upload) {
        EXPECT_GE(killed.number("uploads"), 1) << killed.output;
        EXPECT_EQ(slot_file("partial.dat"), p.upload);
        EXPECT_FALSE(slot_has("partial.dat.new"));
    }
}

INSTANTIATE_TEST_SUITE_P(Points, KillPoint, ::testing::ValuesIn(KILL_POINTS),
                         [](const ::testing::TestParamInfo<KILL_POINT>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
