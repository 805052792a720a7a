// Every reader of the hypervisor's printed output and logs on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hypervisor/virtualbox/command_runner.h"
#include "hypervisor/virtualbox/vbox_output.h"

// Feeds the same bytes to one parser after another and compares no result, so an input fails only
// by a crash, an uncaught exception, a hang or a sanitizer report. The size steers the last call
// too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    vbm_status_from_output(text, 0);
    std::string value;
    if (parse_vm_state(text, value)) {
        bool known = false;
        map_vm_state(value, known);
    }
    int pid = 0;
    parse_process_id(text, pid);
    parse_marker_value(text, "Default Guest Additions ISO:", value);
    parse_marker_value(text, "Name:", value);
    snapshots_to_delete(text, false);
    snapshots_to_delete(text, true);
    sum_counter_values(text);

    std::array<int32_t, 4> stamp{{0, 0, 0, 0}};
    int at_stamp = 0;
    newer_guest_log_lines(text, stamp, at_stamp);
    // The same text again, with stamp and at_stamp as the first call left them instead of zeroed.
    newer_guest_log_lines(text, stamp, at_stamp);

    int code = 0;
    status_code_in_output(text, code);
    listing_says_no_snapshots(text);
    extension_packs_offer_vrdp(text);
    for (LOG_FINDING finding : {LOG_FINDING::accel_disabled, LOG_FINDING::accel_in_use,
                                LOG_FINDING::accel_unsupported, LOG_FINDING::power_up_failure,
                                LOG_FINDING::host_out_of_memory, LOG_FINDING::guest_out_of_memory})
        vm_log_shows(text, finding);

    int major = 0, minor = 0, release = 0;
    // The fixed text around the input puts its bytes where the numbers belong: "7.0.1" becomes
    // "(Version: 7.0.1)".
    parse_version_numbers("VirtualBox VboxManage Interface (Version: " + text + ")", major, minor,
                          release);

    for (unsigned limit : {0u, 64u, 115u, 116u, 8192u}) {
        // A fresh copy for each limit, so that no pass starts from text an earlier one has cut.
        std::string copy = text;
        trim_log_tail(copy, true, limit);
    }

    std::string message;
    std::vector<std::string> warnings;
    assess_host_info(text, 0, message, warnings);

    ACCEL_INPUT in;
    // One input fills all fields: 5 bytes give p_features 2 and os_name 3, with cpu count "1" and
    // major version 5.
    in.p_features = text.substr(0, size / 2);
    in.os_name = text.substr(size / 2);
    in.cpu_count_text = size % 2 ? "1" : "2";
    in.major_version = size % 9;
    std::vector<std::string> messages;
    decide_acceleration(in, messages);
    return 0;
}
