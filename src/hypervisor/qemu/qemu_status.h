// Status codes of the QEMU backend besides the error table's: 32-bit values with the top bit
// set, like the VirtualBox codes, so that callers that print or classify a hypervisor code
// treat them alike.
#pragma once

#include "util/errors.h"

// QEMU answered a command with an error (its description is logged where it matters).
constexpr int QEMU_STATUS_COMMAND_FAILED = static_cast<int>(0x80E10001u);
// The operation needs a running QEMU process and there is none.
constexpr int QEMU_STATUS_NOT_RUNNING = static_cast<int>(0x80E10002u);
// QEMU refused a snapshot because of a migration blocker (a mounted 9p share) for longer than
// the backend waits.
constexpr int QEMU_STATUS_SNAPSHOT_BLOCKED = static_cast<int>(0x80E10003u);
// A request of the guest to the 9p share stayed unanswered while the VM was stopped for a
// snapshot, for longer than the backend waits.
constexpr int QEMU_STATUS_SHARE_BUSY = static_cast<int>(0x80E10006u);
// The guest shut the VM down while the operation waited for it.
constexpr int QEMU_STATUS_GUEST_ENDED = static_cast<int>(0x80E10004u);
// KVM opened but could not run the guest (QEMU's status internal-error).
constexpr int QEMU_STATUS_KVM_FAILED = static_cast<int>(0x80E10005u);
// What an operation returns when QEMU has no counterpart for it.
constexpr int QEMU_NOT_AVAILABLE = ERR_SYSCALL_NOT_IMPLEMENTED;
