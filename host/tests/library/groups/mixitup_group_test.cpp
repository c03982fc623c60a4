// The Mix It Up group: kind rows from the sorted command list, the "More"
// row, counters and the notes.
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"
#include "deck/key_memory.hpp"

#include "library/groups/mixitup.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group from the fixture's present tree and lists, so a test can change either and
// build again to see the effect.
GroupBody build_mixitup(const LibraryFixture& f) { return f.group(&mixitup_group); }

// Each pair gives the type first, then the name, and the id is made from the name: {"Chat", "a"}
// becomes a command with id "id-a", whose item id is then "mu_cmd_id_a".
std::vector<MixitupCommand> commands(std::initializer_list<std::pair<const char*, const char*>> type_name) {
    std::vector<MixitupCommand> out;
    for (const auto& [type, name] : type_name) out.push_back({std::string("id-") + name, name, type, true});
    return out;
}

}  // namespace

TEST(MixitupGroup, NotesAndTheMoreRow) {
    LibraryFixture f;
    // With neither a connection nor a command, even the "More" row is absent, and the rows must be
    // an empty array, not null.
    GroupBody closed = build_mixitup(f);
    EXPECT_EQ(closed.note,
              "Mix It Up isn't connected. Open it, and in its Services, click Connect beside Developer API. Then check "
              "its setup with the gear beside Mix It Up.");
    EXPECT_EQ(closed.rows, Json::array());

    f.set("mixitup.connected", true);
    GroupBody empty = build_mixitup(f);
    EXPECT_EQ(empty.note, "Mix It Up has no commands yet. Make them in Mix It Up and they appear here.");
    // "More" needs no commands. Its one item is marked "setup" and has an empty command, as there
    // is nothing yet to fill it with.
    EXPECT_EQ(empty.rows, Json::parse(R"([{"id":"mixitup_more","name":"More","hidden":false,"items":[
      {"id":"mu_state","label":"Turn a command on or off","size":[1,1],"setup":true,
       "tile":{"kind":"button","style":{"label":"Turn a command on or off","icon":"power"},
       "triggers":{"down":[{"action":"mixitup.state","v":1,"settings":{"command":"","name":"","do":"toggle"}}]}}}]}])"));

    // Counters do not count against the note; they follow "More".
    f.lists.mixitup.counters = {{"Deaths", 2}};
    // The fixture is still connected and without commands, so the note about having none must stay
    // even though a counter row is now offered.
    GroupBody counters = build_mixitup(f);
    EXPECT_EQ(counters.note, empty.note);
    EXPECT_EQ(ids_of(counters.rows), (std::vector<std::string>{"mixitup_more", "mixitup_counter_deaths"}));
    // Ids use the slug "deaths" while the settings keep "Deaths" as written. Taking one is an
    // "add" of -1, not a verb of its own. The counter's current value, 2, appears nowhere: the
    // show item names a state key in its label instead.
    EXPECT_EQ(counters.rows[1]["items"], Json::parse(R"([
      {"id":"mu_deaths_add","label":"Add 1 to Deaths","size":[1,1],"tile":{"kind":"button","style":{"label":"Deaths","badge":"+1"},
        "triggers":{"down":[{"action":"mixitup.counter","v":1,"settings":{"counter":"Deaths","name":"Deaths","value":1,"do":"add"}}]}}},
      {"id":"mu_deaths_take","label":"Take 1 from Deaths","size":[1,1],"tile":{"kind":"button","style":{"label":"Deaths","badge":"-1"},
        "triggers":{"down":[{"action":"mixitup.counter","v":1,"settings":{"counter":"Deaths","name":"Deaths","value":-1,"do":"add"}}]}}},
      {"id":"mu_deaths_reset","label":"Reset Deaths","size":[1,1],"tile":{"kind":"button","style":{"label":"Deaths","badge":"RESET"},
        "triggers":{"down":[{"action":"mixitup.counter","v":1,"settings":{"counter":"Deaths","name":"Deaths","value":0,"do":"reset"}}]}}},
      {"id":"mu_deaths_show","label":"Show Deaths","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"{mixitup.counter.deaths.value}","badge":"Deaths"}}}])"));
}

