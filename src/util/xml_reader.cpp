// XML_READER: the character-at-a-time tokenizer and the typed take operations on it.
#include "util/xml.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "util/log.h"
#include "util/text.h"

namespace {

enum TOKEN_KIND {
    TOKEN_COMMENT = 1,
    TOKEN_END,
    TOKEN_CDATA,
    TOKEN_TAG,
    TOKEN_TEXT,
    TOKEN_OVERFLOW,
};

const int VALUE_SIZE = 256;  // value and closing-tag tokens of the take operations
const int ITEM_CUT = 246;    // longest item handed out by next_item
const int TAKE_STRING_SIZE = 262144;

// A NUL byte ends the input for good: it is given back so that every later read sees it too.
int get_char(TEXT_STREAM* s) {
    int c = s->next_char();
    if (c == 0) {
        s->push_back(0);
        return EOF;
    }
    return c;
}

// Skips the rest of a comment after "<!--". Only the last three characters matter, so any
// length is skipped in constant space; the dashes of the opening do not count.
int skip_comment(TEXT_STREAM* s) {
    int before_last = 0, last = 0;
    for (;;) {
        int c = get_char(s);
        if (c == EOF) {
            return TOKEN_END;
        }
        if (c == '>' && last == '-' && before_last == '-') {
            return TOKEN_COMMENT;
        }
        before_last = last;
        last = c;
    }
}

// Reads a CDATA section's content into buf[0..] after "<![CDATA[" was stored there. Content that
// does not fit is read and dropped, so a section too long for buf never closes.
int read_cdata(TEXT_STREAM* s, char* buf, int size) {
    int room = size - 8 - 1;
    int n = 0;
    for (;;) {
        int c = get_char(s);
        if (c == EOF) {
            buf[n] = 0;
            return TOKEN_END;
        }
        if (n < room) {
            buf[n++] = static_cast<char>(c);
            // Every earlier '>' was checked already, so "]]>" can only end here.
            if (c == '>' && n >= 3 && std::memcmp(buf + n - 3, "]]>", 3) == 0) {
                buf[n - 3] = 0;
                trim_spaces(buf);
                return TOKEN_CDATA;
            }
        }
    }
}

// Reads a tag after its '<'. Whitespace switches to attribute mode; '/' always goes into the
// tag. Gives TOKEN_TAG, TOKEN_CDATA, TOKEN_COMMENT (comment consumed), TOKEN_OVERFLOW or TOKEN_END.
int read_tag(TEXT_STREAM* s, char* buf, int size, char* attrs, int attrs_size) {
    int n = 0, an = 0;
    bool attr_mode = false;
    // i counts the characters read in the tag; only its first 8 values matter, and it stops there
    // so that an endless attribute text cannot overflow it.
    for (int i = 0;; i = i < 8 ? i + 1 : i) {
        int c = get_char(s);
        if (c == EOF) {
            buf[n] = 0;
            return TOKEN_END;
        }
        if (c == '>') {
            buf[n] = 0;
            if (attrs) {
                attrs[an] = 0;
            }
            trim_spaces(buf);
            return TOKEN_TAG;
        }
        if (is_ascii_space(c) && !attr_mode) {
            attr_mode = true;
        } else if (c == '/' || !attr_mode) {
            if (n >= size - 1) {
                buf[n] = 0;
                return TOKEN_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        } else if (attrs && an < attrs_size - 1) {
            attrs[an++] = static_cast<char>(c);
            attrs[an] = 0;
        }
        if (i == 2 && n == 3 && std::memcmp(buf, "!--", 3) == 0) {
            buf[0] = 0;
            return skip_comment(s);
        }
        if (i == 7 && n == 8 && std::memcmp(buf, "![CDATA[", 8) == 0) {
            return read_cdata(s, buf, size);
        }
    }
}

// One token into buf (size bytes), comments skipped. buf is always NUL-terminated.
int read_token(TEXT_STREAM* s, char* buf, int size, char* attrs = nullptr, int attrs_size = 0) {
    if (size <= 0) {
        return TOKEN_OVERFLOW;
    }
    buf[0] = 0;
    if (attrs && attrs_size > 0) {
        attrs[0] = 0;
    } else {
        attrs = nullptr;
    }
    for (;;) {
        int c = get_char(s);
        while (c != EOF && is_ascii_space(c)) {
            c = get_char(s);
        }
        if (c == EOF) {
            return TOKEN_END;
        }
        if (c != '<') {
            int n = 0;
            for (;;) {
                if (n >= size - 1) {
                    buf[n] = 0;
                    return TOKEN_OVERFLOW;
                }
                buf[n++] = static_cast<char>(c);
                c = get_char(s);
                if (c == EOF) {
                    buf[n] = 0;
                    return TOKEN_END;
                }
                if (c == '<') {
                    s->push_back(c);
                    break;
                }
            }
            buf[n] = 0;
            trim_spaces(buf);
            return TOKEN_TEXT;
        }
        int kind = read_tag(s, buf, size, attrs, attrs_size);
        if (kind != TOKEN_COMMENT) {
            return kind;
        }
        buf[0] = 0;
        if (attrs) {
            attrs[0] = 0;
        }
    }
}

bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && std::strcmp(tag + 1, name) == 0;
}

// item is "name/" (written '<name/>' or '<name />'). Parsers offer every element to every take,
// so a mismatch must be cheap.
bool is_self_closed(const char* item, const char* name) {
    while (*name && *item == *name) {
        item++;
        name++;
    }
    return *name == 0 && item[0] == '/' && item[1] == 0;
}

bool in_int_range(long v) {
    return v >= INT_MIN && v <= INT_MAX;
}

}  // namespace

