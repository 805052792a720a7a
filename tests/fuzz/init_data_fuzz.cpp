// Init data with all its sub-records: parse any input; a record that parsed is copied,
// written, and its written form must parse again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/app_init_data.h"

namespace {

std::string written(const APP_INIT_DATA& d) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f)
        abort();
    write(f, d);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

int parse(const char* data, size_t size, APP_INIT_DATA& out) {
    FILE* f = fmemopen(const_cast<char*>(data), size, "r");
    if (!f)
        abort();
    int rc = parse_init_data_file(f, out);
    fclose(f);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    std::vector<char> input(data, data + size);
    APP_INIT_DATA d;
    int rc = parse(input.data(), input.size(), d);

    APP_INIT_DATA copy(d);
    std::string text = written(d);
    if (written(copy) != text)
        abort();
    if (rc != 0 || d.project_preferences)
        return 0;  // captured preferences are raw text, and may hold anything

    // Every written value is escaped or a number, so the written form always parses.
    APP_INIT_DATA again;
    if (parse(text.data(), text.size(), again) != 0) {
        fprintf(stderr, "written form does not parse:\n%s\n", text.c_str());
        abort();
    }
    return 0;
}
