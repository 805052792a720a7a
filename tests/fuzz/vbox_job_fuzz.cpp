// Job description files of any shape: the parser must neither crash nor store a forward
// that lacks a port or still carries its range count.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jobs/vbox_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    VBOX_JOB job;
    int rc = job.parse_file(f);
    fclose(f);
    if (rc != 0 && rc != -112)
        __builtin_trap();
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        if (pf.nports != 0 || pf.host_port == 0 || pf.guest_port == 0)
            __builtin_trap();
    }
    return 0;
}
