// Failure codes in words, for the lines that the driver logs beside its fixed texts: a
// volunteer or a project administrator cannot act on a bare number.
#pragma once

#include <string>

// The error table's text for its codes, then "(error N)"; a hypervisor status in hexadecimal,
// with what it means where that is known; "error N" for anything else.
std::string code_in_words(int code);

// What a failed parse of the job file means, for the line after "Cannot parse job file".
std::string job_file_failure_in_words(int code);
