/*
 * Reads decimal text into 64-bit integers through one digit loop that is told the largest value it
 * may reach, so the sign handling only has to choose that limit.
 */
#include "integrations/common/decimal.hpp"

#include <limits>

namespace morvik {

namespace {

std::optional<uint64_t> digits(std::string_view t, uint64_t most) noexcept {
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tests for overflow before it can happen: with `most` 255 and v 25, d = 5 gives 250 / 10
        // = 25 and passes, while d = 6 gives 24 and is refused.
        if (v > (most - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<uint64_t> decimal_unsigned(std::string_view t) noexcept {
    if (t.starts_with('+')) t.remove_prefix(1);
    return digits(t, std::numeric_limits<uint64_t>::max());
}

std::optional<int64_t> decimal_signed(std::string_view t) noexcept {
    bool negative = false;
    if (t.starts_with('+')) t.remove_prefix(1);
    else if (t.starts_with('-')) t.remove_prefix(1), negative = true;
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    auto v = digits(t, negative ? kMax + 1 : kMax);
    if (!v) return std::nullopt;
    // The lowest value has no positive counterpart in int64_t, so it is returned directly, not
    // negated.
    if (negative) return *v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(*v);
    return int64_t(*v);
}

}  // namespace morvik
