/*
 * Checks the generated Persona page: a voice catalogue and page settings go in, and ordered tiles,
 * a section list and a note come out. Given a catalogue, the page starts with one tile for the
 * chosen channel, then favourites, then voices by category, with a More section for voices that
 * have no usable category. The tests mostly compare tile and section ids through small helpers,
 * and whole JSON for a few tiles. Other cases cover how the channel is picked, which catalogue
 * entries are dropped and which tiles are refused with a log line.
 */
#include "pages/persona_page.hpp"

#include <gtest/gtest.h>

#include "pages/persona.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

// A null pointer leaves the catalogue unset, which is a different case from the text "null", a
// catalogue holding a JSON null. Channel names are filled in because the channel tile's badge is
// made from them.
PersonaSnapshot with_catalog(const char* catalog) {
    PersonaSnapshot s;
    for (uint32_t n = 0; n < kMixerChannels; ++n) s.channel_names[n] = channel_default_name(n);
    if (catalog) s.catalog = json_parse(catalog).value();
    return s;
}

std::vector<std::string> persona_ids(const PersonaTiles& p) {
    std::vector<std::string> out;
    for (const auto& t : p.tiles) out.push_back(t.id);
    return out;
}

std::vector<std::string> section_ids(const PersonaTiles& p) {
    std::vector<std::string> out;
    for (const auto& s : p.sections) out.push_back(s.at("section_id"));
    return out;
}

PersonaPageSettings settings(const char* text) { return persona_page_settings(json_parse(text).value()); }

// The voices differ in how much they carry: bass lacks a name and a hue, and echo has no category
// either, so it lands under More.
constexpr const char* kVoices = R"({
    "voices":[{"id":"alto","name":"Alto","category":"fx","hue":"#aaBB01"},{"id":"bass","category":"fx"},
              {"id":"echo"}],
    "categories":[{"id":"fx","label":"Effects"}]})";

TEST(PersonaPage, WithoutACatalogueThereAreNoTiles) {
    PersonaTiles p = build_persona_tiles(with_catalog(nullptr), {});
    EXPECT_TRUE(p.tiles.empty());
    // Null here, against an empty array in the next test, tells a snapshot with no catalogue from
    // one whose catalogue has nothing usable.
    EXPECT_TRUE(p.sections.is_null());
    EXPECT_EQ(p.note, "Update Morvik to use voices from your phone.");
}

TEST(PersonaPage, AnEmptyOrOddCatalogueGivesTheChannelTileAlone) {
    // Parts of the wrong type count as empty: in the last text "voices" is an object and not a
    // list, and "categories" is a number.
    for (const char* cat : {"{}", "[]", "null", R"({"voices":{"id":"a"},"categories":5})"}) {
        PersonaTiles p = build_persona_tiles(with_catalog(cat), {});
        EXPECT_EQ(persona_ids(p), (std::vector<std::string>{"persona_power"})) << cat;
        EXPECT_EQ(p.sections, Json::array()) << cat;
        EXPECT_EQ(p.note, "") << cat;
    }
}

TEST(PersonaPage, SectionsAndTileOrder) {
    PersonaTiles p = build_persona_tiles(with_catalog(kVoices), {});
    EXPECT_EQ(p.sections, json_parse(R"([{"section_id":"persona_cat_fx","name":"Effects"},
                                         {"section_id":"persona_more","name":"More"}])").value());
    // Voices keep their catalogue order within fx, and echo comes last because More follows the
    // categories.
    EXPECT_EQ(persona_ids(p), (std::vector<std::string>{"persona_power", "persona_alto", "persona_bass", "persona_echo"}));

    // A voice tile as a deck file holds it.
    EXPECT_EQ(control_to_value(p.tiles[1]).value(), json_parse(R"({
        "id":"persona_alto","kind":"button","section":"persona_cat_fx",
        "style":{"label":"Alto","voice":"alto","hue":"#aaBB01"},
        "triggers":{"down":[{"action":"morvik.persona.toggle","v":1,"settings":{"ch":0,"voice":"alto"}}]},
        "feedback":[{"when":"persona.ch.0.voice.alto.on","set":{"on":true}}]})").value());
    // No name: the label is the id; no hue: the default.
    EXPECT_EQ(p.tiles[2].style->at("label"), "bass");
    EXPECT_EQ(p.tiles[2].style->at("hue"), "#7C3AED");
    // The same action without a voice is for the channel itself, so the lit state follows
    // "enabled" and not a voice. The tile belongs to no section, and its badge is the channel's
    // name in capitals.
    EXPECT_EQ(control_to_value(p.tiles[0]).value(), json_parse(R"({
        "id":"persona_power","kind":"button","style":{"label":"","badge":"INPUT 1"},
        "label_from":"persona.ch.0.voice_name",
        "triggers":{"down":[{"action":"morvik.persona.toggle","v":1,"settings":{"ch":0}}]},
        "feedback":[{"when":"persona.ch.0.enabled","set":{"on":true}}]})").value());
}

