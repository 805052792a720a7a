#include "util/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/stderr_capture.h"

namespace {

using test_support::StderrCapture;

// An XML text in a temporary file with a stream and a reader on it.
struct XmlInput {
    // Declaration order matters: members are initialised in this order, and the stream needs the
    // file, then the reader needs the address of the stream. The destructor closes the file, so an
    // instance must not be copied, or the same FILE would be closed twice.
    FILE* file;
    TEXT_STREAM stream;
    XML_READER reader;

    explicit XmlInput(const std::string& text)
        : file(std::tmpfile()), stream(file), reader(&stream) {
        // Writes by length rather than up to a terminator, so texts with embedded NUL bytes reach
        // the file whole.
        std::fwrite(text.data(), 1, text.size(), file);
        // Moves back to the start, and is also the positioning call that C requires between
        // writing and reading on one FILE.
        std::rewind(file);
    }
    ~XmlInput() { std::fclose(file); }

    // The items up to the end of input, tags marked with '<'.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        // next_item() returns true when there is nothing more to read, so the loop runs while it
        // is false.
        while (!reader.next_item()) {
            out.push_back((reader.item_is_tag ? "<" : "") + std::string(reader.item));
        }
        return out;
    }

    // Reads the first item, which must be a tag.
    XML_READER& at_first_tag() {
        // EXPECT rather than ASSERT, because the fatal ASSERT macros only work in functions
        // returning void. Nothing rewinds here, so a second call checks the following item, not
        // the first one again.
        EXPECT_FALSE(reader.next_item());
        EXPECT_TRUE(reader.item_is_tag);
        return reader;
    }

    // Reads what is left directly from the file, bypassing the reader, which shows how far the
    // earlier calls have consumed the input.
    std::string rest() {
        std::string out;
        // An int, since a char could not tell the byte 0xFF from EOF.
        int c;
        while ((c = std::fgetc(file)) != EOF) {
            out += static_cast<char>(c);
        }
        return out;
    }
};

using ::testing::ElementsAre;

// Whitespace around text is trimmed and whitespace between tags yields no item. Attributes are
// left out of the item, and both <c/> and <d /> end up with the slash directly behind the name.
TEST(XmlReaderItems, TagsTextsAndSelfClosedElements) {
    XmlInput in("<?xml version=\"1.0\"?>\n<a>\n  <b>  hi there </b>\n<c/><d /><e x=\"1\"/>\n</a>");
    EXPECT_THAT(in.items(),
                ElementsAre("<?xml", "<a", "<b", "hi there", "</b", "<c/", "<d/", "<e/", "</a"));
}

// Only the first space after the tag name is a separator; further spaces stay in the attribute
// string, as the second row shows. With a size of 5 there is room for four characters and the
// terminator, so name="home" becomes "name" and the call still succeeds.
TEST(XmlReaderItems, AttributesAreOneRawString) {
    static const struct {
        const char* input;
        int attrs_size;
        const char* item;
        const char* attrs;
    } cases[] = {
        {"<venue name=\"home\">", 64, "venue", "name=\"home\""},
        {"<venue  name=\"a b\"  >", 64, "venue", " name=\"a b\"  "},
        {"<venue name=\"home\">", 5, "venue", "name"},  // cut silently
        {"<a href=\"x/y\">", 64, "a/", "href=\"xy\""},  // '/' always goes into the item
        {"<plain>", 64, "plain", ""},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        char attrs[64];
        // Filling the buffer with 'z' makes a missing terminator visible, and proves for <plain>
        // that the attribute string is emptied rather than left as it was.
        std::memset(attrs, 'z', sizeof attrs);
        ASSERT_FALSE(in.reader.next_item(attrs, c.attrs_size)) << c.input;
        EXPECT_STREQ(in.reader.item, c.item) << c.input;
        EXPECT_STREQ(attrs, c.attrs) << c.input;
    }
}

// Two limits apply. A token of up to 4095 characters can be read, but only its first 246 are kept
// in the item: 247 characters still succeed and are cut. At 4096 the read fails with the same true
// result as the end of input.
TEST(XmlReaderItems, LongItemsAreCutAndOverflowEndsTheRead) {
    static const struct {
        size_t text_length;
        bool overflow;
        size_t item_length;
    } cases[] = {{246, false, 246}, {247, false, 246}, {4095, false, 246}, {4096, true, 0}};
    for (const auto& c : cases) {
        XmlInput in("<a>" + std::string(c.text_length, 'x') + "</a>");
        in.at_first_tag();
        ASSERT_EQ(in.reader.next_item(), c.overflow) << c.text_length;
        if (!c.overflow) {
            EXPECT_EQ(std::strlen(in.reader.item), c.item_length);
            EXPECT_FALSE(in.reader.item_is_tag);
        }
    }
    // Tag names follow the same limits as text: 4096 characters end the read, while 4095 pass and
    // are cut to 246.
    XmlInput tag("<" + std::string(4096, 't') + ">");
    EXPECT_TRUE(tag.reader.next_item());
    XmlInput fits("<" + std::string(4095, 't') + ">");
    EXPECT_FALSE(fits.reader.next_item());
    EXPECT_EQ(std::strlen(fits.reader.item), 246u);
}

