// Drives the XML reader over arbitrary input: every take operation, skip_element, the scan
// functions on the raw text, and encode/decode round trips, checking the buffer limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/xml.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void drive_reader(const uint8_t* data, size_t size, const uint8_t* ops, size_t n_ops) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) {
        return;
    }
    TEXT_STREAM ts(f);
    XML_READER r(&ts);
    size_t op = 0;
    if (n_ops && (ops[0] & 1)) {
        r.expect_root("root");
    }
    for (int guard = 0; guard < 100000; guard++) {
        char attrs[64];
        bool with_attrs = n_ops && (ops[op % n_ops] & 0x80);
        if (with_attrs ? r.next_item(attrs, sizeof attrs) : r.next_item()) {
            break;
        }
        check(std::strlen(r.item) <= 246);
        if (with_attrs) {
            check(std::strlen(attrs) < sizeof attrs);
            char value[16];
            scan_attribute(attrs, "name", value, sizeof value);
            check(std::strlen(value) < sizeof value);
        }
        if (!r.item_is_tag) {
            continue;
        }
        // Use the item itself as the element name so that the takes get past their name check.
        std::string name = r.item;
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        uint8_t choice = n_ops ? ops[op++ % n_ops] : 0;
        char small[8];
        char buf[300];
        std::string s;
        int i;
        double d;
        bool b;
        std::uint64_t u;
        switch (choice % 9) {
            case 0:
                if (r.take_chars(name.c_str(), small, sizeof small)) {
                    check(std::strlen(small) < sizeof small);
                }
                break;
            case 1:
                if (r.take_chars(name.c_str(), buf, sizeof buf)) {
                    check(std::strlen(buf) < sizeof buf);
                }
                break;
            case 2:
                r.take_string(name.c_str(), s);
                break;
            case 3:
                r.take_int(name.c_str(), i);
                break;
            case 4:
                r.take_double(name.c_str(), d);
                break;
            case 5:
                r.take_bool(name.c_str(), b);
                break;
            case 6:
                r.take_u64(name.c_str(), u);
                break;
            case 7:
                r.skip_element(r.item, false, "fuzz");
                break;
            default:
                // A take that does not match must read nothing.
                check(!r.take_int("no>item", i));  // no item holds a '>'
                break;
        }
    }
    std::fclose(f);
}

void drive_text(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();  // stops at the first NUL, as the callers' buffers do
    char dest[32];
    std::string s;
    int i;
    double d;
    bool b;
    for (const char* tag : {"<a>", "<soft_link>", "<", ">", ""}) {
        if (scan_chars(t, tag, dest, sizeof dest)) {
            check(std::strlen(dest) < sizeof dest);
        }
        scan_string(t, tag, s);
        scan_int(t, tag, i);
        scan_double(t, tag, d);
    }
    scan_bool(t, "a", b);
    scan_bool(t, "", b);
    scan_attribute(t, "a", dest, sizeof dest);
    check(std::strlen(dest) < sizeof dest);

    for (int out_size : {1, 5, 8, 9, 64, 4096}) {
        std::vector<char> out(static_cast<size_t>(out_size));
        encode_xml_text(t, out.data(), out_size);
        size_t len = std::strlen(out.data());
        check(len < static_cast<size_t>(out_size));
        if (out_size == 4096 && std::strlen(t) < 500) {
            // Short inputs fit whole and come back unchanged, control bytes aside.
            std::string expect;
            for (const char* p = t; *p; p++) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                    expect += *p;
                }
            }
            decode_xml_text(out.data());
            check(expect == out.data());
        }
    }
    std::vector<char> copy(t, t + std::strlen(t) + 1);
    decode_xml_text(copy.data());
    check(std::strlen(copy.data()) <= std::strlen(t));
}

void drive_lines(const uint8_t* data, size_t size) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) {
        return;
    }
    char* text = nullptr;
    if (gather_element(f, "a", &text) == 0) {
        check(text != nullptr);
        std::free(text);
    }
    // Without a findable end tag copy_element_contents complains on stderr, which would flood the
    // run: call it only when the end tag sits on a short line with no NUL before it.
    std::string text_copy(reinterpret_cast<const char*>(data), size);
    size_t end = text_copy.find("</a>");
    bool findable = end != std::string::npos && text_copy.find('\0') > end;
    for (size_t line_start = 0; findable && line_start <= end;) {
        size_t nl = text_copy.find('\n', line_start);
        size_t line_end = nl == std::string::npos ? text_copy.size() : nl + 1;
        findable = line_end - line_start < 200;
        line_start = line_end;
    }
    if (findable) {
        std::rewind(f);
        TEXT_STREAM ts(f);
        std::string out;
        check(copy_element_contents(&ts, "</a>", out) == 0);
    }
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first bytes, up to a 0xff byte (at most 16), choose the operations.
    size_t n_ops = 0;
    while (n_ops < size && n_ops < 16 && data[n_ops] != 0xff) {
        n_ops++;
    }
    const uint8_t* ops = data;
    size_t skip = n_ops < size ? n_ops + 1 : n_ops;
    drive_reader(data + skip, size - skip, ops, n_ops);
    drive_text(data, size);
    drive_lines(data, size);
    return 0;
}