bool XML_READER::next_item(char* attrs, int attrs_size) {
    int kind = read_token(stream, item, sizeof item, attrs, attrs_size);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) {
        return true;
    }
    item_is_tag = kind == TOKEN_TAG;
    if (strnlen(item, ITEM_CUT + 1) > ITEM_CUT) {
        item[ITEM_CUT] = 0;
    }
    return false;
}

bool XML_READER::expect_root(const char* name) {
    char buf[VALUE_SIZE];
    int kind = read_token(stream, buf, sizeof buf);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) {
        return false;
    }
    item_is_tag = kind == TOKEN_TAG;
    if (!item_is_tag) {
        return false;
    }
    if (std::strstr(buf, "?xml")) {
        kind = read_token(stream, buf, sizeof buf);
        if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) {
            return false;
        }
        item_is_tag = kind == TOKEN_TAG;
        if (!item_is_tag) {
            return false;
        }
    }
    return std::strcmp(buf, name) == 0;
}

namespace {

enum VALUE_RESULT { VALUE_FAILED, VALUE_EMPTY, VALUE_TEXT };

// Reads the value token of element name into buf (256 bytes): its text, or the end tag of an
// empty element.
VALUE_RESULT read_value(XML_READER& r, const char* name, char* buf) {
    int kind = read_token(r.stream, buf, VALUE_SIZE);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) {
        return VALUE_FAILED;
    }
    r.item_is_tag = kind == TOKEN_TAG;
    if (r.item_is_tag) {
        return is_end_tag_of(buf, name) ? VALUE_EMPTY : VALUE_FAILED;
    }
    return VALUE_TEXT;
}

bool read_end_tag(XML_READER& r, const char* name) {
    char buf[VALUE_SIZE];
    int kind = read_token(r.stream, buf, sizeof buf);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) {
        return false;
    }
    r.item_is_tag = kind == TOKEN_TAG;
    return r.item_is_tag && is_end_tag_of(buf, name);
}

// Conversions of a whole (trimmed) value text; false when text is left over or on a range error.
bool convert_value(const char* text, int& out) {
    char* end;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    // A value that does not fit an int is a range error too, not a silently wrapped number.
    if (end == text || *end || errno || !in_int_range(value))
        return false;
    out = static_cast<int>(value);
    return true;
}