// Text counts as an item only once a following '<' ends it, so "trailing text" is lost at the end
// of input. A NUL byte ends the input like EOF does, even with more tags behind it.
TEST(XmlReaderItems, InputEndsAtEofNulOrInsideAToken) {
    // The rows with a NUL give their length explicitly, since a string built from a plain literal
    // would stop at the NUL. "<a>", the NUL and "<b>" make 3 + 1 + 3 = 7; the length must follow
    // any edit of the text.
    static const struct {
        std::string input;
        std::vector<std::string> items;
    } cases[] = {
        {std::string("<a>\0<b>", 7), {"<a"}},
        {std::string("<a>x\0y</a><b>", 13), {"<a"}},
        {"<a>trailing text", {"<a"}},
        {"<a><b", {"<a"}},
        {"<a><!-- never closed <b>", {"<a"}},
        {"", {}},
        {" \n\t ", {}},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        EXPECT_EQ(in.items(), c.items) << c.input;
        // items() has already run into the end, so this is one more call after it, and it must
        // report the end again.
        EXPECT_TRUE(in.reader.next_item()) << "end is final: " << c.input;
    }
}

// The dashes of the opening "<!--" do not count towards the closing "-->", so "<!-->" and "<!--->"
// leave the comment open, while "<!---->" is complete. Extra dashes before the '>' are accepted,
// as in "--->". A comment does not appear as an item, and tags inside it are ignored.
TEST(XmlReaderItems, CommentsAreInvisible) {
    static const struct {
        const char* input;
        std::vector<std::string> items;
    } cases[] = {
        {"<!-- x --><a><!--y-->text<!---->", {"<a", "text"}},
        {"<!--> still in the comment --><b>", {"<b"}},
        {"<!---> still in the comment --><b>", {"<b"}},
        {"<!-- a - b -- c ---><b>", {"<b"}},
        {"<!-- <x> </x> --><b>", {"<b"}},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        EXPECT_EQ(in.items(), c.items) << c.input;
    }
    // The comment is longer than the 4096-byte token limit and must still be skipped. The 'x'
    // breaks the first run of dashes, and the last two of the second run close the comment
    // together with the '>'.
    XmlInput longer("<!--" + std::string(5000, '-') + "x" + std::string(1000, '-') + "><z>");
    EXPECT_THAT(longer.items(), ElementsAre("<z"));
}

// CDATA content is trimmed like other text, but markup and entities inside it stay as written, so
// "&lt;" is not decoded.
TEST(XmlReaderItems, CdataIsTextAndMustFitToClose) {
    XmlInput in("<s><![CDATA[ a<b>c&lt; ]]></s>");
    EXPECT_THAT(in.items(), ElementsAre("<s", "a<b>c&lt;", "</s"));

    // In the 4096-byte item, content plus "]]>" may take 4087 characters.
    XmlInput fits("<![CDATA[" + std::string(4084, 'c') + "]]><after>");
    ASSERT_FALSE(fits.reader.next_item());
    EXPECT_FALSE(fits.reader.item_is_tag);
    // The 4084 characters are read in full and then cut to the item length, so the reader stands
    // behind "]]>" and the next item is found normally.
    EXPECT_EQ(std::strlen(fits.reader.item), 246u);
    EXPECT_FALSE(fits.reader.next_item());
    EXPECT_STREQ(fits.reader.item, "after");

    // One character more makes 4085 + 3 = 4088, which no longer fits. The read then reports the
    // end, and the remaining input is used up too, including <after>.
    XmlInput too_long("<![CDATA[" + std::string(4085, 'c') + "]]><after>");
    EXPECT_TRUE(too_long.reader.next_item());
    EXPECT_EQ(too_long.rest(), "");
}

