/*
 * Handles bounded copying and appending for fixed character arrays, whitespace trimming,
 * printf-style formatting into strings, local time text, and MD5 digests as hexadecimal. The two
 * bounded functions return the length the full text would have had, so a caller detects a cut by
 * comparing the result with size. format_text is a thin wrapper that lets append_formatted measure
 * and then write. For a digest, md5_of_block feeds the whole 64-byte blocks and then a padded tail
 * through md5_block, which carries the result forward in one MD5_STATE.
 */
#include "util/text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

unsigned copy_bounded(char* dest, const char* src, unsigned size) {
    size_t len = std::strlen(src);
    if (size == 0) {
        return static_cast<unsigned>(len);
    }
    // size is at least 1 here, so size - 1 cannot wrap. With size 4, "abcdef" is stored as "abc"
    // and 6 is returned.
    size_t n = len < size - 1 ? len : size - 1;
    std::memmove(dest, src, n);
    dest[n] = 0;
    return static_cast<unsigned>(len);
}

unsigned append_bounded(char* dest, const char* src, unsigned size) {
    size_t dest_len = std::strlen(dest);
    size_t src_len = std::strlen(src);
    unsigned result = static_cast<unsigned>(dest_len + src_len);
    // Zero is tested first because size - 1 would wrap to the largest unsigned value.
    if (size == 0 || dest_len >= size - 1) {
        return result;
    }
    // With size 8 and "abcde" in dest, room is 2: appending "xyz" leaves "abcdexy" and returns 8.
    size_t room = size - dest_len - 1;
    size_t n = src_len < room ? src_len : room;
    std::memmove(dest + dest_len, src, n);
    dest[dest_len + n] = 0;
    return result;
}

void trim_spaces(char* text) {
    size_t start = 0;
    while (text[start] && is_ascii_space(static_cast<unsigned char>(text[start]))) {
        start++;
    }
    size_t len = std::strlen(text + start);
    if (start) {
        // The extra byte moves the terminator along with the text; the ranges may overlap, hence
        // memmove.
        std::memmove(text, text + start, len + 1);
    }
    while (len > 0 && is_ascii_space(static_cast<unsigned char>(text[len - 1]))) {
        text[--len] = 0;
    }
}

void trim_string(std::string& text) {
    size_t start = 0;
    while (start < text.size() && is_ascii_space(static_cast<unsigned char>(text[start]))) {
        start++;
    }
    text.erase(0, start);
    size_t end = text.size();
    while (end > 0 && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) {
        end--;
    }
    text.erase(end);
}

bool append_formatted(std::string& out, const char* format, va_list args) {
    va_list copy;
    // Measuring consumes an argument list, so it runs on a copy and args stays usable for the
    // writing pass.
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (len < 0)
        return false;
    size_t start = out.size();
    // Arguments must not point into out, since this resize may move its storage before they are
    // read.
    out.resize(start + static_cast<size_t>(len) + 1);
    vsnprintf(&out[start], static_cast<size_t>(len) + 1, format, args);
    out.pop_back();  // vsnprintf's NUL
    return true;
}

std::string format_text(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    append_formatted(text, format, args);
    va_end(args);
    return text;
}

const char* format_local_time(double t) {
    static thread_local char buf[100];
    if (t == 0) {
        return "---";
    }
    time_t secs = static_cast<time_t>(t);
    struct tm local;
    // After a failed conversion the buffer's contents cannot be relied on, so the result becomes
    // an empty string.
    if (!localtime_r(&secs, &local) ||
        !std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &local)) {
        buf[0] = 0;
    }
    return buf;
}

// MD5 after RFC 1321.
namespace {

struct MD5_STATE {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// n must stay within 1 to 31, as a shift by 32 is undefined; md5_shift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int md5_shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(MD5_STATE& s, const unsigned char* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        // Assembling by shifts gives the same word on any host byte order: bytes 01 02 03 04
        // become 0x04030201.
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    }
    uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The multiplier is odd, so these 16 steps use each message word once, starting 1, 6,
            // 11, 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + md5_k[i] + m[g], md5_shift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    s.a += a;
    s.b += b;
    s.c += c;
    s.d += d;
}

}  // namespace

std::string md5_of_block(const unsigned char* data, int length) {
    // A negative length counts as empty input, and data is then never read.
    size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    MD5_STATE s;
    size_t whole = len - len % 64;
    for (size_t off = 0; off < whole; off += 64) {
        md5_block(s, data + off);
    }
    // Padding: 0x80, zeros up to 56 mod 64, then the bit length little-endian.
    unsigned char tail[128] = {};
    size_t rest = len - whole;
    if (rest) {
        std::memcpy(tail, data + whole, rest);
    }
    tail[rest] = 0x80;
    // The marker and the length need 9 bytes: a rest of 55 fills one block exactly, 56 needs a
    // second.
    size_t tail_len = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; i++) {
        tail[tail_len - 8 + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    }
    for (size_t off = 0; off < tail_len; off += 64) {
        md5_block(s, tail + off);
    }
    char hex[33];
    const uint32_t words[4] = {s.a, s.b, s.c, s.d};
    for (int w = 0; w < 4; w++) {
        for (int i = 0; i < 4; i++) {
            // Low byte first, so 0x67452301 prints as "01234567". Each call's NUL is overwritten
            // by the next pair; the last lands in hex[32].
            std::snprintf(hex + 8 * w + 2 * i, 3, "%02x", (words[w] >> (8 * i)) & 0xff);
        }
    }
    return std::string(hex, 32);
}
