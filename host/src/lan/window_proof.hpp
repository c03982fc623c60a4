#pragma once
// The small checks that keep web pages other than the host's own deck window
// away from the host: the phone key of a phone browser's link, the window
// proof a page on this PC can ask for, and the Origin check of the surface
// port's WebSocket handshake.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace morvik {

// The text hashed in front of a proof file's bytes; the page that checks a
// proof uses the same 25 bytes.
inline constexpr std::string_view kWindowProofLabel = "morvik-deck window-proof:";
// Proof files are at most this long.
inline constexpr std::uintmax_t kWindowProofMaxBytes = 256;

// True when the target's query holds, among its "&"-separated pieces, one
// equal to "k=" and the key, byte for byte. No key: false. The comparison
// takes the same time wherever the texts differ.
bool phone_key_ok(const std::optional<std::string>& key, std::string_view target);

// The value of the first query piece of at least two bytes beginning "q=".
std::optional<std::string_view> proof_query_value(std::string_view target);

// "window-proof-" and the value, when the value is exactly 32 lower-case
// hexadecimal digits; none otherwise.
std::optional<std::string> check_window_proof(std::string_view value);

// SHA-256 over the label and the bytes, as 64 lower-case hexadecimal digits.
std::string window_proof(std::string_view bytes);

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

// Compares two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace morvik