bool convert_value(const char* text, double& out) {
    char* end;
    errno = 0;
    out = std::strtod(text, &end);
    return end != text && !*end && !errno;
}

bool convert_value(const char* text, std::uint64_t& out) {
    char* end;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    out = value;
    return end != text && !*end && !errno;
}

// The numeric takes: an empty element is 0; out changes only once the end tag was read.
template <typename NUMBER>
bool take_number(XML_READER& r, const char* name, NUMBER& out) {
    if (!r.item_equals(name))
        return false;
    char buf[VALUE_SIZE];
    VALUE_RESULT v = read_value(r, name, buf);
    if (v == VALUE_FAILED)
        return false;
    if (v == VALUE_EMPTY) {
        out = 0;
        return true;
    }
    NUMBER value;
    if (!convert_value(buf, value) || !read_end_tag(r, name))
        return false;
    out = value;
    return true;
}

}  // namespace

bool XML_READER::take_int(const char* name, int& out) {
    return take_number(*this, name, out);
}

bool XML_READER::take_double(const char* name, double& out) {
    return take_number(*this, name, out);
}

bool XML_READER::take_u64(const char* name, std::uint64_t& out) {
    return take_number(*this, name, out);
}

bool XML_READER::take_bool(const char* name, bool& out) {
    if (is_self_closed(item, name)) {
        out = true;
        return true;
    }
    if (!item_equals(name)) {
        return false;
    }
    char buf[VALUE_SIZE];
    if (read_value(*this, name, buf) != VALUE_TEXT) {
        return false;
    }
    char* end;
    long value = std::strtol(buf, &end, 0);
    if (end == buf || *end) {
        return false;
    }
    if (!read_end_tag(*this, name)) {
        return false;
    }
    out = value != 0;
    return true;
}

bool XML_READER::take_chars(const char* name, char* buf, int size) {
    if (size <= 0) {
        return false;
    }
    if (is_self_closed(item, name)) {
        buf[0] = 0;
        return true;
    }
    if (!item_equals(name)) {
        return false;
    }
    int kind = read_token(stream, buf, size);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) {
        return false;
    }
    trim_spaces(buf);
    if (kind == TOKEN_TAG) {
        item_is_tag = true;
        if (is_end_tag_of(buf, name)) {
            buf[0] = 0;
            return true;
        }
        return false;
    }
    item_is_tag = false;
    if (!read_end_tag(*this, name)) {
        return false;
    }
    if (kind == TOKEN_TEXT) {
        decode_xml_text(buf);
    }
    return true;
}

bool XML_READER::take_string(const char* name, std::string& out) {
    if (is_self_closed(item, name)) {
        out.clear();
        return true;
    }
    if (!item_equals(name)) {
        return false;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[TAKE_STRING_SIZE]);
    if (!buf) {
        return false;
    }
    if (!take_chars(name, buf.get(), TAKE_STRING_SIZE)) {
        return false;
    }
    out = buf.get();
    return true;
}

void XML_READER::skip_element(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        log_library_message("Unrecognized XML tag '<%s>' in %s; skipping\n", tag,
                            where ? where : "");
    }
    if (std::strchr(tag, '/')) {
        return;
    }
    // The open elements, innermost last; kept on the heap so deep nesting cannot exhaust the stack.
    std::vector<std::string> open{tag};
    char buf[VALUE_SIZE];
    for (;;) {
        int c = get_char(stream);
        if (c == EOF) {
            return;
        }
        if (c != '<') {
            continue;
        }
        int kind = read_tag(stream, buf, sizeof buf, nullptr, 0);
        if (kind == TOKEN_END) {
            return;
        }
        if (kind != TOKEN_TAG) {
            continue;  // comment or CDATA consumed, or an overflowing tag abandoned
        }
        if (is_end_tag_of(buf, open.back().c_str())) {
            open.pop_back();
            if (open.empty()) {
                return;
            }
        } else if (!std::strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}
