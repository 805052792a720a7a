// TEXT_STREAM, and the escaping of text for the XML writers and its decoding for the readers.
#include "util/xml.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Returns -1 without a file, negative like a vfprintf error, so one test covers both.
int TEXT_STREAM::print(const char* format, ...) {
    if (!file) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(file, format, ap);
    va_end(ap);
    return n;
}

int TEXT_STREAM::next_char() {
    return file ? std::fgetc(file) : EOF;
}

int TEXT_STREAM::push_back(int c) {
    return file ? std::ungetc(c, file) : EOF;
}

char* TEXT_STREAM::read_line(char* buf, int size) {
    return file ? std::fgets(buf, size, file) : nullptr;
}

// Each byte from 0x80 up becomes a numeric reference of its own: the UTF-8 bytes C3 A9 are written
// as &#195;&#169;, which decode_xml_text turns back into the same two bytes. '>' and quotes pass
// unchanged.
void encode_xml_text(const char* in, char* out, int size) {
    if (size <= 0) {
        return;
    }
    int pos = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        unsigned char c = *p;
        char piece[8];
        int len;
        if (c == '<') {
            std::memcpy(piece, "&lt;", len = 4);
        } else if (c == '&') {
            std::memcpy(piece, "&amp;", len = 5);
        } else if (c >= 0x80 || c == '\t' || c == '\n' || c == '\r') {
            len = std::snprintf(piece, sizeof piece, "&#%d;", c);
        } else if (c < 0x20) {
            // XML 1.0 has no way to write the other control characters, so they are dropped.
            len = 0;
        } else {
            piece[0] = static_cast<char>(c);
            len = 1;
        }
        // Only a buffer smaller than 8 bytes can get here without room for the piece.
        if (pos + len + 1 > size) {
            break;
        }
        std::memcpy(out + pos, piece, static_cast<size_t>(len));
        pos += len;
        // Goes on only while 8 bytes are left, enough for the longest piece (&#255;, 6 bytes) and
        // the zero. Long text is thus cut between pieces, not inside one. With size 16 the loop
        // stops once pos reaches 9.
        if (pos > size - 8) {
            break;
        }
    }
    out[pos] = 0;
}

// Works in place: every replacement is shorter than its source, so w cannot overtake r. Decoded
// characters are not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
void decode_xml_text(char* text) {
    static const struct {
        const char* entity;
        size_t len;
        char c;
    } named[] = {{"&lt;", 4, '<'},
                 {"&gt;", 4, '>'},
                 {"&quot;", 6, '"'},
                 {"&apos;", 6, '\''},
                 {"&amp;", 5, '&'}};
    char* r = text;
    char* w = text;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        bool done = false;
        for (const auto& e : named) {
            if (std::strncmp(r, e.entity, e.len) == 0) {
                *w++ = e.c;
                r += e.len;
                done = true;
                break;
            }
        }
        if (done) {
            continue;
        }
        // Only decimal references are decoded; "&#x41;" and unknown entities are copied as they
        // stand.
        if (r[1] == '#' && r[2] >= '0' && r[2] <= '9') {
            unsigned value = 0;  // wraps harmlessly: only the low 8 bits are kept
            char* d = r + 2;
            while (*d >= '0' && *d <= '9') {
                value = value * 10 + static_cast<unsigned>(*d - '0');
                d++;
            }
            *w++ = static_cast<char>(value & 0xff);
            char* semi = std::strchr(d, ';');
            r = semi ? semi + 1 : d;
            continue;
        }
        *w++ = *r++;
    }
    *w = 0;
}
