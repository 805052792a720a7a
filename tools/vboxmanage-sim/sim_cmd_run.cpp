// Run control: showvminfo, startvm and controlvm.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "sim_commands.h"

namespace sim {

namespace {

// ---- showvminfo ----

const SNAPSHOT* current_snapshot(const MACHINE& m) {
    // The result points into m.snapshots, so it holds only until that vector changes. Null means
    // that no snapshot is current.
    for (const auto& s : m.snapshots)
        if (s.uuid == m.current_snapshot)
            return &s;
    return nullptr;
}

// The value is put between the quotes as it is, with no escaping. Lines whose value must stay
// unquoted are written with say instead.
void kv(CALL& c, const std::string& key, const std::string& value) {
    c.say(key + "=\"" + value + "\"\n");
}

void show_for_reader(CALL& c, const MACHINE& m, const SNAPSHOT* current) {
    c.say("Name:                        " + m.name + "\n");
    c.say("Groups:                      /\n");
    c.say("Guest OS:                    " + m.os_type + "\n");
    c.say("UUID:                        " + m.uuid + "\n");
    c.say("Config file:                 " + m.settings_path + "\n");
    c.say("Memory size                  " + m.setting("--memory") + "MB\n");
    c.say("Number of CPUs:              " + m.setting("--cpus") + "\n");
    c.say("State:                       " + std::string(state_shown(m.state)) + "\n");
    if (current)
        c.say("Current snapshot:            " + current->name + "\n");
}

// In the real tool's order; the state comes after the processor and paravirtualisation lines.
// An empty description is not printed (where a set one stands is not known from a real output).
void show_general(CALL& c, const MACHINE& m) {
    kv(c, "name", m.name);
    kv(c, "groups", "/");
    kv(c, "ostype", m.os_type);
    kv(c, "UUID", m.uuid);
    kv(c, "CfgFile", m.settings_path);
    kv(c, "SnapFldr", m.folder() + "/Snapshots");
    kv(c, "LogFldr", m.folder() + "/Logs");
    if (!m.setting("--description").empty())
        kv(c, "description", m.setting("--description"));
    // The hardware UUID is reported as the machine's own UUID.
    kv(c, "hardwareuuid", m.uuid);
    c.say("memory=" + m.setting("--memory") + "\n");
    // This key has no leading dashes, because set_execution_cap stores it under the same bare
    // name.
    c.say("cpuexecutioncap=" + m.setting("cpuexecutioncap", "100") + "\n");
    c.say("cpus=" + m.setting("--cpus") + "\n");
    const char* const boot_defaults[] = {"floppy", "dvd", "disk", "disk"};
    // Boot slots count from 1 and the defaults from 0: boot3 without a setting takes
    // boot_defaults[2], "disk".
    for (int i = 1; i <= 4; ++i)
        kv(c, "boot" + std::to_string(i),
           m.setting("--boot" + std::to_string(i), boot_defaults[i - 1]));
    kv(c, "acpi", m.setting("--acpi", "on"));
    kv(c, "ioapic", m.setting("--ioapic", "on"));
    kv(c, "hwvirtex", m.setting("--hwvirtex", "on"));
    kv(c, "paravirtprovider", "default");
    kv(c, "effparavirtprovider", "kvm");
    kv(c, "VMState", state_name(m.state));
    kv(c, "VMStateChangeTime", m.state_since);
}

void show_storage(CALL& c, const MACHINE& m) {
    int index = 0;
    for (const auto& ctl : m.controllers) {
        // The number is a suffix of each key, counted from 0 in the order of m.controllers: the
        // second controller gives storagecontrollername1.
        std::string i = std::to_string(index++);
        kv(c, "storagecontrollername" + i, ctl.name);
        kv(c, "storagecontrollertype" + i, ctl.model);
        c.say("storagecontrollermaxportcount" + i + "=" + std::to_string(ctl.port_count) + "\n");
        c.say("storagecontrollerportcount" + i + "=" + std::to_string(ctl.port_count) + "\n");
    }
    for (const auto& a : m.attachments) {
        // Port and device make the slot: port 1, device 0 on a controller named SATA gives the key
        // "SATA-1-0". The key is quoted here as well as the value.
        std::string slot = std::to_string(a.port) + "-" + std::to_string(a.device);
        c.say("\"" + a.controller + "-" + slot + "\"=\"" + a.medium + "\"\n");
        const MEDIUM* md = c.st.find_medium(a.medium);
        // A medium that find_medium does not know still has its path line above, but no UUID line.
        if (md)
            c.say("\"" + a.controller + "-ImageUUID-" + slot + "\"=\"" + md->uuid + "\"\n");
    }
}

void show_network(CALL& c, const MACHINE& m) {
    kv(c, "nic1", m.setting("--nic1", "nat"));
    if (!m.setting("--bridgeadapter1").empty())
        kv(c, "bridgeadapter1", m.setting("--bridgeadapter1"));
    kv(c, "cableconnected1", m.setting("--cableconnected1", "on"));
    kv(c, "natdnsproxy1", m.setting("--natdnsproxy1", "off"));
    if (!m.setting("--nicspeed1").empty())
        c.say("nicspeed1=" + m.setting("--nicspeed1") + "\n");
    // Forwarding rules are numbered from 0, unlike the shared folders, which start at 1.
    for (size_t i = 0; i < m.port_forwards.size(); ++i)
        kv(c, "Forwarding(" + std::to_string(i) + ")", m.port_forwards[i]);
}

void show_devices(CALL& c, const MACHINE& m) {
    // The order of the rows is the order of the output. A new row needs a key whose setting has
    // the same name with "--" in front.
    const struct {
        const char* key;
        const char* fallback;
    } devices[] = {
        {"usb", "off"},  {"uart1", "off"},  {"uart2", "off"},          {"lpt1", "off"},
        {"lpt2", "off"}, {"audio", "none"}, {"clipboard", "disabled"}, {"draganddrop", "disabled"},
        {"vrde", "off"},
    };
    for (const auto& d : devices) {
        // A running VM's session and screen come before the remote desktop; the screen's
        // value is not quoted.
        if (std::string(d.key) == "vrde" && m.running()) {
            kv(c, "SessionName", "headless");
            c.say("VideoMode=\"720,400,0\"@0,0 1\n");
        }
        // The printed key also names the setting: "uart1" is looked up as "--uart1", with the
        // row's fallback when it is not set.
        kv(c, d.key, m.setting(std::string("--") + d.key, d.fallback));
    }
    // The address, port and authentication lines appear only while the remote desktop is on; the
    // vrde line itself is printed by the loop either way.
    if (m.setting("--vrde") == "on") {
        kv(c, "vrdeaddress", m.setting("--vrdeaddress", "0.0.0.0"));
        c.say("vrdeport=" + m.setting("--vrdeport", "3389") + "\n");
        kv(c, "vrdeauthtype", m.setting("--vrdeauthtype", "null"));
    }
}

void show_groups_and_folders(CALL& c, const MACHINE& m) {
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const auto& b = m.bandwidth_groups[i];
        kv(c, "BandwidthGroup" + std::to_string(i), b.name + "," + b.type + "," + b.limit);
    }
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        // The key's number is one more than the index, so the first folder ends in 1.
        std::string n = std::to_string(i + 1);
        kv(c, "SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
        kv(c, "SharedFolderPathMachineMapping" + n, m.shared_folders[i].host_path);
    }
}

// What a running guest's additions report; the facility keys hold blanks, their values are
// not quoted.
void show_guest(CALL& c, const MACHINE& m) {
    SIM_VERSION v = simulated_version(read_plan_settings(c.st.home));
    kv(c, "GuestOSType", m.os_type);
    c.say("GuestAdditionsRunLevel=2\n");
    kv(c, "GuestAdditionsVersion", v.number + " r" + v.revision);
    c.say("GuestAdditionsFacility_VirtualBox Base Driver=50,1458910695598\n");
    c.say("GuestAdditionsFacility_VirtualBox System Service=50,1458910698314\n");
}

// ---- startvm ----

// The real tool's checks before it launches a VM process; false with its error.
bool can_start(CALL& c, const MACHINE& m) {
    // The checks run from the machine's state to its media, and the first that fails decides the
    // error. Nothing is changed on disk or in the machine, so a refused start leaves both as they
    // were.
    if (m.running()) {
        c.fail(already_locked(c, m), INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
               "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
               "progress.asOutParam())");
        return false;
    }
    for (const auto& a : m.attachments) {
        // Each attached medium must exist, not just the one to boot from. The message brings its
        // own second line with the "VBoxManage: error:" prefix, since fail puts the prefix before
        // the first line only.
        if (!file_exists(a.medium)) {
            c.fail("Could not open the medium '" + a.medium +
                       "'.\nVBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" +
                       a.medium + "' (VERR_FILE_NOT_FOUND)",
                   FAILURE, "ConsoleWrap", "IConsole", "LaunchVMProcess(...)");
            return false;
        }
    }
    if (!m.boot_medium()) {
        c.fail("The VM '" + m.name + "' has no bootable medium", FAILURE, "ConsoleWrap", "IConsole",
               "LaunchVMProcess(...)");
        return false;
    }
    return true;
}

// The lines of a text; a last line without its line feed counts too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        // Without a further line feed, find gives npos and min turns it into the text's size. For
        // "a\nb" the ends are 1 and 3, which gives "a" and "b".
        size_t end = std::min(text.find('\n', pos), text.size());
        lines.push_back(text.substr(pos, end - pos));
        // Stepping past the line feed means that "a\n" gives one line, not a second empty one.
        // Blank lines in the middle are kept, and an empty text gives no lines.
        pos = end + 1;
    }
    return lines;
}

