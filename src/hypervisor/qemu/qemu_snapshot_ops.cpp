// Snapshots of the QEMU VM: checkpoints taken with the snapshot-save job over the list of the
// VM's devices, pruned with snapshot-delete, restored by loading into a new, stopped process.
#include <unistd.h>

#include "hypervisor/qemu/deadline.h"
#include "hypervisor/qemu/json_access.h"
#include "hypervisor/qemu/qemu_process.h"
#include "hypervisor/qemu/qemu_snapshots.h"
#include "hypervisor/qemu/qemu_status.h"
#include "hypervisor/qemu/qemu_trace.h"
#include "hypervisor/qemu/qemu_vm.h"
#include "util/errors.h"
#include "util/log.h"

namespace qemu {

namespace {

// QEMU's words for a snapshot it refuses because a device blocks migration, as a mounted
// 9p share does ("Migration is disabled when VirtFS export path '...' is mounted in the guest").
bool is_migration_blocker(const std::string& error) {
    return error.find("Migration is disabled") != std::string::npos ||
           error.find("is mounted in the guest") != std::string::npos;
}

// The VM's snapshot devices with their images, the state image first.
std::vector<std::pair<std::string, std::string>> device_images(const QEMU_MACHINE& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& node : snapshot_devices(m)) {
        if (node == QEMU_STATE_NODE)
            out.emplace_back(node, m.state);
        else if (node == QEMU_DISK_NODE)
            out.emplace_back(node, m.disk);
        else if (node == QEMU_CACHE_NODE)
            out.emplace_back(node, m.cache);
    }
    return out;
}

}  // namespace

int VBOX_VM::run_snapshot_job(const char* job, const std::string& tag, std::string& error,
                              double timeout) {
    error.clear();
    std::string id = std::string("gk-") + job + "-" + std::to_string(++job_counter_);
    nlohmann::json arguments = {
        {"job-id", id}, {"tag", tag}, {"devices", snapshot_devices(machine_)}};
    if (std::string(job) != "snapshot-delete")
        arguments["vmstate"] = QEMU_STATE_NODE;
    // The job's first steps run before QEMU answers: the reply may take as long as the job.
    int rc = qmp_command(job, arguments, timeout);
    if (rc) {
        error = qmp_.error_text();
        return rc;
    }
    QMP_EVENT concluded;
    rc = qmp_.wait_for_event(
        [&id](const QMP_EVENT& e) {
            return e.name == "JOB_STATUS_CHANGE" && qemu_json::text(e.data, "id") == id &&
                   qemu_json::text(e.data, "status") == "concluded";
        },
        concluded, timeout);
    if (rc) {
        error = qmp_.error_text();
        if (qmp_.connected())
            qmp_command("job-cancel", {{"id", id}});
        return rc;
    }
    nlohmann::json jobs;
    if (qmp_.execute("query-jobs", nlohmann::json::object(), jobs, QMP_QUERY_TIMEOUT) == 0 &&
        jobs.is_array()) {
        for (const nlohmann::json& j : jobs) {
            if (qemu_json::text(j, "id") == id)
                error = qemu_json::text(j, "error");
        }
    }
    qmp_command("job-dismiss", {{"id", id}});
    qemu_trace(std::string("snapshot job ") + job + " " + tag, error.empty() ? 0 : 1,
               error.empty() ? "concluded" : error);
    return error.empty() ? 0 : QEMU_STATUS_COMMAND_FAILED;
}

int VBOX_VM::live_snapshots(std::vector<std::vector<QEMU_SNAPSHOT>>& per_device) {
    per_device.clear();
    nlohmann::json nodes;
    int rc = qmp_.execute("query-named-block-nodes", {{"flat", true}}, nodes, QMP_QUERY_TIMEOUT);
    if (rc)
        return rc;
    for (const std::string& node : snapshot_devices(machine_))
        per_device.push_back(node_snapshots(nodes, node));
    return 0;
}

