/*
 * Feeds raw MIDI bytes to a MidiStreamReader in events of various sizes and compares the messages
 * it delivers. A SysEx may be spread over several events, so the reader keeps state between feeds,
 * and the tests look at what ends, drops or survives that state. The table cases go through a
 * helper that makes a new reader each time, so no case affects the next. The limit test keeps one
 * reader over several feeds to check that a dropped SysEx leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/midi_stream.hpp"

namespace morvik {
namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<Bytes>;

// Each delivered message is copied into the result, in order of delivery, so the comparison also
// covers order and where one message ends.
Events read(MidiInputFilter filter, const Events& events, std::size_t sysex_max = 4096) {
    MidiStreamReader reader(filter, sysex_max);
    Events out;
    const MidiReceive deliver = [&](std::span<const uint8_t> m) { out.emplace_back(m.begin(), m.end()); };
    for (const Bytes& e : events) reader.feed(e, deliver);
    return out;
}

// True means drop. This filter takes out more than SysEx: timing clock F8, active sensing FE and
// quarter frames F1 are dropped too.
constexpr MidiInputFilter kDropSysex{true, true, true};
constexpr MidiInputFilter kTakeAll{false, false, false};

TEST(MidiStreamReader, OneBrokenSysexCostsOnlyItself) {
    struct Case {
        const char* what;
        MidiInputFilter filter;
        Events in;
        Events out;
    };
    // A status byte such as 90 ends an open SysEx, which is then lost, while a real-time byte such
    // as FA passes through and leaves it open. That is why FA comes out before the SysEx it was
    // sent inside. A lone F7 yields nothing, and data bytes with no status are passed on as they
    // are.
    const std::vector<Case> cases = {
        {"a SysEx never ended, then notes (SysEx dropped by the filter)", kDropSysex,
         {{0xF0, 0x7D, 0x01}, {0x90, 60, 100}, {0x80, 60, 0}},
         {{0x90, 60, 100}, {0x80, 60, 0}}},
        {"the same where SysEx is taken", kTakeAll,
         {{0xF0, 0x7D, 0x01}, {0x90, 60, 100}},
         {{0x90, 60, 100}}},
        {"the note in the same event as the broken SysEx", kTakeAll,
         {{0xF0, 0x7D, 0x01, 0x90, 60, 100}},
         {{0x90, 60, 100}}},
        {"a whole SysEx", kTakeAll, {{0xF0, 0x7D, 0x01, 0xF7}, {0xB0, 7, 1}}, {{0xF0, 0x7D, 0x01, 0xF7}, {0xB0, 7, 1}}},
        {"a whole SysEx, filtered", kDropSysex, {{0xF0, 0x7D, 0x01, 0xF7}, {0xB0, 7, 1}}, {{0xB0, 7, 1}}},
        {"a SysEx over three events", kTakeAll,
         {{0xF0, 0x7D}, {0x01, 0x02}, {0x03, 0xF7}},
         {{0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}}},
        {"real-time bytes inside a SysEx leave on their own and do not end it", kTakeAll,
         {{0xF0, 0x7D}, {0xFA}, {0x01, 0xF7}},
         {{0xFA}, {0xF0, 0x7D, 0x01, 0xF7}}},
        {"a new SysEx ends the one cut short", kTakeAll,
         {{0xF0, 0x01}, {0xF0, 0x02, 0xF7}},
         {{0xF0, 0x02, 0xF7}}},
        {"clock and sensing dropped, start kept", kDropSysex, {{0xF8}, {0xFE}, {0xFA}, {0xF1, 0x10}}, {{0xFA}}},
        {"clock, sensing and quarter frames taken", kTakeAll,
         {{0xF8}, {0xFE}, {0xF1, 0x10}},
         {{0xF8}, {0xFE}, {0xF1, 0x10}}},
        {"an end with no start, then data with no status", kTakeAll, {{0xF7}, {0x3C, 0x40}}, {{0x3C, 0x40}}},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.filter, c.in), c.out) << c.what;
}

TEST(MidiStreamReader, ASysexPastTheLimitIsDroppedWholeAndKeepsNothing) {
    Bytes big = {0xF0};
    // With F0 and F7 this makes 102 bytes, over the limit of 64.
    big.insert(big.end(), 100, 0x11);
    big.push_back(0xF7);
    MidiStreamReader reader(kTakeAll, 64);
    Events out;
    const MidiReceive deliver = [&](std::span<const uint8_t> m) { out.emplace_back(m.begin(), m.end()); };
    reader.feed(big, deliver);
    reader.feed(Bytes{0xF0, 0x01, 0xF7}, deliver);
    reader.feed(Bytes{0xF0, 0x01}, deliver);  // cut short by the note
    reader.feed(Bytes{0x90, 1, 1}, deliver);
    EXPECT_EQ(out, (Events{{0xF0, 0x01, 0xF7}, {0x90, 1, 1}}));
    // The two are the one that was too long and the one cut short by the note. The whole one
    // between them isn't counted.
    EXPECT_EQ(reader.dropped_sysex(), 2u);
    // Exactly at the limit still fits; a byte more does not.
    Bytes fits = {0xF0};
    // The limit counts the F0 and the F7: 1 + 62 + 1 = 64 bytes. The insert below makes it 65.
    fits.insert(fits.end(), 62, 0x11);
    fits.push_back(0xF7);
    EXPECT_EQ(read(kTakeAll, {fits}, 64), Events{fits});
    fits.insert(fits.begin() + 1, 0x11);
    EXPECT_EQ(read(kTakeAll, {fits}, 64), Events{});
}

}  // namespace
}  // namespace morvik
