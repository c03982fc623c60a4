/*
 * Checks the JSON preview built for a generated page from a page record and a persona snapshot.
 * One helper fills the record from a kind and settings text, and the other runs a fresh state
 * tree, with or without a catalogue, through persona_snapshot. Mixer and persona pages must give a
 * view object, and other kinds an empty result.
 */
#include "pages/preview.hpp"

#include <gtest/gtest.h>

#include "pages/mixer_page.hpp"
#include "pages/persona.hpp"
#include "state/state.hpp"

namespace morvik {
namespace {

// The default settings argument is JSON text, so a page made without settings holds a JSON null.
Page page(std::string kind, const char* settings = "null") {
    Page p;
    p.page_id = "g";
    p.name = "Generated";
    p.kind = std::move(kind);
    p.settings = json_parse(settings).value();
    return p;
}

// A null pointer leaves the topic unset, so the snapshot has no catalogue. That differs from
// passing "{}", which gives an empty one.
PersonaSnapshot snapshot(const char* catalog) {
    StateTree t = state_new();
    if (catalog) t.engine_topics["persona_catalog"] = json_parse(catalog).value();
    return persona_snapshot(t);
}

TEST(PagePreview, MixerPage) {
    PersonaSnapshot s = snapshot(nullptr);
    s.hw_output_count = 6;
    // Hiding channels 0 to 5 leaves only channel 6, which is why the first tile belongs to it.
    auto view = generated_page_preview(page("mixer", R"({"hide_inputs":[0,1,2,3,4,5]})"), s);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["kind"], "mixer");
    EXPECT_EQ((*view)["flow"], "rows");
    EXPECT_EQ((*view)["note"], "");
    EXPECT_EQ((*view)["sections"], mixer_sections());
    EXPECT_EQ((*view)["held"], Json::object());
    EXPECT_FALSE(view->contains("size"));
    // One channel strip with its 12 routes, then 12 output strips.
    const Json& tiles = (*view)["tiles"];
    // The channel strip has 3 controls of its own plus 12 routes, which makes 15. Each of the 12
    // output strips has 2 tiles, which makes 24.
    ASSERT_EQ(tiles.size(), 15u + 24u);
    EXPECT_EQ(tiles[0]["id"], "mixer_in_6_fader");
    EXPECT_EQ(tiles[0]["opens"], "mixer_in_6_routes");  // kept members are written too
    EXPECT_EQ(tiles.back()["id"], "mixer_out_11_mute");
    EXPECT_EQ(tiles[3]["triggers"]["down"][0]["v"], 1);
}

TEST(PagePreview, PersonaPage) {
    const char* catalog = R"({"voices":[{"id":"alto","category":"fx"}],"categories":[{"id":"fx","label":"Effects"}]})";
    auto view = generated_page_preview(page("persona", R"({"channel":2,"size":"small"})"), snapshot(catalog));
    ASSERT_TRUE(view);
    // The whole object is compared, so an extra or missing member fails too. Channel 2 shows as
    // "INPUT 3" on the badge but stays 2 in the state keys and action settings. The voice has no
    // label, so its id is used.
    EXPECT_EQ(*view, json_parse(R"({
        "kind":"persona","flow":"wrap","note":"","size":"small","held":{},
        "sections":[{"section_id":"persona_cat_fx","name":"Effects"}],
        "tiles":[
          {"id":"persona_power","kind":"button","style":{"label":"","badge":"INPUT 3"},
           "label_from":"persona.ch.2.voice_name",
           "triggers":{"down":[{"action":"morvik.persona.toggle","v":1,"settings":{"ch":2}}]},
           "feedback":[{"when":"persona.ch.2.enabled","set":{"on":true}}]},
          {"id":"persona_alto","kind":"button","section":"persona_cat_fx",
           "style":{"label":"alto","voice":"alto","hue":"#7C3AED"},
           "triggers":{"down":[{"action":"morvik.persona.toggle","v":1,"settings":{"ch":2,"voice":"alto"}}]},
           "feedback":[{"when":"persona.ch.2.voice.alto.on","set":{"on":true}}]}]})").value());

    for (const char* settings : {"null", R"({"size":"medium"})", R"({"size":"Large"})"})
        EXPECT_EQ((*generated_page_preview(page("persona", settings), snapshot(catalog)))["size"], "medium") << settings;
}

TEST(PagePreview, PersonaPageWithoutACatalogue) {
    auto view = generated_page_preview(page("persona"), snapshot(nullptr));
    ASSERT_TRUE(view);
    // Even the power button, which names no voice, is left out when there is no catalogue.
    EXPECT_EQ((*view)["tiles"], Json::array());
    EXPECT_TRUE((*view)["sections"].is_null());
    EXPECT_TRUE(view->contains("sections"));
    EXPECT_EQ((*view)["note"], "Update Morvik to use voices from your phone.");
    EXPECT_EQ((*view)["held"], Json::object());
}

TEST(PagePreview, OtherKindsHaveNone) {
    // Kinds are matched exactly: a capital letter or a trailing space is enough to get no preview.
    for (const char* kind : {"Mixer", "custom", "persona ", ""}) EXPECT_FALSE(generated_page_preview(page(kind), snapshot("{}"))) << kind;
}

}  // namespace
}  // namespace morvik
