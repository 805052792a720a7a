#include "hypervisor/status_meaning.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/errors.h"

namespace {

struct KNOWN_STATUS {
    uint32_t value;
    const char* name;
    const char* sense;
};

// The statuses VBoxManage prints in "Details: code NAME (0x...)" and the COM codes beside
// them. NS_ERROR_FAILURE is XPCOM's name of E_FAIL.
const KNOWN_STATUS KNOWN_STATUSES[] = {
    {0x80BB0001u, "VBOX_E_OBJECT_NOT_FOUND", "VirtualBox does not know the VM, disk or snapshot"},
    {0x80BB0002u, "VBOX_E_INVALID_VM_STATE", "the VM is not in a state that allows this"},
    {0x80BB0003u, "VBOX_E_VM_ERROR", "the virtual machine itself reported an error"},
    {0x80BB0004u, "VBOX_E_FILE_ERROR", "a file could not be found, read or written"},
    {0x80BB0005u, "VBOX_E_IPRT_ERROR", "an error inside VirtualBox's runtime"},
    {0x80BB0006u, "VBOX_E_PDM_ERROR", "a virtual device of the VM failed"},
    {0x80BB0007u, "VBOX_E_INVALID_OBJECT_STATE",
     "the object is not in a state that allows this; usually the VM's session is locked by "
     "another management application"},
    {0x80BB0008u, "VBOX_E_HOST_ERROR", "the host refused (a host resource or driver failed)"},
    {0x80BB0009u, "VBOX_E_NOT_SUPPORTED", "this VirtualBox does not support it"},
    {0x80BB000Au, "VBOX_E_XML_ERROR", "a settings file of VirtualBox is damaged"},
    {0x80BB000Bu, "VBOX_E_INVALID_SESSION_STATE", "the session is not in a state that allows this"},
    {0x80BB000Cu, "VBOX_E_OBJECT_IN_USE", "the object is in use by something else"},
    {0x80004001u, "E_NOTIMPL", "not implemented"},
    {0x80004004u, "E_ABORT", "the operation was aborted"},
    {0x80004005u, "E_FAIL (NS_ERROR_FAILURE)", "unspecified failure; the tool's text says more"},
    {0x8000FFFFu, "E_UNEXPECTED", "unexpected failure"},
    {0x80070005u, "E_ACCESSDENIED", "access denied (often: the object is not ready)"},
    {0x8007000Eu, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057u, "E_INVALIDARG", "an argument of the command was not accepted"},
    {0x80080005u, "CO_E_SERVER_EXEC_FAILURE",
     "the VirtualBox service could not be started or reached"},
    {0x800706BAu, "RPC_S_SERVER_UNAVAILABLE", "the VirtualBox service went away"},
};

}  // namespace

bool is_hypervisor_status(int code) {
    // Error-table codes are small negatives; a hypervisor status has the top bit set and a
    // facility, so it lies far below them.
    return code < -0x10000;
}

std::string status_meaning(int code) {
    if (code == 0)
        return "";
    char text[512];
    if (is_hypervisor_status(code)) {
        uint32_t value = static_cast<uint32_t>(code);
        for (const KNOWN_STATUS& s : KNOWN_STATUSES) {
            if (s.value == value) {
                snprintf(text, sizeof text, "%s (0x%08X): %s", s.name, value, s.sense);
                return text;
            }
        }
        snprintf(text, sizeof text, "hypervisor status 0x%08X", value);
        return text;
    }
    const char* table_text = error_text(code);
    // Codes without a text of their own come back as "Error <code>", which says nothing new.
    if (strncmp(table_text, "Error ", 6) == 0)
        return "";
    return table_text;
}
