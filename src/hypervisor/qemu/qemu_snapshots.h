// Snapshot lists as QEMU reports them, and the choices made on them: which checkpoint to
// restore, which ones are stale. qcow2 keeps no "current snapshot" mark, so the newest counts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct QEMU_SNAPSHOT {
    std::string name;
    long long date_seconds = 0;
    long long date_nanoseconds = 0;
    long long vm_state_size = 0;  // bytes of memory state (on the state image only)
};

// The tag of a checkpoint: "quarn_" and the elapsed seconds.
std::string checkpoint_tag(double elapsed_seconds);
bool is_checkpoint_tag(const std::string& name);
// The tag under which a saved state waits for the next run.
constexpr const char* SAVED_STATE_TAG = "quarn_saved_state";

// The snapshots of one node in query-named-block-nodes output, or of the image in
// "qemu-img info --output=json" output. Empty when there are none or the text has another
// shape.
std::vector<QEMU_SNAPSHOT> node_snapshots(const nlohmann::json& named_block_nodes,
                                          const std::string& node);
std::vector<QEMU_SNAPSHOT> image_info_snapshots(const nlohmann::json& image_info);

bool has_snapshot(const std::vector<QEMU_SNAPSHOT>& list, const std::string& name);
// True when every list holds name (a snapshot job cut short leaves it on some images only).
bool on_every_device(const std::vector<std::vector<QEMU_SNAPSHOT>>& per_device,
                     const std::string& name);
// The newest checkpoint (by date, then by elapsed seconds) that every device holds; empty
// when there is none.
std::string newest_complete_checkpoint(const std::vector<std::vector<QEMU_SNAPSHOT>>& per_device);
// Checkpoints of list to delete, in list order: all of them with delete_all, otherwise all but
// keep.
std::vector<std::string> stale_checkpoints(const std::vector<QEMU_SNAPSHOT>& list,
                                           const std::string& keep, bool delete_all);
