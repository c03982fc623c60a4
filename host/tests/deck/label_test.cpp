/*
 * Checks how a label's text is split into literals and live values, how a single value is worded,
 * and how the pieces are put together from a state tree. The tests go in that order: pieces_of
 * parses a template, and the render tests feed its pieces to both the plain tree and the shared
 * handle, which must give the same text. The tree is moved into the handle, so a test that renders
 * from the bare tree does so first.
 */
#include "deck/label.hpp"

#include <gtest/gtest.h>

#include "state/state.hpp"

namespace morvik {
namespace {

// label_parse answers in two layers: an error, or an optional that is empty when the text reads no
// values. Both must be filled here; if not, the test is marked failed and an empty list goes back.
LabelPieces pieces_of(std::string_view text) {
    auto r = label_parse(text);
    EXPECT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_TRUE(r && *r) << text;
    return r && *r ? **r : LabelPieces{};
}

TEST(LabelParse, PiecesPlainTextAndErrors) {
    auto plain = label_parse("no braces } here");
    ASSERT_TRUE(plain);
    // Success with an empty optional: a } without a { before it is ordinary text, so there is
    // nothing live to render.
    EXPECT_FALSE(*plain);

    // Spaces inside the braces are dropped from the key, while those outside belong to the
    // literals.
    EXPECT_EQ(pieces_of("Scene: { obs.scene } now"),
              (LabelPieces{{false, "Scene: "}, {true, "obs.scene"}, {false, " now"}}));
    // Values that touch get no empty literal between them, and the spare } at the end becomes a
    // literal of its own.
    EXPECT_EQ(pieces_of("{var.a}{var.b}}"), (LabelPieces{{true, "var.a"}, {true, "var.b"}, {false, "}"}}));

    std::string eight, nine;
    for (int i = 0; i < 8; ++i) eight += "{var.v" + std::to_string(i) + "}";
    nine = eight + "{obs.scene}";
    EXPECT_EQ(pieces_of(eight).size(), 8u);

    struct Case {
        std::string text;
        std::string error;
    };
    // Faults are reported from left to right: in the last row the unknown "bad" is named although
    // an unclosed { follows. The `nine` row holds good keys alone, so the count is what fails it.
    const std::vector<Case> cases = {
        {"a {obs.scene", "a { in the label has no } to close it"},
        {"a {", "a { in the label has no } to close it"},
        {"}{", "a { in the label has no } to close it"},
        {"{}", R"(its label reads "", which is nothing Morvik Deck knows)"},
        {"{ nope.key }", R"(its label reads "nope.key", which is nothing Morvik Deck knows)"},
        {"{mixer.ch.1.peak_db}",
         R"(its label reads "mixer.ch.1.peak_db", a meter; a label shows settings and names, which change when they do)"},
        {nine, "a label reads at most 8 live values"},
        {"{obs.scene} {bad} {", R"(its label reads "bad", which is nothing Morvik Deck knows)"},
    };
    for (const auto& c : cases) {
        auto r = label_parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(LabelValueText, Table) {
    struct Case {
        const char* key;
        std::optional<Json> value;
        const char* text;
    };
    // Decibels at or below -60 read as -inf, yet -59.5 rounds to a plain -60. Halves go away from
    // zero: 0.005 is 0.5% and shows 1%, 2.25 shows 2.3. Whole numbers drop the fraction, so -0.0
    // shows 0, while -0.04 keeps its sign as -0.0. Numbers beyond the signed 64-bit range stop at
    // its ends.
    const Case cases[] = {
        {"var.count", std::nullopt, "0"},
        {"var.count", Json(), "0"},
        {"obs.scene", std::nullopt, "--"},
        {"obs.scene", Json(), "--"},
        {"obs.live", true, "On"},
        {"obs.live", false, "Off"},
        {"x_db", -60, "-inf dB"},
        {"x_db", -75.5, "-inf dB"},
        {"x_db", -59.5, "-60 dB"},
        {"x_db", -3.4, "-3 dB"},
        {"x_db", 6u, "6 dB"},
        {"x.volume", 0.5, "50%"},
        {"x.volume", 0.005, "1%"},
        {"x.volume", 0.004, "0%"},
        {"x.n", 3u, "3"},
        {"x.n", -7, "-7"},
        {"x.n", 3.0, "3"},
        {"x.n", -0.0, "0"},
        {"x.n", 2.25, "2.3"},
        {"x.n", 2.96, "3.0"},
        {"x.n", -0.04, "-0.0"},
        {"x.n", -2.25, "-2.3"},
        {"x.n", 1e20, "9223372036854775807"},
        {"x.n", -1e20, "-9223372036854775808"},
        {"x.n", 18446744073709551615ull, "9223372036854775807"},
        {"x.t", "Live {now}", "Live {now}"},
        {"x.a", Json::array({1, 2}), "[1,2]"},
        {"x.o", Json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
        {"x.volume_db", "text", "text"},  // the number rules are for numbers only
    };
    for (const auto& c : cases) {
        // A missing value is passed as a null pointer, a JSON null as a pointer to one; the table
        // expects the same text for both.
        EXPECT_EQ(label_value_text(c.key, c.value ? &*c.value : nullptr), c.text)
            << c.key << " " << (c.value ? c.value->dump() : "none");
    }
}

TEST(LabelRender, FromTheTreeAndTheSharedHandle) {
    StateTree t = state_new();
    state_set(t, "obs.scene", "Intro");
    state_set(t, "mixer.ch.1.volume", 0.417);
    state_set(t, "mixer.ch.2.volume", 0u);
    state_set(t, "mixer.ch.3.volume", "odd");
    state_set(t, "mixer.ch.4.volume", 0.9);
    state_set(t, "mixer.ch.4.volume_db", -1.0);
    auto pieces = pieces_of(
        "{obs.scene}|{var.count}|{obs.preview}|{mixer.ch.1.volume_db}|{mixer.ch.2.volume_db}|"
        "{mixer.ch.3.volume_db}|{mixer.ch.4.volume_db}|{mixer.ch.1.volume}");
    // Channel 1 has no volume_db, so its decibels come from its volume; a volume of 0 gives -inf
    // and one that is not a number gives --. Channel 4 has both, and the stored -1 is used rather
    // than one worked out from 0.9. An unset variable reads 0, another unset key --.
    const std::string want = "Intro|0|--|-20 dB|-inf dB|--|-1 dB|42%";
    EXPECT_EQ(label_render(pieces, t), want);

    SharedState shared(std::move(t));
    EXPECT_EQ(label_render_shared(pieces, shared), want);
    EXPECT_EQ(label_state_value(shared, "obs.scene"), Json("Intro"));
    EXPECT_EQ(label_state_value(shared, "obs.none"), std::nullopt);
}

// A label shows at most its first 200 characters, whatever the values it
// reads hold: a name of megabytes costs each surface no more than that.
TEST(LabelRender, CutToItsFirstCharacters) {
    const std::string long_name = std::string(150, 'a') + "\u00e9" + std::string(4 << 20, 'b');
    const std::string plain(220, 'x');
    struct Case {
        std::string template_text;
        std::string want;
    };
    // Room is counted in characters over the whole label: "Scene: " takes 7, then 150 a, one é and
    // 42 b make 200. In the second row "Intro/" takes 6, which leaves 43 b.
    const Case cases[] = {
        // A long value: cut within it, a character of two bytes counted once.
        {"Scene: {obs.scene}!", "Scene: " + std::string(150, 'a') + "\u00e9" + std::string(42, 'b')},
        // Values after the room is used add nothing; short ones are whole.
        {"{obs.preview}/{obs.scene}", "Intro/" + std::string(150, 'a') + "\u00e9" + std::string(43, 'b')},
        // A literal of the user's own is cut alike.
        {plain + "{obs.preview}", std::string(200, 'x')},
        // Exactly 200 characters stay whole.
        {std::string(195, 'y') + "{obs.preview}", std::string(195, 'y') + "Intro"},
    };
    StateTree t = state_new();
    state_set(t, "obs.scene", long_name);
    state_set(t, "obs.preview", "Intro");
    SharedState shared(std::move(t));
    for (const Case& c : cases) {
        const LabelPieces pieces = pieces_of(c.template_text);
        EXPECT_EQ(label_render_shared(pieces, shared), c.want) << c.template_text.substr(0, 40);
        // Renders again from the tree inside the handle, so the cut is held to the same place on
        // both paths.
        shared.with([&](StateTree& tree) { EXPECT_EQ(label_render(pieces, tree), c.want); });
    }
}

}  // namespace
}  // namespace morvik