TEST(MixitupGroup, KindRowsByType) {
    struct Case {
        std::vector<MixitupCommand> list;
        std::vector<std::string> names;             // row names before "More"
        std::vector<std::vector<std::string>> items;  // item ids per kind row
    };
    // Types are compared exactly, so "Chat" and "chat" make two rows. In the last case "c" has to
    // join "a" in the first row although "b" stands between them, which fails if a new row is
    // started at each change of type.
    const Case cases[] = {
        {commands({{"Chat", "a"}, {"Chat", "b"}, {"Timer", "c"}}),
         {"Chat", "Timer"},
         {{"mu_cmd_id_a", "mu_cmd_id_b"}, {"mu_cmd_id_c"}}},
        {commands({{"Chat", "a"}, {"chat", "b"}}), {"Chat", "chat"}, {{"mu_cmd_id_a"}, {"mu_cmd_id_b"}}},
        // Case-blind sort interleaves Types that differ in case: one row each.
        {commands({{"Chat", "a"}, {"chat", "b"}, {"Chat", "c"}}),
         {"Chat", "chat"},
         {{"mu_cmd_id_a", "mu_cmd_id_c"}, {"mu_cmd_id_b"}}},
    };
    for (const Case& c : cases) {
        // Each case is a host of its own: no name has held a key before.
        key_memory_reset_for_tests();
        LibraryFixture f;
        f.set("mixitup.connected", true);
        f.lists.mixitup.commands = c.list;
        GroupBody b = build_mixitup(f);
        // One more than the kinds, for "More". A wrong size ends the test before the rows are
        // indexed.
        ASSERT_EQ(b.rows.size(), c.names.size() + 1);
        // No counters are set here, so "More" is the last row.
        EXPECT_EQ(b.rows.back()["id"], "mixitup_more");
        EXPECT_EQ(b.note, "");
        for (size_t i = 0; i < c.names.size(); ++i) {
            // "Chat" beside "chat" gets a tagged id; "chat", its own slug, keeps it.
            const bool beside = c.names[i] == "Chat" && c.names.size() == 2 && c.names[1] == "chat";
            // The tagged id comes from key_segment itself, so the test doesn't fix the tag's form.
            // "Chat" beside "Timer" has no rival for its slug and gets plain "mixitup_kind_chat".
            // Beside "chat" it is the one that gets the tag.
            EXPECT_EQ(b.rows[i]["id"], "mixitup_kind_" + (beside ? key_segment("Chat", true)
                                                                 : std::string(c.names[i] == "Timer" ? "timer" : "chat")));
            EXPECT_EQ(b.rows[i]["name"], c.names[i]);
            EXPECT_EQ(ids_of(b.rows[i]["items"]), c.items[i]) << c.names[i];
        }
    }
}

TEST(MixitupGroup, CommandItemCarriesIdNameAndEmptyArgs) {
    LibraryFixture f;
    // An id with an upper-case letter and a hyphen shows the difference between the two uses: the
    // item id has "3fa2_b", but the command setting must keep "3fa2-B" unchanged.
    f.lists.mixitup.commands = {{"3fa2-B", "Hello there", "Chat", true}};
    // The connected key isn't set here, yet the command still gets its row: known commands are
    // offered even when the connection is closed.
    GroupBody b = build_mixitup(f);
    EXPECT_EQ(b.rows[0]["items"][0], Json::parse(R"({"id":"mu_cmd_3fa2_b","label":"Hello there","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Hello there","icon":"bolt"},
      "triggers":{"down":[{"action":"mixitup.run","v":1,"settings":{"command":"3fa2-B","name":"Hello there","args":""}}]}}})"));
}