// An XML declaration and comments may precede the root, but text may not, with or without a
// declaration before it. The root tag must be complete, so "<r" fails, yet its end tag is not
// looked for.
TEST(XmlReaderRoot, ExpectRoot) {
    static const struct {
        const char* input;
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n</r>", true},
        {"<r>", true},
        {"  <!-- note --> <r>", true},
        {"<?xml version=\"1.0\"?><!-- c --><r>", true},
        {"text<r>", false},
        {"<?xml version=\"1.0\"?>text<r>", false},
        {"<?xml version=\"1.0\"?><s>", false},
        {"<s>", false},
        {"<r", false},
        {"", false},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        EXPECT_EQ(in.reader.expect_root("r"), c.ok) << c.input;
    }
    // On success the reader stands directly behind the root tag, so a parser loop can start with
    // the next item.
    XmlInput in("<r><a>");
    ASSERT_TRUE(in.reader.expect_root("r"));
    EXPECT_FALSE(in.reader.next_item());
    EXPECT_STREQ(in.reader.item, "a");
}

// The base follows the C prefixes: 0x1f is 31 and 010 is octal 8. The whole text must be a number
// that fits, and the end tag must follow it directly. An empty element gives 0, while a
// self-closed one and an empty CDATA section are refused.
TEST(XmlReaderTake, Int) {
    static const struct {
        const char* input;
        bool ok;
        int value;
    } cases[] = {
        {"<n>  42  </n>", true, 42},
        {"<n>42x</n>", false, 0},
        {"<n>0x1f</n>", true, 31},
        {"<n>010</n>", true, 8},
        {"<n>-7</n>", true, -7},
        {"<n></n>", true, 0},
        {"<n/>", false, 0},
        {"<n />", false, 0},
        {"<n>2147483647</n>", true, 2147483647},
        {"<n>2147483648</n>", false, 0},  // does not fit an int
        {"<n>99999999999999999999</n>", false, 0},
        {"<n><!-- c -->5<!-- d --></n>", true, 5},
        {"<n><![CDATA[ 6 ]]></n>", true, 6},
        {"<n><![CDATA[]]></n>", false, 0},
        {"<n>5</m>", false, 0},
        {"<n>5<x/></n>", false, 0},
        {"<n>5", false, 0},
        {"<n><x/></n>", false, 0},
        {"<m>5</m>", false, 0},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        int v = 1234;
        EXPECT_EQ(in.at_first_tag().take_int("n", v), c.ok) << c.input;
        // A failed take must leave the caller's variable alone, so defaults set before parsing
        // survive bad input.
        EXPECT_EQ(v, c.ok ? c.value : 1234) << c.input;
    }
}

// The integer rules carry over: empty gives 0, self-closed fails and leftovers such as "1.5." or
// "12 34" are refused. Values out of range fail instead of being clamped, so 2^64 - 1 is taken and
// 2^64 is not.
TEST(XmlReaderTake, DoubleAndU64) {
    static const struct {
        const char* input;
        bool ok;
        double value;
    } doubles[] = {
        {"<d>2.5</d>", true, 2.5},  {"<d> -1e3 </d>", true, -1000}, {"<d></d>", true, 0},
        {"<d>1e999</d>", false, 0}, {"<d>1.5.</d>", false, 0},      {"<d/>", false, 0},
    };
    for (const auto& c : doubles) {
        XmlInput in(c.input);
        double v = 7.0;
        EXPECT_EQ(in.at_first_tag().take_double("d", v), c.ok) << c.input;
        EXPECT_EQ(v, c.ok ? c.value : 7.0) << c.input;
    }
    static const struct {
        const char* input;
        bool ok;
        std::uint64_t value;
    } u64s[] = {
        {"<u>18446744073709551615</u>", true, UINT64_MAX},
        {"<u>18446744073709551616</u>", false, 0},
        {"<u>0x10</u>", true, 16},
        {"<u></u>", true, 0},
        {"<u>12 34</u>", false, 0},
        {"<u/>", false, 0},
    };
    for (const auto& c : u64s) {
        XmlInput in(c.input);
        std::uint64_t v = 99;
        EXPECT_EQ(in.at_first_tag().take_u64("u", v), c.ok) << c.input;
        EXPECT_EQ(v, c.ok ? c.value : 99u) << c.input;
    }
}

// Here a self-closed tag means true and an empty element fails, the reverse of the numeric takes.
// Any nonzero number is true, so 0x2 counts. The <bb/> row shows that the whole tag name is
// compared, not a prefix.
TEST(XmlReaderTake, Bool) {
    static const struct {
        const char* input;
        bool ok;
        bool value;
    } cases[] = {
        {"<b/>", true, true},      {"<b />", true, true},        {"<b>1</b>", true, true},
        {"<b>0</b>", true, false}, {"<b>0x2</b>", true, true},   {"<b> 0 </b>", true, false},
        {"<b></b>", false, false}, {"<b>yes</b>", false, false}, {"<b>1</c>", false, false},
        {"<bb/>", false, false},
    };
    for (const auto& c : cases) {
        // Both starting values are needed: with only one, a successful call that wrote nothing, or
        // a failed call that wrote something, could go unnoticed.
        for (bool start : {false, true}) {
            XmlInput in(c.input);
            bool v = start;
            EXPECT_EQ(in.at_first_tag().take_bool("b", v), c.ok) << c.input;
            EXPECT_EQ(v, c.ok ? c.value : start) << c.input;
        }
    }
}

