/*
 * Reads the proxy settings from XML, works out whether a proxy server is named at all and writes
 * the settings back. parse clears the record first, fills the fields in whatever order the
 * elements come and sets present at the end tag.
 */
#include "records/proxy_info.h"

#include <cstring>

#include "records/xml_escape.h"
#include "util/errors.h"

void PROXY_INFO::clear() {
    present = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = '\0';
    http_server_port = 80;
    http_user_name[0] = '\0';
    http_user_passwd[0] = '\0';
    use_socks_proxy = false;
    socks_server_name[0] = '\0';
    socks_server_port = 80;
    socks5_user_name[0] = '\0';
    socks5_user_passwd[0] = '\0';
    no_proxy[0] = '\0';
}

int PROXY_INFO::parse(XML_READER& reader) {
    clear();
    // A parsed record without a port gets 0, not the 80 that clear gives, so these lines have to
    // come after clear.
    http_server_port = 0;
    socks_server_port = 0;
    for (;;) {
        if (reader.next_item())
            return ERR_UNEXPECTED_XML;
        if (!reader.item_is_tag)
            continue;
        if (reader.item_equals("/proxy_info")) {
            // Depends on the server names alone: use_http_proxy with both names empty still gives
            // false. As clear has set it to false and it changes only here, an early end of input
            // leaves it false even when a name was already read.
            present = http_server_name[0] != '\0' || socks_server_name[0] != '\0';
            return 0;
        }
        if (reader.take_bool("use_http_proxy", use_http_proxy))
            continue;
        if (reader.take_bool("use_socks_proxy", use_socks_proxy))
            continue;
        if (reader.take_bool("use_http_auth", use_http_auth))
            continue;
        if (reader.take_chars("socks_server_name", socks_server_name, sizeof socks_server_name))
            continue;
        if (reader.take_int("socks_server_port", socks_server_port))
            continue;
        if (reader.take_chars("http_server_name", http_server_name, sizeof http_server_name))
            continue;
        if (reader.take_int("http_server_port", http_server_port))
            continue;
        if (reader.take_chars("socks5_user_name", socks5_user_name, sizeof socks5_user_name))
            continue;
        if (reader.take_chars("socks5_user_passwd", socks5_user_passwd, sizeof socks5_user_passwd))
            continue;
        if (reader.take_chars("http_user_name", http_user_name, sizeof http_user_name))
            continue;
        if (reader.take_chars("http_user_passwd", http_user_passwd, sizeof http_user_passwd))
            continue;
        if (reader.take_chars("no_proxy", no_proxy, sizeof no_proxy))
            continue;
    }
}

int PROXY_INFO::write(TEXT_STREAM& out) const {
    // A flag is written as an empty element when true and as nothing when false; parse reads the
    // absence as false because it clears first. The three placeholders at the top receive these
    // ready-made lines, which must not be escaped. present is not written, as parse derives it
    // from the names.
    out.print(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "", escaped(socks_server_name).c_str(),
        socks_server_port, escaped(http_server_name).c_str(), http_server_port,
        escaped(socks5_user_name).c_str(), escaped(socks5_user_passwd).c_str(),
        escaped(http_user_name).c_str(), escaped(http_user_passwd).c_str(),
        escaped(no_proxy).c_str());
    out.print("</proxy_info>\n");
    return 0;
}
