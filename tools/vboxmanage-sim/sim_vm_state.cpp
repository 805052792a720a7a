// The one place where a VM's state becomes text and text becomes a state again.
#include "sim.h"

namespace sim {

namespace {

struct STATE_TEXTS {
    VM_STATE state;
    const char* name;   // settings file, VMState=
    const char* shown;  // showvminfo "State:"
    const char* title;  // error messages
};

const STATE_TEXTS TEXTS[] = {
    {VM_STATE::poweroff, "poweroff", "powered off", "PoweredOff"},
    {VM_STATE::running, "running", "running", "Running"},
    {VM_STATE::paused, "paused", "paused", "Paused"},
    {VM_STATE::saved, "saved", "saved", "Saved"},
    {VM_STATE::aborted, "aborted", "aborted", "Aborted"},
};

const STATE_TEXTS& texts(VM_STATE state) {
    for (const auto& t : TEXTS)
        if (t.state == state)
            return t;
    return TEXTS[0];
}

}  // namespace

const char* state_name(VM_STATE state) {
    return texts(state).name;
}

const char* state_shown(VM_STATE state) {
    return texts(state).shown;
}

const char* state_title(VM_STATE state) {
    return texts(state).title;
}

bool parse_state(const std::string& name, VM_STATE& state) {
    for (const auto& t : TEXTS) {
        if (name == t.name) {
            state = t.state;
            return true;
        }
    }
    return false;
}

}  // namespace sim
