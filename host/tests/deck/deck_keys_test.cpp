#include "deck/deck_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "deck/key_memory.hpp"

namespace morvik {
namespace {

Deck dk_deck(const Json& tiles, const Json& holders = Json()) {
    Json doc{{"schema", 2},
             {"deck_id", "d1"},
             {"name", "D"},
             {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}};
    if (!holders.is_null()) doc["key_holders"] = holders;
    auto deck = deck_read(std::move(doc));
    EXPECT_TRUE(deck.has_value());
    return deck ? std::move(*deck) : Deck{};
}

Json dk_tile(const std::string& id, const std::string& label, const std::string& scene = "") {
    Json t{{"id", id}, {"kind", "button"}, {"label", label}};
    if (!scene.empty())
        t["triggers"] = {{"down", {{{"action", "obs.scene"}, {"v", 1}, {"settings", {{"scene", scene}}}}}}};
    return t;
}

std::string dk_label(const Deck& deck, const std::string& id) {
    for (const Control& c : deck.pages[0].tiles)
        if (c.id == id) return c.extra.at("label").get<std::string>();
    return "";
}

std::string dk_segment(std::vector<std::string> names, const std::string& name) {
    return KeySegments("obs.scene", names).of(name);
}

// A deck from before decks carried their records, on a PC that holds none:
// a tile whose step names its scene tells which name its keys were made
// for, before any list decides; a label alone tells nothing.
TEST(DeckKeys, ATilesStepTellsWhatAnOlderDeckWasMadeFor) {
    key_memory_reset_for_tests();
    Deck deck = dk_deck(Json::array({dk_tile("intro", "{obs.scene.intro.name}", "Intro"),
                                     dk_tile("cam", "{obs.scene.cam_left.name}")}));
    const DeckKeysSettled settled = deck_keys_settle(deck);
    EXPECT_TRUE(settled.changed);
    EXPECT_EQ(settled.moved, 0u);
    EXPECT_EQ(deck.extra.at("key_holders"), Json::parse(R"([["obs.scene", "intro", ")" + key_name_tag("Intro") + "\"]]"));
    // Settled again, it stays as it is.
    EXPECT_FALSE(deck_keys_settle(deck).changed);
    EXPECT_EQ(dk_segment({"intro", "Intro"}, "Intro"), "intro");
    EXPECT_EQ(dk_segment({"intro", "Intro"}, "intro"), key_segment("intro", true));
    // Nothing told "cam_left": the list decides (none of these is its slug),
    // and the deck carries what it decided from the next settling on.
    EXPECT_EQ(dk_segment({"Cam Left", "Cam-Left"}, "Cam Left"), key_segment("Cam Left", true));
    EXPECT_TRUE(deck_keys_settle(deck).changed);
    EXPECT_EQ(deck.extra.at("key_holders").size(), 2u);
}

// Where this PC gave the slug to another name than the deck's record says,
// the deck's bindings move to this PC's keys for the names they were made
// for, in every text (a label and a feedback rule alike); a slug the deck
// binds only for a name that did not hold it is held by none from then on.
TEST(DeckKeys, BindingsMoveToThisPcsKeysForTheirNames) {
    key_memory_reset_for_tests();
    ASSERT_EQ(dk_segment({"intro"}, "intro"), "intro");  // this PC met "intro" alone
    const std::string intro_tagged = key_segment("intro", true);
    const std::string big_tagged = key_segment("Big", true);
    Json tiles = Json::array({dk_tile("intro", "{obs.scene.intro.name} / {obs.scene.intro.live}"),
                              dk_tile("intro_new", "{obs.scene." + intro_tagged + ".name}"),
                              dk_tile("big", "{obs.scene." + big_tagged + ".name}")});
    tiles[0]["feedback"] = {{{"when", "obs.scene.intro.live"}, {"set", {{"icon", "x"}}}}};
    Deck deck = dk_deck(tiles, Json::array({Json::array({"obs.scene", "intro", key_name_tag("Intro")})}));
    const DeckKeysSettled settled = deck_keys_settle(deck);
    EXPECT_TRUE(settled.changed);
    const std::string intro_here = key_segment("Intro", true);
    EXPECT_EQ(dk_label(deck, "intro"), "{obs.scene." + intro_here + ".name} / {obs.scene." + intro_here + ".live}");
    EXPECT_EQ(deck.pages[0].tiles[0].feedback.at(0).when, "obs.scene." + intro_here + ".live");
    EXPECT_EQ(dk_label(deck, "intro_new"), "{obs.scene.intro.name}");
    EXPECT_EQ(dk_label(deck, "big"), "{obs.scene." + big_tagged + ".name}");
    EXPECT_EQ(deck.extra.at("key_holders"),
              Json::parse(R"([["obs.scene", "big", ""], ["obs.scene", "intro", ")" + key_name_tag("intro") + "\"]]"));
    EXPECT_EQ(dk_segment({"Big"}, "Big"), big_tagged);
    EXPECT_FALSE(deck_keys_settle(deck).changed);
}

}  // namespace
}  // namespace morvik
