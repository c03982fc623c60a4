/*
 * Checks how a state tree is reduced to the persona snapshot that the page builders read, and how
 * a persona page's settings are parsed. A snapshot case starts from a fresh tree, writes mixer
 * keys, engine topics or count fields into it, and compares what persona_snapshot returns. The
 * settings cases skip the tree and hand JSON straight to persona_page_settings. In both halves a
 * value of the wrong type or out of range is expected to give a default or an empty optional, not
 * a failure.
 */
#include "pages/persona.hpp"

#include <gtest/gtest.h>

#include "state/state.hpp"

namespace morvik {
namespace {

TEST(PersonaSnapshot, NoMixerKeysGivesDefaults) {
    StateTree t = state_new();
    PersonaSnapshot s = persona_snapshot(t);
    // Channel indices start at 0 but the labels start at 1, so channel 4 reads "Input 5". Channels
    // 5 and 6 have fixed names outside that numbering.
    EXPECT_EQ(s.channel_names[0], "Input 1");
    EXPECT_EQ(s.channel_names[4], "Input 5");
    EXPECT_EQ(s.channel_names[5], "Desktop");
    EXPECT_EQ(s.channel_names[6], "Communications");
    EXPECT_FALSE(s.only_mic);
    EXPECT_FALSE(s.first_mic);
    EXPECT_EQ(s.first_visible, 0u);
    EXPECT_TRUE(s.hidden_channels.empty());
    EXPECT_TRUE(s.hidden_outputs.empty());
    EXPECT_FALSE(s.catalog);
    EXPECT_EQ(s.hw_output_count, 3u);
    // Pending and seen are separate flags. A fresh tree is pending and not seen, and the tree's
    // snapshotted and engine_seen fields together turn both around.
    EXPECT_TRUE(s.engine_pending);
    EXPECT_FALSE(s.engine_seen);
    for (const auto& v : s.voice_ids) EXPECT_FALSE(v);
}

TEST(PersonaSnapshot, MicChannelsAndNames) {
    StateTree t = state_new();
    state_set(t, "mixer.ch.2.source", "mic");
    state_set(t, "mixer.ch.5.source", "mic");
    // The source is matched by exact case. Channel 1 has a lower index than 2, so it would become
    // first_mic if "Mic" counted.
    state_set(t, "mixer.ch.1.source", "Mic");
    state_set(t, "mixer.ch.2.name", "Rode");
    PersonaSnapshot two = persona_snapshot(t);
    // first_mic is the lowest matching index. only_mic and its name are filled only when exactly
    // one channel is a mic, and here 2 and 5 both are.
    EXPECT_EQ(two.first_mic, 2u);
    EXPECT_FALSE(two.only_mic);
    EXPECT_FALSE(two.only_mic_name);
    EXPECT_EQ(two.channel_names[2], "Rode");

    state_set(t, "mixer.ch.5.source", "line");
    PersonaSnapshot one = persona_snapshot(t);
    EXPECT_EQ(one.only_mic, 2u);
    EXPECT_EQ(one.first_mic, 2u);
    EXPECT_EQ(one.only_mic_name, "Rode");

    // A name that is not a string is ignored, with two different results: channel_names falls back
    // to the default "Input 3", while only_mic_name stays empty and does not borrow that default.
    state_set(t, "mixer.ch.2.name", 5);
    PersonaSnapshot numbered = persona_snapshot(t);
    EXPECT_EQ(numbered.only_mic, 2u);
    EXPECT_FALSE(numbered.only_mic_name);
    EXPECT_EQ(numbered.channel_names[2], "Input 3");
}

TEST(PersonaSnapshot, VisibilityOfChannelsAndOutputs) {
    StateTree t = state_new();
    state_set(t, "mixer.ch.0.visible", false);
    state_set(t, "mixer.ch.1.visible", false);
    state_set(t, "mixer.ch.3.visible", 0);  // not a boolean: visible
    state_set(t, "mixer.out.11.visible", false);
    // Outputs run from 0 to 11, so hiding 12 has no effect and hidden_outputs holds 11 alone.
    state_set(t, "mixer.out.12.visible", false);
    state_set(t, "mixer.out.4.visible", true);
    PersonaSnapshot s = persona_snapshot(t);
    EXPECT_EQ(s.first_visible, 2u);
    EXPECT_EQ(s.hidden_channels, (std::set<uint32_t>{0, 1}));
    EXPECT_EQ(s.hidden_outputs, (std::set<uint32_t>{11}));

    for (int n = 0; n < 7; ++n) state_set(t, "mixer.ch." + std::to_string(n) + ".visible", false);
    PersonaSnapshot all = persona_snapshot(t);
    // With all seven channels hidden, first_visible falls back to 0 even though 0 is in
    // hidden_channels. Callers can't take it as proof that the channel is visible.
    EXPECT_EQ(all.first_visible, 0u);
    EXPECT_EQ(all.hidden_channels.size(), 7u);
}

TEST(PersonaSnapshot, VoiceIdsFromTheEngineTopic) {
    StateTree t = state_new();
    // Index 1 appears twice and the later entry wins, giving "b". The rest are skipped: 7 and -1
    // are outside the channels, 2.0 is not an integer, and a null voice_id names no voice.
    t.engine_topics["persona_channels"] = json_parse(
        R"({"channels":[{"index":1,"voice_id":"a"},{"index":1,"voice_id":"b"},{"index":7,"voice_id":"c"},
            {"index":2.0,"voice_id":"d"},{"index":3,"voice_id":null},{"index":-1,"voice_id":"e"}]})").value();
    PersonaSnapshot s = persona_snapshot(t);
    for (size_t i = 0; i < s.voice_ids.size(); ++i) {
        if (i == 1) {
            EXPECT_EQ(s.voice_ids[i], "b");
        }
        else EXPECT_FALSE(s.voice_ids[i]) << i;
    }