// The status of a failed start, as the real tool prints it: no callee, no context.
void start_failure_status(CALL& c, const char* component, const char* interface_name) {
    c.reply.err +=
        format("VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s\n",
               FAILURE.name, FAILURE.value, component, interface_name);
    c.reply.status = 1;
}

// A start the plan makes fail: the VM process came up far enough to log why it gave up, then
// ended; the first "(0x" the tool prints is the process's exit code.
void fail_start(CALL& c, const MACHINE& m, const std::string& text) {
    PLAN_SETTINGS plan = read_plan_settings(c.st.home);
    // No VM process is spawned on this path, so the log header carries the tool's own process id.
    std::string log = vm_log_header(plan, 0.0001, getpid());
    for (const std::string& line : lines_of(text))
        log += vm_log_line(plan, 0.1, line);
    // The Logs folder must exist by now; startvm_command creates it and rotates the old logs
    // before any of the start paths.
    append_file(m.log_path(), log);
    c.reply.err += "VBoxManage: error: The virtual machine '" + m.name +
                   "' has terminated unexpectedly during startup with exit code 1 (0x1)\n";
    start_failure_status(c, "MachineWrap", "IMachine");
}

// A power-up the plan makes fail with an error the VM process reports (a missing or disabled
// VT-x, say): the VM log has the error and the power-up failure, the tool prints the error.
void report_start_error(CALL& c, const MACHINE& m, const std::string& message) {
    PLAN_SETTINGS plan = read_plan_settings(c.st.home);
    std::string text = message;
    // Trailing line feeds would otherwise split the aText={...} part of the log line before its
    // closing brace.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // The VM's status is the last VERR_ name the message gives.
    std::string vrc = "VINF_SUCCESS";
    // For a message ending in "(VERR_VMX_NO_VMX)", at is the opening bracket and the 15 characters
    // up to the closing one become vrc. Without such a name vrc stays VINF_SUCCESS.
    size_t at = text.rfind("(VERR_");
    if (at != std::string::npos)
        vrc = text.substr(at + 1, text.find(')', at) - at - 1);
    // From 7.0.0 on the log labels the second status "hrc"; before that it is "rc".
    bool hrc = simulated_version(plan).at_least(7, 0, 0);
    append_file(m.log_path(),
                vm_log_header(plan, 0.0001, getpid()) +
                    vm_log_line(plan, 0.1,
                                "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
                                "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
                                "aComponent={ConsoleWrap} aText={" +
                                    text + "}, preserve=false aResultDetail=0") +
                    vm_log_line(plan, 0.1, "Console: Machine state changed to 'PoweredOff'") +
                    vm_log_line(plan, 0.1,
                                "Power up failed (vrc=" + vrc + (hrc ? ", hrc=" : ", rc=") +
                                    "NS_ERROR_FAILURE (0X80004005))"));
    // A message of several lines gets the prefix on each of them, while the log above holds it as
    // one entry.
    for (const std::string& line : lines_of(text))
        c.reply.err += "VBoxManage: error: " + line + "\n";
    start_failure_status(c, "ConsoleWrap", "IConsole");
}

