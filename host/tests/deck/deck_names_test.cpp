#include "deck/deck_names.hpp"

#include <gtest/gtest.h>

#include "deck/deck.hpp"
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