// Entities are decoded in plain text but not in CDATA, and the value is trimmed in both.
// Self-closed and empty elements give an empty string, while a child element or a wrong end tag is
// a failure.
TEST(XmlReaderTake, CharsAndString) {
    static const struct {
        const char* input;
        bool ok;
        const char* value;
    } cases[] = {
        {"<s>a&lt;b</s>", true, "a<b"},
        {"<s><![CDATA[ a<b ]]></s>", true, "a<b"},
        {"<s><![CDATA[&lt;]]></s>", true, "&lt;"},
        {"<s>  padded \n</s>", true, "padded"},
        {"<s/>", true, ""},
        {"<s />", true, ""},
        {"<s></s>", true, ""},
        {"<s><!-- c -->v</s>", true, "v"},
        {"<s><t>x</t></s>", false, nullptr},
        {"<s>x</t>", false, nullptr},
        {"<s>x", false, nullptr},
        {"<t>x</t>", false, nullptr},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        char buf[64] = "unchanged";
        EXPECT_EQ(in.at_first_tag().take_chars("s", buf, sizeof buf), c.ok) << c.input;
        // The buffer is compared only on success; the contents after a failed take_chars are not
        // part of what is tested. For take_string the old value must survive.
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.input;
        }
        // The first call has consumed the stream, so take_string needs an input of its own.
        XmlInput again(c.input);
        std::string s = "unchanged";
        EXPECT_EQ(again.at_first_tag().take_string("s", s), c.ok) << c.input;
        EXPECT_EQ(s, c.ok ? c.value : "unchanged") << c.input;
    }
}

// The size includes the terminator: "abc" needs 4 bytes. A value that is too long makes the call
// fail instead of being cut, unlike the scan functions further down.
TEST(XmlReaderTake, ValueMustFitTheBuffer) {
    static const struct {
        const char* input;
        int size;
        bool ok;
    } cases[] = {{"<s>abc</s>", 4, true}, {"<s>abcd</s>", 4, false}, {"<s>x</s>", 1, false}};
    for (const auto& c : cases) {
        XmlInput in(c.input);
        std::vector<char> buf(static_cast<size_t>(c.size));
        EXPECT_EQ(in.at_first_tag().take_chars("s", buf.data(), c.size), c.ok) << c.input;
    }
    // take_string is not cut to the item length, but has its own ceiling.
    XmlInput fits("<s>" + std::string(262143, 'v') + "</s>");
    std::string s;
    ASSERT_TRUE(fits.at_first_tag().take_string("s", s));
    EXPECT_EQ(s.size(), 262143u);
    XmlInput too_long("<s>" + std::string(262144, 'v') + "</s>");
    // One character above the ceiling fails, and the string keeps the value of the previous
    // success, which is why its size is checked again.
    EXPECT_FALSE(too_long.at_first_tag().take_string("s", s));
    EXPECT_EQ(s.size(), 262143u);
}

// Each take reads its value and the wrong </b> before failing, so the following at_first_tag()
// lands on the next <a>. If one of them left its end tag unread, the tag check or the calls after
// it would fail.
TEST(XmlReaderTake, MismatchedEndTagIsConsumed) {
    XmlInput in("<a>1</b><a>1</b><a>1</b><a>1</b><a>1</b><a>1</b><next>");
    char buf[16];
    std::string s;
    int i;
    double d;
    bool b;
    std::uint64_t u;
    XML_READER& r = in.reader;
    EXPECT_FALSE(in.at_first_tag().take_chars("a", buf, sizeof buf));
    EXPECT_FALSE(in.at_first_tag().take_string("a", s));
    EXPECT_FALSE(in.at_first_tag().take_int("a", i));
    EXPECT_FALSE(in.at_first_tag().take_double("a", d));
    EXPECT_FALSE(in.at_first_tag().take_bool("a", b));
    EXPECT_FALSE(in.at_first_tag().take_u64("a", u));
    EXPECT_FALSE(r.next_item());
    EXPECT_STREQ(r.item, "next");
}