// Starts the VM process, from the saved state when there is one.
void launch(CALL& c, MACHINE& m) {
    // This has to be noted before the state becomes running below, because the service log still
    // needs it afterwards.
    bool restoring = m.state == VM_STATE::saved;
    // A value of -1 marks a fresh boot. A VM saved at guest time 42.5 starts from 42.5, and the
    // runtime file then begins at 42.5 instead of 0.
    m.start_from = restoring ? m.guest_time : -1;
    RUNTIME rt;
    rt.guest_time = m.start_from < 0 ? 0 : m.start_from;
    // The runtime file is written before the process is spawned, so it already holds the starting
    // guest time when the process comes up.
    write_runtime(c.st.runtime_path(m.uuid), rt);
    int pid = spawn_vm_process(c.st, m);
    unsigned long long start = pid > 0 ? process_start_time(pid) : 0;
    // A start time of 0 is treated like a failed spawn. The state is not touched here, so a saved
    // VM remains saved and can be started again.
    if (pid <= 0 || start == 0) {
        c.reply.err += "VBoxManage: error: The virtual machine '" + m.name +
                       "' has terminated unexpectedly during startup with exit code 1 (0x1)\n";
        start_failure_status(c, "MachineWrap", "IMachine");
        return;
    }
    c.st.service_log("VM '" + m.name + "' started, process " + std::to_string(pid) +
                     (restoring ? " (restoring saved state)" : ""));
    // State, process id and start time belong together: controlvm later acts on the VM through
    // this process, and stop_vm clears the id and start time again.
    m.state = VM_STATE::running;
    m.pid = pid;
    m.pid_start = start;
    c.say("VM \"" + m.name + "\" has been successfully started.\n");
}

