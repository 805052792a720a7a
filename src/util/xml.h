// The XML-like texts of the program: a stdio adapter, a small pull reader with typed "take"
// operations, and free functions that pick values out of text buffers and escape text.
//
// The reader keeps no tree and parses no attributes: a tag becomes its name (plus any '/' it
// contains), comments are invisible and CDATA reads as text. Items handed out by next_item are
// cut to 246 characters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Adapter over a stdio FILE that the caller opens and closes; the stream never owns it.
struct TEXT_STREAM {
    FILE* file = nullptr;

    TEXT_STREAM() = default;
    explicit TEXT_STREAM(FILE* f) : file(f) {}

    void attach_file(FILE* f) { file = f; }
    int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int next_char();
    int push_back(int c);
    char* read_line(char* buf, int size);
};

struct XML_READER {
    char item[4096];
    bool item_is_tag;
    TEXT_STREAM* stream;

    explicit XML_READER(TEXT_STREAM* s) : item{}, item_is_tag(false), stream(s) {}

    // Reads the next tag or text into item. Returns true when the input ended or an item did not
    // fit (the caller stops), false when a new item was read. With attrs, the raw attribute text
    // of a tag is stored there (at most attrs_size-1 characters).
    bool next_item(char* attrs = nullptr, int attrs_size = 0);
    bool item_equals(const char* name) const {
        // Parsers compare each item with many names; most differ in the first byte.
        return item[0] == name[0] && std::strcmp(item, name) == 0;
    }
    // The first tag, after an optional "<?xml ...?>" declaration, is name.
    bool expect_root(const char* name);

    // Each take_* returns true when item was the start tag of element name and its value was
    // read, up to and including the end tag. A false after the name matched has consumed input.
    bool take_chars(const char* name, char* buf, int size);
    bool take_string(const char* name, std::string& out);
    bool take_int(const char* name, int& out);
    bool take_double(const char* name, double& out);
    bool take_bool(const char* name, bool& out);
    bool take_u64(const char* name, std::uint64_t& out);

    // Consumes the element whose start tag was just read (nested elements included). With
    // verbose, logs the tag as unrecognized in where.
    void skip_element(const char* tag, bool verbose, const char* where);
};

// Value of the first element opened by tag (angle brackets included, as in "<soft_link>").
bool scan_chars(const char* text, const char* tag, char* dest, int size);
bool scan_string(const char* text, const char* tag, std::string& out);
bool scan_int(const char* text, const char* tag, int& out);
bool scan_double(const char* text, const char* tag, double& out);
// name is the bare element name; '<name/>' counts as true.
bool scan_bool(const char* text, const char* name, bool& out);
// The double-quoted value that follows attr in text; empty when there is none.
void scan_attribute(const char* text, const char* attr, char* dest, int size);

// Collects the element whose start tag "<name>" was just read from f, verbatim, into a heap text
// (free() it) starting with "<name>\n" and ending with "</name>\n": the whole lines before the
// end tag's line. f is left right after the end tag, so what follows it on its line is read
// next. 0, -112 or -101.
int gather_element(FILE* f, const char* name, char** out);
// Appends more to the heap text *text (which may be null). 0 or -101.
int append_alloc(char** text, const char* more);
// Lines up to (not including) the line that contains end_tag. 0 or -112.
int copy_element_contents(TEXT_STREAM* stream, const char* end_tag, std::string& out);

// Escapes '<', '&', tab, newline, carriage return and bytes of 0x80 and above; drops other
// control bytes. The output is cut to fit size bytes and always terminated (size above 0).
void encode_xml_text(const char* in, char* out, int size);
// Decodes the five named entities and decimal character references, in place.
void decode_xml_text(char* text);
