// Logical file names: a slot file may be the real file, a symbolic link, or a small link file
// whose first line is "<soft_link>real path</soft_link>".
#pragma once

#include <string>

// physical_name := the path to open for logical_name (the name itself when it is a symbolic
// link, cannot be read, or holds no soft_link). 0, or ERR_NULL_POINTER for a null name
// (output untouched).
int resolve_logical_name(const char* logical_name, std::string& physical_name);
// Buffer form: at most size - 1 characters and a NUL are written.
int resolve_logical_name(const char* logical_name, char* physical_name, int size);
