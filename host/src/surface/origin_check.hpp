#pragma once
// The Origin check of the surface port's WebSocket handshake: only the host's
// own deck window, served by the window server, may open a WebSocket from a
// web page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace morvik {

// The window server's bound address, as the Origin check compares it.
struct WindowAddress {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;
};

// "127.0.0.1:9003", "[::1]:9003": the form the hub keeps the address in.
std::string window_address_text(const WindowAddress& a);
std::optional<WindowAddress> window_address_parse(std::string_view text);

// Whether a page whose Origin header is `origin` may open a WebSocket on the
// surface port: only "http://" with an IP literal and the port of the window
// server itself (or, for a window server on the unspecified address, the
// loopback address of its family or one of `lan_list()`'s addresses).
bool origin_allowed(std::string_view origin, const std::optional<WindowAddress>& window,
                    const std::function<std::vector<std::string>()>& lan_list);

// The 403 body of a refused handshake.
inline constexpr std::string_view kOriginRefusedText = "Only the Morvik Deck window on this PC may connect here.";

// The handshake's check: accepts a request without an Origin header;
// otherwise `origin_allowed` with this PC's LAN addresses. A refusal is
// logged with the Origin value in its quoted form.
bool ws_origin_check(const std::optional<std::string_view>& origin, const std::optional<WindowAddress>& window);

// The value between double quotes, a double quote or backslash escaped by a
// backslash, other bytes outside 32 to 126 as "\x" and two hex digits.
std::string quoted_bytes(std::string_view text);

// A port text: an optional leading "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace morvik