    // An object in place of the channel list yields no voices at all. The earlier "b" does not
    // linger, because each snapshot is computed afresh from the tree.
    t.engine_topics["persona_channels"] = json_parse(R"({"channels":{"index":1}})").value();
    EXPECT_FALSE(persona_snapshot(t).voice_ids[1]);
}

TEST(PersonaSnapshot, CatalogueIsCopiedWhateverItsType) {
    StateTree t = state_new();
    t.engine_topics["persona_catalog"] = nullptr;
    PersonaSnapshot s = persona_snapshot(t);
    // A topic holding JSON null still counts as a catalogue that is present. Only a topic that was
    // not set leaves the optional empty, so callers must check the type as well as presence.
    ASSERT_TRUE(s.catalog);
    EXPECT_TRUE(s.catalog->is_null());

    t.engine_topics["persona_catalog"] = json_parse(R"({"voices":[{"id":"v"}]})").value();
    EXPECT_EQ(*persona_snapshot(t).catalog, t.engine_topics["persona_catalog"]);
}

TEST(PersonaSnapshot, HardwareOutputCountIsBoundedToOneToSix) {
    struct Case {
        std::optional<uint64_t> engine_outputs;
        std::optional<uint32_t> published;
        uint32_t deck;
        uint32_t want;
    };
    // The engine count includes six outputs that are not hardware, so 6 is taken off first: 9
    // gives 3, 12 gives 6 and 7 gives 1. A result outside 1 to 6, as from 6 or 13, is dropped. The
    // published count is tried next, then the deck's, each under the same range, and 3 is the last
    // resort.
    const std::vector<Case> cases = {
        {9, std::nullopt, 3, 3},   // the engine's own count wins
        {12, 2, 3, 6},
        {7, 5, 3, 1},
        {13, std::nullopt, 4, 4},  // too many outputs: falls through to the deck
        {13, 2, 4, 2},             // ... or the published count
        {6, std::nullopt, 5, 5},
        {std::nullopt, 0, 2, 2},   // counts outside 1 to 6 are never taken
        {std::nullopt, 4000000000u, 2, 2},
        {std::nullopt, std::nullopt, 0, 3},
        {std::nullopt, std::nullopt, 7, 3},
        {UINT64_MAX, std::nullopt, 3, 3},
    };
    for (const auto& c : cases) {
        StateTree t = state_new();
        t.engine_outputs = c.engine_outputs;
        t.published_hw_count = c.published;
        t.deck_hw_outputs = c.deck;
        // The failure text prints 0 for an absent count, so an empty optional and a real 0 look
        // alike there.
        EXPECT_EQ(persona_snapshot(t).hw_output_count, c.want)
            << c.engine_outputs.value_or(0) << " " << c.published.value_or(0) << " " << c.deck;
    }
}

