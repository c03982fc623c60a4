#pragma once
// Helpers that spell feedback programs byte by byte in tests.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace morvik::test {

using Bytes = std::vector<std::uint8_t>;

// PUSHF with the float's four little-endian bytes.
inline Bytes pushf(float f) {
    auto b = std::bit_cast<std::uint32_t>(f);
    return {4, std::uint8_t(b), std::uint8_t(b >> 8), std::uint8_t(b >> 16), std::uint8_t(b >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace morvik::test
