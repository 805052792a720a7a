// Snapshot lists as QEMU reports them and the choices made on them.
#include "hypervisor/qemu/qemu_snapshots.h"

#include <gtest/gtest.h>

namespace {

// query-named-block-nodes output, trimmed to what is read, as QEMU 7.2 printed it.
const char* const NAMED_NODES = R"([
 {"node-name": "fd0", "image": {"filename": "/slot/vm_floppy_0.img", "format": "raw"}},
 {"node-name": "vmstate0", "image": {"format": "qcow2", "snapshots": [
   {"vm-clock-nsec": 250951557, "name": "quarn_30", "date-sec": 1798106166,
    "date-nsec": 153576000, "vm-clock-sec": 15, "id": "1", "vm-state-size": 97156075},
   {"vm-clock-nsec": 1, "name": "quarn_90", "date-sec": 1798106226, "date-nsec": 0,
    "vm-clock-sec": 75, "id": "2", "vm-state-size": 98000000}]}},
 {"node-name": "disk0", "image": {"format": "qcow2", "snapshots": [
   {"name": "quarn_30", "date-sec": 1798106166, "date-nsec": 153576000, "id": "1",
    "vm-state-size": 0}]}}
])";

// Sets only what the choice between checkpoints looks at, the name and the date; the other fields
// keep their defaults.
QEMU_SNAPSHOT snap(const char* name, long long seconds, long long nanoseconds = 0) {
    QEMU_SNAPSHOT s;
    s.name = name;
    s.date_seconds = seconds;
    s.date_nanoseconds = nanoseconds;
    return s;
}

TEST(Snapshots, ListsOfTheNodesAndOfAnImage) {
    nlohmann::json nodes = nlohmann::json::parse(NAMED_NODES);
    std::vector<QEMU_SNAPSHOT> state = node_snapshots(nodes, "vmstate0");
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0].name, "quarn_30");
    EXPECT_EQ(state[0].date_seconds, 1798106166);
    EXPECT_EQ(state[0].vm_state_size, 97156075);
    EXPECT_EQ(node_snapshots(nodes, "disk0").size(), 1u);
    // The floppy's node has an image without a "snapshots" list, which counts as an empty list, as
    // does a node that is not there.
    EXPECT_TRUE(node_snapshots(nodes, "fd0").empty());
    EXPECT_TRUE(node_snapshots(nodes, "missing").empty());
    // An answer that is not a list of nodes gives no snapshots instead of an exception.
    EXPECT_TRUE(node_snapshots(nlohmann::json::object(), "disk0").empty());

    // For a single image the list stands at the top level of the answer, not under a node's
    // "image".
    nlohmann::json info = nlohmann::json::parse(
        R"({"virtual-size": 1048576, "filename": "vmstate.qcow2", "format": "qcow2",
            "snapshots": [{"name": "quarn_saved_state", "date-sec": 5, "date-nsec": 0,
                           "id": "3", "vm-state-size": 1}, {"id": "4"}]})");
    std::vector<QEMU_SNAPSHOT> listed = image_info_snapshots(info);
    ASSERT_EQ(listed.size(), 1u) << "an entry without a name is no snapshot";
    EXPECT_EQ(listed[0].name, SAVED_STATE_TAG);
}

TEST(Snapshots, TagsOfCheckpoints) {
    // The seconds are cut off, not rounded: 3599.9 gives 3599.
    EXPECT_EQ(checkpoint_tag(3599.9), "quarn_3599");
    EXPECT_EQ(checkpoint_tag(0), "quarn_0");
    for (const char* tag : {"quarn_0", "quarn_3600"})
        EXPECT_TRUE(is_checkpoint_tag(tag)) << tag;
    // At least one digit must follow the prefix and nothing else may, so the saved state's tag is
    // not taken for a checkpoint even though it begins the same way.
    for (const char* tag : {"quarn_", "quarn_saved_state", "quarn_12a", "other_12", ""})
        EXPECT_FALSE(is_checkpoint_tag(tag)) << tag;
}

TEST(Snapshots, TheNewestCheckpointThatEveryDeviceHoldsIsRestored) {
    // quarn_90 made it onto the state image only (the save was cut short): quarn_30 counts.
    nlohmann::json nodes = nlohmann::json::parse(NAMED_NODES);
    // quarn_90 is newer, but disk0 does not hold it; restoring it would join the memory of one
    // moment with the disk of another.
    EXPECT_EQ(newest_complete_checkpoint(
                  {node_snapshots(nodes, "vmstate0"), node_snapshots(nodes, "disk0")}),
              "quarn_30");
    // By date first, then by elapsed seconds; saved states are not checkpoints.
    std::vector<QEMU_SNAPSHOT> one = {snap("quarn_600", 100), snap("quarn_60", 200),
                                      snap("quarn_saved_state", 300)};
    // quarn_60 has the later date, 200 against 100, and wins although quarn_600 has the larger
    // number, as after a VM that began anew. The saved state is dated 300 and still does not
    // count.
    EXPECT_EQ(newest_complete_checkpoint({one}), "quarn_60");
    // Equal to the nanosecond, so the elapsed seconds in the names decide: 70 is more than 60.
    std::vector<QEMU_SNAPSHOT> tie = {snap("quarn_60", 100, 5), snap("quarn_70", 100, 5)};
    EXPECT_EQ(newest_complete_checkpoint({tie}), "quarn_70");
    EXPECT_EQ(newest_complete_checkpoint({}), "");
    EXPECT_EQ(newest_complete_checkpoint({{snap("quarn_saved_state", 1)}}), "");
    // Only the tag is compared; the two dates, 300 and 1, differ and that does not matter.
    EXPECT_TRUE(on_every_device({one, {snap("quarn_saved_state", 1)}}, SAVED_STATE_TAG));
    // One device without the snapshot is enough to make the answer no.
    EXPECT_FALSE(on_every_device({one, {}}, SAVED_STATE_TAG));
}

TEST(Snapshots, StaleCheckpointsAreAllButTheKeptOne) {
    std::vector<QEMU_SNAPSHOT> list = {snap("quarn_30", 1), snap("quarn_saved_state", 2),
                                       snap("quarn_90", 3)};
    // The saved state is left out whatever the flag says, so clearing old checkpoints cannot
    // delete it.
    EXPECT_EQ(stale_checkpoints(list, "quarn_90", false), (std::vector<std::string>{"quarn_30"}));
    // With the flag set the tag otherwise kept is listed too, which leaves no checkpoint at all.
    EXPECT_EQ(stale_checkpoints(list, "quarn_90", true),
              (std::vector<std::string>{"quarn_30", "quarn_90"}));
    EXPECT_EQ(stale_checkpoints({}, "", false), std::vector<std::string>{});
}

}  // namespace
