/*
 * Checks key_kind, which takes a dotted state key and answers its class and value kind, or
 * unknown. One table lists keys that must be known and another lists near misses, so between them
 * they fix both sides of the limits on numbers, name lengths and spelling. Further tests try very
 * long pieces and walk the webcam, Elite and GoXLR name tables, so that a name in those tables
 * cannot lack its key. The last test covers looking up a webcam control by name.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/state_keys.hpp"
#include "platform/webcam_controls.hpp"

using namespace morvik;

namespace {

// The expected answers pair a class with a kind. Comparing the whole pair means that a meter key
// reported as an ordinary number fails, even though its kind is right.
constexpr KeyInfo kNum{KeyClass::Ordinary, KeyKind::Number};
constexpr KeyInfo kBool{KeyClass::Ordinary, KeyKind::Bool};
constexpr KeyInfo kText{KeyClass::Ordinary, KeyKind::Text};
constexpr KeyInfo kMeterNum{KeyClass::Meter, KeyKind::Number};
constexpr KeyInfo kMeterBool{KeyClass::Meter, KeyKind::Bool};

struct KnownCase {
    std::string key;
    KeyInfo want;
};

// Builds a piece of exactly n characters, to stand at a length limit or one past it.
std::string letters(size_t n) { return std::string(n, 'a'); }

}  // namespace

TEST(KeyKind, KnownKeysAnswerTheirKindAndClass) {
    // Many rows have a counterpart in UnknownKeys just outside the limit: mixer channel 6 is known
    // and 7 is not, and a "var" name may have 32 letters but not 33. Ranges differ in where they
    // begin: mixer channels and reaper tracks count from 0, while mcu and midi channels and the
    // numbered cal entries count from 1. A last piece can also change the kind, as
    // "webcam.cam.pan" is a number and "webcam.cam.pan.auto" a bool.
    const KnownCase cases[] = {
        // Ranges at their upper bound.
        {"mixer.ch.6.volume", kNum},
        {"mixer.ch.0.volume_db", kNum},
        {"mixer.out.11.peak_db", kMeterNum},
        {"mixer.route.6.11.gain", kNum},
        {"mixer.route.0.0.on", kBool},
        {"mcu.ch.8.fader", kNum},
        {"mcu.ch.1.meter", kMeterNum},
        {"midi.ch.16.note.127", kBool},
        {"midi.ch.1.cc.0", kNum},
        {"reaper.track.9999.name", kText},
        {"reaper.track.0.armed", kBool},
        {"cal.8.title", kText},
        {"cal.1.has_link", kBool},
        {"cal.next.soon", kBool},
        {"cal.next.minutes", kNum},
        {"persona.ch.6.control.7", kNum},
        // Meter keys across the host prefixes.
        {"mixer.ch.3.clip", kMeterBool},
        {"persona.ch.3.live", kMeterBool},
        {"engine.latency_ms", kMeterNum},
        {"engine.xruns", kMeterNum},
        {"link.rtt_ms", kMeterNum},
        {"engine.connected", kBool},
        {"engine.sample_rate", kNum},
        {"deck.page", kText},
        // Name pieces at their longest.
        {"var." + letters(32), kNum},
        {"text.a_1", kText},
        {"tile." + letters(64) + ".text", kText},
        {"tile.t.state", kNum},
        {"tile.t.why", kText},
        {"page.p.shown", kBool},
        {"obs.scene." + letters(48) + ".live", kBool},
        {"persona.ch.0.voice." + letters(64) + ".on", kBool},
        // Node names allow upper case and "-".
        {"dsp.ch.0.node.Node-1_a.type", kText},
        {"dsp.ch.6.node.x.bypassed", kBool},
        // Name lists.
        {"goxlr.volume.mic", kNum},
        {"goxlr.volume.micmonitor", kNum},
        {"goxlr.volume.lineout", kNum},
        {"webcam.cam.pan", kNum},
        {"webcam.cam.white_balance", kNum},
        {"webcam.cam.pan.auto", kBool},
        {"webcam.cam.name", kText},
        {"elite.night_vision", kBool},
        {"elite.docked", kBool},
        {"elite.fire_group", kNum},
        {"elite.legal", kText},
        {"nvb.video_noise_removal.on", kBool},
        {"mcu.led.fast_forward", kBool},
        {"xp.vspeed", kNum},
        {"xp.parking_brake", kBool},
        {"ir.pit.fast_repair", kBool},
        {"ir.flag.black", kBool},
        {"acc.flag.orange", kBool},
        {"acc.rain_lights", kBool},
        {"acc.engine_map", kNum},
        // Single-character pieces.
        {"goxlr.fader.d.channel", kText},
        {"goxlr.preset.6.on", kBool},
        {"goxlr.sample.c.bottom_right.playing", kBool},
        // OSC: 1 to 8 name pieces.
        {"osc.num.a", kNum},
        {"osc.num.a.b.c.d.e.f.g.h", kNum},
        {"osc.text.x_1", kText},
        // A sample of the integration tables.
        {"obs.streaming", kBool},
        {"obs.scene", kText},
        {"obs.filter.f.source", kText},
        {"obs.collection.c.on", kBool},
        {"slobs.input.i.muted", kBool},
        {"meld.track.t.level", kNum},
        {"meld.effect.e.name", kText},
        {"vmix.input.i.preview", kBool},
        {"streamerbot.connected", kBool},
        {"vts.expression.e.active", kBool},
        {"firebot.queue.q.waiting", kNum},
        {"firebot.var.v.value", kText},
        {"mixitup.counter.c.value", kNum},
        {"twitch.viewers", kNum},
        {"twitch.last.raid_viewers", kNum},
        {"twitch.last.reward", kText},
        {"twitch.chat.subscriber", kBool},
        {"twitch.reward.r.redeemed", kBool},
        {"ts.speakers_muted", kBool},
        {"light.l.level", kNum},
        {"ha.entity.e.current", kNum},
        {"ha.entity.e.artist", kText},
        {"clock.time24", kText},
        {"clock.minute", kNum},
        {"stats.gpu_temp_f", kNum},
        {"stats.download", kText},
        {"media.repeat", kText},
        {"media.repeating", kBool},
        {"running.app_1.on", kBool},
        {"sound.out.volume", kNum},
        {"sound.app.s.name", kText},
        {"sound.in.s.default", kBool},
        {"sound.app.s.muted", kBool},
        {"soundboard.s.playing", kBool},
        {"timer.t.seconds", kNum},
        {"timer.t.phase", kText},
        {"web.w", kText},
        {"web.w.num", kNum},
        // A literal piece that a placeholder also takes: both roads are tried.
        {"sound.in.volume", kNum},
        {"sound.in.volume.name", kText},
        {"webcam.name.name", kText},
        {"webcam.pan.pan", kNum},
        {"obs.scene.scene.name", kText},
        // Dots at every place around the eight-byte words the split reads.
        {"ts.away", kBool},
        {"web.abcd", kText},
        {"web.abcde", kText},
        {"web.abcdefg.num", kNum},
        {"web.abcdefgh.num", kNum},
        {"web.abcdefghi.num", kNum},
        {"web.abcdefghijklmnopqrstuvwxyz.num", kNum},
    };
    // Prints the key with a failure, since the row cannot be told from the line number.
    for (const auto& c : cases) EXPECT_EQ(key_kind(c.key), c.want) << c.key;
}

TEST(KeyKind, UnknownKeys) {
    // Numbers must be written in their plain form, so "06", "+3" and an empty piece fail even
    // where the value would be in range. The reaper number with eleven digits does not fit in 32
    // bits and must not wrap into a valid track. Upper case is allowed in a dsp node's name but
    // not in a persona voice's. The string built with length 8 keeps its trailing zero byte, so it
    // is not equal to "ts.away" and must not be taken for it.
    const std::string cases[] = {
        // Numeric pieces: range, leading zero, sign, empty.
        "mixer.ch.7.volume", "mixer.ch.06.volume", "mixer.ch.+3.volume", "mixer.ch..volume",
        "mixer.ch.-1.volume", "mixer.out.12.peak_db", "mixer.route.7.0.on", "mixer.route.0.12.on",
        "mixer.ch.3.peak_dbx", "mcu.ch.0.fader", "mcu.ch.9.fader", "mcu.ch.10.fader",
        "midi.ch.17.note.1", "midi.ch.0.note.1", "midi.ch.1.note.128", "midi.ch.01.note.1",
        "reaper.track.10000.name", "reaper.track.01.name", "reaper.track.99999999999.name",
        "cal.9.title", "cal.0.title", "cal.10.title", "cal.next.has", "persona.ch.0.control.8",
        // Name pieces: length, case, characters.
        "var." + letters(33), "var.A", "var.a-b", "var.", "text.a.b",
        "tile." + letters(65) + ".text", "obs.scene." + letters(49) + ".live",
        "persona.ch.0.voice.Node-1.on", "dsp.ch.0.node." + std::string(65, 'N') + ".type",
        // Name lists are exact.
        "goxlr.volume.Mic", "goxlr.volume.LineIn", "goxlr.volume.mics", "webcam.cam.foo",
        "webcam.cam.Pan", "webcam.cam.pan.manual", "elite.flying", "goxlr.fader.e.muted",
        "goxlr.preset.7.on", "goxlr.sample.d.top_left.playing",
        // OSC.
        "osc.text", "osc.num", "osc.num.a.b.c.d.e.f.g.h.i", "osc.bool.a", "osc.num.A",
        // Shape: one piece, empty, stray dots, case of literals, unknown prefixes.
        "obs", "", ".", "obs.", ".obs.streaming", "obs.streaming.", "obs..streaming",
        "OBS.streaming", "obs.Streaming", "nosuch.key", "obs.nosuchkey", "mixer.hw_count.x",
        "engine", "a.b.c.d.e.f.g.h.i.j.k.l", "webcam.cam.name.auto", "web.abc.de.num",
        "web.abcdefgh.num.", std::string("ts.away\0", 8), "ts.a.way",
    };
    for (const auto& key : cases) EXPECT_TRUE(key_kind(key).unknown()) << key;
}

TEST(KeyKind, HugePiecesAreUnknown) {
    // 65545 characters: as long as "connected" modulo 65536, with its first and last letters.
    std::string piece = "connected";
    // 9 + 65535 + 1 = 65545, which is 65536 + 9. A length cut to 16 bits would read as 9, the
    // length of "connected", and the key could then pass for "obs.connected".
    piece.append(65535, 'x');
    piece.push_back('d');
    EXPECT_TRUE(key_kind("obs." + piece).unknown());
    // Here the oversized piece comes first and a valid ending follows, so the length has to hold
    // for the prefix as well.
    std::string first(70000, 'o');
    first.append(".streaming");
    EXPECT_TRUE(key_kind(first).unknown());
    // The characters are all allowed in a "var" name, which leaves the length as the only reason
    // to refuse it.
    std::string name = "var.";
    name.append(70000, 'a');
    EXPECT_TRUE(key_kind(name).unknown());
}

TEST(KeyKind, EveryWebcamControlNameMakesBothKeys) {
    // Pins the number of controls, so that adding or removing one fails here and draws attention
    // to the keys that go with it.
    ASSERT_EQ(webcam_controls().size(), 11u);
    for (const WebcamControl& c : webcam_controls()) {
        // Each control yields two keys: the bare name holds its value as a number, and the same
        // key with ".auto" holds a bool.
        std::string base = "webcam.front_cam." + std::string(c.name);
        EXPECT_EQ(key_kind(base), kNum) << base;
        EXPECT_EQ(key_kind(base + ".auto"), kBool) << base;
    }
}

TEST(KeyKind, EveryEliteFlagAndGoxlrChannelIsKnown) {
    // The status flags as the documents list them, not as the code does.
    const char* flags[] = {"docked",      "landed",      "gear",         "shields",   "supercruise",
                           "flight_assist_off", "hardpoints", "lights", "scoop",   "silent",
                           "mass_locked", "fsd_charging", "low_fuel",    "overheating", "in_danger",
                           "interdicted", "analysis",    "night_vision"};
    // The loop below shows that each listed flag is known; the equal sizes catch a flag that was
    // added to the code but not to this list.
    EXPECT_EQ(kEliteStatusFlags.size(), std::size(flags));
    for (const char* f : flags) EXPECT_EQ(key_kind("elite." + std::string(f)), kBool) << f;
    // Near misses: a name not in the list, a capital, an extra piece, and a known flag with one
    // character too many.
    for (const char* f : {"flying", "Docked", "docked.x", "night_vision2"})
        EXPECT_TRUE(key_kind("elite." + std::string(f)).unknown()) << f;
    for (std::string_view ch : kGoxlrChannels) {
        // The channel table is lowered before the key is built, because keys accept lower case
        // only; "goxlr.volume.Mic" is among the unknown keys above.
        std::string lower;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (char c : ch) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(key_kind("goxlr.volume." + lower), kNum) << ch;
    }
}

TEST(WebcamControlByName, ExactLowerCaseNamesOnly) {
    const char* names[] = {"pan",        "tilt",     "zoom",       "focus",      "exposure",     "gain",
                           "contrast",   "sharpness", "brightness", "saturation", "white_balance"};
    for (const char* n : names) {
        const WebcamControl* c = webcam_control_by_name(n);
        // Ends the test on a null result, since the next line dereferences it.
        ASSERT_NE(c, nullptr) << n;
        EXPECT_EQ(c->name, n);
    }
    // The lookup neither trims nor folds case, and it does not accept the label's spelling: "white
    // balance" with a space finds nothing, although the control's label reads "White balance".
    for (const char* n : {"", "Pan", "pan ", "white balance", "whitebalance", "iris"})
        EXPECT_EQ(webcam_control_by_name(n), nullptr) << n;
    // Fixes the two ends of the table's order, which is not the order of the list above.
    EXPECT_EQ(webcam_controls().front().name, "zoom");
    EXPECT_EQ(webcam_controls().back().name, "gain");
    EXPECT_EQ(webcam_control_by_name("white_balance")->label, "White balance");
}