// Shows the intended calling pattern: skip stray text, test for the closing tag, try each known
// element, and skip what nobody took.
TEST(XmlReaderTake, ParserLoopOverARecord) {
    XmlInput in(
        "<?xml version=\"1.0\"?>\n<rec>\n  <name>job &amp; co</name>\n  <count>3</count>\n"
        "  stray\n  <on/>\n  <unknown><deep>1</deep></unknown>\n  <rate>0.5</rate>\n</rec>\n");
    XML_READER& r = in.reader;
    ASSERT_TRUE(r.expect_root("rec"));
    std::string name;
    int count = 0;
    bool on = false;
    double rate = 0;
    std::vector<std::string> skipped;
    bool complete = false;
    while (!r.next_item()) {
        if (!r.item_is_tag) {
            continue;
        }
        if (r.item_equals("/rec")) {
            complete = true;
            break;
        }
        // The chain works because a take whose name does not match returns false without reading
        // on, leaving the current tag for the next one. For <count>, take_string("name") declines
        // and take_int then takes the 3.
        if (r.take_string("name", name) || r.take_int("count", count) || r.take_bool("on", on) ||
            r.take_double("rate", rate)) {
            continue;
        }
        // The name is stored before the skip, which reads further. Without the skip, <deep> would
        // come up as a tag of its own and join the list.
        skipped.push_back(r.item);
        r.skip_element(r.item, false, "test");
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(name, "job & co");
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(on);
    EXPECT_EQ(rate, 0.5);
    EXPECT_THAT(skipped, ElementsAre("unknown"));
}

// Nested elements of the same name are counted, so the first </x> in <x><x></x> closes the inner
// one only. Tags within comments and CDATA do not count, and end tags with other names are passed
// over. If the element never closes, the skip runs to the end of input.
TEST(XmlSkipElement, ConsumesTheWholeElement) {
    static const struct {
        const char* input;
        const char* next;  // item after the skip; null: input ends
    } cases[] = {
        {"<x><x></x><y/></x><after>", "after"},
        {"<x>text<!-- </x> --><![CDATA[</x>]]>more</x><after>", "after"},
        {"<x><y><x>1</x></y><z a=\"1\"/></x><after>", "after"},
        {"<x></y></z></x><after>", "after"},
        {"<x><x><x></x>", nullptr},
        {"<x>< never closed", nullptr},
    };
    for (const auto& c : cases) {
        XmlInput in(c.input);
        XML_READER& r = in.at_first_tag();
        r.skip_element(r.item, false, "test");
        if (c.next) {
            ASSERT_FALSE(r.next_item()) << c.input;
            EXPECT_STREQ(r.item, c.next) << c.input;
        } else {
            EXPECT_TRUE(r.next_item()) << c.input;
        }
    }
}

// These tags have no content to skip, so the reader must stay where it is; looking for an end tag
// would swallow <after>.
TEST(XmlSkipElement, EndAndSelfClosedTagsSkipNothing) {
    for (const char* input : {"<x/><after>", "</x><after>"}) {
        XmlInput in(input);
        XML_READER& r = in.at_first_tag();
        r.skip_element(r.item, false, "test");
        ASSERT_FALSE(r.next_item());
        EXPECT_STREQ(r.item, "after") << input;
    }
}

// The overlong tag inside the element is given up without ending the skip, so the </x> behind it
// still closes the element.
TEST(XmlSkipElement, OverflowingTagIsAbandonedAndScanningGoesOn) {
    XmlInput in("<x><" + std::string(300, 'a') + "></x><after>");
    XML_READER& r = in.at_first_tag();
    r.skip_element("x", false, "test");
    ASSERT_FALSE(r.next_item());
    EXPECT_STREQ(r.item, "after");
}

// With 200000 open elements, a skip that recursed once per level would risk running out of stack.
TEST(XmlSkipElement, DeepNestingDoesNotExhaustTheStack) {
    std::string text;
    const int depth = 200000;
    for (int i = 0; i < depth; i++) {
        text += "<x>";
    }
    for (int i = 0; i < depth; i++) {
        text += "</x>";
    }
    XmlInput in(text + "<after>");
    XML_READER& r = in.at_first_tag();
    r.skip_element("x", false, "test");
    ASSERT_FALSE(r.next_item());
    EXPECT_STREQ(r.item, "after");
}

TEST(XmlSkipElement, VerboseLogsTheTag) {
    XmlInput in("<odd>1</odd>");
    XML_READER& r = in.at_first_tag();
    StderrCapture capture;
    r.skip_element(r.item, true, "GLOBAL_PREFS::parse_day");
    std::string err = capture.text();
    // The pattern must match the entire output, so this also proves that exactly one line is
    // written. It checks only the shape of the time stamp, not its value.
    EXPECT_THAT(err,
                testing::MatchesRegex("[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:]{8}: Unrecognized XML "
                                      "tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n"));
    // Logging does not replace skipping: the element is consumed in verbose mode as well.
    EXPECT_EQ(in.rest(), "");

    XmlInput quiet("<odd>1</odd>");
    StderrCapture quiet_capture;
    quiet.at_first_tag().skip_element("odd", false, "x");
    EXPECT_EQ(quiet_capture.text(), "");
}

// These functions search a text in memory instead of reading items. The value starts behind the
// '>' of the found tag, so "<p" also matches a tag with attributes, and it ends at the next '<',
// which must exist. A value too long for the buffer is cut and still counts as found: with size 4,
// "abcdef" gives "abc".
TEST(XmlScan, CharsAndString) {
    static const struct {
        const char* text;
        const char* tag;
        int size;
        bool ok;
        const char* value;
    } cases[] = {
        {"<a><soft_link> x &amp; y </soft_link></a>", "<soft_link>", 64, true, "x & y"},
        {"<soft_link>/path/to/file</soft_link>", "<soft_link>", 64, true, "/path/to/file"},
        {"<p  x='1'>v</p>", "<p", 64, true, "v"},
        {"<soft_link>abcdef</soft_link>", "<soft_link>", 4, true, "abc"},
        {"<soft_link>abcdef", "<soft_link>", 64, false, nullptr},
        {"<soft_link", "<soft_link", 64, false, nullptr},
        {"<other>v</other>", "<soft_link>", 64, false, nullptr},
        {"<t>v</t>", "<t>", 0, false, nullptr},
    };
    for (const auto& c : cases) {
        // For size 0 the vector still gets one element, so that data() is a usable pointer while
        // the call is told there is no room.
        std::vector<char> dest(c.size > 0 ? static_cast<size_t>(c.size) : 1, 'z');
        EXPECT_EQ(scan_chars(c.text, c.tag, dest.data(), c.size), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(dest.data(), c.value) << c.text;
        }
    }
    std::string s = "unchanged";
    EXPECT_FALSE(scan_string("<a>v</a>", "<b>", s));
    EXPECT_EQ(s, "unchanged");
    // scan_string has a limit of its own: of 2000 characters the first 1023 arrive, and the call
    // succeeds.
    std::string long_text = "<v>" + std::string(2000, 'q') + "</v>";
    ASSERT_TRUE(scan_string(long_text.c_str(), "<v>", s));
    EXPECT_EQ(s, std::string(1023, 'q'));
}

// Much more lenient than the takes: trailing text is ignored, no end tag is needed, and "abc"
// reads as 0 with success. Range is still checked; 4294967296 is 2^32, which would turn into 0 if
// it were merely cut to 32 bits.
TEST(XmlScan, Numbers) {
    static const struct {
        const char* text;
        bool ok;
        int value;
    } ints[] = {
        {"<x><n>12</n></x>", true, 12},
        {"<n>0x10 trailing", true, 16},
        {"<n>-3</n>", true, -3},
        {"<n>abc</n>", true, 0},
        {"<n>99999999999999999999</n>", false, 0},
        {"<n>4294967296</n>", false, 0},
        {"<m>1</m>", false, 0},
    };
    for (const auto& c : ints) {
        int v = 55;
        EXPECT_EQ(scan_int(c.text, "<n>", v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 55) << c.text;
    }
    // Infinity and NaN are refused even though they parse as doubles, and so is the overflowing
    // 1e999.
    static const struct {
        const char* text;
        bool ok;
        double value;
    } doubles[] = {
        {"<d>1.5</d>", true, 1.5}, {"<d>2e3xyz", true, 2000},  {"<d>inf</d>", false, 0},
        {"<d>nan</d>", false, 0},  {"<d>1e999</d>", false, 0}, {"<e>1</e>", false, 0},
    };
    for (const auto& c : doubles) {
        double v = 5.5;
        EXPECT_EQ(scan_double(c.text, "<d>", v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 5.5) << c.text;
    }
}

// The name is passed without brackets, and the word alone in the text is not a match. A
// self-closed element is true; otherwise the content is read as a number, so "abc" counts as 0 and
// gives false with success.
TEST(XmlScan, Bool) {
    static const struct {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"<a><flag/></a>", true, true},     {"<flag />", true, true},
        {"<flag>0</flag>", true, false},    {"<flag>1</flag>", true, true},
        {"<flag>abc</flag>", true, false},  {"<flag>99999999999999999999</flag>", false, false},
        {"<other>1</other>", false, false}, {"flag mentioned, no element", false, false},
    };
    for (const auto& c : cases) {
        for (bool start : {false, true}) {
            bool v = start;
            EXPECT_EQ(scan_bool(c.text, "flag", v), c.ok) << c.text;
            EXPECT_EQ(v, c.ok ? c.value : start) << c.text;
        }
    }
}

// There is no return value: an attribute that is missing, unquoted or unclosed gives an empty
// string, which cannot be told apart from name="". A long value is cut to the buffer.
TEST(XmlScan, Attribute) {
    static const struct {
        const char* text;
        const char* attr;
        int size;
        const char* value;
    } cases[] = {
        {"name=\"home\" other=\"x\"", "name", 64, "home"},
        {"other=\"x\" name=\"work\"", "name", 64, "work"},
        {"name=\"\"", "name", 64, ""},
        {"name=\"abcdef\"", "name", 4, "abc"},
        {"name=\"open", "name", 64, ""},
        {"name=bare", "name", 64, ""},
        {"other=\"x\"", "name", 64, ""},
    };
    for (const auto& c : cases) {
        char dest[64] = "unchanged";
        scan_attribute(c.text, c.attr, dest, c.size);
        EXPECT_STREQ(dest, c.value) << c.text;
    }
}

// The reader has already consumed the opening tag, so gather_element() writes that tag and a
// newline itself and then copies the rest from the file. The newline left behind the tag is copied
// too, which explains the blank line in the expected text.
TEST(XmlGather, KeepsTheElementVerbatim) {
    XmlInput in(
        "<init><project_preferences>\n<a>1</a>\n  <b/> &amp;\n</project_preferences>\n<next/>");
    XML_READER& r = in.reader;
    ASSERT_TRUE(r.expect_root("init"));
    ASSERT_FALSE(r.next_item());
    ASSERT_STREQ(r.item, "project_preferences");
    char* text = nullptr;
    ASSERT_EQ(gather_element(in.file, "project_preferences", &text), 0);
    EXPECT_STREQ(text, "<project_preferences>\n\n<a>1</a>\n  <b/> &amp;\n</project_preferences>\n");
    // The text is allocated for the caller, who releases it with free().
    std::free(text);
    // The reader goes on from the same file position, directly after the gathered element.
    ASSERT_FALSE(r.next_item());
    EXPECT_STREQ(r.item, "next/");
}

TEST(XmlGather, TextBeforeTheEndTagIsDroppedTextAfterItStaysAndEofFails) {
    XmlInput in("<p>\n keep\n dropped</p> <after/>\n");
    in.at_first_tag();
    char* text = nullptr;
    ASSERT_EQ(gather_element(in.file, "p", &text), 0);
    EXPECT_STREQ(text, "<p>\n\n keep\n</p>\n");
    std::free(text);
    ASSERT_FALSE(in.reader.next_item());
    EXPECT_STREQ(in.reader.item, "after/");

    XmlInput open("<p>\nno end\n");
    open.at_first_tag();
    char* sentinel = reinterpret_cast<char*>(&open);
    char* out = sentinel;
    EXPECT_EQ(gather_element(open.file, "p", &out), -112);
    EXPECT_EQ(out, sentinel);
}

// A null pointer counts as an empty text, and appending "" changes nothing. The pointer is passed
// by address because growing may move the block.
TEST(XmlAppendAlloc, GrowsFromNull) {
    char* text = nullptr;
    ASSERT_EQ(append_alloc(&text, "ab"), 0);
    ASSERT_EQ(append_alloc(&text, ""), 0);
    ASSERT_EQ(append_alloc(&text, std::string(1000, 'c').c_str()), 0);
    EXPECT_EQ(std::string(text), "ab" + std::string(1000, 'c'));
    std::free(text);
}

// The old contents of the string are replaced, not extended. The line with the end tag is consumed
// up to its newline but not copied, so reading continues at "after".
TEST(XmlCopyElementContents, UpToTheEndTagLine) {
    XmlInput in("line1\n  <x>2</x>\n  </end> tail\nafter\n");
    std::string out = "old";
    EXPECT_EQ(copy_element_contents(&in.stream, "</end>", out), 0);
    EXPECT_EQ(out, "line1\n  <x>2</x>\n");
    EXPECT_EQ(in.rest(), "after\n");

    XmlInput open("a\nb\n");
    StderrCapture capture;
    EXPECT_EQ(copy_element_contents(&open.stream, "</end>", out), -112);
    EXPECT_EQ(capture.text(), "copy_element_contents(): no end tag\n");
}

// Only '<' and '&' get named entities; '>' and quotes pass unchanged. Tab, line feed, carriage
// return and bytes from 0x80 up become decimal references, while the other control characters
// tested are dropped.
TEST(XmlEncode, EscapesAndDrops) {
    // The literal behind "a\x07" is split because a hex escape takes every hex digit that follows,
    // so the 'b' would otherwise become part of it.
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b&c>", "a&lt;b&amp;c>"},
        {"\t", "&#9;"},
        {"x\ny\rz", "x&#10;y&#13;z"},
        {"\xE9", "&#233;"},
        {"\xFF\x80", "&#255;&#128;"},
        {"a\x07"
         "b\x1f\x01",
         "ab"},
        {"'\"\x7f", "'\"\x7f"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        encode_xml_text(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// The limit is checked between characters, so an entity is written whole or not at all. With size
// 10 the limit is 2: after "ab" the length is 2 and 'c' is still added, then 3 is past the limit.
// Below 8 bytes the limit is negative, so at most one character is written, and only if it fits
// with its terminator.
TEST(XmlEncode, CutsAtACharacterBoundaryWithinSize) {
    static const struct {
        std::string in;
        int size;
        std::string out;
    } cases[] = {
        // Encoding stops once the output has passed size - 8.
        {"abcdef", 10, "abc"},
        {std::string(20, 'a'), 16, std::string(9, 'a')},
        {std::string(300, '\xE9'), 256,
         [] {
             // Each reference takes 6 characters and the limit is 256 - 8 = 248. After 41 of them
             // the length is 246, so one more is added, and 252 stops the loop.
             std::string s;
             for (int i = 0; i < 42; i++)
                 s += "&#233;";
             return s;
         }()},
        {"a&b", 12, "a&amp;"},
        // Buffers below 8 bytes still never overflow.
        {"&", 4, ""},
        {"ab", 4, "a"},
        {"\xE9", 6, ""},
        {"x", 1, ""},
    };
    for (const auto& c : cases) {
        // Allocated at exactly the stated size, so that a write past it leaves the block and a
        // memory checker can report it.
        std::vector<char> out(static_cast<size_t>(c.size));
        encode_xml_text(c.in.c_str(), out.data(), c.size);
        EXPECT_EQ(std::string(out.data()), c.out) << c.in.substr(0, 20) << " size " << c.size;
    }
}

// Decoding makes a single pass, so "&amp;lt;" becomes "&lt;" and not '<'. Named entities need
// their semicolon, and hexadecimal references stay as they are. A decimal reference swallows
// everything up to the next ';' or the end, and only the low byte is kept: 321 - 256 = 65, an 'A'.
TEST(XmlDecode, EntitiesInPlace) {
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#65;&#66;x", "ABx"},
        {"&unknown;", "&unknown;"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&#x41;", "&#x41;"},
        {"&#;", "&#;"},
        {"&lt", "&lt"},
        {"& &", "& &"},
        {"&#321;", "A"},  // low 8 bits
        {"&#65", "A"},
        {"&#65 skipped; kept", "A kept"},
        {"&#233;t&#233;", "\xE9t\xE9"},
        {"&#99999999999999999999999;z",
         "\xff"
         "z"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Decoding writes into its input, so each case gets a modifiable copy, with one extra byte
        // for the terminator.
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        decode_xml_text(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
}

// The round trip holds because the text has no dropped control characters. The two bytes of the
// accented letter are encoded as separate references and come back as the same two bytes.
TEST(XmlEncode, DecodeUndoesEncode) {
    const char* in = "if a<b && c>d then \"x\"\tnext\nline \xC3\xA9";
    char out[256];
    encode_xml_text(in, out, sizeof out);
    decode_xml_text(out);
    EXPECT_STREQ(out, in);
}

TEST(TextStream, PrintAndReadThroughTheFile) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    TEXT_STREAM ts;
    ts.attach_file(f);
    // print() returns the number of characters written: 10 for "<n>42</n>" with its newline, and 1
    // for the "x".
    EXPECT_EQ(ts.print("<n>%d</n>\n%s", 42, "x"), 11);
    std::rewind(f);
    EXPECT_EQ(ts.next_char(), '<');
    // The character pushed back may differ from the one read: '<' was taken, and '(' is what the
    // next read returns.
    EXPECT_EQ(ts.push_back('('), '(');
    EXPECT_EQ(ts.next_char(), '(');
    char line[8];
    // A buffer of 8 holds 7 characters, so the line arrives in two pieces, and only the second one
    // carries the newline. The last line has none and is still returned.
    EXPECT_STREQ(ts.read_line(line, sizeof line), "n>42</n");
    EXPECT_STREQ(ts.read_line(line, sizeof line), ">\n");
    EXPECT_STREQ(ts.read_line(line, sizeof line), "x");
    EXPECT_EQ(ts.read_line(line, sizeof line), nullptr);
    EXPECT_EQ(ts.next_char(), EOF);
    std::fclose(f);
}

}  // namespace