TEST(PersonaSnapshot, IconsFrontAppAndEngineFlags) {
    StateTree t = state_new();
    // The word "default" means no icon of its own, so it reads back as an empty optional, as does
    // the number 3 on the next output.
    state_set(t, "mixer.out.0.icon", "default");
    state_set(t, "mixer.out.1.icon", 3);
    state_set(t, "mixer.out.2.icon", "");
    state_set(t, "mixer.out.11.icon", "speaker");
    state_set_front_app(t, "code");
    t.snapshotted = true;
    t.engine_seen = true;
    PersonaSnapshot s = persona_snapshot(t);
    EXPECT_FALSE(s.output_icons[0]);
    EXPECT_FALSE(s.output_icons[1]);
    EXPECT_EQ(s.output_icons[2], "");
    EXPECT_FALSE(s.output_icons[3]);
    EXPECT_EQ(s.output_icons[11], "speaker");
    EXPECT_EQ(s.front_app, "code");
    EXPECT_FALSE(s.engine_pending);
    EXPECT_TRUE(s.engine_seen);
}

TEST(PersonaSettings, ReadsEachSetting) {
    Json settings = json_parse(
        R"({"favorites":["a","a","B","","x_1",5],"channel":6,"show":"favorites","size":"large"})").value();
    PersonaPageSettings p = persona_page_settings(settings);
    // The second "a" is dropped as a repeat, and "B" and the number 5 are not accepted as ids.
    // Those that remain keep their order.
    EXPECT_EQ(p.favorites, (std::vector<std::string>{"a", "x_1"}));
    EXPECT_EQ(p.channel, 6u);
    EXPECT_TRUE(p.show_favorites);
    EXPECT_EQ(p.size, "large");

    // Channels 0 to 6 are valid, so 7 is the first one too high. The string "2" is not converted
    // to a number.
    for (const char* text : {R"({"channel":7})", R"({"channel":-1})", R"({"channel":2.5})", R"({"channel":"2"})"})
        EXPECT_FALSE(persona_page_settings(json_parse(text).value()).channel) << text;
    // Even "medium" gives no value here. The page preview fills that word in itself when size is
    // empty.
    for (const char* text : {R"({"size":"Small"})", R"({"size":"medium"})", R"({"size":1})"})
        EXPECT_FALSE(persona_page_settings(json_parse(text).value()).size) << text;
    EXPECT_FALSE(persona_page_settings(json_parse(R"({"show":"Favorites"})").value()).show_favorites);
    EXPECT_EQ(persona_page_settings(json_parse(R"({"size":"small"})").value()).size, "small");

    // Settings that are not an object are treated like empty ones, so every field keeps its
    // default.
    PersonaPageSettings none = persona_page_settings(Json("not settings"));
    EXPECT_TRUE(none.favorites.empty());
    EXPECT_FALSE(none.channel);
    EXPECT_FALSE(none.show_favorites);
    EXPECT_FALSE(none.size);
}

TEST(PersonaSettings, FavouritesStopAtTwoHundred) {
    Json favs = Json::array();
    for (int i = 0; i < 250; ++i) favs.push_back("v" + std::to_string(i));
    favs.insert(favs.begin(), std::string(65, 'a'));  // too long: skipped, not counted
    // The doubled braces build an object with one member, since the JSON library reads a pair that
    // starts with a string as a key and its value.
    PersonaPageSettings p = persona_page_settings(Json{{"favorites", favs}});
    // The cap applies to accepted entries and keeps the earliest: of 250 valid ids, v0 to v199
    // stay and the last 50 are dropped.
    ASSERT_EQ(p.favorites.size(), 200u);
    EXPECT_EQ(p.favorites.front(), "v0");
    EXPECT_EQ(p.favorites.back(), "v199");
}

TEST(PersonaSettings, DefaultChannelNames) {
    EXPECT_EQ(channel_default_name(0), "Input 1");
    EXPECT_EQ(channel_default_name(4), "Input 5");
    EXPECT_EQ(channel_default_name(5), "Desktop");
    EXPECT_EQ(channel_default_name(6), "Communications");
    // An index past the last channel is not rejected; it gets the last channel's name.
    EXPECT_EQ(channel_default_name(9), "Communications");
}

}  // namespace
}  // namespace morvik
