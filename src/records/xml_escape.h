// Escaping of record texts for the written forms.
#pragma once

#include <cstddef>

#include "util/xml.h"

// The escaped form of a fixed-size text field, with room for every character to expand to a
// character reference, so no value is ever cut when written.
template <std::size_t N>
struct ESCAPED_TEXT {
    char text[N * 6 + 8];
    explicit ESCAPED_TEXT(const char (&in)[N]) { encode_xml_text(in, text, sizeof text); }
    const char* c_str() const { return text; }
};

template <std::size_t N>
ESCAPED_TEXT<N> escaped(const char (&in)[N]) {
    return ESCAPED_TEXT<N>(in);
}
