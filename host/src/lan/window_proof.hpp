#pragma once
// The small checks that keep web pages other than the host's own deck window
// away from the host: the phone key of a phone browser's link, the window
// proof a page on this PC can ask for; the Origin check of the surface
// port's WebSocket handshake is the surface's own (surface/origin_check).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "surface/origin_check.hpp"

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

// Compares two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace morvik
