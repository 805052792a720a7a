// The VM process: publishes its log and guest time, runs the guest script, and ends when the
// VM is no longer its own. A watchdog child kills it when nobody will ever stop it.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "sim.h"

namespace sim {

namespace {

volatile sig_atomic_t g_resumed = 0;
volatile sig_atomic_t g_stop = 0;

void on_cont(int) {
    g_resumed = 1;
}
void on_term(int) {
    g_stop = 1;
}

struct VM {
    std::string home, uuid, settings_path, log_path, shared_dir;
    std::string disk_path;  // the boot medium, which grows with what the guest writes
    double started = 0;     // monotonic
    RUNTIME rt;
    GUEST_SCRIPT script;
    bool link_up = false;
    PLAN_SETTINGS plan;  // as read at start: the version played, the log's line ends

    double uptime() const { return monotonic_seconds() - started; }
    void log(const std::string& text) { append_file(log_path, vm_log_line(plan, uptime(), text)); }
    void guest_log(const std::string& text) { log(guest_log_text(simulated_version(plan), text)); }
};

bool still_mine(const MACHINE& m) {
    return m.running() && m.pid == getpid();
}

// The state folder or the VM's own folder is being removed (a test cleaning up): writing
// anything there now would only get in the way of the removal.
bool being_removed(const VM& vm) {
    return !file_exists(vm.home + "/sim.lock") || !file_exists(vm.settings_path);
}

// Changes the VM's record with change(machine, state) while the VM is still ours.
template <class CHANGE>
void change_own_record(const VM& vm, CHANGE change) {
    if (being_removed(vm))
        return;
    STATE st;
    std::string error;
    if (st.open(vm.home, error)) {
        MACHINE* m = st.find(vm.uuid);
        if (m && still_mine(*m))
            change(*m, st);
        st.close();
    }
}

// Changes the VM's state in its record when it is still ours (the guest shut down or died).
void finish(VM& vm, VM_STATE state) {
    change_own_record(vm, [state](MACHINE& m, STATE& st) {
        m.state = state;
        m.pid = 0;
        m.pid_start = 0;
        m.guest_time = 0;
        st.service_log("VM '" + m.name + "' " + state_name(state) + " by the guest");
    });
    if (!being_removed(vm))
        unlink((vm.home + "/sim-vm-" + vm.uuid + ".run").c_str());
}

void guest_write(VM& vm, const std::string& name, const std::string& text, bool append) {
    if (vm.shared_dir.empty()) {
        vm.guest_log("no shared folder for '" + name + "'");
        return;
    }
    // Names come from the guest script: keep them inside the shared folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        vm.guest_log("refusing file name '" + name + "'");
        return;
    }
    std::string path = vm.shared_dir + "/" + name;
    bool ok = append ? append_file(path, text) : write_file_atomic(path, text);
    if (!ok)
        vm.guest_log("cannot write '" + path + "'");
}

std::string word(const GUEST_EVENT& ev, size_t i, const char* fallback = "") {
    return i < ev.words.size() ? ev.words[i] : fallback;
}

// Returns false when the VM process must end.
bool run_event(VM& vm, const GUEST_EVENT& ev) {
    const std::string& a = ev.words[0];
    if (a == "progress") {
        guest_write(vm, vm.script.progress_file, word(ev, 1) + "\n", false);
    } else if (a == "complete" || a == "temporary-exit") {
        std::string body = word(ev, 1) + "\n" + word(ev, 2, "0") + "\n" + ev.text;
        guest_write(vm, a == "complete" ? vm.script.completion_file : vm.script.temporary_exit_file,
                    body, false);
    } else if (a == "trickle" || a == "upload" || a == "write") {
        guest_write(vm, word(ev, 1), ev.text, false);
    } else if (a == "append") {
        guest_write(vm, word(ev, 1), ev.text, true);
    } else if (a == "symlink") {
        if (!vm.shared_dir.empty() && word(ev, 1).find('/') == std::string::npos) {
            std::string path = vm.shared_dir + "/" + word(ev, 1);
            unlink(path.c_str());
            if (symlink(word(ev, 2).c_str(), path.c_str()) != 0)
                vm.guest_log("cannot create link '" + path + "'");
        }
    } else if (a == "fill") {
        double bytes = atof(word(ev, 2).c_str());
        if (bytes < 0)
            bytes = 0;
        if (bytes > 64.0 * 1024 * 1024)
            bytes = 64.0 * 1024 * 1024;
        guest_write(vm, word(ev, 1), std::string(size_t(bytes), 'x'), false);
    } else if (a == "log") {
        vm.guest_log(ev.text);
    } else if (a == "vmlog") {
        vm.log(ev.text);
    } else if (a == "oom") {
        vm.guest_log("Out of memory: the job ran out of memory (EXIT_OUT_OF_MEMORY)");
    } else if (a == "poweroff") {
        vm.guest_log("System halted");
        vm.log("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
        vm.log("Changing the VM state from 'POWERING_OFF' to 'OFF'");
        finish(vm, VM_STATE::poweroff);
        return false;
    } else if (a == "crash") {
        vm.log("!!R0-Assertion Failed!! Guru meditation: simulated VM process crash");
        finish(vm, VM_STATE::aborted);
        return false;
    }
    return true;
}

// The guest's writes go to its disk image, which grows as a dynamic image does (by comment
// lines, so that the script stays readable). A write goes whole or not at all: it waits until
// the file system has room for all of it, so that a full disk still leaves the little room there
// was to the others. False when it did not fit.
bool write_guest_disk(VM& vm, double bytes) {
    long long size = file_size(vm.disk_path);
    if (size < 0 || free_bytes_at(vm.disk_path) < bytes)
        return false;
    const size_t block = 1024 * 1024;
    // Each piece starts a comment line of its own, whatever ended the text before it.
    static const std::string line = "\n#" + std::string(block - 2, 'x');
    for (double left = bytes; left > 0; left -= double(block)) {
        if (!append_file(vm.disk_path, line.substr(0, size_t(std::min(left, double(block)))))) {
            if (truncate(vm.disk_path.c_str(), size) != 0)
                vm.log("cannot take back a part written to " + vm.disk_path);
            return false;
        }
    }
    return true;
}

// What VirtualBox does when a write meets a full host disk: it pauses the VM by itself and says
// so in the log. The log lines come first, so that whoever sees the state paused finds them.
void pause_for_full_disk(VM& vm) {
    vm.log("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
    vm.log("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'");
    vm.log("Console: Machine state changed to 'Paused'");
    vm.log(
        "Console: VM runtime error: fatal=false, errorID=DevAHCI_DISKFULL message=\"Host system "
        "reported disk full. VM execution is suspended. You can resume after freeing some "
        "space\"");
    change_own_record(vm, [](MACHINE& m, STATE& st) {
        if (m.state != VM_STATE::running)
            return;
        m.state = VM_STATE::paused;
        st.service_log("VM '" + m.name + "' paused: host disk full");
    });
}

void burn(double seconds) {
    double until = monotonic_seconds() + seconds;
    volatile unsigned long x = 0;
    while (monotonic_seconds() < until)
        for (int i = 0; i < 1000; ++i)
            x = x + unsigned(i);
}

// Kills the VM process when its state folder or settings file goes away, or when no
// invocation has happened for the idle limit; ends when the VM process ends.
void watchdog(const VM& vm, int vm_pid, double idle_limit) {
    prctl(PR_SET_NAME, "vm-watchdog", 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != vm_pid)
        _exit(0);
    std::string calls = vm.home + "/sim-calls.log";
    long long size = file_size(calls);
    double active = monotonic_seconds();
    while (getppid() == vm_pid) {
        sleep_for(0.5);
        if (being_removed(vm)) {
            kill(vm_pid, SIGKILL);
            _exit(0);
        }
        long long now_size = file_size(calls);
        if (now_size != size) {
            size = now_size;
            active = monotonic_seconds();
        } else if (monotonic_seconds() - active > idle_limit) {
            kill(vm_pid, SIGKILL);
            _exit(0);
        }
    }
    _exit(0);
}

// The guest's processors: one thread each ("EMT-0", ...), as a hypervisor's VM process runs them
// beside its main thread. They only idle, but they make the process multi-threaded the way the
// real one is, so that what acts on the process (its priority, which is per thread) meets them.
void start_guest_processors(const MACHINE& m) {
    long count = std::min(std::max(atol(m.setting("--cpus", "1").c_str()), 1L), 16L);
    for (long i = 0; i < count; ++i) {
        std::thread processor([] {
            for (;;)
                sleep_for(1);
        });
        pthread_setname_np(processor.native_handle(), ("EMT-" + std::to_string(i)).c_str());
        processor.detach();
    }
}

}  // namespace

int run_vm_process(const std::string& home, const std::string& uuid,
                   const std::string& settings_path) {
    VM vm;
    vm.home = home;
    vm.uuid = uuid;
    vm.settings_path = settings_path;
    vm.started = monotonic_seconds();
    vm.log_path = dir_name(settings_path) + "/Logs/VBox.log";

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_cont;
    sigaction(SIGCONT, &sa, nullptr);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vm.plan = read_plan_settings(home);
    const PLAN_SETTINGS& plan = vm.plan;
    append_file(vm.log_path, vm_log_header(plan, vm.uptime(), getpid()));

    // The caller records our pid after the fork; wait until the record names us.
    MACHINE m;
    // Generous: faketime may run this clock many times faster than the caller needs.
    double deadline = monotonic_seconds() + 120;
    while (true) {
        if (load_machine(settings_path, m) && still_mine(m))
            break;
        if (monotonic_seconds() > deadline)
            return 1;
        sleep_for(0.01);
    }

    pid_t self = getpid();
    signal(SIGCHLD, SIG_IGN);  // the watchdog is reaped by the kernel
    if (fork() == 0)
        watchdog(vm, self, plan.idle_limit);
    // After the fork: the watchdog is a copy of a single-threaded process.
    start_guest_processors(m);

    for (const auto& f : m.shared_folders)
        if (f.name == "shared")
            vm.shared_dir = f.host_path;
    for (const auto& c : m.controllers)
        vm.log("Storage controller '" + c.name + "' (" + c.bus + ", " + c.model + ")");
    std::string script_text;
    const ATTACHMENT* boot = m.boot_medium();
    std::string image = boot ? boot->medium : "";
    vm.disk_path = image;
    read_file(image, script_text, 65536);
    std::vector<std::string> problems;
    vm.script = parse_guest_script(script_text, problems);
    for (const auto& p : problems)
        vm.log("Guest script " + image + " " + p);
    vm.log(std::string("Changing the VM state from 'CREATED' to '") +
           (m.start_from >= 0 ? "RESTORING" : "POWERING_ON") + "'");
    vm.log("Changing the VM state from 'POWERING_ON' to 'RUNNING'");

    size_t next = 0;
    double start = m.start_from >= 0 ? m.start_from : 0;
    if (m.start_from >= 0)
        while (next < vm.script.events.size() && vm.script.events[next].at <= start)
            ++next;
    size_t next_write = 0;
    while (next_write < plan.disk_writes.size() && plan.disk_writes[next_write].first <= start)
        ++next_write;
    double unwritten = 0;
    bool paused_for_disk = false;
    vm.rt.guest_time = start;
    vm.link_up = m.setting("--cableconnected1", "on") == "on";
    std::string runtime_path = home + "/sim-vm-" + uuid + ".run";

    const double tick = 0.1;
    double last = monotonic_seconds();
    double last_check = last;
    while (!g_stop) {
        double now = monotonic_seconds();
        if (g_resumed) {
            // Time spent stopped (paused) is no guest time.
            g_resumed = 0;
            last = now;
        }
        if (paused_for_disk) {
            // Paused by itself: no guest time, until a resume marks the VM running again.
            last = now;
            if (!load_machine(settings_path, m) || !still_mine(m))
                return 0;
            if (m.state == VM_STATE::paused || being_removed(vm)) {
                sleep_for(tick);
                continue;
            }
            paused_for_disk = false;
        }
        double dt = now - last;
        last = now;
        if (dt > 0.5)
            dt = 0.5;
        if (dt > 0) {
            vm.rt.guest_time += dt;
            if (vm.link_up) {
                vm.rt.rx += vm.script.rx_rate * dt;
                vm.rt.tx += vm.script.tx_rate * dt;
            }
        }
        while (next < vm.script.events.size() && vm.script.events[next].at <= vm.rt.guest_time) {
            if (!run_event(vm, vm.script.events[next++]))
                return 0;
        }
        while (next_write < plan.disk_writes.size() &&
               plan.disk_writes[next_write].first <= vm.rt.guest_time)
            unwritten += plan.disk_writes[next_write++].second;
        if (unwritten > 0) {
            if (write_guest_disk(vm, unwritten)) {
                unwritten = 0;
            } else {
                pause_for_full_disk(vm);
                paused_for_disk = true;
            }
        }
        if (being_removed(vm))
            return 0;
        vm.rt.uptime = vm.uptime();
        write_runtime(runtime_path, vm.rt);
        if (now - last_check >= 0.5) {
            last_check = now;
            if (!load_machine(settings_path, m) || !still_mine(m))
                return 0;
            vm.link_up = m.setting("--cableconnected1", "on") == "on";
        }
        double spent = monotonic_seconds() - now;
        double busy = vm.script.cpu * tick - spent;
        if (busy > 0)
            burn(busy);
        double rest = tick - (monotonic_seconds() - now);
        sleep_for(rest);
    }
    vm.log("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    return 0;
}

}  // namespace sim