// ---- controlvm ----

void pause_vm(CALL& c, MACHINE& m) {
    if (m.state == VM_STATE::paused) {
        c.fail("Machine in invalid state 9 -- paused", INVALID_VM_STATE, "ConsoleWrap", "IConsole",
               "Pause()");
        return;
    }
    // The signal takes effect asynchronously, so the wait makes sure the process has really
    // stopped before the VM is recorded as paused.
    kill(m.pid, SIGSTOP);
    wait_until_stopped(m.pid);
    m.state = VM_STATE::paused;
    append_vm_log(c.st, m, "Changing the VM state from 'RUNNING' to 'SUSPENDED'");
}

void resume_vm(CALL& c, MACHINE& m) {
    if (m.state != VM_STATE::paused) {
        c.fail("Machine in invalid state 5 -- running", INVALID_VM_STATE, "ConsoleWrap", "IConsole",
               "Resume()");
        return;
    }
    // The log line is written while the process is still stopped, so the change is on record
    // before the guest moves on.
    append_vm_log(c.st, m, "Changing the VM state from 'SUSPENDED' to 'RUNNING'");
    m.state = VM_STATE::running;
    kill(m.pid, SIGCONT);
}

// poweroff and savestate: the VM process is stopped, then killed; a saved VM keeps its guest
// time. The plan may make the VM stay online while the command answers success.
void stop_vm(CALL& c, MACHINE& m, bool save) {
    std::string problem;
    // The plan is asked before the disk check, so this happens even for a save that is then
    // refused.
    PLAN_ACTION a = take_plan_action(c.st.home, c.args, PLAN_STAY_ONLINE, problem);
    // Only a save needs room for the guest's memory; a power-off skips this check.
    if (save && refuse_state_on_full_disk(c, m, m.folder() + "/Snapshots/" + m.uuid + ".sav",
                                          "SaveState(pProgress.asOutParam())"))
        return;
    c.say(PROGRESS);
    // The progress text is already out, so the command looks successful while process, state and
    // runtime file stay as they are.
    if (a.kind == PLAN_ACTION::stay_online)
        return;
    // Stopping the process first freezes its guest time, so the figure read from the runtime file
    // cannot fall behind before the kill.
    kill(m.pid, SIGSTOP);
    wait_until_stopped(m.pid);
    RUNTIME rt;
    read_runtime(c.st.runtime_path(m.uuid), rt);
    kill_and_wait(m);
    // The log shows two steps: RUNNING to SAVING to SUSPENDED for a save, RUNNING to POWERING_OFF
    // to OFF for a power-off. Both carry the uptime read before the kill.
    const std::string passing = save ? "SAVING" : "POWERING_OFF";
    PLAN_SETTINGS plan = read_plan_settings(c.st.home);
    append_file(
        m.log_path(),
        vm_log_line(plan, rt.uptime, "Changing the VM state from 'RUNNING' to '" + passing + "'") +
            vm_log_line(plan, rt.uptime,
                        "Changing the VM state from '" + passing + "' to '" +
                            (save ? "SUSPENDED" : "OFF") + "'"));
    m.state = save ? VM_STATE::saved : VM_STATE::poweroff;
    // A VM saved at 42.5 keeps 42.5 for launch to resume from; a power-off sets 0, so the next
    // boot starts anew.
    m.guest_time = save ? rt.guest_time : 0;
    m.pid = 0;
    m.pid_start = 0;
    // The runtime file goes last, after its guest time and uptime have been read. It describes a
    // live process only, and launch writes a new one.
    unlink(c.st.runtime_path(m.uuid).c_str());
    c.st.service_log("VM '" + m.name + "' " + (save ? "saved" : "powered off") + " at guest time " +
                     format("%.3f", rt.guest_time));
}

