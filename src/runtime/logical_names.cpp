#include "runtime/logical_names.h"

#include <cstring>

#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

// First line of a readable regular file (at most 511 characters); false when there is none.
// A symbolic link is the path to open itself: its target is never read.
bool read_first_line(const char* logical_name, char* line, int size) {
    if (is_symbolic_link(logical_name))
        return false;
    unique_file f(open_file_retrying(logical_name, "r"));
    if (!f)
        return false;
    return fgets(line, size, f.get()) != nullptr;
}

}  // namespace

int resolve_logical_name(const char* logical_name, std::string& physical_name) {
    if (!logical_name)
        return ERR_NULL_POINTER;
    physical_name = logical_name;
    char line[512];
    if (read_first_line(logical_name, line, sizeof line)) {
        scan_string(line, "<soft_link>", physical_name);
    }
    return 0;
}

int resolve_logical_name(const char* logical_name, char* physical_name, int size) {
    if (!logical_name)
        return ERR_NULL_POINTER;
    if (!physical_name || size <= 0)
        return ERR_NULL_POINTER;
    copy_bounded(physical_name, logical_name, static_cast<unsigned>(size));
    char line[512];
    if (read_first_line(logical_name, line, sizeof line)) {
        scan_chars(line, "<soft_link>", physical_name, size);
    }
    return 0;
}
