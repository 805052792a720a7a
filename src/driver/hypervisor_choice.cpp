#include "driver/hypervisor_choice.h"

#if GK_QEMU_BACKEND
#include "hypervisor/qemu/qemu_vm.h"
#endif
#include "hypervisor/vbox_vm.h"
#include "runtime/logical_names.h"
#include "runtime/runtime.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/xml.h"

HYPERVISOR_KIND hypervisor_kind(const std::string& value) {
    if (value.empty() || value == "virtualbox")
        return HYPERVISOR_KIND::virtualbox;
    if (value == "qemu")
        return HYPERVISOR_KIND::qemu;
    return HYPERVISOR_KIND::unknown;
}

std::string read_job_hypervisor() {
    char path[1024];
    resolve_logical_name("vbox_job.xml", path, sizeof path);
    unique_file f(open_file_retrying(path, "r"));
    if (!f)
        return "";
    TEXT_STREAM ts(f.get());
    XML_READER xp(&ts);
    std::string value;
    while (!xp.next_item()) {
        // The first match wins, at whatever depth it stands, since the loop does not track
        // nesting.
        if (xp.item_is_tag && xp.take_string("hypervisor", value))
            return value;
    }
    return "";
}

VBOX_BASE* create_job_machine() {
    std::string value = read_job_hypervisor();
    switch (hypervisor_kind(value)) {
        case HYPERVISOR_KIND::virtualbox:
            return new vboxmanage::VBOX_VM();
        case HYPERVISOR_KIND::qemu:
#if GK_QEMU_BACKEND
            log_line("Detected: QEMU hypervisor requested by the job");
            return new qemu::VBOX_VM();
#else
            log_line(
                "ERROR: the job asks for the QEMU hypervisor, but this guestkeeper was built "
                "without the QEMU backend (GK_QEMU=OFF)");
            quarn_finish(ERR_INVALID_PARAM);
#endif
        case HYPERVISOR_KIND::unknown:
            break;
    }
    log_line("ERROR: unknown hypervisor '%s' in vbox_job.xml (expected virtualbox or qemu)",
             value.c_str());
    quarn_finish(ERR_INVALID_PARAM);
}
