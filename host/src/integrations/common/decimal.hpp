#pragma once
// Numbers the apps write as text: decimal digits with at most one leading
// "+" (and, for the signed form, one "-"), nothing else, within 64 bits.
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvik {

std::optional<uint64_t> decimal_unsigned(std::string_view t) noexcept;
std::optional<int64_t> decimal_signed(std::string_view t) noexcept;

}  // namespace morvik
