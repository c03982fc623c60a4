#pragma once
// OSC 1.0 on the wire: reading received packets (messages and bundles),
// writing one message, and the value texts of a button's "values".
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvik {

struct OscTrue {
    bool operator==(const OscTrue&) const = default;
};
struct OscFalse {
    bool operator==(const OscFalse&) const = default;
};
// One argument: float "f", integer "i", text "s", true "T" or false "F".
using OscArg = std::variant<float, int32_t, std::string, OscTrue, OscFalse>;

struct OscMessage {
    std::string address;
    std::vector<OscArg> args;  // at most 64 when decoded
};

inline constexpr size_t kOscMaxArgs = 64;
// Bundles nest at depths 0 to 3; a deeper bundle is ignored whole.
inline constexpr int kOscMaxBundleDepth = 3;

// The messages of a packet in packet order; bad input gives fewer messages.
std::vector<OscMessage> osc_decode(std::span<const uint8_t> bytes, int depth = 0);

// One message: the padded address, the padded type tags and the arguments.
std::vector<uint8_t> osc_encode(std::string_view address, const std::vector<OscArg>& args);

// A value text: true/false, an integer written with a trailing "i", a finite
// float, else a text without its surrounding double quotes.
OscArg osc_value_parse(std::string_view text);

}  // namespace morvik
