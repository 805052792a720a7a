// The QEMU backend's command trace, "qemu_trace.txt" in the slot: every tool it runs and every
// QMP request that changes the VM (never the state polls), in the entry format of the
// VirtualBox command trace.
#pragma once

#include <string>

constexpr const char* QEMU_TRACE_FILE = "qemu_trace.txt";

void qemu_trace(const std::string& command, int code, const std::string& output);
