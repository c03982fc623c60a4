/*
 * Checks which colour and icon a deck tile gets, and pins the tables those answers come from. The
 * first tests build small tiles as JSON and ask for their tint, icon and first action. The later
 * ones read the tints and looks documents, follow the references between them and compare the
 * looks entries with lists written out here, so a change to an entry or to the order of a list
 * must be made here as well.
 */
#include "deck/tints.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deck/looks.hpp"

namespace morvik {
namespace {

// A tile whose "down" list runs `verb` with `settings`, plus `more` members.
Json tile(std::string_view verb, std::string_view settings = "{}", std::string_view more = "") {
    // Doubled braces are literal ones to fmt. `more` lands right before "id", so it must be empty
    // or end in a comma.
    std::string text = fmt::format(R"({{{}"id":"t","triggers":{{"down":[{{"action":"{}","settings":{}}}]}}}})",
                                   more, verb, settings);
    // A wrongly built text ends the test here, as value() throws on an empty result.
    return json_parse(text).value();
}

TEST(Tints, ColoursAndIconsOfTheShippedTables) {
    struct Case {
        Json tile;
        // Counts for routes: "out" 1 and 4 under a count of 3, and 5 under a count of 6, each have
        // a colour of their own. icon_of is not given it.
        uint32_t hw;
        // A "style" tint wins when it is "#" and six hex digits, and comes back as written.
        // "#ABCDEG", "ABCDEF0" and "#ABC" fail that and fall back to the colour of the verb.
        std::optional<std::string> tint;
        // "opens" decides the icon ahead of the action: deck.next_page alone gives "page_next",
        // but "drawer" once the tile opens something.
        std::optional<std::string> icon;
    };
    const Json drawer = R"({"id":"d","opens":"drawer1"})"_json;
    // "from" beats the verb's family, so obs.scene from pack_photoshop is #EC4899 and not #3B82F6,
    // but it does not beat a verb with a colour of its own: morvik.persona.toggle keeps #A855F7
    // with "from" set to obs. An unknown "from" adds nothing. A route without a numeric "out" gets
    // #3DE0A0. A tile with no action, or a value that is not an object, gives neither colour nor
    // icon instead of an error.
    const std::vector<Case> cases = {
        {tile("morvik.mixer.toggle_mute"), 3, "#EF4444", std::nullopt},
        {tile("morvik.mixer.toggle_solo"), 3, "#F59E0B", "headphones"},
        {tile("morvik.mixer.toggle_route", R"({"out":1})"), 3, "#F59E0B", "route"},
        {tile("morvik.mixer.toggle_route", R"({"out":4})"), 3, "#A855F7", "route"},
        {tile("morvik.mixer.toggle_route"), 3, "#3DE0A0", "route"},
        {tile("morvik.mixer.toggle_route", R"({"out":"1"})"), 3, "#3DE0A0", "route"},
        {tile("morvik.mixer.toggle_route", R"({"out":7})"), 3, "#A3E635", "route"},
        {tile("morvik.mixer.toggle_route", R"({"out":100})"), 3, "#2DD4BF", "route"},
        {tile("morvik.mixer.toggle_route", R"({"out":5})"), 6, "#EF4444", "route"},
        {tile("morvik.mixer.set_volume"), 3, "#3DE0A0", std::nullopt},
        {tile("morvik.persona.toggle", "{}", R"("from":"obs",)"), 3, "#A855F7", std::nullopt},
        {tile("morvik.dsp.set_bypass"), 3, "#3DE0A0", std::nullopt},
        {tile("deck.next_page"), 3, "#2DD4BF", "page_next"},
        {tile("deck.go_page"), 3, "#2DD4BF", "page"},
        {tile("obs.scene"), 3, "#3B82F6", std::nullopt},
        {tile("obs.scene", "{}", R"("from":"pack_photoshop",)"), 3, "#EC4899", std::nullopt},
        {tile("sound.app_volume"), 3, "#22D3EE", std::nullopt},
        {tile("soundboard.play"), 3, "#22D3EE", std::nullopt},
        {tile("light.power"), 3, "#F59E0B", std::nullopt},
        {tile("foo.bar"), 3, std::nullopt, std::nullopt},
        {tile("foo.bar", "{}", R"("from":"midi",)"), 3, "#A3E635", std::nullopt},
        {tile("foo.bar", "{}", R"("from":"nope",)"), 3, std::nullopt, std::nullopt},
        {tile("mixer.toggle_mute"), 3, "#EF4444", std::nullopt},  // the look goes by the name alone
        {drawer, 3, "#2DD4BF", "drawer"},
        {tile("deck.next_page", "{}", R"("opens":"d",)"), 3, "#2DD4BF", "drawer"},
        {tile("obs.scene", "{}", R"("style":{"tint":"#abcdef"},)"), 3, "#abcdef", std::nullopt},
        {tile("obs.scene", "{}", R"("style":{"tint":"#ABCDEG"},)"), 3, "#3B82F6", std::nullopt},
        {tile("obs.scene", "{}", R"("style":{"tint":"ABCDEF0"},)"), 3, "#3B82F6", std::nullopt},
        {tile("obs.scene", "{}", R"("style":{"tint":"#ABC"},)"), 3, "#3B82F6", std::nullopt},
        {R"({"id":"n"})"_json, 3, std::nullopt, std::nullopt},
        {Json("not a tile"), 3, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tint_of(c.tile, c.hw), c.tint) << c.tile.dump();
        EXPECT_EQ(icon_of(c.tile), c.icon) << c.tile.dump();
    }
}

TEST(Tints, FirstAction) {
    // Returns a copy of the name, since the parsed tile is gone once the lambda returns.
    auto verb = [](const char* text) -> std::string {
        const Json tile = json_parse(text).value();
        const Json* a = first_action(tile);
        return a ? (*a)["action"].get<std::string>() : "none";
    };
    // An empty list is passed over. "down" comes before the value's "write", and both "double" and
    // "write" come before "hold", whatever their order in the text. A "write" that is not an
    // object, or "triggers" given as an array, counts as no action.
    EXPECT_EQ(verb(R"({"triggers":{"down":[],"hold":[{"action":"h"}]}})"), "h");
    EXPECT_EQ(verb(R"({"triggers":{"down":[],"hold":[{"action":"h"}],"double":[{"action":"d"}]}})"), "d");
    EXPECT_EQ(verb(R"({"triggers":{"down":[],"hold":[{"action":"h"}]},"value":{"write":{"action":"w"}}})"), "w");
    EXPECT_EQ(verb(R"({"triggers":{"down":[{"action":"x"}]},"value":{"write":{"action":"w"}}})"), "x");
    EXPECT_EQ(verb(R"({"triggers":{"down":[]},"value":{"write":"w"}})"), "none");
    EXPECT_EQ(verb(R"({"triggers":[[{"action":"x"}]]})"), "none");
}

TEST(Tints, LookupsAndTheDocuments) {
    EXPECT_EQ(hue_hex("teal"), "#2DD4BF");
    // Hue names match by exact case.
    EXPECT_EQ(hue_hex("Teal"), std::nullopt);
    // "soundboard.x" must not be taken for the "sound" family, although it starts with the same
    // letters.
    EXPECT_EQ(verb_integration("soundboard.x"), "soundboard");
    EXPECT_EQ(verb_integration("sound.app_volume"), "pc");
    EXPECT_EQ(verb_integration("ir.pit"), "iracing");
    EXPECT_EQ(verb_integration(""), std::nullopt);
    // Mixer verbs belong to no integration, yet tint_of colours them, so their colours do not come
    // through this lookup.
    EXPECT_EQ(verb_integration("mixer.toggle_mute"), std::nullopt);
    const Json& t = tints_document();
    // The sizes are exact, so adding or removing an entry means changing the number here too.
    EXPECT_EQ(t["integrations"].size(), 60u);
    EXPECT_EQ(t["verbs"].size(), 35u);
    EXPECT_EQ(t["hues"].size(), 9u);
    // every family points at an integration that has a hue with a colour
    for (const auto& [prefix, key] : t["verbs"].items()) {
        // Must stop the test on failure: the next line reads the same key with operator[] on a
        // const document, which has no defined result for a missing key.
        ASSERT_TRUE(t["integrations"].contains(key.get<std::string>())) << prefix;
        // Follows the whole chain: verb prefix to integration, integration to hue name, hue name
        // to hex colour.
        EXPECT_TRUE(hue_hex(t["integrations"][key.get<std::string>()].get<std::string>())) << prefix;
    }
    const Json& l = looks_document();
    EXPECT_EQ(l["themes"].size(), 7u);
    EXPECT_EQ(l["themes"][0]["id"], "obsidian");
    EXPECT_EQ(l["lights"].size(), 13u);
    EXPECT_EQ(l["presses"].size(), 10u);
    EXPECT_EQ(l["ambients"].size(), 3u);
    EXPECT_EQ(l["backgrounds"].size(), 9u);
    EXPECT_EQ(l["iris"].size(), 4u);
    // each theme's slot choices name entries of their lists, and the hues list matches the tints
    for (const auto& theme : l["themes"]) {
        // Pairs a theme's member with the list it picks from; the names differ, as "bg" picks from
        // "backgrounds".
        for (auto [slot, list] : {std::pair{"light", "lights"}, {"press", "presses"}, {"ambient", "ambients"},
                                  {"bg", "backgrounds"}}) {
            bool found = false;
            for (const auto& e : l[list]) found = found || e["id"] == theme[slot];
            EXPECT_TRUE(found) << theme["id"] << " " << slot;
        }
    }
    ASSERT_EQ(l["hues"].size(), 9u);
    // The looks list shows names with a capital, while hue_hex knows only the lower-case form, so
    // "Teal" is looked up as "teal".
    for (const auto& h : l["hues"]) EXPECT_EQ(hue_hex([&] { auto n = h["name"].get<std::string>(); n[0] = static_cast<char>(std::tolower(n[0])); return n; }()), h["hex"]);
}

TEST(Looks, EveryEntryOfEachListByName) {
    const Json& l = looks_document();
    // Each list as [id, name] in its order.
    auto pairs = [&](const char* list, const char* first = "id") {
        // A vector of pairs keeps the list's order, so the comparisons below fail on a moved entry
        // as well as on a missing, extra or renamed one.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : l[list]) out.emplace_back(e[first].get<std::string>(), e["name"].get<std::string>());
        return out;
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pairs("lights"), (Pairs{{"none", "No light"}, {"comet", "Comet"}, {"iridescent", "Iridescent"},
                                      {"twin", "Twin"}, {"chase", "Chase"}, {"sweep", "Sweep"}, {"drift", "Drift"},
                                      {"pulse", "Pulse"}, {"halo", "Halo"}, {"scanline", "Scanline"},
                                      {"edge", "Edge lit"}, {"corners", "Corners"}, {"spark", "Spark"}}));
    EXPECT_EQ(pairs("presses"), (Pairs{{"ripple", "Ripple"}, {"arcs", "Electric arcs"},
                                       {"surge", "Surge through the gaps"}, {"shockwave", "Shockwave"},
                                       {"sparks", "Sparks"}, {"wave", "Wave through the keys"},
                                       {"tilt", "Tilt toward the finger"}, {"squish", "Squish"},
                                       {"glitch", "Glitch"}, {"travel", "Key travel"}}));
    EXPECT_EQ(pairs("ambients"), (Pairs{{"none", "Nothing"}, {"current", "Power to what is lit"},
                                        {"data", "Data along the gaps"}}));
    EXPECT_EQ(pairs("backgrounds"), (Pairs{{"pools", "Light pools"}, {"caustics", "Caustics"}, {"aurora", "Aurora"},
                                           {"metal", "Brushed metal"}, {"haze", "Haze"}, {"grid", "Grid"},
                                           {"pcb", "Circuit board"}, {"stars", "Starfield"}, {"still", "Still"}}));
    // Hues are listed by "hex" in place of "id". The expected colours come from hue_hex, so this
    // checks names, order and agreement with the tints, not the hex values themselves.
    EXPECT_EQ(pairs("hues", "hex"), (Pairs{{*hue_hex("green"), "Green"}, {*hue_hex("cyan"), "Cyan"},
                                           {*hue_hex("violet"), "Violet"}, {*hue_hex("amber"), "Amber"},
                                           {*hue_hex("magenta"), "Magenta"}, {*hue_hex("red"), "Red"},
                                           {*hue_hex("blue"), "Blue"}, {*hue_hex("lime"), "Lime"},
                                           {*hue_hex("teal"), "Teal"}}));
    EXPECT_EQ(l["iris"], Json::parse(R"(["#7C3AED","#A855F7","#D946EF","#E879F9"])"));

    // The themes, member by member.
    const char* themes[][8] = {
        {"obsidian", "Obsidian", "Smoked glass lit from underneath.", "pools", "none", "ripple", "none", "#3DE0A0"},
        {"holo", "Holo", "Iridescent foil that turns as your finger moves.", "caustics", "iridescent", "sparks", "none",
         "#A855F7"},
        {"aurora", "Aurora", "Frosted glass over moving light. Lit keys fill like liquid.", "aurora", "none", "tilt",
         "none", "#3DE0A0"},
        {"studio", "Studio", "Soft-touch keys on machined aluminum, an LED in each.", "metal", "none", "travel", "none",
         "#F59E0B"},
        {"neon", "Neon", "Glass tubes on a dark wall. They strike when they light.", "haze", "none", "sparks", "none",
         "#EC4899"},
        {"hud", "HUD", "A tactical display. Cut corners, a lock-on, a shockwave.", "grid", "none", "shockwave", "data",
         "#22D3EE"},
        {"circuit", "Circuit", "Keys on a live board. A press arcs to its neighbors.", "pcb", "none", "arcs", "current",
         "#2DD4BF"},
    };
    // Stops the test on a different count, so the loop below never indexes past the end of the
    // document's themes.
    ASSERT_EQ(l["themes"].size(), std::size(themes));
    // Must stay in the column order of the table above, because the two are matched by index:
    // column 3 is "bg" and column 7 is "accent".
    const char* members[] = {"id", "name", "line", "bg", "light", "press", "ambient", "accent"};
    for (size_t i = 0; i < std::size(themes); ++i) {
        for (size_t m = 0; m < std::size(members); ++m)
            EXPECT_EQ(l["themes"][i][members[m]], themes[i][m]) << themes[i][0] << " " << members[m];
    }
}

}  // namespace
}  // namespace morvik
