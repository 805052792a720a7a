// Words for the codes that hypervisor commands fail with, for the people who read the job log:
// the error table's text, or the name and sense of a hypervisor status that VirtualBox is
// known to report.
#pragma once

#include <string>

// Whether code is a hypervisor status (a 32-bit value with the top bit set) rather than a code
// of the error table.
bool is_hypervisor_status(int code);

// "timeout" for -182; "VBOX_E_OBJECT_NOT_FOUND (0x80BB0001): ..." for a known hypervisor
// status; "hypervisor status 0x80040111" for another value with the top bit set; empty for 0
// and for codes that have no text.
std::string status_meaning(int code);