int VBOX_VM::offline_snapshots(std::vector<std::vector<QEMU_SNAPSHOT>>& per_device) {
    per_device.clear();
    for (const auto& device : device_images(machine_)) {
        std::string output;
        int exit_status = 0;
        std::vector<std::string> argv = {QEMU_IMG_PROGRAM, "info", "-U", "--output=json",
                                         device.second};
        int rc = run_tool(argv, output, QEMU_TOOL_TIMEOUT, exit_status);
        qemu_trace("qemu-img info -U --output=json " + device.second, rc, output);
        nlohmann::json info = nlohmann::json::parse(output, nullptr, false);
        if (rc || !info.is_object()) {
            log_line("ERROR: can't list the snapshots of %s:\n%s", device.second.c_str(),
                     output.c_str());
            return rc ? rc : ERR_BAD_FILE_FORMAT;
        }
        per_device.push_back(image_info_snapshots(info));
    }
    return 0;
}

int VBOX_VM::save_snapshot(const std::string& tag, double& started, std::string* refusal) {
    if (!qmp_.connected())
        return QEMU_STATUS_NOT_RUNNING;
    std::string ignored;
    std::string& error = refusal ? *refusal : ignored;
    std::vector<std::vector<QEMU_SNAPSHOT>> per_device;
    int rc = live_snapshots(per_device);
    if (rc)
        return rc;
    for (const std::vector<QEMU_SNAPSHOT>& list : per_device) {
        // QEMU does not overwrite: an older snapshot of the same name (same elapsed second)
        // gives way to the new one.
        if (has_snapshot(list, tag)) {
            run_snapshot_job("snapshot-delete", tag, error);
            break;
        }
    }
    // A guest that unmounts the share between its writes lets a try through soon.
    DEADLINE retry(said_share_blocks_snapshots_ ? SNAPSHOT_BLOCKER_RETRY_KNOWN
                                                : SNAPSHOT_BLOCKER_RETRY);
    bool deferred = false;
    for (;;) {
        started = monotonic_seconds();
        rc = qmp_command("stop", nlohmann::json::object());
        if (rc == 0 && !share_requests_answered()) {
            rc = QEMU_STATUS_SHARE_BUSY;
            error = "a request of the guest to the shared folder is still under way";
        } else if (rc == 0) {
            rc = run_snapshot_job("snapshot-save", tag, error);
        } else {
            error = qmp_.error_text();
        }
        if (rc == 0)
            return 0;
        // Between refused tries the guest runs, and may shut the VM down.
        if (guest_has_ended())
            return QEMU_STATUS_GUEST_ENDED;
        bool share_busy = rc == QEMU_STATUS_SHARE_BUSY;
        if (!share_busy && !is_migration_blocker(error)) {
            log_line("ERROR: QEMU could not take snapshot %s: %s", tag.c_str(), error.c_str());
            return rc;
        }
        if (retry.passed())
            return share_busy ? QEMU_STATUS_SHARE_BUSY : QEMU_STATUS_SNAPSHOT_BLOCKED;
        if (!share_busy && !deferred && !said_share_blocks_snapshots_) {
            log_line(
                "Snapshot deferred: the guest has the shared folder mounted (%s); trying "
                "again for up to %.0f s.",
                error.c_str(), SNAPSHOT_BLOCKER_RETRY);
            deferred = true;
        }
        // The guest must run to unmount it, or to take the answer it waits for.
        qmp_command("cont", nlohmann::json::object());
        usleep(150000);
    }
}

bool VBOX_VM::guest_has_ended() {
    apply_events();
    return !qmp_.connected() && shutdown_seen_;
}

