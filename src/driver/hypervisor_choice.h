// Which hypervisor serves the job: the job file's `hypervisor` element, read before anything
// else, because the VM object is also the job record and must exist before the job is parsed.
#pragma once

#include <string>

class VBOX_BASE;

enum class HYPERVISOR_KIND { virtualbox, qemu, unknown };

// "" and "virtualbox": VirtualBox; "qemu": QEMU; anything else: unknown.
HYPERVISOR_KIND hypervisor_kind(const std::string& value);
// The `hypervisor` element's text in "vbox_job.xml" (resolved as a logical name); empty when the
// file cannot be read or has none. Logs nothing: the job's full parse reports the file's faults.
std::string read_job_hypervisor();
// The VM object for this job, created on the heap and owned by the caller. An unknown hypervisor
// is logged and ends the run (quarn_finish with ERR_INVALID_PARAM), and so does QEMU in a build
// without its backend.
VBOX_BASE* create_job_machine();
