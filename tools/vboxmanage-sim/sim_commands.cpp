// One invocation: the calls log, what the fault plan does before the command, then the command
// that the table names, and its reply.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim_commands.h"

namespace sim {

namespace {

struct COMMAND {
    const char* name;
    void (*run)(CALL&);
    const char* source;      // the real tool's source file that its error reports name
    bool uses_state = true;  // false: runs without the state lock (only its home is known)
};

void invalid_command(CALL& c) {
    c.syntax_error("Invalid command '" + c.args[0] + "'");
}

const COMMAND COMMANDS[] = {
    {"--version", version_command, "", false},
    {"-v", version_command, "", false},
    {"-version", version_command, "", false},
    {"list", list_command, "VBoxManageList.cpp"},
    {"createvm", createvm_command, "VBoxManageMisc.cpp"},
    {"modifyvm", modifyvm_command, "VBoxManageModifyVM.cpp"},
    {"storagectl", storagectl_command, "VBoxManageStorageController.cpp"},
    {"storageattach", storageattach_command, "VBoxManageStorageController.cpp"},
    {"bandwidthctl", bandwidthctl_command, "VBoxManageBandwidthControl.cpp"},
    {"sharedfolder", sharedfolder_command, "VBoxManageMisc.cpp"},
    {"registervm", registervm_command, "VBoxManageMisc.cpp"},
    {"unregistervm", unregistervm_command, "VBoxManageMisc.cpp"},
    {"closemedium", closemedium_command, "VBoxManageDisk.cpp"},
    {"showvminfo", showvminfo_command, "VBoxManageInfo.cpp"},
    {"showhdinfo", showhdinfo_command, "VBoxManageDisk.cpp"},
    {"showmediuminfo", showhdinfo_command, "VBoxManageDisk.cpp"},
    {"startvm", startvm_command, "VBoxManageMisc.cpp"},
    {"controlvm", controlvm_command, "VBoxManageControlVM.cpp"},
    {"snapshot", snapshot_command, "VBoxManageSnapshot.cpp"},
    {"debugvm", debugvm_command, "VBoxManageDebugVM.cpp"},
};
const COMMAND UNKNOWN = {"", invalid_command, ""};

const COMMAND& find_command(const std::string& name) {
    for (const auto& command : COMMANDS)
        if (name == command.name)
            return command;
    return UNKNOWN;
}

int state_error(const std::string& error) {
    fprintf(stderr, "VBoxManage: error: %s\n", error.c_str());
    return 1;
}

void log_call(const std::string& home, const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i)
        line += (i ? " " : "") + render_argument(argv[i]);
    append_file(home + "/sim-calls.log", line + "\n");
}

// The tool crashing before it printed anything or touched the state.
[[noreturn]] void die_by_signal(int sig) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // no core file in the caller's folder
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // a signal that does not end a process by default
}

// bytes of 79 "x" and a line break per line, on standard output.
void print_filler(long bytes) {
    std::string line(79, 'x');
    line += '\n';
    for (long left = bytes; left > 0; left -= static_cast<long>(line.size()))
        fwrite(line.data(), 1, std::min(line.size(), static_cast<size_t>(left)), stdout);
    fflush(stdout);
}

// The program that ran this call, ended as a crash or a kill -9 would end it: by SIGKILL, at
// once. The call ends only once its caller is gone (the caller then has another parent), so that
// the caller, which waits for the call's end, does nothing more after it.
void kill_caller() {
    pid_t caller = getppid();
    if (caller <= 1)
        return;
    // A pid alone may name another process by the time it is signalled: the signal goes through
    // a handle on the process, which is still our parent once the handle is held.
    int handle = static_cast<int>(syscall(SYS_pidfd_open, caller, 0));
    if (handle < 0)
        return;
    if (getppid() == caller)
        syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    close(handle);
    for (int tries = 0; tries < 10000 && getppid() == caller; ++tries)
        sleep_for(0.001);
}

// What the plan says before the command: a canned reply, a delay, a hang, a crash, a silent
// exit, a flood of output before the command, or the caller's end; and in `after` what it says
// once the command has answered. True when the plan answered the call (with `status`), false
// when the command is to run.
bool answered_by_plan(const std::string& home, const std::vector<std::string>& args, int& status,
                      PLAN_ACTION& after) {
    PLAN_ACTION before;
    {
        STATE st;
        std::string error, problem;
        if (!st.open(home, error)) {
            status = state_error(error);
            return true;
        }
        before = take_plan_action(home, args, PLAN_BEFORE, problem);
        after = take_plan_action(home, args, PLAN_AFTER, problem);
        if (!problem.empty())
            fprintf(stderr, "VBoxManage: warning: %s\n", problem.c_str());
    }
    if (before.kind == PLAN_ACTION::kill_before) {
        kill_caller();
        status = 1;
        return true;
    }
    if (before.kind == PLAN_ACTION::reply) {
        fputs(before.text.c_str(), stderr);
        status = before.text.find("(0x") != std::string::npos ? 1 : 0;
        return true;
    }
    if (before.kind == PLAN_ACTION::die)
        die_by_signal(static_cast<int>(before.value));
    if (before.kind == PLAN_ACTION::quiet_exit) {
        status = static_cast<int>(before.value);
        return true;
    }
    if (before.kind == PLAN_ACTION::flood)
        print_filler(before.value);
    if (before.kind == PLAN_ACTION::delay || before.kind == PLAN_ACTION::hang) {
        double deadline = monotonic_seconds() + before.seconds;
        while (monotonic_seconds() < deadline && dir_exists(home))
            sleep_for(std::min(0.2, deadline - monotonic_seconds()));
        if (!dir_exists(home)) {
            status = 1;
            return true;
        }
    }
    return false;
}

// Runs the command on the state, which is written back before the reply is printed.
int dispatch(const std::string& home, const std::vector<std::string>& args) {
    const COMMAND& command = find_command(args[0]);
    STATE st;
    std::string error;
    if (!command.uses_state)
        st.home = home;
    else if (!st.open(home, error))
        return state_error(error);
    CALL call{st, args, command.source, {}};
    command.run(call);
    st.close();
    fputs(call.reply.out.c_str(), stdout);
    fflush(stdout);
    fputs(call.reply.err.c_str(), stderr);
    return call.reply.status;
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
    std::string home, error;
    if (!STATE::locate(home, error))
        return state_error(error);
    log_call(home, argv);

    std::vector<std::string> args = argv;
    while (!args.empty() && (args[0] == "-q" || args[0] == "--nologo"))
        args.erase(args.begin());
    if (args.empty()) {
        printf(
            "Oracle VM VirtualBox Command Line Management Interface Version %s\n"
            "Usage: VBoxManage [<general option>] <command>\n",
            simulated_version(read_plan_settings(home)).number.c_str());
        return 2;
    }
    int status = 0;
    PLAN_ACTION after;
    if (!answered_by_plan(home, args, status, after))
        status = dispatch(home, args);
    if (after.kind == PLAN_ACTION::kill_after)
        kill_caller();
    return status;
}

}  // namespace sim
