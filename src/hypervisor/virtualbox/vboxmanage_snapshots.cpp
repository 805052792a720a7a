// Snapshots as the job's checkpoints, through VBoxManage.
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "hypervisor/virtualbox/vboxmanage_helpers.h"
#include "util/errors.h"
#include "util/log.h"

namespace vboxmanage {

namespace {

// The VM's snapshots. 0 (none listed for a VM without snapshots) or the listing's code.
int list_snapshots(const std::string& vm, std::vector<LISTED_SNAPSHOT>& snapshots) {
    VBM_COMMAND cmd = on_vm("snapshot", vm);
    cmd.word("list").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "enumerate snapshot(s)", VBM_SINGLE_TRY);
    snapshots.clear();
    if (listing_says_no_snapshots(output))
        return 0;
    if (rc)
        return rc;
    snapshots = listed_snapshots(output);
    return 0;
}

int delete_snapshot(const std::string& vm, const std::string& uuid, const char* item) {
    VBM_COMMAND del = on_vm("snapshot", vm);
    del.word("delete").quoted(uuid).blank();
    std::string out;
    return vbm_popen(del, out, item, VBM_SINGLE_TRY);
}

const LISTED_SNAPSHOT* current_of(const std::vector<LISTED_SNAPSHOT>& snapshots) {
    for (const LISTED_SNAPSHOT& s : snapshots) {
        if (s.current)
            return &s;
    }
    return nullptr;
}

bool lists(const std::vector<LISTED_SNAPSHOT>& snapshots, const std::string& name) {
    for (const LISTED_SNAPSHOT& s : snapshots) {
        if (s.name == name)
            return true;
    }
    return false;
}

}  // namespace

int VBOX_VM::take_checkpoint_snapshot(double elapsed_seconds, const CHECKPOINT_SAVER& save) {
    log_line("Creating new snapshot for VM.");
    pause_machine();
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    cmd.word("take").word(checkpoint_snapshot_name(elapsed_seconds));
    std::string output;
    int rc = vbm_popen(cmd, output, "create new snapshot", VBM_STOP);
    if (rc)
        return rc;
    resume_machine();
    refresh_state(false);
    if (save() != 0) {
        // The new snapshot is the current one; deleting it makes the last saved one current.
        log_line("The checkpoint's file was not saved: its new snapshot is deleted again.");
        std::vector<LISTED_SNAPSHOT> snapshots;
        const LISTED_SNAPSHOT* made = nullptr;
        if ((rc = list_snapshots(machine_name, snapshots)) == 0 &&
            (made = current_of(snapshots)) != nullptr)
            rc = delete_snapshot(machine_name, made->uuid, "delete unsaved snapshot");
        return rc ? rc : VBOX_CHECKPOINT_NOT_SAVED;
    }
    checkpoint_snapshot = checkpoint_snapshot_name(elapsed_seconds);
    if ((rc = prune_snapshots(false)))
        return rc;
    log_line("Checkpoint completed.");
    return 0;
}

int VBOX_VM::prune_snapshots(bool delete_all) {
    // While the VM is being removed (delete_all) no failure here is reported.
    const VBM_POLICY policy = delete_all ? VBM_IGNORED : VBM_SINGLE_TRY;
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    cmd.word("list").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "enumerate snapshot(s)", policy);
    // Some 4.3 builds answer an empty listing with NS_ERROR_FAILURE: nothing to delete then.
    if (listing_says_no_snapshots(output))
        return 0;
    if (rc)
        return rc;
    for (const std::string& uuid : snapshots_to_delete(output, delete_all)) {
        log_line("Deleting stale snapshot.");
        VBM_COMMAND del = on_vm("snapshot", machine_name);
        del.word("delete").quoted(uuid).blank();
        std::string out;
        rc = vbm_popen(del, out, "delete stale snapshot", policy);
        if (rc)
            return rc;
    }
    return 0;
}

// A run killed between a snapshot and the file that names it leaves that snapshot current; the
// file still names the one before, which the job goes on from, so the clocks fit the guest.
static void go_back_to_saved_snapshot(const std::string& vm, const std::string& saved) {
    std::vector<LISTED_SNAPSHOT> snapshots;
    // Each run leaves at most one such snapshot behind; a few rounds are plenty.
    for (int round = 0; round < 4; ++round) {
        if (list_snapshots(vm, snapshots) != 0 || !lists(snapshots, saved))
            return;
        const LISTED_SNAPSHOT* current = current_of(snapshots);
        if (!current || current->name == saved)
            return;
        log_line(
            "Snapshot %s was taken after the last saved checkpoint, which names %s: it is "
            "deleted, and the job goes on from %s.",
            current->name.c_str(), saved.c_str(), saved.c_str());
        if (delete_snapshot(vm, current->uuid, "delete unsaved snapshot") != 0)
            return;
    }
}

int VBOX_VM::restore_checkpoint_snapshot() {
    log_line("Restore from previously saved snapshot.");
    if (!checkpoint_snapshot.empty())
        go_back_to_saved_snapshot(machine_name, checkpoint_snapshot);
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    cmd.word("restorecurrent").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "restore current snapshot", VBM_SINGLE_TRY);
    // A VM without snapshots is answered with a text and exit status 1, but no status code.
    if (rc == 0 && listing_says_no_snapshots(output))
        return ERR_NOT_FOUND;
    if (rc == 0)
        log_line("Restore completed.");
    return rc;
}

}  // namespace vboxmanage