// A 9p request that QEMU took from the guest and has not answered is in no snapshot: a guest
// restored from one would wait for that answer for ever. QEMU answers it while the VM stays
// stopped, so the snapshot waits a moment. Without QEMU's virtio queries nothing can be told.
bool VBOX_VM::share_requests_answered() {
    if (!share_queue_looked_up_) {
        share_queue_looked_up_ = true;
        nlohmann::json devices;
        if (qmp_.execute("x-query-virtio", nlohmann::json::object(), devices, QMP_QUERY_TIMEOUT) ==
                0 &&
            devices.is_array()) {
            for (const nlohmann::json& d : devices) {
                if (qemu_json::text(d, "name") == "virtio-9p")
                    share_queue_path_ = qemu_json::text(d, "path");
            }
        }
        qemu_trace("qmp x-query-virtio: the share's queue", 0,
                   share_queue_path_.empty() ? "none" : share_queue_path_);
    }
    if (share_queue_path_.empty())
        return true;
    DEADLINE patience(SHARE_REQUEST_PATIENCE);
    for (;;) {
        nlohmann::json queue;
        if (qmp_.execute("x-query-virtio-queue-status", {{"path", share_queue_path_}, {"queue", 0}},
                         queue, QMP_QUERY_TIMEOUT) != 0)
            return true;
        long long in_use = qemu_json::number(queue, "inuse");
        qemu_trace("qmp x-query-virtio-queue-status " + share_queue_path_, 0,
                   "inuse " + std::to_string(in_use));
        if (in_use == 0)
            return true;
        if (patience.passed())
            return false;
        usleep(10000);
    }
}

void VBOX_VM::explain_share_blocks_snapshots(const std::string& error) {
    say_once(said_share_blocks_snapshots_,
             ("NOTE: QEMU cannot take checkpoints of this VM while the guest keeps the shared "
              "folder mounted (" +
              error +
              "). The job runs on without them, and a restart begins again at the last "
              "checkpoint taken. For checkpoints, the guest must mount the 9p share \"shared\" "
              "only while it reads or writes there, and unmount it again.")
                 .c_str());
}

int VBOX_VM::take_checkpoint_snapshot(double elapsed_seconds, const CHECKPOINT_SAVER& save) {
    log_line("Creating new snapshot for VM.");
    pause_machine();
    std::string tag = checkpoint_tag(elapsed_seconds);
    double started = 0;
    std::string error;
    int rc = save_snapshot(tag, started, &error);
    if (rc == QEMU_STATUS_SNAPSHOT_BLOCKED) {
        resume_machine();
        explain_share_blocks_snapshots(error);
        refresh_state(false);
        return VBOX_CHECKPOINT_SKIPPED;
    }
    if (rc == QEMU_STATUS_SHARE_BUSY) {
        resume_machine();
        log_line(
            "NOTE: Checkpoint skipped: a request of the guest to the shared folder stayed "
            "unanswered; the next is tried when it is due.");
        refresh_state(false);
        return VBOX_CHECKPOINT_SKIPPED;
    }
    if (rc == QEMU_STATUS_GUEST_ENDED) {
        // It ran on between refused tries and ended: its end, not this checkpoint, is what the
        // next pass must see.
        log_line(
            "The guest shut the VM down during the checkpoint: there is nothing left to "
            "save.");
        refresh_state(false);
        return 0;
    }
    if (rc)
        return rc;
    resume_machine();
    log_line("Snapshot %s taken; the VM was stopped for %.3f s.", tag.c_str(),
             monotonic_seconds() - started);
    refresh_state(false);
    if (save() != 0) {
        // The newest snapshot would be restored: it goes, so the saved checkpoint's is newest.
        log_line("The checkpoint's file was not saved: its new snapshot is deleted again.");
        rc = run_snapshot_job("snapshot-delete", tag, error);
        if (rc)
            log_line("ERROR: QEMU could not delete snapshot %s: %s", tag.c_str(), error.c_str());
        return rc ? rc : VBOX_CHECKPOINT_NOT_SAVED;
    }
    checkpoint_snapshot = tag;
    if ((rc = prune_snapshots(false))) {
        // The guest may power off as soon as it runs again. The checkpoint is whole; older
        // snapshots go at the next checkpoint or the tear-down, and the next pass sees how
        // QEMU ended.
        apply_events();
        if (qmp_.connected())
            return rc;
        log_line("QEMU ended right after the snapshot: older snapshots are left for later.");
    }
    log_line("Checkpoint completed.");
    return 0;
}

