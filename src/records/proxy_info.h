// Proxy settings record: carried through the init data, never acted on.
#pragma once

#include "util/xml.h"

struct PROXY_INFO {
    bool present;  // after a parse: an http or socks server name is set
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];

    PROXY_INFO() { clear(); }
    // Everything empty or false, both ports 80.
    void clear();
    // Reads the children of an already-consumed <proxy_info> start tag up to </proxy_info>.
    // Starts from all zero (ports 0, not 80). Returns 0, or -112 on early end of input.
    int parse(XML_READER& reader);
    // Always 0.
    int write(TEXT_STREAM& out) const;
};
