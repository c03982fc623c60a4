// The VTube Studio group: row names from the loaded model, the rows present,
// the item forms and the notes.
#include <gtest/gtest.h>

#include "library/groups/vtubestudio.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Gives the tests below one way to build the group, from whatever keys and lists the fixture holds
// at that moment.
GroupBody build_vtubestudio(const LibraryFixture& f) { return f.group(&vtubestudio_group); }

// Reads the row names in row order, as ids_of does for ids, so that a whole list can be compared
// at once.
std::vector<std::string> names_of(const Json& rows) {
    std::vector<std::string> n;
    for (const Json& r : rows) n.push_back(r["name"]);
    return n;
}

}  // namespace

// Walks one fixture through its states, and each step builds on the one before: nothing set,
// connected without a model, connected with one model listed, then closed again with the list
// still filled.
TEST(VtsGroup, NotesAndRowsFollowConnectionAndLists) {
    LibraryFixture f;
    GroupBody closed = build_vtubestudio(f);
    EXPECT_EQ(closed.note,
              "VTube Studio isn't connected. Open it, or check its setup with the gear beside VTube Studio. Your "
              "hotkeys and expressions appear here once it is.");
    EXPECT_EQ(closed.rows, Json::array());

    f.set("vts.connected", true);
    EXPECT_EQ(build_vtubestudio(f).note, "VTube Studio has no model loaded. Load one there, and its hotkeys appear here.");

    // One listed model is enough to clear the note, even with its last field false and no loaded
    // model's name set. Just the Models row appears, as no hotkeys or expressions were given.
    f.lists.vtubestudio.models = {{"m1", "Aria", false}};
    GroupBody models = build_vtubestudio(f);
    EXPECT_EQ(models.note, "");
    EXPECT_EQ(ids_of(models.rows), std::vector<std::string>{"vts_models"});

    // Closed while the lists still hold entries: the note and the rows.
    f.set("vts.connected", false);
    GroupBody stale = build_vtubestudio(f);
    // The exact text was checked for the closed state above, so here it is enough that a note is
    // back while the old row stays.
    EXPECT_NE(stale.note, "");
    EXPECT_EQ(ids_of(stale.rows), std::vector<std::string>{"vts_models"});
}

// An unset model name and an empty one both give the plain row names, so a heading never ends in
// "of" with nothing after it. The Models row keeps its name in all three cases, as it lists models
// and not the parts of one.
TEST(VtsGroup, RowNamesCarryTheLoadedModel) {
    struct Case {
        std::optional<std::string> model;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {std::nullopt, {"Hotkeys", "Expressions", "Models"}},
        {"", {"Hotkeys", "Expressions", "Models"}},
        {"Aria", {"Hotkeys of Aria", "Expressions of Aria", "Models"}},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        f.set("vts.connected", true);
        // Filled by position: hotkeys, expressions, models, then the name of the loaded model that
        // the case varies.
        f.lists.vtubestudio = {{{"h1", "Wave"}}, {{"Smile.exp3.json", "Smile", false}}, {{"m1", "Aria", false}}, c.model};
        GroupBody b = build_vtubestudio(f);
        EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"vts_hotkeys", "vts_expressions", "vts_models"}));
        EXPECT_EQ(names_of(b.rows), c.names);
    }
}

// Ids and feedback keys use a slug while settings keep the original text: HK-1 becomes hk_1,
// Smile.exp3.json becomes smile_exp3_json and Model.A becomes model_a. The connection is not set
// here, and the rows are still built.
TEST(VtsGroup, ItemsSlugTheirIdsAndKeepSettingsUnchanged) {
    LibraryFixture f;
    f.lists.vtubestudio = {{{"HK-1", "Wave"}}, {{"Smile.exp3.json", "Smile", false}}, {{"Model.A", "Aria", false}}, {}};
    GroupBody b = build_vtubestudio(f);
    ASSERT_EQ(b.rows.size(), 3u);
    // A hotkey has no feedback member, unlike the expression and the model below, which each light
    // on a key built from their slug.
    EXPECT_EQ(b.rows[0]["items"][0], Json::parse(R"({"id":"vts_hotkey_hk_1","label":"Wave","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Wave","icon":"face"},
      "triggers":{"down":[{"action":"vts.hotkey","v":1,"settings":{"hotkey":"HK-1","name":"Wave"}}]}}})"));
    EXPECT_EQ(b.rows[1]["items"][0], Json::parse(R"({"id":"vts_expression_smile_exp3_json","label":"Smile","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Smile","icon":"face"},
      "triggers":{"down":[{"action":"vts.expression","v":1,"settings":{"file":"Smile.exp3.json","name":"Smile","do":"toggle"}}]},
      "feedback":[{"when":"vts.expression.smile_exp3_json.active","set":{"on":true,"bg":"#A855F7"}}]}})"));
    EXPECT_EQ(b.rows[2]["items"][0], Json::parse(R"({"id":"vts_model_model_a","label":"Aria","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Aria","icon":"face"},
      "triggers":{"down":[{"action":"vts.model","v":1,"settings":{"model":"Model.A","name":"Aria"}}]},
      "feedback":[{"when":"vts.model.model_a.loaded","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
}
