// Snapshots as the job's checkpoints, through VBoxManage.
#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "hypervisor/virtualbox/vboxmanage_helpers.h"
#include "util/errors.h"
#include "util/log.h"

namespace vboxmanage {

int VBOX_VM::take_checkpoint_snapshot(double elapsed_seconds) {
    log_line("Creating new snapshot for VM.");
    pause_machine();
    VBM_COMMAND cmd = on_vm("snapshot", machine_name);
    cmd.word("take").word("quarn_" + std::to_string(static_cast<long long>(elapsed_seconds)));
    std::string output;
    int rc = vbm_popen(cmd, output, "create new snapshot", VBM_STOP);
    if (rc)
        return rc;
    resume_machine();
    refresh_state(false);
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

int VBOX_VM::restore_checkpoint_snapshot() {
    log_line("Restore from previously saved snapshot.");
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
