/*
 * Checks the text helpers, mostly through tables of inputs and expected results: bounded copy and
 * append, formatting, trimming, local time and MD5. The bounded functions get buffers filled with
 * a marker character, so that writes past the given size or a missing terminator show up. The time
 * test changes the process-wide time zone and restores it at the end.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/env_override.h"

namespace {

using test_support::EnvOverride;

TEST(CopyBounded, CutsAndReportsSourceLength) {
    char buf[8] = "xxxxxxx";
    // Size includes the terminator, so 4 leaves room for "abc". The returned 6 is the full source
    // length; a result of size or more tells the caller that the text was cut.
    EXPECT_EQ(copy_bounded(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');  // nothing written past size

    std::strcpy(buf, "keep");
    // With size 0 there is no room even for a terminator, so the buffer must stay as it is.
    EXPECT_EQ(copy_bounded(buf, "abcdef", 0), 6u);
    EXPECT_STREQ(buf, "keep");

    EXPECT_EQ(copy_bounded(buf, "abc", 8), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(copy_bounded(buf, "abcdefg", 8), 7u);  // exactly fills size - 1
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(copy_bounded(buf, "", 1), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(AppendBounded, KeepsWithinSize) {
    static const struct {
        const char* dest;
        const char* src;
        unsigned size;
        const char* expect;
        // The length the whole text would need, whatever the size: "abc" + "def" gives 6 even for
        // size 0, where BSD strlcat would give 3. With size 6 the text is cut to five characters
        // plus the terminator, and with size 3 dest already fills it and stays unchanged.
        unsigned result;
    } cases[] = {
        {"abc", "def", 6, "abcde", 6}, {"abc", "def", 7, "abcdef", 6}, {"abc", "def", 4, "abc", 6},
        {"abc", "def", 3, "abc", 6},   {"", "xy", 2, "x", 2},          {"abc", "", 10, "abc", 3},
        {"abc", "def", 0, "abc", 6},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::memset(buf, 'z', sizeof buf);
        std::strcpy(buf, c.dest);
        EXPECT_EQ(append_bounded(buf, c.src, c.size), c.result) << c.dest << "+" << c.src;
        EXPECT_STREQ(buf, c.expect) << c.dest << "+" << c.src << " size " << c.size;
        // Left out where dest is already too long for size, since the append then changes nothing.
        if (std::strlen(c.dest) < c.size) {
            EXPECT_LT(std::strlen(buf), c.size);
        }
    }
}

// Shared by the in-place and the std::string variant, which must agree. The bytes A0 and 85 count
// as spaces in some single-byte locales, but they also occur inside UTF-8 letters, such as C3 A0
// for "à", so trimming them would damage text.
const struct {
    const char* in;
    const char* out;
} trim_cases[] = {
    {"  a b\t\n", "a b"},       {"   ", ""},          {"", ""}, {"x", "x"}, {"\v\f x \r", "x"},
    {"\xA0x\xA0", "\xA0x\xA0"}, {"\x85 y", "\x85 y"},
};

TEST(FormatText, WholeTextOfAnyLength) {
    EXPECT_EQ(format_text("%d %s %.1f", 7, "x", 0.5), "7 x 0.5");
    std::string long_text(5000, 'a');
    EXPECT_EQ(format_text("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(TrimSpaces, RemovesOnlyAsciiWhitespaceAtTheEnds) {
    for (const auto& c : trim_cases) {
        // A writable copy including the terminator, because trim_spaces edits its argument in
        // place.
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        trim_spaces(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << '"' << c.in << '"';

        std::string s = c.in;
        trim_string(s);
        EXPECT_EQ(s, c.out) << '"' << c.in << '"';
    }
}

TEST(FormatLocalTime, ZeroAndLocalTimeText) {
    // Zero means "no time" and not the epoch; one second later is already shown as a date.
    EXPECT_STREQ(format_local_time(0), "---");

    {
        EnvOverride utc("TZ", "UTC");
        // The C library keeps its own copy of the zone, so it must be told after the variable
        // changes, and again below once the override has ended.
        tzset();
        // The fraction is dropped, not rounded: .9 still shows second 09.
        EXPECT_STREQ(format_local_time(1425564429.9), "05-Mar-2015 14:07:09");
        EXPECT_STREQ(format_local_time(1), "01-Jan-1970 00:00:01");
    }
    tzset();
}

std::string md5_of(const std::string& s) {
    return md5_of_block(reinterpret_cast<const unsigned char*>(s.data()),
                        static_cast<int>(s.size()));
}

TEST(Md5, Rfc1321Vectors) {
    static const struct {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
         "7890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5_of(c.in), c.digest) << '"' << c.in << '"';
    }
}

TEST(Md5, PaddingBoundariesAndBinaryData) {
    // Lengths around the 56-byte padding limit and the 64-byte block.
    static const struct {
        // Padding adds at least 9 bytes, one marker and an 8-byte length. So 55 fills one block
        // exactly (55 + 9 = 64), 56 needs a second, 119 fills two and 120 needs a third.
        int length;
        const char* digest;
    } cases[] = {
        {55, "8d24280288a696559fd8d5aa1b6d8c6e"},  {56, "ef2c72b7254c92459e498eddd4ace573"},
        {63, "c4c8c6d513f4e1604eb18508a1769364"},  {64, "a2fcb39a253b9b785b1f97518fa37683"},
        {65, "e49fe82d0bb12967a196c85de313e446"},  {119, "1640deea49ebb258ec6ede18d4b2d2d7"},
        {120, "05f879f7b542a7ebf0605adff67d4423"}, {128, "fe942895e9aae953f3e246e5fd00739d"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> data(static_cast<size_t>(c.length));
        for (size_t i = 0; i < data.size(); i++) {
            // The cast wraps at 256, so index 37 gives 259 - 256 = 3, and the data includes zero
            // bytes and bytes above 127.
            data[i] = static_cast<unsigned char>(i * 7);
        }
        EXPECT_EQ(md5_of_block(data.data(), c.length), c.digest) << c.length;
    }
    // Built with an explicit length so that the zero byte and the "b" after it are hashed too.
    EXPECT_EQ(md5_of(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

}  // namespace
