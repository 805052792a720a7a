// The hypervisor's environment and version, host checks, throttles and network counters,
// through VBoxManage.
#include <cstdlib>

#include "hypervisor/vbox_vm.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"
#include "hypervisor/virtualbox/vboxmanage_helpers.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"

namespace vboxmanage {

VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;

int VBOX_VM::prepare_hypervisor_context() {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);

    hypervisor_install_dir.clear();
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        hypervisor_home_dir = user_home;
    } else if (home) {
        hypervisor_home_dir = std::string(home) + "/.VirtualBox";
    }
    if (aid.using_sandbox || !home) {
        hypervisor_home_dir = std::string(aid.project_dir) + "/../virtualbox";
        if (!path_exists(hypervisor_home_dir.c_str()))
            make_directory(hypervisor_home_dir.c_str());
        if (setenv("VBOX_USER_HOME", hypervisor_home_dir.c_str(), 1) != 0)
            log_line("Failed to modify the VBOX_USER_HOME path.");
    }

    int rc = query_hypervisor_version();
    if (rc)
        return rc;
    find_guest_additions_image(guest_additions_image);
    return 0;
}

int VBOX_VM::query_hypervisor_version() {
    VBM_COMMAND cmd;
    cmd.word("--version").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "version check", VBM_STOP);
    if (rc)
        return rc;
    std::string version;
    for (char ch : output) {
        if (ch != '\r' && ch != '\n')
            version += ch;
    }
    hypervisor_version_text = "VirtualBox VboxManage Interface (Version: " + version + ")";
    return 0;
}

void VBOX_VM::report_host_status() {}

bool VBOX_VM::check_host_ready(std::string& message) {
    VBM_COMMAND cmd;
    cmd.word("list").word("hostinfo").blank();
    std::string output;
    int rc = vbm_popen(cmd, output, "host info", VBM_STOP);
    std::vector<std::string> warnings;
    std::string verdict;
    bool ready = assess_host_info(output, rc, verdict, warnings);
    for (const std::string& w : warnings)
        log_line("%s", w.c_str());
    if (!verdict.empty())
        message = verdict;
    return ready;
}

bool VBOX_VM::remote_desktop_extension_present() {
    VBM_COMMAND cmd;
    cmd.word("list").word("extpacks");
    std::string output;
    int rc = vbm_popen(cmd, output, "extpack detection", VBM_IGNORED);
    // From 7.2.6 the VRDP server ships in the base package; the pack's VRDE module is empty.
    if (hypervisor_newer_than(7, 2, 5))
        return true;
    return rc == 0 && extension_packs_offer_vrdp(output);
}

int VBOX_VM::query_marker_value(const char* listing, const char* item, const char* marker,
                                std::string& value) {
    VBM_COMMAND cmd;
    cmd.word("list").word(listing);
    std::string output;
    int rc = vbm_popen(cmd, output, item, VBM_STOP);
    if (output.find(marker) == std::string::npos)
        return ERR_NOT_FOUND;
    std::string found;
    if (!parse_marker_value(output, marker, found)) {
        value.clear();
        return ERR_NOT_FOUND;
    }
    value = found;
    return rc;
}

int VBOX_VM::find_guest_additions_image(std::string& path) {
    return query_marker_value("systemproperties", "guest additions",
                              "Default Guest Additions ISO:", path);
}

int VBOX_VM::find_default_bridge_interface(std::string& name) {
    return query_marker_value("bridgedifs", "default interface", "Name:", name);
}

int VBOX_VM::set_guest_network(bool enabled) {
    network_blocked = !enabled;
    log_line(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    VBM_COMMAND cmd;
    if (is_online) {
        // A running VM's settings are locked; its link state is switched through controlvm.
        cmd = on_vm("controlvm", machine_name);
        cmd.word("setlinkstate1").word(enabled ? "on" : "off");
    } else {
        cmd = on_vm("modifyvm", machine_name);
        cmd.word("--cableconnected1").word(enabled ? "on" : "off").blank();
    }
    std::string output;
    return vbm_popen(cmd, output, enabled ? "enable network" : "disable network", VBM_STOP);
}

int VBOX_VM::set_cpu_cap(int percent) {
    log_line("Setting CPU throttle for VM. (%d%%)", percent);
    VBM_COMMAND cmd = on_vm("controlvm", machine_name);
    cmd.word("cpuexecutioncap").word(std::to_string(percent)).blank();
    std::string output;
    return vbm_popen(cmd, output, "CPU throttle", VBM_STOP);
}

int VBOX_VM::set_network_cap(int kilobytes_per_second) {
    if (kilobytes_per_second)
        log_line("Setting network throttle for VM. (%dKB)", kilobytes_per_second);
    else
        log_line("Setting network throttle for VM. (1024GB)");
    VBM_COMMAND cmd;
    const char* item;
    if (!hypervisor_newer_than(4, 2, 0)) {
        cmd = on_vm("modifyvm", machine_name);
        cmd.word("--nicspeed1").word(std::to_string(kilobytes_per_second)).blank();
        item = "network throttle";
    } else if (kilobytes_per_second) {
        cmd = on_vm("bandwidthctl", machine_name);
        cmd.word("set").quoted(machine_name + "_net").word("--limit");
        cmd.word(std::to_string(kilobytes_per_second) + "K").blank();
        item = "network throttle (set)";
    } else {
        cmd = on_vm("bandwidthctl", machine_name);
        cmd.word("set").quoted(machine_name + "_net").word("--limit").word("1024G").blank();
        item = "network throttle (set default value)";
    }
    std::string output;
    return vbm_popen(cmd, output, item, VBM_STOP);
}

int VBOX_VM::read_byte_counter(const char* pattern, const char* item, double& bytes) {
    VBM_COMMAND cmd = on_vm("debugvm", machine_name);
    cmd.word("statistics").word("--pattern").quoted(pattern).blank();
    std::string output;
    int rc = vbm_popen(cmd, output, item, VBM_STOP);
    if (rc)
        return rc;
    bytes = sum_counter_values(output);
    return 0;
}

int VBOX_VM::read_bytes_sent(double& bytes) {
    return read_byte_counter("/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::read_bytes_received(double& bytes) {
    return read_byte_counter("/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

}  // namespace vboxmanage
