#pragma once
// WebSocket addresses: "ws://host[:port][/path][?query]" taken apart for the
// resolver and the opening handshake.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvik {

struct WsUrl {
    std::string host;       // as the resolver takes it (no brackets around IPv6)
    std::string port;       // "80" when the address names none
    std::string authority;  // the Host header: the address up to its path
    std::string path;       // "/" when the address has none; the query stays on it
};

// The part after "ws://".
Result<WsUrl> parse_ws_authority(std::string_view address);
// A whole "ws://…" address. The engine and outside peers have no TLS layer
// here, so "wss://" is refused with a clear text.
Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace morvik
