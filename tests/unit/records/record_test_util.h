// Small helpers for the record tests: files made from texts, and texts written by records.
#pragma once

#include <cstdio>
#include <string>

#include "util/handles.h"
#include "util/text.h"
#include "util/xml.h"

// A readable file holding text (a real temporary file, so every stdio call works on it).
inline unique_file file_of(const std::string& text) {
    unique_file f(std::tmpfile());
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f.get());
        std::rewind(f.get());
    }
    return f;
}

// Everything that write_to prints into a file.
template <typename F>
std::string written_by(F write_to) {
    unique_file f(std::tmpfile());
    if (!f)
        return "<no file>";
    write_to(f.get());
    std::string text;
    std::rewind(f.get());
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        text.append(buf, n);
    return text;
}

// Parses a sub-record from text that starts with its start tag, the way the init-data
// parser hands it over (start tag already consumed). Returns the parse result.
template <typename PARSE>
int parse_element(const std::string& text, PARSE parse) {
    unique_file f = file_of(text);
    TEXT_STREAM stream(f.get());
    XML_READER reader(&stream);
    if (reader.next_item())
        return 1;
    return parse(reader);
}
