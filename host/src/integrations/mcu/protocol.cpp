/*
 * Translates between Mackie Control bytes and the surface mirror, without locks or sending of its
 * own. Incoming messages go through mcu_midi_in, which changes the surface it is given and passes
 * SysEx on to apply_sysex; the answers come back to the caller, who has to guard the surface and
 * send them. In the other direction, button names and fader positions become the notes and pitch
 * bends that the verbs queue.
 */
#include "integrations/mcu/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvik {

namespace {

// The last byte is the unit, which apply_sysex reads as m[4]. Answers carry 0x14 whichever
// accepted unit the DAW addressed.
constexpr uint8_t kHeader[] = {0xF0, 0x00, 0x00, 0x66, 0x14};
constexpr uint8_t kSerial[] = {'X', 'Y', 'Z', 'M', 'K', 'K', '1'};
// Fixed challenge bytes: the host never checks a DAW's response to them.
constexpr uint8_t kChallenge[] = {0x4D, 0x44, 0x43, 0x4B};

// The payload is copied as it is, so its bytes must be below 0x80: MIDI reads anything higher as a
// status byte, which would cut the message short.
McuBytes sysex(uint8_t command, std::span<const uint8_t> payload) {
    McuBytes out(std::begin(kHeader), std::end(kHeader));
    out.push_back(command);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0xF7);
    return out;
}

// For a `per_strip` row, `note` belongs to strip 1 and the next seven notes to strips 2 to 8.
struct ButtonRow {
    std::string_view name;
    uint8_t note;
    bool per_strip;
};

constexpr ButtonRow kButtons[] = {
    {"rec", 0x00, true},          {"solo", 0x08, true},          {"mute", 0x10, true},
    {"select", 0x18, true},       {"bank_left", 0x2E, false},    {"bank_right", 0x2F, false},
    {"channel_left", 0x30, false}, {"channel_right", 0x31, false}, {"flip", 0x32, false},
    {"marker", 0x54, false},      {"cycle", 0x56, false},        {"click", 0x59, false},
    {"rewind", 0x5B, false},      {"fast_forward", 0x5C, false}, {"stop", 0x5D, false},
    {"play", 0x5E, false},        {"record", 0x5F, false},       {"save", 0x50, false},
    {"undo", 0x51, false},
};

// Needs at least 6 bytes, which mcu_midi_in checks before the call. A message for another unit
// changes nothing and gets no answer.
void apply_sysex(McuSurface& s, std::span<const uint8_t> m, std::vector<McuBytes>& answers) {
    const uint8_t unit = m[4];
    if (unit != 0x10 && unit != 0x11 && unit != 0x14 && unit != 0x15) return;
    const uint8_t command = m[5];
    std::span<const uint8_t> payload = m.subspan(6);
    // The end byte is taken off only if it is there, so a message handed over without it reads the
    // same.
    if (!payload.empty() && payload.back() == 0xF7) payload = payload.first(payload.size() - 1);
    switch (command) {
    case 0x00: answers.push_back(mcu_host_query()); break;
    case 0x02: {
        // The DAW's serial goes back inside our SysEx: seven bits a byte, or
        // a stray status byte would break the message.
        uint8_t serial[7];
        // With fewer than 7 bytes the whole serial comes from kSerial, never a mix of the two.
        for (size_t k = 0; k < 7; ++k)
            serial[k] = payload.size() >= 7 ? static_cast<uint8_t>(payload[k] & 0x7F) : kSerial[k];
        answers.push_back(sysex(0x03, serial));
        s.online = true;
        break;
    }
    // Only the flag changes; faders, lights and display text keep their last values.
    case 0x0F: s.online = false; break;
    case 0x12: {
        if (payload.empty()) break;
        // The first byte is the starting cell and the rest is text: start 56 with 7 characters
        // fills cells 56 to 62, the lower line of the first strip. Text running past cell 111 is
        // dropped.
        size_t cell = payload[0];
        for (size_t i = 1; i < payload.size() && cell < kMcuDisplay; ++i, ++cell) s.display[cell] = payload[i];
        s.online = true;
        break;
    }
    case 0x13: {
        static constexpr uint8_t kVersion[] = {'V', '3', '.', '0', '0'};
        answers.push_back(sysex(0x14, kVersion));
        break;
    }
    default: break;
    }
}

}  // namespace

