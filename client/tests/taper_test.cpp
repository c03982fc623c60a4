/*
 * Checks the fader's conversions between position, decibels and linear gain, and the hash taken
 * over a list of slot values. Positions go through the gain curve and back, which ties the inverse
 * to the forward function. The hash tests mostly write out the text that an entry list stands for,
 * hash it with a local routine and compare the two results.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/signature.hpp"
#include "ir/taper.hpp"

namespace morvik {
namespace {

// The curve is two straight lines in decibels: 0.7085 is halfway from 0.417 to 1.0, so it gives
// halfway from -20 to 12, which is -4.
TEST(FaderTaper, DbAtThePointsBetweenThemAndClamped) {
    struct Case { double position, db; };
    for (Case c : std::vector<Case>{{0.0, -60}, {0.417, -20}, {1.0, 12}, {-0.5, -60}, {1.5, 12},
                                    {0.2085, -40}, {0.7085, -4}, {0.78, -0.0755}}) {
        EXPECT_NEAR(fader_to_db(c.position), c.db, 1e-3) << c.position;
    }
    // The points themselves must come out exact, with no rounding left over from the
    // interpolation.
    EXPECT_EQ(fader_to_db(0.0), -60.0);
    EXPECT_EQ(fader_to_db(0.417), -20.0);
    EXPECT_EQ(fader_to_db(1.0), 12.0);
    EXPECT_EQ(fader_to_db(std::numeric_limits<double>::quiet_NaN()), -60.0);
}

TEST(FaderTaper, GainSilenceAtTheBottomAndUnitySnap) {
    EXPECT_EQ(fader_to_gain(0.0), 0.0);
    EXPECT_EQ(fader_to_gain(-1.0), 0.0);
    // Just above the bottom the gain jumps from 0 to that of -60 dB, 10^(-60/20) = 0.001.
    EXPECT_NEAR(fader_to_gain(1e-12), 0.001, 1e-6);
    EXPECT_NEAR(fader_to_gain(0.78), 0.9913, 1e-4);
    EXPECT_NE(fader_to_gain(0.78), 1.0);
    EXPECT_NEAR(fader_to_gain(1.0), 3.981, 1e-3);
    EXPECT_EQ(fader_to_gain(7.0), fader_to_gain(1.0));
    EXPECT_EQ(fader_to_gain(std::numeric_limits<double>::quiet_NaN()), 0.0);

    EXPECT_EQ(fader_to_gain_unity(0.78), 1.0);
    // An offset of 5e-10 still snaps to exactly 1.0; 1e-7 is already too far and gives the plain
    // gain.
    EXPECT_EQ(fader_to_gain_unity(0.78 + 5e-10), 1.0);
    EXPECT_EQ(fader_to_gain_unity(0.7800001), fader_to_gain(0.7800001));
    EXPECT_NE(fader_to_gain_unity(0.7800001), 1.0);
    EXPECT_EQ(fader_to_gain_unity(0.0), 0.0);
}

TEST(FaderTaper, FromAmplitude) {
    // Amplitude 1.0 is 0 dB, 20 of the 32 dB above -20, so it lands near 0.7814, not at the snap
    // position 0.78.
    EXPECT_NEAR(fader_from_amplitude(1.0), 0.417 + 20.0 / 32.0 * 0.583, 1e-12);
    EXPECT_NEAR(fader_from_amplitude(0.01), 0.2085, 1e-12);
    for (double a : {0.001, 0.0005, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(fader_from_amplitude(a), 0.0) << a;
    for (double a : {10.0, std::pow(10.0, 12.0 / 20.0), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(fader_from_amplitude(a), 1.0) << a;
    // Round trip through the gain on both segments.
    for (double p : {0.1, 0.3, 0.417, 0.5, 0.78, 0.95})
        EXPECT_NEAR(fader_from_amplitude(fader_to_gain(p)), p, 1e-9) << p;
}

std::uint32_t sig(std::vector<SignatureEntry> entries) { return value_signature(entries); }

// FNV-1a of a known text, computed independently of the entry walk.
std::uint32_t fnv(const std::string& text) {
    std::uint32_t h = 0x811c9dc5u;
    // Unsigned char keeps bytes from 0x80 up from being sign-extended, which the euro signs below
    // depend on.
    for (unsigned char c : text) h = (h ^ c) * 0x01000193u;
    return h;
}

TEST(ValueSignature, WorkedExampleAndEmpty) {
    EXPECT_EQ(signature_hex(sig({{0, true}, {1, 2.5}, {2, "ab"}})), "33012f86");
    EXPECT_EQ(sig({{0, true}, {1, 2.5}, {2, "ab"}}), fnv("0=b1;1=n2500000;2=s2:ab;"));
    EXPECT_EQ(signature_hex(sig({})), "811c9dc5");
    EXPECT_EQ(signature_hex(sig({{0, nullptr}, {1, nlohmann::json::array({1})},
                                 {2, nlohmann::json::object()}})),
              "811c9dc5");
    EXPECT_EQ(signature_hex(0), "00000000");
    EXPECT_EQ(signature_hex(0xABCu), "00000abc");
}

// Numbers are written in whole millionths with halves rounded away from zero, and a string's
// length counts bytes: two euro signs give 6.
TEST(ValueSignature, ValueTexts) {
    struct Case { nlohmann::json value; std::string text; };
    const double two63 = 9223372036854775808.0;
    std::vector<Case> cases = {
        {0.0000004, "n0"},
        {0.0000005, "n1"},
        {-0.0000005, "n-1"},
        {3, "n3000000"},
        {-3, "n-3000000"},
        {std::uint64_t{7}, "n7000000"},
        {1.5e-6, "n2"},
        {false, "b0"},
        {"\xE2\x82\xAC\xE2\x82\xAC", "s6:\xE2\x82\xAC\xE2\x82\xAC"},
        {"", "s0:"},
        // Saturating conversion at the edge of the 64-bit range.
        {two63 / 1e6, "n9223372036854775807"},
        {-two63 / 1e6, "n-9223372036854775808"},
        {std::numeric_limits<double>::quiet_NaN(), "n0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sig({{4, c.value}}), fnv("4=" + c.text + ";")) << c.text;
    }
}

TEST(ValueSignature, NumbersWithoutTextAndSlotsAreLeftOut) {
    const auto only_b = fnv("10=b0;");
    EXPECT_EQ(sig({{10, false}}), only_b);
    // In millionths 1e14 is 1e20, past the 64-bit limit of about 9.22e18, so the whole entry goes,
    // slot number included.
    for (nlohmann::json v : {nlohmann::json(1e14), nlohmann::json(-1e14),
                             nlohmann::json(std::numeric_limits<double>::infinity()),
                             nlohmann::json(std::numeric_limits<std::uint64_t>::max())}) {
        EXPECT_EQ(sig({{3, v}, {10, false}}), only_b) << v.dump();
    }
    EXPECT_EQ(sig({{65535, true}}), fnv("65535=b1;"));
}

}  // namespace
}  // namespace morvik
