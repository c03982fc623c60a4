#pragma once
// Shared pieces of the feedback-expression fuzz targets.
#include <cstdio>
#include <cstdlib>
#include <cstdint>

#include "ir/bytecode.hpp"

namespace morvik::fuzz {

// A property the target checks failed: print it and abort so the fuzzer
// keeps the input.
[[noreturn]] inline void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "fuzz property broken: %s %s\n", what, detail);
    std::abort();
}

// A loader whose answers depend on the slot and a seed: numbers (NaN and
// -0 among them), bools and missing values.
inline FeedbackValue seeded_value(std::uint16_t slot, std::uint8_t seed) {
    const unsigned pick = (slot * 7u + seed) % 7u;
    switch (pick) {
        case 0: return FeedbackValue::missing();
        case 1: return FeedbackValue::of_bool(true);
        case 2: return FeedbackValue::of_bool(false);
        case 3: return FeedbackValue::of_number(0.0);
        case 4: return FeedbackValue::of_number(-0.0);
        case 5: return FeedbackValue::of_number(__builtin_nan(""));
        default: return FeedbackValue::of_number(static_cast<double>(slot) - seed);
    }
}

}  // namespace morvik::fuzz
