// Helpers shared by the files of vboxmanage::VBOX_VM; nothing outside them uses these.
#pragma once

#include <string>

#include "hypervisor/virtualbox/command_runner.h"

namespace vboxmanage {

// The two failure policies of the command tables, for commands whose output is not read.
int run_stop(VBM_COMMAND& cmd, const char* item);
int run_ignored(VBM_COMMAND& cmd, const char* item);

// A command addressing the VM: <verb> "{name}".
VBM_COMMAND on_vm(const char* verb, const std::string& name);

// The slot number of the init data, for the log lines that name it.
int init_data_slot();

}  // namespace vboxmanage
