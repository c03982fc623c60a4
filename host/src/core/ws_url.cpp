/*
 * Splits a WebSocket address into what the resolver needs (host and port) and what the opening
 * handshake needs (Host header and path). parse_ws_url deals only with the scheme and hands the
 * rest to parse_ws_authority, which cuts off the path first, then separates host and port by one
 * of two rules, bracketed IPv6 or plain name. The first fault found ends the parse with its text.
 */
#include "core/ws_url.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace morvik {

namespace {
bool bad_host_char(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 32 || c == 127 || std::string_view(" \"<>\\^`{|}[]@").find(ch) != std::string_view::npos;
}
}  // namespace

// For "[::1]:9000/a?b#c" the result is host "::1", port "9000", authority "[::1]:9000" and path
// "/a?b".
Result<WsUrl> parse_ws_authority(std::string_view address) {
    WsUrl t;
    size_t end = address.find_first_of("/?#");
    std::string_view authority = address.substr(0, end);
    if (end != std::string_view::npos) {
        std::string_view rest = address.substr(end);
        // The fragment is dropped, since it is not part of an HTTP request target. "?q=1" becomes
        // "/?q=1", and a lone "#x" leaves just "/".
        rest = rest.substr(0, rest.find('#'));
        // Appended, not concatenated: GCC 12 misjudges the bounds of "/" + text.
        t.path.assign(rest.empty() || rest[0] != '/' ? "/" : "");
        t.path.append(rest);
    } else {
        t.path = "/";
    }
    for (char ch : t.path) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c == 127) return fail("invalid character in the URL's path");
    }
    t.authority = std::string(authority);

    std::string_view port;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        t.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("invalid IPv6 address");
            port = after.substr(1);
        }
        if (t.host.empty() || t.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return fail("invalid IPv6 address");
    } else {
        // Cutting at the last colon leaves earlier ones in the host, where the loop below refuses
        // them, so an IPv6 address without brackets such as "::1" fails.
        size_t colon = authority.rfind(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (t.host.empty()) return fail("empty host");
        for (char ch : t.host)
            if (bad_host_char(ch) || ch == ':') return fail("invalid domain character");
    }
    if (port.empty()) {
        t.port = "80";
    } else {
        // The digit and length tests must come first: they keep std::stoul from throwing, as five
        // digits make at most 99999.
        if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
            std::stoul(std::string(port)) > 65535)
            return fail("invalid port number");
        t.port = std::string(port);
    }
    return t;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (url.starts_with("wss://")) return fail("secure (wss://) addresses are not supported here; use ws://");
    if (!url.starts_with(scheme)) return fail(fmt::format("not a ws:// address: {}", log_escape(url)));
    return parse_ws_authority(url.substr(scheme.size()));
}

}  // namespace morvik
