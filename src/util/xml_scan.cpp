// The line scanners: values picked out of text buffers by searching for a tag, and whole
// elements collected verbatim.
#include "util/xml.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

// Looks for the first '>' after the start of tag, so tag may be given with or without its closing
// bracket, and copies up to the next '<'. With tag "<name>", the text "<name>a&lt;b</name>" gives
// "a<b". A false return leaves dest as it was.
bool scan_chars(const char* text, const char* tag, char* dest, int size) {
    if (size <= 0) {
        return false;
    }
    const char* p = std::strstr(text, tag);
    if (!p) {
        return false;
    }
    const char* gt = std::strchr(p, '>');
    if (!gt) {
        return false;
    }
    const char* start = gt + 1;
    const char* lt = std::strchr(start, '<');
    if (!lt) {
        return false;
    }
    size_t len = static_cast<size_t>(lt - start);
    // The limit counts bytes before decoding and keeps one back for the terminating zero: size 8
    // takes at most 7.
    size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
    std::memcpy(dest, start, n);
    dest[n] = 0;
    // Trimming comes before decoding, so that a space written as &#32; is kept.
    trim_spaces(dest);
    decode_xml_text(dest);
    return true;
}

// Takes at most 1023 bytes of undecoded text, the rest being cut off; out changes only on success.
bool scan_string(const char* text, const char* tag, std::string& out) {
    char buf[1024];
    if (!scan_chars(text, tag, buf, sizeof buf)) {
        return false;
    }
    out = buf;
    return true;
}

// Unlike in scan_chars, the number is read right after tag, so tag has to include its '>'. Base 0
// follows the C prefixes: 0x10 gives 16 and 010 gives 8.
bool scan_int(const char* text, const char* tag, int& out) {
    const char* p = std::strstr(text, tag);
    if (!p) {
        return false;
    }
    errno = 0;
    long value = std::strtol(p + std::strlen(tag), nullptr, 0);
    // errno reports a value too big for long; the comparisons are for a 64-bit long, where
    // 3000000000 fits but would not survive the cast to int.
    if (errno || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

bool scan_double(const char* text, const char* tag, double& out) {
    const char* p = std::strstr(text, tag);
    if (!p) {
        return false;
    }
    errno = 0;
    double value = std::strtod(p + std::strlen(tag), nullptr);
    // strtod accepts "inf" and "nan" without setting errno, so these need a test of their own.
    if (errno || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// Takes the bare name, without brackets, and builds the tags itself. For "x", both "<x/>" and
// "<x>1</x>" give true and "<x>0</x>" gives false in out; the return value only says whether a
// setting was found.
bool scan_bool(const char* text, const char* name, bool& out) {
    if (!std::strstr(text, name)) {
        return false;
    }
    std::string n(name);
    if (std::strstr(text, ("<" + n + "/>").c_str()) ||
        std::strstr(text, ("<" + n + " />").c_str())) {
        out = true;
        return true;
    }
    std::string open = "<" + n + ">";
    const char* p = std::strstr(text, open.c_str());
    if (!p) {
        return false;
    }
    errno = 0;
    long value = std::strtol(p + open.size(), nullptr, 0);
    if (errno) {
        return false;
    }
    out = value != 0;
    return true;
}

// Copies what stands between the next two double quotes after attr, without decoding it. A missing
// attribute or quote leaves dest an empty string, which is the only sign of failure.
void scan_attribute(const char* text, const char* attr, char* dest, int size) {
    if (size <= 0) {
        return;
    }
    dest[0] = 0;
    const char* p = std::strstr(text, attr);
    if (!p) {
        return;
    }
    const char* q1 = std::strchr(p + std::strlen(attr), '"');
    if (!q1) {
        return;
    }
    const char* q2 = std::strchr(q1 + 1, '"');
    if (!q2) {
        return;
    }
    size_t len = static_cast<size_t>(q2 - q1 - 1);
    size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
    std::memcpy(dest, q1 + 1, n);
    dest[n] = 0;
}

// *text must be null or a malloc block, as realloc may move it. On failure the old block stays
// valid and still belongs to the caller, which is why gather_element frees it.
int append_alloc(char** text, const char* more) {
    size_t old_len = *text ? std::strlen(*text) : 0;
    size_t more_len = std::strlen(more);
    char* p = static_cast<char*>(std::realloc(*text, old_len + more_len + 1));
    if (!p) {
        return ERR_MALLOC_FAILED;
    }
    std::memcpy(p + old_len, more, more_len + 1);
    *text = p;
    return 0;
}

namespace {

bool is_xml_space(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads f up to and including the end tag "</name" S? ">" and nothing beyond it, so whatever
// follows on that line (the parent's end tag, say) is still there for the caller's reader.
// line is the text of the current line before the end tag; false when f ends first.
bool read_to_end_tag(FILE* f, const std::string& end_tag, std::string& lines, std::string& line) {
    int c = std::fgetc(f);
    while (c != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') {
            lines += line;
            line.clear();
        } else if (line.size() >= end_tag.size() &&
                   line.compare(line.size() - end_tag.size(), end_tag.size(), end_tag) == 0) {
            // "</name" may still be the start of a longer name, or of blanks before the '>'.
            std::string blanks;
            while ((c = std::fgetc(f)) != EOF && is_xml_space(c))
                blanks += static_cast<char>(c);
            if (c == '>') {
                line.resize(line.size() - end_tag.size());
                return true;
            }
            line += blanks;
            continue;
        }
        c = std::fgetc(f);
    }
    return false;
}

}  // namespace

int gather_element(FILE* f, const char* name, char** out) {
    std::string end_tag = "</" + std::string(name);
    // The start tag's own line break is part of the form; every whole line before the end tag's
    // line is kept as read, the text before the end tag on its line is not.
    std::string lines = "<" + std::string(name) + ">\n";
    std::string line;
    if (!read_to_end_tag(f, end_tag, lines, line))
        return ERR_UNEXPECTED_XML;
    lines += end_tag + ">\n";
    char* text = nullptr;
    int rc = append_alloc(&text, lines.c_str());
    if (rc)
        return rc;
    *out = text;
    return 0;
}

// The end tag's line is consumed but not copied. If the stream ends first, out keeps what was read
// up to there.
int copy_element_contents(TEXT_STREAM* stream, const char* end_tag, std::string& out) {
    out.clear();
    char line[256];
    while (stream->read_line(line, sizeof line)) {
        if (std::strstr(line, end_tag)) {
            return 0;
        }
        out += line;
    }
    log_text("copy_element_contents(): no end tag\n");
    return ERR_UNEXPECTED_XML;
}