McuBytes mcu_host_query() {
    uint8_t payload[11];
    std::copy(std::begin(kSerial), std::end(kSerial), payload);
    std::copy(std::begin(kChallenge), std::end(kChallenge), payload + 7);
    return sysex(0x01, payload);
}

std::vector<McuBytes> mcu_midi_in(McuSurface& s, std::span<const uint8_t> m, std::chrono::steady_clock::time_point now) {
    std::vector<McuBytes> answers;
    if (m.size() == 2 && m[0] == 0xD0) {
        const uint8_t d = m[1];
        // The high four bits pick the strip and the low four the level: 0x36 sets index 3 to 6 /
        // 12 = 0.5. Both 12 and 13 give 1.0, while 14 and 15 leave the meter as it was.
        if ((d & 0x0F) <= 13) s.meters[(d >> 4) & 7] = McuMeter{std::min((d & 0x0F) / 12.0, 1.0), now};
        s.online = true;
    } else if (m.size() == 3 && m[0] == 0x90) {
        s.lights[m[1] & 0x7F] = m[2] != 0;
        s.online = true;
    } else if (m.size() == 3 && (m[0] & 0xF0) == 0xE0 && (m[0] & 0x0F) <= 8) {
        // The low seven bits come first: E0 00 40 is 64 * 128 = 8192, about 0.5, and E0 7F 7F is
        // 16383, exactly 1.0.
        s.faders[m[0] & 0x0F] = ((m[2] & 0x7F) * 128 + (m[1] & 0x7F)) / 16383.0;
        s.online = true;
    } else if (m.size() >= 6 && m[0] == 0xF0 && m[1] == 0x00 && m[2] == 0x00 && m[3] == 0x66) {
        apply_sysex(s, m, answers);
    }
    return answers;
}

// Takes a number or decimal text: "+3" gives 3, "12" gives 9 and "3a" gives 0. Both 0 and 9 fall
// outside the 1 to 8 that callers test for.
unsigned mcu_strip_param(const Json& settings) {
    const Json* ch = json_member(settings, "ch");
    if (!ch) return 0;
    if (auto n = json_as_uint(*ch)) return *n > 8 ? 9 : static_cast<unsigned>(*n);
    if (!ch->is_string()) return 0;
    std::string_view t = ch->get_ref<const std::string&>();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        // Tested before the multiplication, so v * 10 plus a digit can't wrap round to a small,
        // valid-looking strip.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 0;  // too large to hold
        v = v * 10 + uint64_t(c - '0');
    }
    return v > 8 ? 9 : static_cast<unsigned>(v);
}

// Strip 3 of "mute" is 0x10 + 3 - 1 = 0x12. Buttons without strips ignore `strip`, so a missing
// "ch" does them no harm.
std::optional<uint8_t> mcu_button_note(std::string_view name, unsigned strip) {
    for (const ButtonRow& row : kButtons) {
        if (row.name != name) continue;
        if (!row.per_strip) return row.note;
        if (strip < 1 || strip > 8) return std::nullopt;
        return static_cast<uint8_t>(row.note + strip - 1);
    }
    return std::nullopt;
}

std::array<uint8_t, 3> mcu_fader_message(size_t index, double position) {
    // NaN is caught first because clamp would let it through, and lround has no defined result for
    // it.
    double p = std::isnan(position) ? 0.0 : std::clamp(position, 0.0, 1.0);
    // Position 0.5 is 8191.5, rounded to 8192 and sent as 00 40, which mcu_midi_in would read back
    // as about 0.5.
    const unsigned v = static_cast<unsigned>(std::lround(p * 16383.0));
    return {static_cast<uint8_t>(0xE0 + index), static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)};
}

}  // namespace morvik