TEST(PersonaPage, Favourites) {
    // Only favourites, one of which is not in the catalogue.
    PersonaTiles only = build_persona_tiles(with_catalog(kVoices), settings(R"({"favorites":["bass","zz"],"show":"favorites"})"));
    EXPECT_EQ(section_ids(only), (std::vector<std::string>{"persona_favorites"}));
    EXPECT_EQ(persona_ids(only), (std::vector<std::string>{"persona_power", "persona_fav_bass"}));
    EXPECT_EQ(only.tiles[1].extra.at("section"), "persona_favorites");

    // Favourites first, and the voice again in its category.
    PersonaTiles both = build_persona_tiles(with_catalog(kVoices), settings(R"({"favorites":["bass"]})"));
    // The persona_fav_ prefix keeps the two tiles for bass apart; with a shared prefix they would
    // have the same id on one page.
    EXPECT_EQ(section_ids(both), (std::vector<std::string>{"persona_favorites", "persona_cat_fx", "persona_more"}));
    EXPECT_EQ(persona_ids(both), (std::vector<std::string>{"persona_power", "persona_fav_bass", "persona_alto",
                                                   "persona_bass", "persona_echo"}));

    // "show" favourites with none found: everything as usual.
    PersonaTiles none = build_persona_tiles(with_catalog(kVoices), settings(R"({"favorites":["zz"],"show":"favorites"})"));
    EXPECT_EQ(section_ids(none), (std::vector<std::string>{"persona_cat_fx", "persona_more"}));
}

TEST(PersonaPage, ChannelChoiceAndBadge) {
    PersonaSnapshot s = with_catalog("{}");
    // The visible, microphone and chosen channels get different numbers, so the result shows which
    // source won.
    s.first_visible = 5;
    s.first_mic = 1;
    s.only_mic = 1;
    s.channel_names[1] = "Straße mic";
    s.channel_names[4] = "Guest";
    // The channel tile is expected at index 0. The JSON is returned by value, so the temporary
    // tiles passed in may go once the call is done.
    auto power = [](const PersonaTiles& p) { return control_to_value(p.tiles.at(0)).value(); };

    // A channel in the settings wins over the snapshot: 4 is used although the microphone is on 1
    // and the first visible channel is 5.
    Json chosen = power(build_persona_tiles(s, settings(R"({"channel":4})")));
    EXPECT_EQ(chosen["triggers"]["down"][0]["settings"], json_parse(R"({"ch":4})").value());
    EXPECT_EQ(chosen["label_from"], "persona.ch.4.voice_name");
    EXPECT_EQ(chosen["style"]["badge"], "GUEST");

    Json mic = power(build_persona_tiles(s, {}));
    EXPECT_EQ(mic["feedback"][0]["when"], "persona.ch.1.enabled");
    // Capitals follow Unicode rules: ß becomes SS, which an ASCII conversion byte by byte would
    // not give.
    EXPECT_EQ(mic["style"]["badge"], "STRASSE MIC");

    // With only_mic cleared, first_mic decides. Once that is gone too, the first visible channel
    // is the last resort.
    s.only_mic.reset();
    s.first_mic = 2;
    EXPECT_EQ(power(build_persona_tiles(s, {}))["label_from"], "persona.ch.2.voice_name");
    s.first_mic.reset();
    EXPECT_EQ(power(build_persona_tiles(s, {}))["label_from"], "persona.ch.5.voice_name");
}

