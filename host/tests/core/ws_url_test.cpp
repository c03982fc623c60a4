/*
 * Runs tables of addresses through parse_ws_url, one checking the parts of those it accepts and
 * the other the exact error text of those it refuses.
 */
#include <gtest/gtest.h>

#include "core/ws_url.hpp"

using namespace morvik;

// The host loses its IPv6 brackets but the authority keeps them; a missing port reads as 80
// without being added to the authority; a fragment is dropped, and a bare "?q" becomes "/?q".
TEST(WsUrl, TakesAddressesApart) {
    struct Case { std::string url, host, port, authority, path; };
    for (const auto& c : std::vector<Case>{
             {"ws://127.0.0.1:9001", "127.0.0.1", "9001", "127.0.0.1:9001", "/"},
             {"ws://engine.local", "engine.local", "80", "engine.local", "/"},
             {"ws://[::1]:9001/ws?x=1#frag", "::1", "9001", "[::1]:9001", "/ws?x=1"},
             {"ws://h:1?q", "h", "1", "h:1", "/?q"},
         }) {
        auto r = parse_ws_url(c.url);
        // Asserted, since the parts below can be read only from a result that holds a value.
        ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
        EXPECT_EQ(r->host, c.host) << c.url;
        EXPECT_EQ(r->port, c.port) << c.url;
        EXPECT_EQ(r->authority, c.authority) << c.url;
        EXPECT_EQ(r->path, c.path) << c.url;
    }
}

// Port 99999 is past 65535 and "12a" is not all digits, yet both give the same message.
TEST(WsUrl, RefusesWhatIsNoWebSocketAddress) {
    struct Case { std::string url, error; };
    for (const auto& c : std::vector<Case>{
             {"wss://h:1", "secure (wss://) addresses are not supported here; use ws://"},
             {"http://h:1", "not a ws:// address: http://h:1"},
             {"ws://:9001", "empty host"},
             {"ws://h:99999", "invalid port number"},
             {"ws://h:12a", "invalid port number"},
             {"ws://[::1", "invalid IPv6 address"},
             {"ws://a b:1", "invalid domain character"},
             {"ws://h/a\x01", "invalid character in the URL's path"},
         }) {
        auto r = parse_ws_url(c.url);
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
}
