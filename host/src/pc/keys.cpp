/*
 * Turns the key text stored on a button into key presses and sends them through the platform
 * Keyboard. hotkey_parse and hotkey_check both cut a text at "+" and hand the pieces to
 * chord_rules, so the same rules and messages serve both. The steps check their settings in full
 * before the first key goes down. Presses go through a KeyHandle, which remembers what is down and
 * lets it go on closing, unless told to keep it down; let_go_blocking then releases such keys
 * through another handle. Pauses sleep on the calling thread.
 */
#include "pc/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "core/text.hpp"
#include "pc/system.hpp"

namespace morvik {

namespace {

struct Named {
    std::string_view name;
    uint16_t code;
};

constexpr Named kModifiers[] = {
    {"ctrl", vk::Control}, {"control", vk::Control}, {"shift", vk::Shift},  {"alt", vk::Menu},
    {"opt", vk::Menu},     {"option", vk::Menu},     {"cmd", vk::LWin},     {"command", vk::LWin},
    {"win", vk::LWin},     {"windows", vk::LWin},    {"meta", vk::LWin},    {"super", vk::LWin},
    {"rctrl", vk::RControl}, {"rshift", vk::RShift}, {"ralt", vk::RMenu},
};

constexpr Named kKeys[] = {
    {"up", vk::Up},         {"down", vk::Down},       {"left", vk::Left},     {"right", vk::Right},
    {"home", vk::Home},     {"end", vk::End},         {"pageup", vk::Prior},  {"pagedown", vk::Next},
    {"tab", vk::Tab},       {"space", vk::Space},     {"enter", vk::Return},  {"return", vk::Return},
    {"esc", vk::Escape},    {"escape", vk::Escape},   {"del", vk::Delete},    {"delete", vk::Delete},
    {"backspace", vk::Back}, {"capslock", vk::Capital},
};

void sleep_ms(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The pieces of a chord text: split at "+", trimmed, lower-cased, empty ones dropped.
std::vector<std::string> chord_pieces(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes size() so that the piece after the last "+" is read too; start then
    // becomes size() + 1 and the loop ends. "ctrl++s" gives ctrl and s, so a chord can't name the
    // plus sign itself as a key.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) plus = text.size();
        std::string piece = unicode_lower(trim_space(text.substr(start, plus - start)));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = plus + 1;
    }
    return out;
}

}  // namespace

std::optional<PcKey> modifier_by_name(std::string_view name) {
    for (const auto& m : kModifiers)
        if (m.name == name) return vk_key(m.code);
    return std::nullopt;
}

std::optional<PcKey> key_by_name(std::string_view name) {
    // Runs before the table and the F keys, so "f" alone is the letter and "5" the digit. The
    // range leaves out the space, which goes by the name "space", and bytes past ASCII.
    if (name.size() == 1 && name[0] >= '!' && name[0] <= '~') return char_key(static_cast<char32_t>(name[0]));
    for (const auto& k : kKeys)
        if (k.name == name) return vk_key(k.code);
    if (name.size() >= 2 && name[0] == 'f') {
        // "f" and a number read as an unsigned 8-bit value: f05 and f+5 are F5.
        std::string_view digits = name.substr(1);
        if (digits[0] == '+') digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
            // Stopping at 255 inside the loop keeps value from wrapping on a long run of digits:
            // 4294967297 would otherwise come round to 1 and read as F1.
            if (value > 255) return std::nullopt;
        }
        // F1 is 0x70 and the codes run on from it, so f5 gives 0x70 + 5 - 1 = 0x74. f0 and f21 to
        // f255 fall through to no key.
        if (value >= 1 && value <= 20) return vk_key(static_cast<uint16_t>(vk::F1 + value - 1));
    }
    return std::nullopt;
}

