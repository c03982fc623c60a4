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

// A deck from before decks carried their records, made where "intro" held
// the plain key: its "Intro" tile binds the tagged key of "Intro", and its
// status tile the plain key. A tagged key names the name it was made for,
// so that tile moves to this PC's key for "Intro" whatever this PC's list
// gave the slug, and the plain binding, made for another name, is read as
// made for the name that is the slug itself. That reading is a guess: where
// this PC has no record yet, nothing is recorded and its lists decide.
TEST(DeckKeys, ATaggedBindingOfAnOlderDeckTellsItsNameBeforeAnyList) {
    const std::string intro_tag = key_name_tag("Intro");
    const std::string lower_tag = key_name_tag("intro");
    const std::string intro_tagged = "intro__" + intro_tag;
    const std::string lower_tagged = "intro__" + lower_tag;
    struct Case {
        const char* name;
        std::vector<std::string> listed_before;  // this PC's list before the deck came
        bool status_tile;
        std::string intro_label, status_label, holder;
        bool recorded = true;  // whether the deck carries a record once settled
    };
    const Case cases[] = {
        {"\"Intro\" listed alone", {"Intro"}, true, "{obs.scene.intro.name}", "{obs.scene." + lower_tagged + ".name}",
         intro_tag},
        {"both listed together", {"Intro", "intro"}, true, "{obs.scene." + intro_tagged + ".name}",
         "{obs.scene.intro.name}", lower_tag},
        {"\"Intro\" alone, no status tile", {"Intro"}, false, "{obs.scene.intro.name}", "", intro_tag},
        {"\"intro\" listed alone", {"intro"}, true, "{obs.scene." + intro_tagged + ".name}",
         "{obs.scene.intro.name}", lower_tag},
        {"nothing listed yet", {}, true, "{obs.scene." + intro_tagged + ".name}", "{obs.scene.intro.name}",
         lower_tag, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key_memory_reset_for_tests();
        if (!c.listed_before.empty()) (void)dk_segment(c.listed_before, c.listed_before.front());
        Json tiles = Json::array({dk_tile("intro", "{obs.scene." + intro_tagged + ".name}")});
        if (c.status_tile) tiles.push_back(dk_tile("status", "{obs.scene.intro.name}"));
        tiles[0]["feedback"] = {{{"when", "obs.scene." + intro_tagged + ".live"}, {"set", {{"icon", "x"}}}}};
        Deck deck = dk_deck(tiles);
        (void)deck_keys_settle(deck);
        EXPECT_EQ(dk_label(deck, "intro"), c.intro_label);
        EXPECT_EQ(deck.pages[0].tiles[0].feedback.at(0).when,
                  c.intro_label.substr(1, c.intro_label.size() - 7) + ".live");
        if (c.status_tile) {
            EXPECT_EQ(dk_label(deck, "status"), c.status_label);
        }
        const auto held = deck.extra.find("key_holders");
        EXPECT_EQ(held == deck.extra.end() ? Json() : held->second,
                  c.recorded ? Json::array({Json::array({"obs.scene", "intro", c.holder})}) : Json());
        EXPECT_EQ(key_memory_find("obs.scene", "intro").has_value(), c.recorded);
        EXPECT_FALSE(deck_keys_settle(deck).changed);
        // This PC's list, with both names, keys them as the deck now binds them.
        EXPECT_EQ(dk_segment({"Intro", "intro"}, "Intro"), c.holder == intro_tag ? "intro" : intro_tagged);
        EXPECT_EQ(dk_segment({"Intro", "intro"}, "intro"), c.holder == lower_tag ? "intro" : lower_tagged);
    }
}

// An older deck made where "Cam Left" held the plain key and "cam left" the
// tagged one: its status tile binds the plain key (no step), a tile beside
// it the tagged key of "cam left". Settled on a PC whose lists named none
// of them yet, the plain binding could have been made for any name of that
// slug but "cam left", so nothing is recorded; the first list then gives
// the plain key to the name it lists, and the deck carries that record.
TEST(DeckKeys, AnOlderDecksPlainBindingIsNotRecordedForAGuessedName) {
    struct Case {
        const char* holder;  // the name that held the plain key where the deck was made
        const char* other;   // the name the deck binds tagged
        std::string slug;
    };
    const Case cases[] = {{"Cam Left", "cam left", "cam_left"}, {"Starting Soon", "Starting soon", "starting_soon"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        key_memory_reset_for_tests();
        const std::string plain = "obs.scene." + c.slug;
        const std::string tagged = "obs.scene." + key_segment(c.other, true);
        Json tiles = Json::array({dk_tile("status", "{" + plain + ".name}"),
                                  dk_tile("other", "{" + tagged + ".name}", c.other)});
        tiles[0]["feedback"] = {{{"when", plain + ".live"}, {"set", {{"icon", "x"}}}}};
        Deck deck = dk_deck(tiles);
        (void)deck_keys_settle(deck);
        EXPECT_EQ(dk_label(deck, "status"), "{" + plain + ".name}");
        EXPECT_EQ(deck.pages[0].tiles[0].feedback.at(0).when, plain + ".live");
        EXPECT_EQ(dk_label(deck, "other"), "{" + tagged + ".name}");
        EXPECT_FALSE(deck.extra.contains("key_holders")) << deck.extra.at("key_holders");
        EXPECT_FALSE(key_memory_find("obs.scene", c.slug).has_value());
        // This PC's OBS lists the name the status tile was made for.
        EXPECT_EQ(dk_segment({c.holder}, c.holder), c.slug);
        EXPECT_TRUE(deck_keys_settle(deck).changed);
        EXPECT_EQ(dk_label(deck, "status"), "{" + plain + ".name}");
        EXPECT_EQ(dk_label(deck, "other"), "{" + tagged + ".name}");
        EXPECT_EQ(deck.extra.at("key_holders"), Json::array({Json::array({"obs.scene", c.slug, key_name_tag(c.holder)})}));
        EXPECT_EQ(dk_segment({c.holder, c.other}, c.other), key_segment(c.other, true));
    }
}

}  // namespace
}  // namespace morvik
