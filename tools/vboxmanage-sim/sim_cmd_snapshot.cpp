// Snapshots: snapshot take, list, delete, restore and restorecurrent.
#include <algorithm>

#include "sim_commands.h"

namespace sim {

namespace {

void snapshot_not_found(CALL& c, const std::string& name) {
    c.fail("Could not find a snapshot named '" + name + "'", OBJECT_NOT_FOUND, "MachineWrap",
           "IMachine", "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())");
}

// The text goes to the normal output rather than the error output, yet the status is still 1.
void no_snapshots(CALL& c) {
    c.say("This machine does not have any snapshots\n");
    c.reply.status = 1;
}

// Prints the children of one parent, each followed by its own subtree. The roots have an empty
// parent and depth 0, which indents by 3 blanks; their children get 6. Siblings keep the order of
// m.snapshots.
void print_tree(CALL& c, const MACHINE& m, const std::string& parent, int depth) {
    for (const auto& s : m.snapshots) {
        if (s.parent != parent)
            continue;
        c.say(std::string(size_t(3 * (depth + 1)), ' ') + "Name: " + s.name + " (UUID: " + s.uuid +
              ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n");
        // The description follows unindented, under a line as indented as the name's.
        if (!s.description.empty())
            c.say(std::string(size_t(3 * (depth + 1)), ' ') + "Description:\n" + s.description +
                  "\n");
        print_tree(c, m, s.uuid, depth + 1);
    }
}

void list_snapshots(CALL& c, MACHINE& m, const OPTIONS&) {
    if (m.snapshots.empty()) {
        no_snapshots(c);
        return;
    }
    print_tree(c, m, "", 0);
}

// A snapshot of a running or saved VM keeps its guest time; restoring it leaves the VM saved.
void take_snapshot(CALL& c, MACHINE& m, const OPTIONS& o) {
    if (o.positional.empty()) {
        c.syntax_error("Missing snapshot name");
        return;
    }
    SNAPSHOT s;
    s.uuid = new_uuid();
    s.name = o.positional[0];
    s.description = o.get("--description");
    // The new snapshot hangs below the current one. With no current snapshot the parent is empty,
    // which makes it a root in print_tree.
    s.parent = m.current_snapshot;
    // Refusing for lack of room returns before the machine is changed, so no half-made snapshot
    // remains in the list.
    if (m.running() && owns_process(m)) {
        if (refuse_state_on_full_disk(c, m, m.folder() + "/Snapshots/{" + s.uuid + "}.sav",
                                      "TakeSnapshot(Bstr(name).raw(), Bstr(desc).raw(), fPause, "
                                      "bstrSnapshotId.asOutParam(), pProgress.asOutParam())"))
            return;
        RUNTIME rt;
        // For a live VM the guest time comes from the runtime file; m.guest_time is what a saved
        // VM holds, as the next branch uses it.
        read_runtime(c.st.runtime_path(m.uuid), rt);
        s.online = true;
        s.guest_time = rt.guest_time;
    } else if (m.state == VM_STATE::saved) {
        s.online = true;
        s.guest_time = m.guest_time;
    }
    // Adding an element may move the others in memory, so pointers to snapshots obtained earlier
    // must not be used after this.
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    c.say(PROGRESS);
    c.say("Snapshot taken. UUID: " + s.uuid + "\n");
}

// The snapshot's one child (if any) takes its place in the tree.
void delete_snapshot(CALL& c, MACHINE& m, const OPTIONS& o) {
    if (o.positional.empty()) {
        c.syntax_error("Missing snapshot name");
        return;
    }
    SNAPSHOT* s = m.snapshot(o.positional[0]);
    if (!s) {
        snapshot_not_found(c, o.positional[0]);
        return;
    }
    SNAPSHOT gone = *s;
    auto children = std::count_if(m.snapshots.begin(), m.snapshots.end(),
                                  [&](const SNAPSHOT& x) { return x.parent == gone.uuid; });
    // Only one child can take over the place, so two or more are refused before anything is
    // changed. The current snapshot can be deleted.
    if (children > 1) {
        c.fail("Snapshot '" + gone.name + "' of the machine '" + m.name +
                   "' has more than one child snapshot (" + std::to_string(children) + ")",
               INVALID_OBJECT_STATE, "SessionMachine", "IMachine",
               "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())");
        return;
    }
    // With A, its child B and B's child C, deleting B gives C the parent A. Deleting A instead
    // leaves B with an empty parent, so B becomes the root.
    for (auto& x : m.snapshots)
        if (x.parent == gone.uuid)
            x.parent = gone.parent;
    // If the current snapshot is deleted, its parent becomes current, or none if it was a root.
    if (m.current_snapshot == gone.uuid)
        m.current_snapshot = gone.parent;
    // The pointer difference gives the index to erase. It holds because the vector has not grown
    // or shrunk since s was looked up.
    m.snapshots.erase(m.snapshots.begin() + (s - m.snapshots.data()));
    c.say(PROGRESS);
}

// A snapshot taken online leaves the VM saved at its guest time, one taken offline powered off.
void restore(CALL& c, MACHINE& m, const SNAPSHOT& s) {
    c.say("Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n");
    c.say(PROGRESS);
    // Moving the current marker means the next snapshot taken becomes a child of this one, which
    // is how the tree gets branches.
    m.current_snapshot = s.uuid;
    m.state = s.online ? VM_STATE::saved : VM_STATE::poweroff;
    // The guest time must match the state set above: launch resumes a saved VM from it, while a
    // powered-off one starts from 0.
    m.guest_time = s.online ? s.guest_time : 0;
    c.st.service_log("VM '" + m.name + "' restored snapshot '" + s.name + "'");
}

// True means refused, with the error already in the reply. Both restore verbs ask this first,
// since restore overwrites the state without looking at a live process.
bool refuse_restore_while_running(CALL& c, const MACHINE& m) {
    if (!m.running())
        return false;
    c.fail("Cannot delete the current state of the running machine (machine state: " +
               std::string(state_title(m.state)) + ")",
           INVALID_VM_STATE, "SessionMachine", "IMachine",
           "RestoreSnapshot(pSnapshot, pProgress.asOutParam())");
    return true;
}

void restore_snapshot(CALL& c, MACHINE& m, const OPTIONS& o) {
    if (refuse_restore_while_running(c, m))
        return;
    // A missing name is reported as a snapshot not found, with an empty name and status 1, unlike
    // take and delete, which call it a syntax error.
    SNAPSHOT* s = o.positional.empty() ? nullptr : m.snapshot(o.positional[0]);
    if (!s) {
        snapshot_not_found(c, o.positional.empty() ? std::string() : o.positional[0]);
        return;
    }
    restore(c, m, *s);
}

void restore_current_snapshot(CALL& c, MACHINE& m, const OPTIONS&) {
    if (refuse_restore_while_running(c, m))
        return;
    // The lookup here passes a UUID, while restore and delete pass what the user typed, so it has
    // to accept both.
    SNAPSHOT* s = m.snapshot(m.current_snapshot);
    if (!s) {
        no_snapshots(c);
        return;
    }
    restore(c, m, *s);
}

// Verbs are compared in full, so "restore" does not catch "restorecurrent" and the order of rows
// is free.
const struct {
    const char* verb;
    void (*run)(CALL&, MACHINE&, const OPTIONS&);
} VERBS[] = {
    {"list", list_snapshots},      {"take", take_snapshot},
    {"delete", delete_snapshot},   {"restorecurrent", restore_current_snapshot},
    {"restore", restore_snapshot},
};

}  // namespace

void snapshot_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 3);
    if (!m)
        return;
    const std::string& verb = c.args[2];
    OPTIONS o;
    // The four named switches stand alone; another option, such as --description, takes the next
    // argument. Parsing comes before the verb lookup, so an option without its value is reported
    // ahead of an unknown verb.
    if (!parse_options(c, 3, {"--live", "--uniquename", "--machinereadable", "--details"}, o))
        return;
    for (const auto& row : VERBS) {
        if (verb == row.verb) {
            row.run(c, *m, o);
            return;
        }
    }
    c.syntax_error("Invalid parameter '" + verb + "'");
}

}  // namespace sim
