/*
 * Tells whether this host can run QEMU with KVM: one function extracts the version from the tool's
 * output, one compares it with the minimum, and one opens the KVM device and asks for its API
 * version. They share no state.
 */
#include "hypervisor/qemu/qemu_host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/handles.h"

namespace {

// KVM_GET_API_VERSION from <linux/kvm.h>, and the only version there has ever been.
constexpr unsigned long KVM_GET_API_VERSION_REQUEST = 0xAE00;
constexpr int KVM_STABLE_API = 12;

}  // namespace

bool parse_qemu_version(const std::string& output, int& major, int& minor, int& micro) {
    const char* marker = "QEMU emulator version ";
    size_t at = output.find(marker);
    if (at == std::string::npos)
        return false;
    int a = 0, b = 0, c = 0;
    int n = sscanf(output.c_str() + at + strlen(marker), "%d.%d.%d", &a, &b, &c);
    // Two numbers suffice: "8.2" gives micro 0, "8.2.1" gives 1. On failure the caller's variables
    // stay untouched.
    if (n < 2)
        return false;
    major = a;
    minor = b;
    micro = n == 3 ? c : 0;
    return true;
}

bool qemu_version_supported(int major, int minor) {
    return major > QEMU_MIN_MAJOR || (major == QEMU_MIN_MAJOR && minor >= QEMU_MIN_MINOR);
}

bool kvm_usable(const std::string& device, std::string& why) {
    unique_fd fd(open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        why = "can't open " + device + ": " + strerror(errno);
        return false;
    }
    int version = ioctl(fd.get(), KVM_GET_API_VERSION_REQUEST, 0);
    // A failed ioctl returns -1 and is refused here too, with -1 in the message.
    if (version != KVM_STABLE_API) {
        why = device + " answers API version " + std::to_string(version);
        return false;
    }
    return true;
}