namespace {

// The rules of a chord over its `count` pieces (`name_of(i)`: the i-th,
// lower-cased), each key handed to `take` in order.
template <class NameOf, class Take>
Status chord_rules(size_t count, NameOf name_of, Take take) {
    if (count == 0) return fail("record the keys this button presses");
    if (count > 5) return fail("a hotkey is at most four modifiers and a key");
    for (size_t i = 0; i < count; ++i) {
        // The view may point into a buffer that the next name_of call overwrites, as in
        // hotkey_check, so it must be used up within this round.
        const std::string_view name = name_of(i);
        bool last = i + 1 == count;
        // "ctrl+shift+s" takes ctrl and shift, then s; "ctrl+shift" fails at shift and "a+s" at a.
        // Keys before the failing piece have already reached `take`, so a caller that collects
        // them must drop them.
        if (auto m = modifier_by_name(name)) {
            if (last) return fail("a hotkey ends with a key, not only modifiers");
            take(*m);
            continue;
        }
        if (!last) return fail(fmt::format("'{}' is not a modifier (ctrl, shift, alt, cmd)", name));
        auto k = key_by_name(name);
        if (!k) return fail(fmt::format("'{}' is not a key this PC can press", name));
        take(*k);
    }
    return {};
}

bool ascii_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<KeyChord> hotkey_parse(std::string_view text) {
    std::vector<std::string> pieces = chord_pieces(text);
    KeyChord chord;
    auto ok = chord_rules(
        pieces.size(), [&](size_t i) { return std::string_view(pieces[i]); },
        [&](PcKey key) { chord.push_back(key); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return chord;
}

Status hotkey_check(std::string_view text) {
    // Decks are checked whole and hold many hotkeys: a plain ASCII text is
    // read in place, its short pieces lower-cased without a text of their own.
    if (!ascii_only(text)) {
        if (auto chord = hotkey_parse(text); !chord) return std::unexpected(std::move(chord.error()));
        return {};
    }
    // A chord has at most five pieces; the sixth slot only lets count exceed 5, which brings the
    // same failure as any longer text. The loop stops at a full array, so the index stays in
    // range.
    std::array<std::string_view, 6> pieces;
    size_t count = 0;
    for (size_t start = 0; start <= text.size() && count < pieces.size();) {
        size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) plus = text.size();
        if (std::string_view piece = trim_space(text.substr(start, plus - start)); !piece.empty())
            pieces[count++] = piece;
        start = plus + 1;
    }
    std::string lower;
    return chord_rules(
        count,
        [&](size_t i) {
            lower.assign(pieces[i]);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return std::string_view(lower);
        },
        [](PcKey) {});
}

Result<KeySequence> key_sequence_check(const Json& settings) {
    KeySequence seq;
    std::string_view keys;
    if (const std::string* s = json_member_str(settings, "keys")) keys = *s;
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= keys.size()) {
        // Space and comma both end a chord, so spaces can't stand around a plus: "ctrl + s"
        // becomes three names and fails at "ctrl", a chord with no key.
        size_t cut = keys.find_first_of(" ,", start);
        if (cut == std::string_view::npos) cut = keys.size();
        std::string_view piece = trim_space(keys.substr(start, cut - start));
        if (!piece.empty()) names.push_back(piece);
        start = cut + 1;
    }
    if (names.empty()) return fail("say the keys it presses, in order, with spaces between");
    if (names.size() > 16) return fail(fmt::format("at most {} keys in one go", 16));
    for (std::string_view name : names) {
        auto chord = hotkey_parse(name);
        if (!chord) return fail(chord.error());
        seq.chords.push_back(std::move(*chord));
    }
    if (const std::string* hold = json_member_str(settings, "hold")) {
        std::string_view written = trim_space(*hold);
        if (!written.empty()) {
            std::string lower = unicode_lower(written);
            auto key = modifier_by_name(lower);
            if (!key) key = key_by_name(lower);
            if (!key) return fail(fmt::format("'{}' is not a key this PC can hold", written));
            seq.hold = *key;
        }
    }
    auto lead = setting_int_in_range(settings, "lead_ms", 120, 1000, "wait at most a second after the held key");
    if (!lead) return fail(lead.error());
    auto press = setting_int_in_range(settings, "press_ms", 50, 500, "hold each key at most half a second");
    if (!press) return fail(press.error());
    auto gap = setting_int_in_range(settings, "gap_ms", 50, 500, "wait at most half a second between keys");
    if (!gap) return fail(gap.error());
    seq.lead_ms = *lead;
    seq.press_ms = *press;
    seq.gap_ms = *gap;
    return seq;
}

Error refused_keys(const Error& e) { return Error("this PC refused sent keys: " + e.message()); }

Result<KeyHandle> KeyHandle::open(Keyboard& keyboard) {
    auto input = keyboard.open();
    if (!input) return fail(refused_keys(input.error()));
    return KeyHandle(std::move(*input));
}

Status KeyHandle::press(const PcKey& k) {
    auto r = input_->press(k);
    if (r) down_.push_back(k);
    return r;
}

Status KeyHandle::release(const PcKey& k) {
    // The release is sent even for a key that down_ doesn't hold; let_go_blocking depends on this,
    // as its handle pressed nothing. A failed release leaves the key in down_, so close() tries it
    // again.
    auto r = input_->release(k);
    if (r) {
        for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
            if (*it == k) {
                // next(it).base() is the forward iterator to the element `it` stands on; it.base()
                // would be one past it. A key pressed twice loses only its latest entry.
                down_.erase(std::next(it).base());
                break;
            }
        }
    }
    return r;
}