void poweroff_vm(CALL& c, MACHINE& m) {
    stop_vm(c, m, false);
}

void savestate_vm(CALL& c, MACHINE& m) {
    stop_vm(c, m, true);
}

// The guest scripts here ignore the button, as many guests do.
void press_power_button(CALL&, MACHINE&) {}

void set_execution_cap(CALL& c, MACHINE& m) {
    // Reading args[3] relies on takes_value being true in this verb's CONTROLS row, which makes
    // controlvm_command check the count first.
    const std::string& value = c.args[3];
    long n;
    // The range is 1 to 100, both included. "0", "101" and "50%" are refused, and so is an
    // overflowing number, which parse_int clamps far above 100.
    if (!parse_int(value, n) || n < 1 || n > 100) {
        c.fail("Invalid CPU execution cap value '" + value + "'", INVALID_ARGUMENT, "MachineWrap",
               "IMachine", "COMSETTER(CPUExecutionCap)(n)");
        return;
    }
    // The text is stored as given, not the parsed number, so "050" is also shown as 050.
    m.set("cpuexecutioncap", value);
}

void set_link_state(CALL& c, MACHINE& m) {
    const std::string& value = c.args[3];
    if (value != "on" && value != "off") {
        c.syntax_error("Invalid link state '" + value + "'");
        return;
    }
    // Stored under the key that show_network reads, so the change shows up as cableconnected1 in
    // showvminfo.
    m.set("--cableconnected1", value);
}

