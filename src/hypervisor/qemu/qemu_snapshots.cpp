/*
 * Turns QEMU's JSON snapshot lists into records and picks checkpoints out of them. The reader for
 * a live node and the one for an image file share one parser, so both yield the same records.
 * Callers gather one list per device, the state image's first, and get back the newest checkpoint
 * that all of them hold. That name is then the one to keep when each list is searched for stale
 * checkpoints. Nothing is stored between calls.
 */
#include "hypervisor/qemu/qemu_snapshots.h"

#include <cstdlib>

#include "hypervisor/qemu/json_access.h"

namespace {

std::vector<QEMU_SNAPSHOT> read_list(const nlohmann::json& list) {
    std::vector<QEMU_SNAPSHOT> out;
    if (!list.is_array())
        return out;
    for (const nlohmann::json& s : list) {
        QEMU_SNAPSHOT snap;
        snap.name = qemu_json::text(s, "name");
        // Snapshots are matched across devices by name alone, so an entry without one is of no
        // use.
        if (snap.name.empty())
            continue;
        snap.date_seconds = qemu_json::number(s, "date-sec");
        snap.date_nanoseconds = qemu_json::number(s, "date-nsec");
        snap.vm_state_size = qemu_json::number(s, "vm-state-size");
        out.push_back(snap);
    }
    return out;
}

// Skips the six characters of the prefix, so the name must have passed is_checkpoint_tag first:
// "quarn_120" gives 120.
long long elapsed_of(const std::string& tag) {
    return atoll(tag.c_str() + 6);
}

bool newer(const QEMU_SNAPSHOT& a, const QEMU_SNAPSHOT& b) {
    if (a.date_seconds != b.date_seconds)
        return a.date_seconds > b.date_seconds;
    if (a.date_nanoseconds != b.date_nanoseconds)
        return a.date_nanoseconds > b.date_nanoseconds;
    // Compared as numbers, not text: 120 beats 90, though "quarn_90" sorts after "quarn_120".
    return elapsed_of(a.name) > elapsed_of(b.name);
}

}  // namespace

std::string checkpoint_tag(double elapsed_seconds) {
    return "quarn_" + std::to_string(static_cast<long long>(elapsed_seconds));
}

bool is_checkpoint_tag(const std::string& name) {
    if (name.size() <= 6 || name.compare(0, 6, "quarn_") != 0)
        return false;
    // Only digits may follow the prefix, which keeps "quarn_saved_state" from being restored or
    // pruned as a checkpoint.
    for (size_t i = 6; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return true;
}

std::vector<QEMU_SNAPSHOT> node_snapshots(const nlohmann::json& nodes, const std::string& node) {
    if (!nodes.is_array())
        return {};
    for (const nlohmann::json& n : nodes) {
        if (qemu_json::text(n, "node-name") == node)
            return read_list(qemu_json::member(qemu_json::member(n, "image"), "snapshots"));
    }
    return {};
}

std::vector<QEMU_SNAPSHOT> image_info_snapshots(const nlohmann::json& info) {
    return read_list(qemu_json::member(info, "snapshots"));
}

bool has_snapshot(const std::vector<QEMU_SNAPSHOT>& list, const std::string& name) {
    for (const QEMU_SNAPSHOT& s : list) {
        if (s.name == name)
            return true;
    }
    return false;
}

bool on_every_device(const std::vector<std::vector<QEMU_SNAPSHOT>>& per_device,
                     const std::string& name) {
    // With no lists at all, the loop below would find nothing missing and answer true.
    if (per_device.empty())
        return false;
    for (const std::vector<QEMU_SNAPSHOT>& list : per_device) {
        if (!has_snapshot(list, name))
            return false;
    }
    return true;
}

std::string newest_complete_checkpoint(const std::vector<std::vector<QEMU_SNAPSHOT>>& per_device) {
    if (per_device.empty())
        return "";
    const QEMU_SNAPSHOT* best = nullptr;
    // The first device is the state image: its snapshots carry the memory.
    for (const QEMU_SNAPSHOT& s : per_device.front()) {
        if (!is_checkpoint_tag(s.name) || !on_every_device(per_device, s.name))
            continue;
        if (!best || newer(s, *best))
            best = &s;
    }
    return best ? best->name : "";
}

std::vector<std::string> stale_checkpoints(const std::vector<QEMU_SNAPSHOT>& list,
                                           const std::string& keep, bool delete_all) {
    std::vector<std::string> out;
    for (const QEMU_SNAPSHOT& s : list) {
        // When keep is empty, no checkpoint tag equals it, so incomplete checkpoints are all
        // listed as stale.
        if (is_checkpoint_tag(s.name) && (delete_all || s.name != keep))
            out.push_back(s.name);
    }
    return out;
}
