// Checkpoint files of any shape: the parser must neither crash nor report other than 0 or -112.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jobs/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    VBOX_CHECKPOINT cp;
    int rc = cp.parse_file(f);
    fclose(f);
    if (rc != 0 && rc != -112)
        __builtin_trap();
    return 0;
}
