#pragma once
// The key schema: every dotted state key the host knows, with the kind of
// value it holds and whether it is a meter (a live level that changes many
// times a second). `key_kind` runs on every publish, so it neither allocates
// nor uses regular expressions.
#include <array>
#include <cstdint>
#include <string_view>

namespace morvik {

// The kind of value a known key holds.
enum class KeyKind : uint8_t { Number = 0, Bool = 1, Text = 2 };

// Ordinary known key, known meter key, or not a key the host knows.
enum class KeyClass : uint8_t { Ordinary = 0, Meter = 1, Unknown = 2 };

// The schema's answer for one key. `kind` carries no meaning for an unknown key.
struct KeyInfo {
    KeyClass key_class = KeyClass::Unknown;
    KeyKind kind = KeyKind::Number;

    constexpr bool known() const noexcept { return key_class != KeyClass::Unknown; }
    constexpr bool unknown() const noexcept { return key_class == KeyClass::Unknown; }
    constexpr bool meter() const noexcept { return key_class == KeyClass::Meter; }
    bool operator==(const KeyInfo&) const = default;
};

// The schema's answer for a dotted key. Pure: no state, no lock, no failure;
// safe from any thread, with or without the state tree's lock held.
KeyInfo key_kind(std::string_view key) noexcept;

// Elite Dangerous status flags as the keys name them ("elite.docked"); the
// status reader maps its flag bits onto these same names.
inline constexpr std::array<std::string_view, 18> kEliteStatusFlags{
    "docked",      "landed",     "gear",         "shields",  "supercruise", "flight_assist_off",
    "hardpoints",  "lights",     "scoop",        "silent",   "mass_locked", "fsd_charging",
    "low_fuel",    "overheating", "in_danger",   "interdicted", "analysis", "night_vision"};

// GoXLR channels in their display form; a key names one by its lower-case
// form ("goxlr.volume.linein").
inline constexpr std::array<std::string_view, 11> kGoxlrChannels{
    "Mic",   "LineIn", "Console", "System",     "Game",      "Chat",
    "Sample", "Music", "Headphones", "MicMonitor", "LineOut"};

}  // namespace morvik
