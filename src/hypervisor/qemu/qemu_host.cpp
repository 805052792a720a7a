/*
 * Reads QEMU's version from its output, probes the KVM device, and keeps a small per-user file
 * that remembers a KVM failure. The file's first line is the time of the failure in seconds and
 * the rest is the reason; remember_kvm_unusable() writes that form and kvm_remembered_unusable()
 * reads it. An empty file name, as kvm_memory_file() returns without a usable folder, turns the
 * memory off in all three functions that take it.
 */
#include "hypervisor/qemu/qemu_host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/files.h"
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
    // Major and minor are required, micro is not: "8.2.1" gives 8, 2, 1 and "9.0" gives 9, 0, 0.
    // On failure the caller's numbers stay as they were.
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
    // A failing ioctl returns -1, which is refused below like a wrong version.
    int version = ioctl(fd.get(), KVM_GET_API_VERSION_REQUEST, 0);
    if (version != KVM_STABLE_API) {
        why = device + " answers API version " + std::to_string(version);
        return false;
    }
    return true;
}

std::string kvm_memory_file() {
    const char* cache = getenv("XDG_CACHE_HOME");
    std::string dir;
    // Only absolute paths count; a relative one would depend on the current folder.
    if (cache && cache[0] == '/') {
        dir = cache;
    } else {
        const char* home = getenv("HOME");
        if (!home || home[0] != '/')
            return "";
        dir = std::string(home) + "/.cache";
    }
    return dir + "/guestkeeper/qemu-kvm-unusable";
}

bool kvm_remembered_unusable(const std::string& file, double now, std::string& why) {
    std::string text;
    if (file.empty() || load_file_string(file.c_str(), text, 4096) != 0)
        return false;
    char* end = nullptr;
    double when = strtod(text.c_str(), &end);
    // Written as !(when <= now) so that a time in the future and a NaN are both refused. An age of
    // 86399 seconds still counts, 86400 does not.
    if (end == text.c_str() || !(when <= now) || now - when >= KVM_RECHECK_SECONDS)
        return false;
    size_t line = text.find('\n');
    why = line == std::string::npos ? "" : text.substr(line + 1);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    return true;
}

void remember_kvm_unusable(const std::string& file, double now, const std::string& why) {
    if (file.empty())
        return;
    // The folders of the user's cache, made as needed.
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1))
        mkdir(file.substr(0, slash).c_str(), 0700);
    // Written beside the real file and renamed over it, so a reader finds the old text or the new,
    // not half of one.
    std::string temporary = file + ".new";
    unique_file f(open_file_retrying(temporary.c_str(), "w"));
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%.0f\n", now);
    std::string text = stamp + why.substr(0, 512) + "\n";
    bool written = f && fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // The close stands first so that it runs even after a short write, and before the rename
    // because buffered text may fail to reach the disk only then.
    if (!close_checked(f) || !written || rename(temporary.c_str(), file.c_str()) != 0)
        remove(temporary.c_str());
}

void forget_kvm_unusable(const std::string& file) {
    if (!file.empty())
        remove(file.c_str());
}