// Handlers run only after controlvm_command has found the VM running with its own process. A verb
// that reads args[3] must have takes_value set.
const struct {
    const char* verb;
    void (*run)(CALL&, MACHINE&);
    bool takes_value;
} CONTROLS[] = {
    {"pause", pause_vm, false},
    {"resume", resume_vm, false},
    {"poweroff", poweroff_vm, false},
    {"savestate", savestate_vm, false},
    {"cpuexecutioncap", set_execution_cap, true},
    {"setlinkstate1", set_link_state, true},
    {"acpipowerbutton", press_power_button, false},
};

}  // namespace

void showvminfo_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 2);
    if (!m)
        return;
    // Starting at begin() + 2 is valid because addressed_machine has already required two
    // arguments. The switch is accepted at any later position, and other arguments are ignored.
    bool machine_readable =
        std::find(c.args.begin() + 2, c.args.end(), "--machinereadable") != c.args.end();
    const SNAPSHOT* current = current_snapshot(*m);
    if (!machine_readable) {
        show_for_reader(c, *m, current);
        return;
    }
    show_general(c, *m);
    show_storage(c, *m);
    show_network(c, *m);
    show_devices(c, *m);
    show_groups_and_folders(c, *m);
    // Both lines are left out when no snapshot is current.
    if (current) {
        kv(c, "CurrentSnapshotName", current->name);
        kv(c, "CurrentSnapshotUUID", current->uuid);
    }
    if (m->running())
        show_guest(c, *m);
}

void startvm_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 2);
    if (!m)
        return;
    OPTIONS o;
    // With no flag names given, each option of startvm expects a value; one at the very end is a
    // syntax error.
    if (!parse_options(c, 2, {}, o))
        return;
    std::string type = o.get("--type", "gui");
    if (type != "gui" && type != "headless" && type != "sdl" && type != "separate") {
        c.syntax_error("Invalid session type '" + type + "'");
        return;
    }
    // This line comes out before the checks, so a start that is then refused has printed it too.
    c.say("Waiting for VM \"" + m->name + "\" to power on...\n");
    if (!can_start(c, *m))
        return;
    // The folder has to be there before the logs are rotated and before any start path appends to
    // a new one.
    make_dirs(m->folder() + "/Logs");
    rotate_logs(*m);
    std::string problem;
    PLAN_ACTION fault = take_plan_action(c.st.home, c.args, PLAN_START_FAIL, problem);
    // A planned failure replaces the launch: no process is spawned, and the machine's state stays
    // what it was.
    if (fault.kind == PLAN_ACTION::start_fail)
        fail_start(c, *m, fault.text);
    else if (fault.kind == PLAN_ACTION::start_error)
        report_start_error(c, *m, fault.text);
    else
        launch(c, *m);
}

void controlvm_command(CALL& c) {
    MACHINE* m = addressed_machine(c, 3);
    if (!m)
        return;
    const std::string& verb = c.args[2];
    // The row is taken as auto because the table's struct has no name to write here.
    auto control = std::find_if(std::begin(CONTROLS), std::end(CONTROLS),
                                [&](const auto& row) { return verb == row.verb; });
    if (control == std::end(CONTROLS)) {
        c.syntax_error("Invalid parameter '" + verb + "'");
        return;
    }
    if (control->takes_value && c.args.size() < 4) {
        c.syntax_error("Missing argument to '" + verb + "'");
        return;
    }
    // Wrong usage is reported first, so a bad verb gives status 2 even for a stopped VM. The
    // ownership check keeps the handlers from signalling a process that is not this VM's.
    if (!m->running() || !owns_process(*m)) {
        not_running(c, *m);
        return;
    }
    control->run(c, *m);
}

}  // namespace sim
