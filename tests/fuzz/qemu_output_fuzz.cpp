// Every reader of what QEMU and its host print, on arbitrary bytes: the QMP stream as a peer
// sends it, the JSON of its replies, the machine file, version and cgroup texts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hypervisor/qemu/qemu_cpu_cap.h"
#include "hypervisor/qemu/qemu_host.h"
#include "hypervisor/qemu/qemu_machine.h"
#include "hypervisor/qemu/qemu_snapshots.h"
#include "hypervisor/qemu/qemu_state.h"
#include "hypervisor/qemu/qmp_client.h"

namespace {

// The bytes as what a QMP peer said before it hung up.
void read_as_monitor_stream(const std::string& text) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    QMP_CLIENT client{unique_fd(fds[0])};
    if (write(fds[1], text.data(), text.size()) < 0) {
    }
    close(fds[1]);
    client.handshake(0.05);
    client.execute("query-status", 0.05);
    client.read_events(0);
    QMP_EVENT found;
    client.wait_for_event([](const QMP_EVENT& e) { return e.name == "SHUTDOWN"; }, found, 0.01);
    client.take_events();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;  // more than a socket pair holds without a reader
    const std::string text(reinterpret_cast<const char*>(data), size);

    read_as_monitor_stream(text);

    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    std::vector<QEMU_SNAPSHOT> state = node_snapshots(json, "vmstate0");
    std::vector<QEMU_SNAPSHOT> disk = node_snapshots(json, "disk0");
    std::vector<QEMU_SNAPSHOT> image = image_info_snapshots(json);
    newest_complete_checkpoint({state, disk});
    newest_complete_checkpoint({image});
    stale_checkpoints(image, "quarn_1", false);
    on_every_device({state, image}, SAVED_STATE_TAG);

    QEMU_MACHINE machine;
    if (machine_from_text(text, machine)) {
        machine_arguments(machine);
        snapshot_devices(machine);
        machine_to_text(machine);
    }
    int major = 0, minor = 0, micro = 0;
    parse_qemu_version(text, major, minor, micro);
    state_from_status(text);
    is_checkpoint_tag(text);
    option_value(text);
    cgroup2_mount_point(text);
    own_cgroup2_path(text);
    return 0;
}