TEST(PersonaPage, VoiceAndCategoryRules) {
    // Voices of kind "ai" and voices with a lock_reason are dropped. The kind is matched exactly,
    // so caps with "AI" stays. Bad falls out for the capital in its id. A category with a space or
    // a capital does not cost the voice its tile but sends it to More.
    PersonaTiles p = build_persona_tiles(with_catalog(R"({
        "voices":[{"id":"ai1","kind":"ai"},{"id":"locked","lock_reason":"paused"},{"id":"caps","kind":"AI"},
                  {"id":"spaced","category":"a b"},{"id":"upper","category":"Fx"},{"id":"own","category":"extra"},
                  {"id":"Bad"},{"id":"g","hue":"#12345G"},{"id":"long_hue","hue":"#123456 "},
                  {"id":"fx1","category":"fx"},{"id":"fx1","category":"fx"}],
        "categories":[{"id":"empty","label":"Nobody"},{"id":"fx"},{"id":"fx","label":"Again"},{"id":"BAD"}]})"),
                                         settings(R"({"favorites":["ai1","caps"]})"));
    // The category called empty has no voices and gets no section. fx has no label, so its id
    // serves as the name, and the second fx entry does not replace it. extra is not in the
    // category list, yet a well-formed category on a voice is enough to open a section after the
    // listed ones.
    EXPECT_EQ(p.sections, json_parse(R"([{"section_id":"persona_favorites","name":"Favorites"},
                                         {"section_id":"persona_cat_fx","name":"fx"},
                                         {"section_id":"persona_cat_extra","name":"extra"},
                                         {"section_id":"persona_more","name":"More"}])").value());
    // The repeated fx1 makes one tile, and ai1 stays off the page even as a favourite.
    EXPECT_EQ(persona_ids(p), (std::vector<std::string>{"persona_power", "persona_fav_caps", "persona_fx1", "persona_own",
                                                "persona_caps", "persona_spaced", "persona_upper", "persona_g",
                                                "persona_long_hue"}));
    // A hue needs # and exactly six hex digits. G is not a hex digit and the trailing space makes
    // the other too long, so both voices keep their tiles but take the default hue.
    for (const auto& t : p.tiles)
        if (t.id == "persona_g" || t.id == "persona_long_hue") {
            EXPECT_EQ(t.style->at("hue"), "#7C3AED");
        }
}

TEST(PersonaPage, LongVoiceIdsLoseTheirTiles) {
    LogCapture log;
    // The lengths sit on either side of a 64-character limit on tile ids: persona_ is 8 long, so
    // 56 gives 64 and 57 gives 65. persona_fav_ is 12 long, so the same 56 gives 68 and is too
    // long as a favourite.
    const std::string id56(56, 'v');
    const std::string id57(57, 'w');
    std::string cat = R"({"voices":[{"id":")" + id56 + R"("},{"id":")" + id57 + R"("}]})";
    std::string set = R"({"favorites":[")" + id56 + R"("]})";
    PersonaTiles p = build_persona_tiles(with_catalog(cat.c_str()), settings(set.c_str()));
    EXPECT_EQ(persona_ids(p), (std::vector<std::string>{"persona_power", "persona_" + id56}));
    // The favourites section stays although its tile could not be made.
    EXPECT_EQ(section_ids(p), (std::vector<std::string>{"persona_favorites", "persona_more"}));
    // The 56-letter voice is logged once, for its favourite tile, although its plain tile is on
    // the page.
    EXPECT_EQ(log.matching("[pages] voice '" + id56 + "' left off the Persona page: its tile id would be too long").size(), 1u);
    EXPECT_EQ(log.matching("[pages] voice '" + id57 + "' left off the Persona page").size(), 1u);
}

TEST(PersonaPage, PushRefusesWhatTheReaderRefuses) {
    LogCapture log;
    std::vector<Control> tiles;
    // A bare JSON string is not a tile object, and the next one has an id yet still does not pass.
    // Both leave a log line and add nothing to the vector.
    push_persona_tile(tiles, Json("tile"));
    push_persona_tile(tiles, json_parse(R"({"id":"t","style":{},"pickup":"yes"})").value());
    EXPECT_TRUE(tiles.empty());
    EXPECT_EQ(log.matching("[pages] a generated Persona tile could not be built: ").size(), 2u);
}

}  // namespace
}  // namespace morvik
