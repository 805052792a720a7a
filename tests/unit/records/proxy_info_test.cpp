/*
 * Checks reading and writing of the proxy record, with attention to two values that depend on how
 * the record came about: the ports and the present flag. A constructed record has port 80 twice,
 * but parsing starts both from zero. The present flag is not in the written text; parsing derives
 * it from the server names.
 */
#include "records/proxy_info.h"

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "support/record_compare.h"

namespace {

// Returns the record even when parsing fails, so partial results can be checked. A caller that
// does not pass rc gets no sign of a failure other than the field values.
PROXY_INFO parsed(const std::string& text, int* rc = nullptr) {
    PROXY_INFO p;
    int result = parse_element(text, [&](XML_READER& r) { return p.parse(r); });
    if (rc)
        *rc = result;
    return p;
}

// An element without port entries must give 0, which shows that parse resets the constructor's 80
// before it reads.
TEST(ProxyInfo, ClearGivesPort80ButParseStartsFromZero) {
    PROXY_INFO cleared;
    EXPECT_EQ(cleared.http_server_port, 80);
    EXPECT_EQ(cleared.socks_server_port, 80);

    int rc;
    PROXY_INFO p = parsed("<proxy_info>\n    <use_http_proxy/>\n</proxy_info>\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 0);
    EXPECT_FALSE(p.present);
}

// One non-empty server name of either kind is enough, even without a port. A user name or an
// exclusion list alone does not count, and neither does a server element with no text.
TEST(ProxyInfo, PresentWhenEitherServerIsNamed) {
    struct {
        const char* body;
        bool present;
    } cases[] = {
        {"<http_server_name>proxy.example</http_server_name><http_server_port>3128"
         "</http_server_port>",
         true},
        {"<socks_server_name>socks.example</socks_server_name>", true},
        {"<http_user_name>someone</http_user_name><no_proxy>localhost</no_proxy>", false},
        {"<http_server_name></http_server_name>", false},
    };
    for (const auto& c : cases) {
        int rc;
        PROXY_INFO p = parsed(std::string("<proxy_info>") + c.body + "</proxy_info>", &rc);
        EXPECT_EQ(rc, 0) << c.body;
        EXPECT_EQ(p.present, c.present) << c.body;
    }
    PROXY_INFO p = parsed(
        "<proxy_info><http_server_name>proxy.example</http_server_name>"
        "<http_server_port>3128</http_server_port></proxy_info>");
    EXPECT_STREQ(p.http_server_name, "proxy.example");
    EXPECT_EQ(p.http_server_port, 3128);
}

TEST(ProxyInfo, EarlyEndIsAnErrorAndKeepsWhatWasRead) {
    int rc;
    PROXY_INFO p = parsed("<proxy_info><socks_server_port>1080</socks_server_port>", &rc);
    EXPECT_EQ(rc, -112);
    EXPECT_EQ(p.socks_server_port, 1080);
    // A port without a server name does not make the proxy present.
    EXPECT_FALSE(p.present);
}

// Flags that are off are left out, while empty strings are still written as empty elements. The
// SOCKS port was never set here, so the constructor's 80 is written, and that is what lets it
// survive a read that starts from zero.
TEST(ProxyInfo, WrittenFormAndEscapedNamesReadBack) {
    PROXY_INFO p;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    copy_bounded(p.http_server_name, "proxy.example", sizeof p.http_server_name);
    p.http_server_port = 3128;
    copy_bounded(p.http_user_name, "tom&jerry", sizeof p.http_user_name);
    copy_bounded(p.http_user_passwd, "a<b", sizeof p.http_user_passwd);
    std::string text = written_by([&](FILE* f) {
        TEXT_STREAM out(f);
        EXPECT_EQ(p.write(out), 0);
    });
    EXPECT_EQ(text,
              "<proxy_info>\n"
              "    <use_http_proxy/>\n"
              "    <use_http_auth/>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name>proxy.example</http_server_name>\n"
              "    <http_server_port>3128</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd></socks5_user_passwd>\n"
              "    <http_user_name>tom&amp;jerry</http_user_name>\n"
              "    <http_user_passwd>a&lt;b</http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "</proxy_info>\n");

    PROXY_INFO expected = p;
    expected.present = true;  // recomputed from the server names
    // Names containing an ampersand or a bracket must come back in their original form, so this
    // also checks that reading undoes the escaping.
    EXPECT_TRUE(test_support::same_fields(parsed(text), expected));
}

}  // namespace
