// What the host offers QEMU: the installed version and whether KVM can be used.
#pragma once

#include <string>

// The oldest QEMU the backend drives: 6.0 brought the snapshot jobs over an explicit device
// list (snapshot-save, snapshot-load, snapshot-delete), which leave the floppy channel out of
// the snapshots, and the -action option that keeps a panicked guest for inspection.
constexpr int QEMU_MIN_MAJOR = 6;
constexpr int QEMU_MIN_MINOR = 0;

// The version numbers in "qemu-system-x86_64 --version" output ("QEMU emulator version
// 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)"). False when the text has none.
bool parse_qemu_version(const std::string& output, int& major, int& minor, int& micro);
bool qemu_version_supported(int major, int minor);

// true when the KVM device can be opened for reading and writing and speaks the stable API.
// why receives the reason when it cannot.
bool kvm_usable(const std::string& device, std::string& why);

// What this host's KVM did when it last ran a guest, kept for the user (every job of the user
// shares the host): a KVM that opens but cannot run a guest is remembered, so that new VMs start
// under TCG at once, and tried again once KVM_RECHECK_SECONDS have passed.
constexpr double KVM_RECHECK_SECONDS = 86400;
// The file, in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache); empty without either.
std::string kvm_memory_file();
// true, with why, when the file says KVM failed less than KVM_RECHECK_SECONDS before now.
bool kvm_remembered_unusable(const std::string& file, double now, std::string& why);
// Records a failure (replacing the file whole), or forgets it. Failures to write are ignored:
// the next VM just tries KVM again.
void remember_kvm_unusable(const std::string& file, double now, const std::string& why);
void forget_kvm_unusable(const std::string& file);