void KeyHandle::close() {
    if (!input_) return;
    if (!keep_down_) {
        for (const PcKey& k : down_) (void)input_->release(k);
    }
    down_.clear();
    input_.reset();
}

Status keys_press_release(Keyboard& keyboard, const KeyChord& chord, uint64_t hold_ms) {
    auto handle = KeyHandle::open(keyboard);
    if (!handle) return fail(handle.error());
    std::vector<PcKey> pressed;
    for (size_t i = 0; i < chord.size(); ++i) {
        // With a hold time the keys go down 25 ms apart, so a four-key chord takes 75 ms before
        // the hold begins. With hold_ms at 0 there are no pauses at all.
        if (hold_ms > 0 && i > 0) sleep_ms(25);
        if (auto r = handle->press(chord[i]); !r) {
            for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)handle->release(*it);
            return fail("could not press a key: " + r.error().message());
        }
        pressed.push_back(chord[i]);
    }
    if (hold_ms > 0) sleep_ms(hold_ms);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
        // Keys still down when this fails are let go as the handle closes.
        if (auto r = handle->release(*it); !r) return fail("could not let a key go: " + r.error().message());
    }
    return {};
}

Status hotkey_step(Keyboard& keyboard, const Json& settings) {
    const std::string* keys = json_member_str(settings, "keys");
    auto chord = hotkey_parse(keys ? *keys : std::string());
    if (!chord) return fail(chord.error());
    auto hold = setting_int_in_range(settings, "hold_ms", 0, 2000, "hold the keys at most 2 seconds");
    if (!hold) return fail(hold.error());
    return keys_press_release(keyboard, *chord, *hold);
}

Status keys_step(Keyboard& keyboard, const Json& settings) {
    auto seq = key_sequence_check(settings);
    if (!seq) return fail(seq.error());
    auto handle = KeyHandle::open(keyboard);
    if (!handle) return fail(handle.error());
    // This handle carries only the held key; each chord below opens a handle of its own, so
    // closing that one doesn't let the held key go.
    if (seq->hold) {
        if (auto r = handle->press(*seq->hold); !r) return fail("could not press a key: " + r.error().message());
        sleep_ms(seq->lead_ms);
    }
    Status result;
    for (size_t i = 0; i < seq->chords.size(); ++i) {
        if (i > 0) sleep_ms(seq->gap_ms);
        // A press time of 0 is sent as 1, because at 0 keys_press_release drops its 25 ms pauses
        // between keys. At the upper limits, 16 five-key chords sleep for 1000 + 16 * (500 + 100)
        // + 15 * 500 = 18100 ms.
        auto r = keys_press_release(keyboard, seq->chords[i], seq->press_ms == 0 ? 1 : seq->press_ms);
        if (!r) {
            // Leaves the loop instead of returning, so that the held key is let go before the
            // chord's error is handed back.
            result = std::move(r);
            break;
        }
    }
    if (seq->hold) {
        if (auto r = handle->release(*seq->hold); !r) return fail("could not let a key go: " + r.error().message());
    }
    return result;
}

Status hold_down_blocking(Keyboard& keyboard, const KeyChord& chord, bool keep_down) {
    auto handle = KeyHandle::open(keyboard);
    if (!handle) return fail(handle.error());
    std::vector<PcKey> pressed;
    for (const PcKey& k : chord) {
        if (auto r = handle->press(k); !r) {
            for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)handle->release(*it);
            return fail("could not press a key: " + r.error().message());
        }
        pressed.push_back(k);
    }
    // Set only once the whole chord is down: until here, a failed press still gets the earlier
    // keys let go. Without keep_down, the close below is what releases them.
    if (keep_down) handle->keep_down();
    handle->close();
    return {};
}

Status let_go_blocking(Keyboard& keyboard, const KeyChord& chord) {
    auto handle = KeyHandle::open(keyboard);
    if (!handle) return fail(handle.error());
    std::optional<Error> first;
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
        // Carries on after a failure so that one refused key doesn't leave the others down; the
        // first error is the one reported.
        if (auto r = handle->release(*it); !r && !first) first = r.error();
    }
    handle->close();
    if (first) return fail("could not let a key go: " + first->message());
    return {};
}

}  // namespace morvik
