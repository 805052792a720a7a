// Field-by-field comparison of the job's records (description and checkpoint), as in
// record_compare.h. Only for test programs that link the jobs.
#pragma once

#include <string>
#include <vector>

#include "jobs/vbox_checkpoint.h"
#include "jobs/vbox_job.h"
#include "support/record_compare.h"

namespace test_support {

// at has no default here, unlike in the whole-record overloads below: a port forward is compared
// as an element of a list, so the caller passes a prefix ending in a dot. "port_forwards[0]."
// makes the first name "port_forwards[0].host_port".
inline void compare_fields(FIELD_DIFFS& diffs, const VBOX_PORT_FORWARD& actual,
                           const VBOX_PORT_FORWARD& expected, const std::string& at) {
    GK_SAME_FIELD(host_port);
    GK_SAME_FIELD(guest_port);
    GK_SAME_FIELD(is_remote);
    GK_SAME_FIELD(nports);
}

inline void compare_fields(FIELD_DIFFS& diffs, const VBOX_UPLOAD_ENTRY& actual,
                           const VBOX_UPLOAD_ENTRY& expected, const std::string& at) {
    GK_SAME_FIELD(file_name);
    GK_SAME_FIELD(requested);
    GK_SAME_FIELD(closed);
}

// The entries one by one, then the count.
template <typename ENTRY>
void compare_entries(FIELD_DIFFS& diffs, const std::vector<ENTRY>& actual,
                     const std::vector<ENTRY>& expected, const std::string& at) {
    // Stopping at the shorter list keeps both indexes in range. With 2 actual and 3 expected
    // entries, entries 0 and 1 are compared, and the missing third shows up only as
    // "port_forwards.size(): 2, expected 3".
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i)
        compare_fields(diffs, actual[i], expected[i], at + "[" + std::to_string(i) + "].");
    diffs.same(at + ".size()", actual.size(), expected.size());
}

// A field added to VBOX_JOB needs a line here too; without one, a difference in it goes unnoticed
// and the records still count as equal.
inline void compare_fields(FIELD_DIFFS& diffs, const VBOX_JOB& actual, const VBOX_JOB& expected,
                           const std::string& at = "") {
    GK_SAME_FIELD(os_name);
    GK_SAME_FIELD(vm_disk_controller_type);
    GK_SAME_FIELD(vm_disk_controller_model);
    GK_SAME_FIELD(memory_size_mb);
    GK_SAME_FIELD(enable_lumo_dataformat);
    GK_SAME_FIELD(enable_isocontextualization);
    GK_SAME_FIELD(enable_cache_disk);
    GK_SAME_FIELD(enable_network);
    GK_SAME_FIELD(network_bridged_mode);
    GK_SAME_FIELD(enable_shared_directory);
    GK_SAME_FIELD(enable_floppyio);
    GK_SAME_FIELD(enable_remotedesktop);
    GK_SAME_FIELD(enable_gbac);
    GK_SAME_FIELD(enable_graphics_support);
    GK_SAME_FIELD(job_duration);
    GK_SAME_FIELD(fraction_done_filename);
    GK_SAME_FIELD(pf_guest_port);
    GK_SAME_FIELD(pf_host_port);
    // The name is passed without a trailing dot because compare_entries appends either "[i]." or
    // ".size()" to it.
    compare_entries(diffs, actual.port_forwards, expected.port_forwards, at + "port_forwards");
    GK_SAME_FIELD(minimum_checkpoint_interval);
    GK_SAME_FIELD(copy_to_shared);
    GK_SAME_FIELD(trickle_trigger_files);
    compare_entries(diffs, actual.intermediate_uploads, expected.intermediate_uploads,
                    at + "intermediate_uploads");
    GK_SAME_FIELD(completion_trigger_file);
    GK_SAME_FIELD(temporary_exit_trigger_file);
}

// These fields go through FIELD_DIFFS::same, so the times get no rounding tolerance.
inline void compare_fields(FIELD_DIFFS& diffs, const VBOX_CHECKPOINT& actual,
                           const VBOX_CHECKPOINT& expected, const std::string& at = "") {
    GK_SAME_FIELD(elapsed_time);
    GK_SAME_FIELD(cpu_time);
    GK_SAME_FIELD(webapi_port);
    GK_SAME_FIELD(remote_desktop_port);
}

}  // namespace test_support
