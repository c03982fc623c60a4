#pragma once
// A count as people read it in the log and in a status.
#include <cstdint>
#include <string>

namespace morvik {

// 16777217 as "16,777,217".
inline std::string digits_grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace morvik
