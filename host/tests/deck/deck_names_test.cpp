#include "deck/deck_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "deck/deck.hpp"
#include "deck/key_memory.hpp"
#include "deck/verb_family.hpp"

namespace morvik {
namespace {

TEST(Slug, Table) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"Main Scene", "main_scene"},
        {"  --Hello,  World!! ", "hello_world"},
        {"Scene 1", "scene_1"},
        {"Caf\u00e9 \u00dcn\u00efcode", "caf_n_code"},
        {"\u00c0B", "b"},
        {"\u0130x", "i_x"},             // İ lower-cases to i + U+0307
        {"\u212Aelvin", "kelvin"},       // the Kelvin sign is a k
        {"", "x"},
        {"___", "x"},
        {"!!!", "x"},
        {"A\xff" "B", "a_b"},
        {"OBS  Studio\t\u2014 Live", "obs_studio_live"},
    };
    for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
    EXPECT_EQ(slug(std::string(100, 'a')), std::string(48, 'a'));
    std::string a47(47, 'a'), a48(48, 'a');
    EXPECT_EQ(slug(a47 + " b"), a47);  // the cut ends on "_"
    EXPECT_EQ(slug(a48 + "b"), a48);
}

// Plain ASCII names take a shorter path; a trailing "\u00e9" (never part of
// a slug, and dropped as a trailing separator) sends the same name down the
// Unicode one. Every ASCII byte, at the start, inside, at the end and at
// the 48-character cut, must come out the same both ways.
TEST(Slug, AsciiNamesSlugAsTheUnicodePathDoes) {
    const std::string a47(47, 'a');
    for (int b = 0; b < 0x80; ++b) {
        const std::string c(1, static_cast<char>(b));
        for (const std::string& name : {c, c + "Ab", "Ab" + c, "Ab" + c + "Cd", " " + c + " ", a47 + c + "Z",
                                        a47 + "Q" + c, c + c + c}) {
            EXPECT_EQ(slug(name), slug(name + "\u00e9")) << b << " in " << name;
        }
    }
    EXPECT_EQ(slug("ABC Def_9"), "abc_def_9");
}