int VBOX_VM::prune_snapshots(bool delete_all) {
    // Without a process there is nothing to prune: the VM's files go with it.
    if (!qmp_.connected())
        return 0;
    std::vector<std::vector<QEMU_SNAPSHOT>> per_device;
    int rc = live_snapshots(per_device);
    if (rc)
        return rc;
    std::string keep = newest_complete_checkpoint(per_device);
    std::vector<std::string> stale;
    for (const std::vector<QEMU_SNAPSHOT>& list : per_device) {
        for (const std::string& tag : stale_checkpoints(list, keep, delete_all)) {
            bool listed = false;
            for (const std::string& s : stale)
                listed = listed || s == tag;
            if (!listed)
                stale.push_back(tag);
        }
    }
    for (const std::string& tag : stale) {
        log_line("Deleting stale snapshot.");
        std::string error;
        rc = run_snapshot_job("snapshot-delete", tag, error);
        if (rc && !delete_all) {
            log_line("ERROR: QEMU could not delete snapshot %s: %s", tag.c_str(), error.c_str());
            return rc;
        }
    }
    return 0;
}

int VBOX_VM::restore_checkpoint_snapshot() {
    log_line("Restore from previously saved snapshot.");
    int rc = machine_read_ ? 0 : read_machine();
    if (rc)
        return rc;
    std::vector<std::vector<QEMU_SNAPSHOT>> per_device;
    if ((rc = offline_snapshots(per_device)))
        return rc;
    // A newer snapshot than the saved checkpoint's (a run killed before its file was saved)
    // does not fit the clocks the file carries.
    std::string tag = on_every_device(per_device, checkpoint_snapshot)
                          ? checkpoint_snapshot
                          : newest_complete_checkpoint(per_device);
    if (tag.empty()) {
        log_line("ERROR: the VM holds no complete checkpoint snapshot to restore.");
        return ERR_NOT_FOUND;
    }
    // QEMU loads a snapshot into a running process: the VM's launch does it.
    pending_restore_tag_ = tag;
    return 0;
}

int VBOX_VM::load_pending_snapshot() {
    std::vector<std::vector<QEMU_SNAPSHOT>> per_device;
    int rc = live_snapshots(per_device);
    if (rc)
        return rc;
    bool saved = on_every_device(per_device, SAVED_STATE_TAG);
    std::string tag = pending_restore_tag_;
    if (tag.empty() && saved) {
        log_line("Resuming the VM's saved state.");
        tag = SAVED_STATE_TAG;
    }
    saved_state_used_ = false;
    if (tag.empty())
        return 0;
    std::string error;
    double started = monotonic_seconds();
    if ((rc = run_snapshot_job("snapshot-load", tag, error))) {
        log_line("ERROR: QEMU could not load snapshot %s: %s", tag.c_str(), error.c_str());
        return rc;
    }
    log_line("Snapshot %s loaded in %.3f s.", tag.c_str(), monotonic_seconds() - started);
    if (!pending_restore_tag_.empty())
        log_line("Restore completed.");
    pending_restore_tag_.clear();
    saved_state_used_ = saved;
    return 0;
}

void VBOX_VM::drop_used_saved_state() {
    // A saved state serves one start (once the start holds); a restored checkpoint replaces it,
    // as with VirtualBox.
    std::string error;
    if (saved_state_used_ && run_snapshot_job("snapshot-delete", SAVED_STATE_TAG, error))
        log_line("ERROR: QEMU could not delete the saved state: %s", error.c_str());
    saved_state_used_ = false;
}

}  // namespace qemu
