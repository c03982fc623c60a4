#include "ir/signature.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <charconv>
#include <optional>
#include <string_view>

namespace morvik {
namespace {

constexpr std::uint32_t kFnvOffset = 0x811c9dc5u;
constexpr std::uint32_t kFnvPrime = 0x01000193u;

template <class Int>
void append_decimal(std::string& out, Int n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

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

bool append_value_text(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            out += v.get<bool>() ? "b1" : "b0";
            return true;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: {
            auto n = scaled_millionths(v.get<double>());
            if (!n) return false;
            out += 'n';
            append_decimal(out, *n);
            return true;
        }
        case nlohmann::json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            out += 's';
            append_decimal(out, s.size());
            out += ':';
            out += s;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

std::uint32_t value_signature(std::span<const SignatureEntry> entries) {
    std::string text;
    std::string value;
    for (const auto& e : entries) {
        value.clear();
        if (!append_value_text(value, e.value)) continue;
        append_decimal(text, e.slot);
        text += '=';
        text += value;
        text += ';';
    }
    return fnv1a(kFnvOffset, text);
}

std::string signature_hex(std::uint32_t signature) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, signature >>= 4) out[static_cast<std::size_t>(i)] = kDigits[signature & 0xf];
    return out;
}

}  // namespace morvik