bool is_key_part(const std::string& s) {
    return !s.empty() && s.size() <= 48 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

TEST(KeySegment, UniqueWholeNamesKeepTheirSlug) {
    for (const char* name : {"Main Scene", "Scene 1", "mic", "sensor.kitchen_temperature", "", "!!!"})
        EXPECT_EQ(key_segment(name), slug(name)) << name;
    const std::string a48(48, 'a');
    EXPECT_EQ(key_segment(a48), a48);
    EXPECT_EQ(key_segment(std::string(47, 'a') + " "), std::string(47, 'a'));  // a trailing blank is not a cut
}

// The two long ids of one Home Assistant device, and long names that differ
// only past the cut: each gets the head of its slug, "__" and a tag of its
// own, the same every time and whatever else is listed.
TEST(KeySegment, CutNamesGetATagOfTheWholeName) {
    const std::string t = "sensor.aqara_temperature_and_humidity_sensor_bedroom_temperature";
    const std::string h = "sensor.aqara_temperature_and_humidity_sensor_bedroom_humidity";
    ASSERT_EQ(slug(t), slug(h));  // the fault: one set of keys for both
    const std::string st = key_segment(t), sh = key_segment(h);
    EXPECT_NE(st, sh);
    for (const std::string& s : {st, sh}) {
        EXPECT_TRUE(is_key_part(s)) << s;
        EXPECT_LE(s.size(), 48u) << s;
        EXPECT_TRUE(s.starts_with("sensor_aqara_temperature_and_humidity__")) << s;
    }
    EXPECT_EQ(key_segment(t), st);
    EXPECT_EQ(KeySegments("ha.entity", std::vector<std::string>{h, t}).of(t), st);
    EXPECT_EQ(KeySegments("ha.entity", std::vector<std::string>{t}).of(t), st);
    // One character past 48 is a cut; a head ending in a blank loses it.
    const std::string a48(48, 'a');
    EXPECT_EQ(key_segment(a48 + "b").substr(0, 40), std::string(38, 'a') + "__");
    EXPECT_EQ(key_segment(std::string(37, 'a') + " " + std::string(20, 'b')).substr(0, 39), std::string(37, 'a') + "__");
}

// Names met together for the first time: the one that is exactly its slug
// holds it, whatever the order; when none is, none does. Each keeps what it
// was given once the others are gone.
TEST(KeySegment, NamesSharingASlugAreToldApart) {
    struct Case {
        std::vector<std::string> names;
        std::vector<bool> plain;  // which keep their slug
    };
    const Case cases[] = {
        {{"Mic", "mic"}, {false, true}},              // the name that is its slug keeps it
        {{"mic", "Mic"}, {true, false}},              // whatever the order
        {{"Mic", "MIC"}, {false, false}},             // neither is: both tagged
        {{"MIC", "Mic"}, {false, false}},
        {{"my-mic", "my_mic", "My Mic"}, {false, true, false}},
        {{"Cam", "Mic"}, {true, true}},               // no share, no change
        {{"x", "", "!!!"}, {true, false, false}},     // nothing left: "x"
    };
    for (const Case& c : cases) {
        key_memory_reset_for_tests();
        KeySegments list("obs.scene", c.names);
        std::set<std::string> seen;
        for (size_t i = 0; i < c.names.size(); ++i) {
            const std::string s = list.of(c.names[i]);
            EXPECT_TRUE(is_key_part(s)) << s;
            EXPECT_TRUE(seen.insert(s).second) << "shared: " << s;
            EXPECT_EQ(s == slug(c.names[i]), c.plain[i]) << c.names[i] << " -> " << s;
            EXPECT_EQ(s.find("__") != std::string::npos, !c.plain[i]) << s;
        }
        for (const std::string& name : c.names)
            EXPECT_EQ(KeySegments("obs.scene", std::vector<std::string>{name}).of(name), list.of(name))
                << name << " listed alone";
    }
    // A name not listed gets what it would get listed: a verb about "Mic"
    // while "mic" is listed never reaches "mic"'s keys.
    key_memory_reset_for_tests();
    KeySegments one("obs.input", std::vector<std::string>{"mic"});
    EXPECT_NE(one.of("Mic"), "mic");
    EXPECT_EQ(one.of("Mic"), KeySegments("obs.input", std::vector<std::string>{"mic", "Mic"}).of("Mic"));
    EXPECT_TRUE(one.contains("mic"));
    EXPECT_FALSE(one.contains("Mic"));
    // Nothing listed takes the slug: the name as it would be listed alone,
    // and nothing is held for it.
    EXPECT_EQ(one.of("Cam"), "cam");
    EXPECT_EQ(KeySegments("obs.input", std::vector<std::string>{"CAM"}).of("CAM"), "cam");
}

// A deck binds keys: the name that was given the plain slug keeps it as
// others of that slug come and go, newcomers are tagged, and the tagged
// keep their tag once the holder is gone. Each kind of item holds its own
// slugs.
TEST(KeySegment, ANameKeepsTheKeyItWasFirstGiven) {
    auto seg = [](const char* kind, std::vector<std::string> names, const std::string& name) {
        return KeySegments(kind, names).of(name);
    };
    const std::string intro = key_segment("intro", true);  // "intro" tagged
    const std::string Intro = key_segment("Intro", true);
    ASSERT_NE(intro, "intro");
    ASSERT_NE(Intro, "intro");
    EXPECT_EQ(seg("obs.scene", {"Intro"}, "Intro"), "intro");
    EXPECT_EQ(seg("obs.scene", {"Intro", "intro"}, "Intro"), "intro");
    EXPECT_EQ(seg("obs.scene", {"intro", "Intro"}, "intro"), intro);
    EXPECT_EQ(seg("obs.scene", {"intro"}, "intro"), intro);  // the holder went
    EXPECT_EQ(seg("obs.scene", {"intro"}, "Intro"), "intro");  // a verb about it
    EXPECT_EQ(seg("obs.scene", {"Intro"}, "Intro"), "intro");  // back again
    // The reverse: met together, then one goes.
    EXPECT_EQ(seg("firebot.var", {"Score", "score"}, "Score"), key_segment("Score", true));
    EXPECT_EQ(seg("firebot.var", {"Score"}, "Score"), key_segment("Score", true));
    EXPECT_EQ(seg("firebot.var", {"score"}, "score"), "score");
    // Neither was its slug: both stay tagged alone, and a newcomer that is
    // its slug takes nothing from them.
    EXPECT_EQ(seg("obs.input", {"Mic", "MIC"}, "Mic"), key_segment("Mic", true));
    EXPECT_EQ(seg("obs.input", {"Mic"}, "Mic"), key_segment("Mic", true));
    EXPECT_EQ(seg("obs.input", {"Mic", "mic"}, "mic"), key_segment("mic", true));
    // Another kind is another list: "intro" holds its own slug there.
    EXPECT_EQ(seg("meld.scene", {"intro", "Intro"}, "intro"), "intro");

    // A list kept up one name at a time (rewards as they are redeemed).
    KeySegments list("twitch.reward");
    list.add("Hydrate");
    EXPECT_EQ(list.of("Hydrate"), "hydrate");
    list.add("Cam");
    list.add("Hydrate");  // listed already
    EXPECT_EQ(list.size(), 2u);
    list.add("HYDRATE");
    EXPECT_EQ(list.of("Hydrate"), "hydrate");
    EXPECT_EQ(list.of("HYDRATE"), key_segment("HYDRATE", true));
    list.remove("Hydrate");
    list.remove("Nope");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.of("HYDRATE"), key_segment("HYDRATE", true));
    // A cut name never takes the plain slug, so it holds nothing.
    const std::string a48(48, 'a');
    list.add(a48 + "b");
    list.add(a48);
    EXPECT_EQ(list.of(a48), a48);
    EXPECT_EQ(list.of(a48 + "b"), key_segment(a48 + "b"));
}

