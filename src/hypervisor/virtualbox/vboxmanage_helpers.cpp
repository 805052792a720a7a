#include "hypervisor/virtualbox/vboxmanage_helpers.h"

#include "records/app_init_data.h"
#include "runtime/runtime.h"

namespace vboxmanage {

int run_stop(VBM_COMMAND& cmd, const char* item) {
    std::string output;
    return vbm_popen(cmd, output, item, VBM_STOP);
}

int run_ignored(VBM_COMMAND& cmd, const char* item) {
    std::string output;
    return vbm_popen(cmd, output, item, VBM_IGNORED);
}

VBM_COMMAND on_vm(const char* verb, const std::string& name) {
    VBM_COMMAND c;
    c.word(verb).quoted(name);
    return c;
}

int init_data_slot() {
    APP_INIT_DATA aid;
    quarn_copy_init_data(aid);
    return aid.slot;
}

}  // namespace vboxmanage
