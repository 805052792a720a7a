#include "driver/plain_words.h"

#include <cstdio>

#include "hypervisor/status_meaning.h"
#include "hypervisor/virtualbox/command_runner.h"
#include "util/errors.h"

namespace {

const char* hypervisor_status_meaning(int code) {
    switch (code) {
        case HV_STATUS_SESSION_LOCKED:
            return "the VM is locked by another session";
        case HV_STATUS_SERVICE_UNREACHABLE:
            return "the hypervisor's service could not be reached";
        case HV_STATUS_RPC_UNAVAILABLE:
            return "the hypervisor's service process is gone";
        default:
            return "an error of the hypervisor";
    }
}

}  // namespace

std::string code_in_words(int code) {
    char text[160];
    if (is_hypervisor_status(code)) {
        // The cast shows a negative status as its eight-digit bit pattern instead of a minus sign.
        snprintf(text, sizeof text, "hypervisor status 0x%08X, %s", static_cast<unsigned>(code),
                 hypervisor_status_meaning(code));
        return text;
    }
    const char* known = error_text(code);
    // Built before the table's answer is judged because both endings use it: alone for an unknown
    // code, in brackets after the table's text for a known one.
    snprintf(text, sizeof text, "error %d", code);
    // error_text names a code outside its table "Error <code>".
    if (std::string(known) == "Error " + std::to_string(code))
        return text;
    return std::string(known) + " (" + text + ")";
}

std::string job_file_failure_in_words(int code) {
    switch (code) {
        case ERR_FOPEN_FAILED:
            return "The job file vbox_job.xml is missing or cannot be read.";
        case ERR_UNEXPECTED_XML:
            return "The job file vbox_job.xml is not a job description: it must hold one "
                   "<vbox_job> element, closed by </vbox_job>.";
        default:
            return "The job file vbox_job.xml cannot be used: " + code_in_words(code) + ".";
    }
}