TEST(FileNames, SanitizeAndDeckIds) {
    EXPECT_EQ(sanitize_file_name("a/b:c?"), "a b c ");
    EXPECT_EQ(sanitize_file_name("Deck. "), "Deck. ");
    EXPECT_EQ(sanitize_file_name("x\ty"), "x y");
    EXPECT_EQ(sanitize_file_name("<>:\"/\\|?*"), "         ");
    EXPECT_EQ(sanitize_file_name("\u00e9\u0085\x7f"), "\u00e9  ");  // U+0085 and DEL are controls

    for (std::string ok : {std::string(64, 'a'), std::string("_"), std::string("007"), std::string("dk_0123456789ab")}) {
        EXPECT_TRUE(is_deck_id(ok)) << ok;
        EXPECT_TRUE(deck_id_check(ok));
    }
    for (std::string bad : {std::string(), std::string(65, 'a'), std::string("My_deck"), std::string("my-deck"),
                            std::string("deck.1"), std::string("d\u00e9ck"), std::string("a b")}) {
        EXPECT_FALSE(is_deck_id(bad)) << bad;
    }
    EXPECT_EQ(deck_id_check("../x").error().message(), R"(deck id "../x" is not 1 to 64 of a-z, 0-9 and _)");
    EXPECT_EQ(deck_id_check("a\"b\\c\n\r\t").error().message(),
              R"(deck id "a\"b\\c\n\r\t" is not 1 to 64 of a-z, 0-9 and _)");
    EXPECT_EQ(deck_id_check(std::string("a\0\x1b", 3)).error().message(),
              R"(deck id "a\0\u{1b}" is not 1 to 64 of a-z, 0-9 and _)");
    // printable letters stay; other unprintable characters and stray bytes become escapes
    EXPECT_EQ(debug_quote("d\u00e9ck\u00a0\u200b\x7f\u0085\xff "), "\"d\u00e9ck" R"(\u{a0}\u{200b}\u{7f}\u{85}\u{fffd} ")");
}

TEST(VerbFamily, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"morvik.mixer.toggle_mute", "mixer.toggle_mute"},
        {"morvik.persona.toggle", "persona.toggle"},
        {"morvik.dsp.set_bypass", "dsp.set_bypass"},
        {"mixer.toggle_mute", std::nullopt},
        {"morvik.obs.scene", std::nullopt},
        {"morvik.", std::nullopt},
        {"soundboard.play", "soundboard.play"},
        {"sound.volume", "sound.volume"},
        {"logic.run_flow", "logic.run_flow"},
        {"ir.pit", "ir.pit"},
        {"Obs.scene", std::nullopt},
        {"obs", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, want] : cases) {
        auto got = verb_family(id);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << id;
    }
    // every family is known by its own prefix, and no prefix begins another
    for (auto p : kVerbFamilies) {
        EXPECT_TRUE(verb_family(std::string(p) + "x")) << p;
        for (auto q : kVerbFamilies) {
            if (p != q) {
                EXPECT_FALSE(q.starts_with(p)) << p << " " << q;
            }
        }
    }
}

}  // namespace
}  // namespace morvik
