#include "ir/signature.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <charconv>
#include <optional>
#include <string_view>

namespace morvik {
namespace {

constexpr std::uint32_t kFnvPrime = 0x01000193u;

std::uint32_t fnv1a(std::uint32_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= kFnvPrime;
    }
    return hash;
}

// The number scaled to millionths as a whole number, converted the saturating
// way (NaN gives 0, exactly 2^63 gives the largest 64-bit integer); none past 2^63.
std::optional<std::int64_t> scaled_millionths(double x) {
    const double scaled = std::round(x * 1'000'000.0);
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::isnan(scaled)) return 0;
    if (std::fabs(scaled) > kLimit) return std::nullopt;
    if (scaled >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(scaled);
}

}  // namespace

void ValueSignature::add(std::uint16_t slot, const nlohmann::json& v) {
    // A value's text is its head ("b1", "n…", "s<length>:") and, for a
    // string, the string itself, hashed where it lies: a long label is never
    // copied to be hashed.
    char head[48];
    char* end = head;
    std::string_view body;
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            *end++ = 'b';
            *end++ = v.get<bool>() ? '1' : '0';
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: {
            auto n = scaled_millionths(v.get<double>());
            if (!n) return;
            *end++ = 'n';
            end = std::to_chars(end, head + sizeof head, *n).ptr;
            break;
        }
        case nlohmann::json::value_t::string: {
            body = v.get_ref<const std::string&>();
            *end++ = 's';
            end = std::to_chars(end, head + sizeof head, body.size()).ptr;
            *end++ = ':';
            break;
        }
        default:
            return;
    }
    char number[8];
    char* number_end = std::to_chars(number, number + sizeof number, slot).ptr;
    hash_ = fnv1a(hash_, std::string_view(number, static_cast<std::size_t>(number_end - number)));
    hash_ = fnv1a(hash_, "=");
    hash_ = fnv1a(hash_, std::string_view(head, static_cast<std::size_t>(end - head)));
    hash_ = fnv1a(hash_, body);
    hash_ = fnv1a(hash_, ";");
}

std::uint32_t value_signature(std::span<const SignatureEntry> entries) {
    ValueSignature signature;
    for (const auto& e : entries) signature.add(e.slot, e.value);
    return signature.value();
}

std::string signature_hex(std::uint32_t signature) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, signature >>= 4) out[static_cast<std::size_t>(i)] = kDigits[signature & 0xf];
    return out;
}

}  // namespace morvik
