#pragma once
// Key texts of buttons turned into key presses: the key names, one chord
// ("ctrl+shift+s"), a sequence of chords, and keys held down while a finger
// stays on a tile.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"

namespace morvik {

using PcKey = InputKey;
// Zero to four modifiers, then one key that is not a modifier.
using KeyChord = std::vector<PcKey>;

// Virtual keys the tables name.
namespace vk {
inline constexpr uint16_t Back = 0x08, Tab = 0x09, Return = 0x0D, Shift = 0x10, Control = 0x11, Menu = 0x12,
                          Capital = 0x14, Escape = 0x1B, Space = 0x20, Prior = 0x21, Next = 0x22, End = 0x23,
                          Home = 0x24, Left = 0x25, Up = 0x26, Right = 0x27, Down = 0x28, Delete = 0x2E,
                          LWin = 0x5B, F1 = 0x70, RShift = 0xA1, RControl = 0xA3, RMenu = 0xA5,
                          VolumeMute = 0xAD, VolumeDown = 0xAE, VolumeUp = 0xAF, MediaNext = 0xB0,
                          MediaPrev = 0xB1, MediaStop = 0xB2, MediaPlayPause = 0xB3;
}

inline PcKey vk_key(uint16_t code) { return PcKey{code, 0}; }
inline PcKey char_key(char32_t c) { return PcKey{0, c}; }

// A modifier name ("ctrl", "shift", "alt", "cmd", "rctrl" …), lower-cased.
std::optional<PcKey> modifier_by_name(std::string_view name);
// A key name that is not a modifier ("a", "f5", "pageup" …), lower-cased.
std::optional<PcKey> key_by_name(std::string_view name);

Result<KeyChord> hotkey_parse(std::string_view text);
// The same rules, with no chord made: none when `hotkey_parse` reads the text.
Status hotkey_check(std::string_view text);

struct KeySequence {
    std::vector<KeyChord> chords;
    std::optional<PcKey> hold;
    uint64_t lead_ms = 120;
    uint64_t press_ms = 50;
    uint64_t gap_ms = 50;
};
Result<KeySequence> key_sequence_check(const Json& settings);

// An open input handle that remembers what it pressed and lets it go on
// close, unless told to keep it down.
class KeyHandle {
public:
    static Result<KeyHandle> open(Keyboard& keyboard);
    KeyHandle(KeyHandle&&) = default;
    KeyHandle& operator=(KeyHandle&&) = default;
    ~KeyHandle() { close(); }

    Status press(const PcKey& k);
    Status release(const PcKey& k);
    Status type_text(const std::string& text) { return input_->type_text(text); }
    // Keys still down stay down when the handle closes.
    void keep_down() { keep_down_ = true; }
    // Lets go of the keys still down, in the order they were pressed,
    // passing over any that fail.
    void close();

private:
    explicit KeyHandle(std::unique_ptr<KeyInput> input) : input_(std::move(input)) {}
    std::unique_ptr<KeyInput> input_;
    std::vector<PcKey> down_;
    bool keep_down_ = false;
};

// "this PC refused sent keys: {error}"
Error refused_keys(const Error& e);

// Presses the chord and lets it go, last first.
Status keys_press_release(Keyboard& keyboard, const KeyChord& chord, uint64_t hold_ms);
// The "system.hotkey" and "system.keys" steps.
Status hotkey_step(Keyboard& keyboard, const Json& settings);
Status keys_step(Keyboard& keyboard, const Json& settings);

// Blocking halves of the held keys, for the async callers to put on a
// blocking thread: presses the chord (left down with `keep_down`, else let go
// at once), and lets a held chord go, last first.
Status hold_down_blocking(Keyboard& keyboard, const KeyChord& chord, bool keep_down);
Status let_go_blocking(Keyboard& keyboard, const KeyChord& chord);

}  // namespace morvik
