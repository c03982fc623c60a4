/*
 * Checks the deck library from JSON text to a Deck and back: strict reading with exact error
 * texts, migration of schema 1 documents, compact, pretty and value output, equality, nesting
 * limits, file loading and the lookup of a tile's "down" actions. Most cases pass text through
 * parse and then read_ok or read_err, and compact turns the resulting Deck back into text for
 * comparison. Unknown members land in the extra maps, so round trips also prove that nothing is
 * lost. The tests share only constants and helpers, so they can run in any order.
 */
#include "deck/deck.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/tempdir.hpp"

namespace morvik {
namespace {

// Bad JSON fails the test but still returns a null Json, so the caller carries on. EXPECT is used
// because the ASSERT macros need a function that returns void.
Json parse(std::string_view text) {
    auto j = json_parse(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
}

// The error text is streamed only when the expectation fails, so d.error() is not touched on
// success. A failed read yields an empty Deck, so a caller that indexes pages should assert their
// count first if it wants a clean failure.
Deck read_ok(std::string_view text) {
    auto d = deck_read(parse(text));
    EXPECT_TRUE(d) << text << " -> " << d.error().message();
    return d ? *d : Deck{};
}

// An unexpected success is reported here and gives an empty string, which then fails the caller's
// comparison with the expected message too.
std::string read_err(std::string_view text) {
    auto d = deck_read(parse(text));
    EXPECT_FALSE(d) << text;
    return d ? std::string() : d.error().message();
}

// Writes the deck in one-line form. A failed write gives an empty string after the failure is
// recorded, so comparisons of two results still come with a report of the cause.
std::string compact(const Deck& d) {
    auto s = deck_to_string(d);
    EXPECT_TRUE(s);
    return s ? *s : std::string();
}

// A one-page deck around one tile, for tile-level cases.
std::string with_tile(std::string_view tile) {
    // The tile text is spliced in raw, so a case may pass something that is not an object, such as
    // 5. The wrapping alone is five levels deep, counting the tile's own braces: deck, pages,
    // page, tiles, tile. The depth tests below rely on that count.
    return R"({"schema":2,"pages":[{"page_id":"p","tiles":[)" + std::string(tile) + "]}]}";
}

// Each row holds one faulty document and the exact message it must give. The wording is compared
// in full, so a change to any message in the reader shows up here.
TEST(DeckRead, ErrorTextsForEveryShapeFault) {
    // The document is an owned string because many rows are built by with_tile, which returns a
    // temporary.
    struct Case {
        std::string doc;
        std::string error;
    };
    // Schema is judged before pages: 18446744073709551615 with "pages":5 gets the version error,
    // not a type error. Only a positive integer counts as a schema, so 2.0 and "2" are refused.
    // For u32 fields 4294967296 is one past the maximum and is a value fault, while 4.0 is a type
    // fault. In the last row the byte count is 72 x, one newline and 1048576 y, which makes
    // 1048649; the quoted head stops after the 72 x.
    const std::vector<Case> cases = {
        // schema
        {R"({"pages":[]})", "the deck document has no schema it can be read as"},
        {R"({"schema":"2","pages":[]})", "the deck document has no schema it can be read as"},
        {R"({"schema":2.0,"pages":[]})", "the deck document has no schema it can be read as"},
        {R"({"schema":-1,"pages":[]})", "the deck document has no schema it can be read as"},
        {R"({"schema":0,"pages":[]})", "the deck document has no schema it can be read as"},
        {R"({"schema":true,"pages":[]})", "the deck document has no schema it can be read as"},
        {R"([{"schema":2}])", "the deck document has no schema it can be read as"},
        {R"("deck")", "the deck document has no schema it can be read as"},
        {R"({"schema":3})", "deck schema 3 is newer than this host understands (2)"},
        {R"({"schema":18446744073709551615,"pages":5})",
         "deck schema 18446744073709551615 is newer than this host understands (2)"},
        {R"({"schema":1})", "a version 1 deck has no pages"},
        {R"({"schema":1,"pages":{}})", "a version 1 deck has no pages"},
        // deck and page
        {R"({"schema":2})", "missing field `pages`"},
        {R"({"schema":2,"pages":{}})", "invalid type: map, expected a sequence"},
        {R"({"schema":2,"pages":[5]})", "invalid type: integer `5`, expected struct Page"},
        {R"({"schema":2,"pages":[[]]})", "invalid type: sequence, expected struct Page"},
        {R"({"schema":2,"pages":[{}]})", "missing field `page_id`"},
        {R"({"schema":2,"name":null,"pages":[]})", "invalid type: null, expected a string"},
        {R"({"schema":2,"deck_id":7,"pages":[]})", "invalid type: integer `7`, expected a string"},
        {R"({"schema":2,"open":false,"pages":[]})", "invalid type: boolean `false`, expected a string"},
        {R"({"schema":2,"pages":[{"page_id":"p","strip":"yes"}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"schema":2,"pages":[{"page_id":"p","strip":null}]})", "invalid type: null, expected a boolean"},
        {R"({"schema":2,"pages":[{"page_id":"p","tiles":{}}]})", "invalid type: map, expected a sequence"},
        {R"({"schema":2,"pages":[{"page_id":"p","kind":1.5}]})",
         "invalid type: floating point `1.5`, expected a string"},
        // a type fault wins over a missing field; the first name in order wins
        {R"({"schema":2,"pages":[{"name":-3}]})", "invalid type: integer `-3`, expected a string"},
        // tiles
        {with_tile("5"), "invalid type: integer `5`, expected struct Control"},
        {with_tile("{}"), "missing field `id`"},
        {with_tile(R"({"kind":5})"), "invalid type: integer `5`, expected a string"},
        {with_tile(R"({"id":"a","pickup":null})"), "invalid type: null, expected a boolean"},
        {with_tile(R"({"id":"a","feedback":null})"), "invalid type: null, expected a sequence"},
        {with_tile(R"({"id":"a","triggers":[]})"), "invalid type: sequence, expected a map"},
        {with_tile(R"({"id":"a","feedback":5,"triggers":5})"), "invalid type: integer `5`, expected a sequence"},
        {with_tile(R"({"id":"a","label_from":{}})"), "invalid type: map, expected a string"},
        {with_tile(R"({"id":"a","order":-1})"), "invalid value: integer `-1`, expected u32"},
        {with_tile(R"({"id":"a","order":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
        {with_tile(R"({"id":"a","order":"1"})"), "invalid type: string \"1\", expected u32"},
        {with_tile(R"({"id":"a","rect":[1,2,3]})"), "invalid length 3, expected an array of length 4"},
        {with_tile(R"({"id":"a","rect":[1,2,3,4,5]})"), "invalid length 5, expected fewer elements in array"},
        {with_tile(R"({"id":"a","rect":[1,2,3,-4]})"), "invalid value: integer `-4`, expected u32"},
        {with_tile(R"({"id":"a","rect":[1,2,3,4.0]})"), "invalid type: floating point `4.0`, expected u32"},
        {with_tile(R"({"id":"a","rect":"0 0 1 1"})"),
         "invalid type: string \"0 0 1 1\", expected an array of length 4"},
        {with_tile(R"({"id":"a","value":"x"})"), "invalid type: string \"x\", expected struct ValueBinding"},
        {with_tile(R"({"id":"a","value":{"read":"k"}})"), "missing field `write`"},
        {with_tile(R"({"id":"a","value":{"write":{"action":"x"}}})"), "missing field `read`"},
        {with_tile(R"({"id":"a","value":{"read":"k","write":"x"}})"),
         "invalid type: string \"x\", expected struct Action"},
        {with_tile(R"({"id":"a","meter":[]})"), "invalid type: sequence, expected struct MeterBinding"},
        {with_tile(R"({"id":"a","meter":{}})"), "missing field `read`"},
        {with_tile(R"({"id":"a","safety":true})"), "invalid type: boolean `true`, expected struct Safety"},
        {with_tile(R"({"id":"a","safety":{"release_on_link_loss":1}})"),
         "invalid type: integer `1`, expected a boolean"},
        {with_tile(R"({"id":"a","feedback":[{"when":"obs.connected"}]})"), "missing field `set`"},
        {with_tile(R"({"id":"a","feedback":[{"set":1}]})"), "missing field `when`"},
        {with_tile(R"({"id":"a","feedback":["x"]})"), "invalid type: string \"x\", expected struct Feedback"},
        {with_tile(R"({"id":"a","triggers":{"down":{}}})"), "invalid type: map, expected a sequence"},
        {with_tile(R"({"id":"a","triggers":{"down":[null]}})"), "invalid type: null, expected struct Action"},
        {with_tile(R"({"id":"a","triggers":{"hold":[{"action":"x"},{"settings":{}}]}})"),
         "missing field `action`"},
        {with_tile(R"({"id":"a","triggers":{"down":[{"action":"x","v":4294967296}]}})"),
         "invalid value: integer `4294967296`, expected u32"},
        {with_tile(R"({"id":"a","triggers":{"down":[{"action":"x","v":-1}]}})"),
         "invalid value: integer `-1`, expected u32"},
        {with_tile(R"({"id":"a","triggers":{"down":[{"action":"x","v":2.0}]}})"),
         "invalid type: floating point `2.0`, expected u32"},
        // a schema-2 document is never migrated
        {with_tile(R"({"id":"a","triggers":{"down":[{"do":"mixer.toggle_mute"}]}})"), "missing field `action`"},
        // strings in errors are quoted with escapes
        {with_tile(R"({"id":"a","pickup":"say \"hi\"\n\u0001\\"})"),
         R"(invalid type: string "say \"hi\"\n\u{1}\\", expected a boolean)"},
        // a long string is quoted by its head only, however much the file held
        {with_tile(R"({"id":"a","pickup":")" + std::string(72, 'x') + "\\n" + std::string(1 << 20, 'y') + R"("})"),
         "invalid type: string \"" + std::string(72, 'x') + "\"… (1048649 bytes), expected a boolean"},
    };
    // EXPECT rather than ASSERT keeps the loop going, so one run lists each row that differs, with
    // its document.
    for (const auto& c : cases) EXPECT_EQ(read_err(c.doc), c.error) << c.doc;
}

// Pins what a field holds when it is absent, and where null means the same as absent and where it
// does not.
TEST(DeckRead, DefaultsAndNone) {
    Deck d = read_ok(R"({"schema":2,"pages":[]})");
    EXPECT_EQ(d.schema, 2u);
    EXPECT_EQ(d.deck_id, "");
    EXPECT_EQ(d.name, "");
    EXPECT_FALSE(d.open);
    EXPECT_TRUE(d.pages.empty());
    EXPECT_TRUE(d.extra.empty());
    // For "open" null reads as absent, unlike "name" or "deck_id", which must be strings when
    // present.
    EXPECT_FALSE(read_ok(R"({"schema":2,"open":null,"pages":[]})").open);

    d = read_ok(R"({"schema":2,"pages":[{"page_id":"p"}]})");
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(d.pages[0].name, "");
    EXPECT_EQ(d.pages[0].kind, "custom");
    // strip defaults to true, so an older or shorter page that leaves it out keeps it on; only an
    // explicit false turns it off.
    EXPECT_TRUE(d.pages[0].strip);
    EXPECT_TRUE(d.pages[0].settings.is_null());
    EXPECT_TRUE(d.pages[0].tiles.empty());

    d = read_ok(with_tile(R"({"id":"a","style":null,"order":null,"cells":null,"meter":{"read":"m","clip":null}})"));
    // This reference points into d, so d must not be reassigned while c is still used.
    const Control& c = d.pages[0].tiles[0];
    EXPECT_EQ(c.kind, "");
    ASSERT_TRUE(c.style);  // a null style is kept: the tile is served without tint or icon
    EXPECT_TRUE(c.style->is_null());
    EXPECT_FALSE(c.order);
    EXPECT_FALSE(c.cells);
    ASSERT_TRUE(c.meter);
    // A null "clip" inside the meter reads as no clip, while a missing "read" there would refuse
    // the whole deck.
    EXPECT_FALSE(c.meter->clip);
    EXPECT_FALSE(c.pickup);
    EXPECT_TRUE(c.triggers.empty());
    EXPECT_TRUE(c.extra.empty());

    auto a = action_deserialize(parse(R"({"action":"obs.scene"})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->v, 1u);
    // Absent settings become an empty object, whereas an explicit null, checked below, stays null.
    // The writer depends on this difference to give back what was read.
    EXPECT_EQ(a->settings, Json::object());
    // Zero is accepted as a version: the range check covers only what fits in a u32.
    EXPECT_EQ(action_deserialize(parse(R"({"action":"x","v":0})"))->v, 0u);
    // The largest u32 value passes; one more is refused in the error table above.
    EXPECT_EQ(action_deserialize(parse(R"({"action":"x","v":4294967295})"))->v, 4294967295u);
    EXPECT_TRUE(action_deserialize(parse(R"({"action":"x","settings":null})"))->settings.is_null());
    // "set" is required, but null satisfies it: the reader looks for the member's presence, not
    // for a useful value.
    EXPECT_TRUE(feedback_deserialize(parse(R"({"when":"w","set":null})"))->set.is_null());
    auto r = control_deserialize(parse(R"({"id":"a","rect":[0,0,2,1],"triggers":{"down":[]}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rect, (std::array<uint32_t, 4>{0, 0, 2, 1}));
    // An empty list keeps its key, so a trigger that is present without actions stays distinct
    // from one that is absent. deck_down_actions answers differently for the two.
    ASSERT_EQ(r->triggers.count("down"), 1u);
    EXPECT_TRUE(r->triggers.at("down").empty());
}

// Plants an unknown member in each nested object and expects it in the extra map of that same
// object. Names are case sensitive, so "ID" is unknown even though "id" is a field.
TEST(DeckRead, UnknownMembersKeptAtEveryLevel) {
    Deck d = read_ok(R"({"schema":2,"pages":[{"page_id":"p","bg":"x","controls":[1],"tiles":[
        {"id":"a","pinned":true,"in_drawer":"d","ID":"upper",
         "value":{"read":"k","write":{"action":"w","z":1},"vb":2},
         "meter":{"read":"m","mx":3},"safety":{"sx":4},
         "feedback":[{"when":"w","set":{},"fx":5}],
         "triggers":{"down":[{"action":"a","ax":[6]}]}}]}],
        "hw_outputs":4,"flows":[]})");
    // Wrapping the map in Json lets it be compared with parsed text in one step, regardless of the
    // order the members were written in.
    EXPECT_EQ(Json(d.extra), parse(R"({"flows":[],"hw_outputs":4})"));
    // The input has hw_outputs before flows, but iteration gives them sorted by name. The written
    // form gets its stable order of kept members from this.
    std::vector<std::string> order;
    for (auto& [k, v] : d.extra) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"flows", "hw_outputs"}));
    EXPECT_EQ(Json(d.pages[0].extra), parse(R"({"bg":"x","controls":[1]})"));
    const Control& c = d.pages[0].tiles[0];
    EXPECT_EQ(Json(c.extra), parse(R"({"ID":"upper","in_drawer":"d","pinned":true})"));
    EXPECT_EQ(Json(c.value->extra), parse(R"({"vb":2})"));
    EXPECT_EQ(Json(c.value->write.extra), parse(R"({"z":1})"));
    EXPECT_EQ(Json(c.meter->extra), parse(R"({"mx":3})"));
    EXPECT_EQ(Json(c.safety->extra), parse(R"({"sx":4})"));
    // A safety object that lacks the flag still exists and reads it as false.
    EXPECT_FALSE(c.safety->release_on_link_loss);
    EXPECT_EQ(Json(c.feedback[0].extra), parse(R"({"fx":5})"));
    EXPECT_EQ(Json(c.triggers.at("down")[0].extra), parse(R"({"ax":[6]})"));

    // and all of it comes back out
    auto text = compact(d);
    EXPECT_NE(text.find(R"("pinned":true)"), std::string::npos);
    Deck again = read_ok(text);
    // Equality covers the extra maps too, so this catches a member dropped or moved at any of the
    // levels above.
    EXPECT_EQ(again, d);
}

// Runs schema 1 documents through deck_read, which migrates first and then reads the result with
// the same strict rules as schema 2.
TEST(DeckRead, SchemaOneMigration) {
    Deck d = read_ok(R"({"schema":1,"pages":[]})");
    EXPECT_EQ(d.schema, 2u);
    EXPECT_TRUE(d.pages.empty());

    d = read_ok(R"({"schema":1,"name":"Old","pages":[
        {"page_id":"p","controls":[{"id":"a","triggers":{"down":[{"do":"mixer.toggle_mute"}],
            "up":[{"do":"persona.toggle","ch":2},{"do":"dsp.set_bypass"},{"do":"mixer"},{"do":"Mixer.x"},
                  {"do":"system.hotkey","keys":"a"},{"do":"morvik.mixer.x"},{"action":"kept","v":3}]},
          "value":{"read":"k","write":{"do":"mixer.set_volume","ch":1}}}]},
        {"page_id":"q","kind":"mixer","tiles":[{"id":"lost"}],"controls":[{"id":"b"}]},
        {"page_id":"r"}]})");
    // Stops here if the read failed, since the checks below index into the pages.
    ASSERT_EQ(d.pages.size(), 3u);
    EXPECT_EQ(d.name, "Old");
    // A page without a kind gets "custom", while the second page keeps its own "mixer".
    EXPECT_EQ(d.pages[0].kind, "custom");
    const Control& a = d.pages[0].tiles[0];
    EXPECT_EQ(Json(a.extra), Json::object());
    auto down = a.triggers.at("down");
    ASSERT_EQ(down.size(), 1u);
    // The old "do" verb becomes "action" with a "morvik." prefix, version 1 and settings made of
    // the remaining members, here none.
    EXPECT_EQ(down[0].action, "morvik.mixer.toggle_mute");
    EXPECT_EQ(down[0].v, 1u);
    EXPECT_EQ(down[0].settings, Json::object());
    const auto& up = a.triggers.at("up");
    std::vector<std::string> verbs;
    for (auto& s : up) verbs.push_back(s.action);
    // The prefix goes on only where the verb starts with a known group name and a dot. "mixer" has
    // no dot, "Mixer.x" differs in case, "system.hotkey" is another group and "morvik.mixer.x"
    // already has the prefix, so these stay as they are.
    EXPECT_EQ(verbs, (std::vector<std::string>{"morvik.persona.toggle", "morvik.dsp.set_bypass", "mixer", "Mixer.x",
                                                "system.hotkey", "morvik.mixer.x", "kept"}));
    // Members beside "do" move under settings, so "ch" must not turn up in the action's extra map.
    EXPECT_EQ(up[0].settings, parse(R"({"ch":2})"));
    EXPECT_EQ(up[4].settings, parse(R"({"keys":"a"})"));
    // An entry that already has "action" is not touched, so its version 3 survives instead of
    // being set to 1.
    EXPECT_EQ(up[6].v, 3u);
    // The write action of a value binding is migrated by the same rule as the trigger lists.
    EXPECT_EQ(a.value->write.action, "morvik.mixer.set_volume");
    EXPECT_EQ(a.value->write.settings, parse(R"({"ch":1})"));

    EXPECT_EQ(d.pages[1].kind, "mixer");
    ASSERT_EQ(d.pages[1].tiles.size(), 1u);
    // In schema 1 the tiles are listed under "controls". When a page has both names, "controls"
    // replaces "tiles", so the tile "lost" is gone.
    EXPECT_EQ(d.pages[1].tiles[0].id, "b");
    EXPECT_TRUE(d.pages[2].tiles.empty());

    // "hold":5 is not a list, so the migration leaves it and reading refuses it
    EXPECT_EQ(read_err(R"({"schema":1,"pages":[{"page_id":"p","controls":[{"id":"a","triggers":{"hold":5}}]}]})"),
              "invalid type: integer `5`, expected a sequence");
    // A "do" that is not a string cannot give an action name, so the read fails on the missing
    // field.
    EXPECT_EQ(read_err(R"({"schema":1,"pages":[{"page_id":"p","controls":[{"id":"a","triggers":{"down":[{"do":7}]}}]}]})"),
              "missing field `action`");
    // a schema-2 page that still has "controls" keeps it as an unknown member
    d = read_ok(R"({"schema":2,"pages":[{"page_id":"p","controls":[]}]})");
    EXPECT_EQ(Json(d.pages[0].extra), parse(R"({"controls":[]})"));
}

// Calls the migration steps directly, to see the JSON they leave before the reader adds its
// defaults.
TEST(DeckRead, MigrateActionInPlace) {
    Json a = parse(R"({"do":"persona.toggle","ch":2})");
    migrate_v1_action(a);
    EXPECT_EQ(a, parse(R"({"action":"morvik.persona.toggle","v":1,"settings":{"ch":2}})"));
    // Json compares signed and unsigned integers by value, so the comparison above would not
    // notice a signed 1. This pins the unsigned form, the one parsing gives to a non-negative
    // integer.
    EXPECT_TRUE(a["v"].is_number_unsigned());
    Json already = parse(R"({"action":"obs.scene"})");
    migrate_v1_action(already);
    EXPECT_EQ(already, parse(R"({"action":"obs.scene"})"));
    Json bad = parse(R"({"do":7,"x":1})");
    migrate_v1_action(bad);
    // The unusable "do" is removed, but no action, version or settings are added and "x" stays at
    // the top level.
    EXPECT_EQ(bad, parse(R"({"x":1})"));
    // migrate_v1_deck on its own: a value binding without "write" stays as it was
    Json doc = parse(R"({"schema":1,"top":1,"pages":[7,{"controls":[{"value":{"read":"k"}},3]}]})");
    ASSERT_TRUE(migrate_v1_deck(doc));
    // Entries that are not objects, the 7 and the 3, pass through for the reader to refuse later.
    // The page gains kind "custom", and members outside the migration such as "top" are kept.
    EXPECT_EQ(doc, parse(R"({"schema":2,"top":1,"pages":[7,{"kind":"custom","tiles":[{"value":{"read":"k"}},3]}]})"));
    Json scalar = 5;
    migrate_v1_action(scalar);
    // A value that is not an object is left alone, so callers need not check the type first.
    EXPECT_EQ(scalar, 5);
}

// Reads each input and compares the exact bytes written, which fixes the member order and the
// rules for leaving members out.
TEST(DeckWrite, CompactForms) {
    // out is either a whole deck or only the text of the one tile; the loop below tells them apart
    // by how it starts.
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {R"({"schema":2,"pages":[]})", R"({"schema":2,"deck_id":"","name":"","pages":[]})"},
        {R"({"schema":2,"open":"p1","pages":[],"name":"N"})", R"({"schema":2,"deck_id":"","name":"N","open":"p1","pages":[]})"},
        {R"({"schema":2,"open":null,"pages":[]})", R"({"schema":2,"deck_id":"","name":"","pages":[]})"},
        {R"({"schema":2,"pages":[],"flows":[],"automations":[]})",
         R"({"schema":2,"deck_id":"","name":"","pages":[],"automations":[],"flows":[]})"},
        {R"({"schema":2,"pages":[{"page_id":"p"}]})",
         R"({"schema":2,"deck_id":"","name":"","pages":[{"page_id":"p","name":"","kind":"custom","strip":true}]})"},
        {R"({"schema":2,"pages":[{"page_id":"p","settings":{},"strip":false}]})",
         R"({"schema":2,"deck_id":"","name":"","pages":[{"page_id":"p","name":"","kind":"custom","strip":false,"settings":{}}]})"},
        {R"({"schema":2,"pages":[{"page_id":"p","settings":null}]})",
         R"({"schema":2,"deck_id":"","name":"","pages":[{"page_id":"p","name":"","kind":"custom","strip":true}]})"},
        {with_tile(R"({"id":"a"})"), R"({"id":"a","kind":""})"},
        {with_tile(R"({"id":"a","pickup":false})"), R"({"id":"a","kind":""})"},
        {with_tile(R"({"id":"a","style":null,"order":null})"), R"({"id":"a","kind":"","style":null})"},
        {with_tile(R"({"zz":0,"pickup":true,"safety":{"release_on_link_loss":true},"id":"a"})"),
         R"({"id":"a","kind":"","safety":{"release_on_link_loss":true},"pickup":true,"zz":0})"},
        {with_tile(R"({"id":"a","triggers":{"up":[{"action":"u"}],"down":[]}})"),
         R"({"id":"a","kind":"","triggers":{"down":[],"up":[{"action":"u","v":1,"settings":{}}]}})"},
        {with_tile(R"({"id":"a","triggers":{"down":[{"action":"x","settings":null}]}})"),
         R"({"id":"a","kind":"","triggers":{"down":[{"action":"x","v":1,"settings":null}]}})"},
        {with_tile(R"({"id":"a","triggers":{"down":[{"action":"x","settings":[1,2]}]}})"),
         R"({"id":"a","kind":"","triggers":{"down":[{"action":"x","v":1,"settings":[1,2]}]}})"},
        {with_tile(R"({"triggers":{"d":[]},"pickup":true,"safety":{},"meter":{"clip":"c","read":"m"},
                      "value":{"write":{"action":"w"},"read":"r"},"feedback":[{"set":null,"when":"x"}],
                      "label_from":"obs.scene","style":{"tint":"#ffffff","label":"L"},"order":3,
                      "rect":[0,0,2,1],"cells":[1],"kind":"fader","id":"a"})"),
         R"({"id":"a","kind":"fader","cells":[1],"rect":[0,0,2,1],"order":3,"style":{"label":"L","tint":"#ffffff"},)"
         R"("label_from":"obs.scene","feedback":[{"when":"x","set":null}],)"
         R"("value":{"read":"r","write":{"action":"w","v":1,"settings":{}}},"meter":{"read":"m","clip":"c"},)"
         R"("safety":{"release_on_link_loss":false},"pickup":true,"triggers":{"d":[]}})"},
        {with_tile(R"({"id":"a\n\"\u0001/\u00e9\\\u001f\b\f\r\t","kind":"1.5e300","cells":[1.5,-2,0.1,1e300]})"),
         R"({"id":"a\n\"\u0001/é\\\u001f\b\f\r\t","kind":"1.5e300","cells":[1.5,-2,0.1,1e300]})"},
    };
    for (const auto& c : cases) {
        std::string text = compact(read_ok(c.in));
        if (c.out.starts_with("{\"schema\"")) {
            EXPECT_EQ(text, c.out) << c.in;
        } else {
            // The deck and page around a with_tile case are the same each time, defaults included,
            // so tile rows need to spell out only the tile.
            std::string prefix = R"({"schema":2,"deck_id":"","name":"","pages":[{"page_id":"p","name":"","kind":"custom","strip":true,"tiles":[)";
            EXPECT_EQ(text, prefix + c.out + "]}]}") << c.in;
        }
    }
}

TEST(DeckWrite, ExampleDeckAndValueForm) {
    const std::string text =
        R"({"schema":2,"deck_id":"home","name":"Home","pages":[{"page_id":"p1","name":"Main","kind":"custom","strip":true,"tiles":[{"id":"mic","kind":"button","triggers":{"down":[{"action":"morvik.mixer.toggle_mute","v":1,"settings":{"ch":1}}]}}]}],"hw_outputs":4})";
    Deck d = read_ok(text);
    // The text is already in the writer's own form, with defaults spelled out and "hw_outputs"
    // last, so reading and writing must return it byte for byte.
    EXPECT_EQ(compact(d), text);
    auto v = deck_to_value(d);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, parse(text));
    // The value form does not keep the writer's order: its keys are sorted, so "deck_id" comes
    // first and "hw_outputs" second. The 22 characters compared reach just into that second key.
    EXPECT_EQ(json_dump(*v).substr(0, 22), R"({"deck_id":"home","hw_)");
    auto c = control_to_value(d.pages[0].tiles[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["triggers"]["down"][0]["action"], "morvik.mixer.toggle_mute");
}

// Layout is two spaces a level, one array element a line, and empty arrays and objects closed on
// the same line.
TEST(DeckWrite, PrettyLayout) {
    EXPECT_EQ(*deck_to_pretty(read_ok(R"({"schema":2,"pages":[]})")),
              "{\n  \"schema\": 2,\n  \"deck_id\": \"\",\n  \"name\": \"\",\n  \"pages\": []\n}");
    Deck d = read_ok(with_tile(R"({"id":"a","rect":[0,0,2,1],"style":{}})"));
    std::string p = *deck_to_pretty(d);
    // Tile members sit five levels in, at ten spaces, and the rect numbers one level further, at
    // twelve.
    EXPECT_NE(p.find("\"rect\": [\n            0,\n            0,\n            2,\n            1\n          ],\n"
                     "          \"style\": {}\n"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.back(), '}');
    // the same tokens as the compact form, and the same as a generic pretty writer would lay out
    EXPECT_EQ(parse(p), parse(compact(d)));
    // The ordered parse keeps the members in written order; an ordinary Json would sort them and
    // the layouts could not match.
    EXPECT_EQ(p, json_pretty(json_parse_ordered(compact(d)).value()));
}

// A deck that uses every field, for round trips.
const char* kRich = R"({"schema":2,"deck_id":"dk_0123456789ab","name":"Stream \u00e9 \"deck\"","open":"p2",
  "look":{"theme":"holo"},"hw_outputs":3,"flows":[{"id":"f","steps":[{"action":"system.hotkey"}]}],
  "pages":[
   {"page_id":"p1","name":"Main","kind":"custom","strip":false,"settings":{"grid":[4,8],"bg":null},"x":[{}],
    "tiles":[
     {"id":"mic","kind":"button","cells":{"w":2},"rect":[0,0,2,1],"order":7,
      "style":{"label":"Mic {mixer.ch.1.volume_db}","tint":"#3DE0A0","f":-0.5,"big":12345678901234567890},
      "feedback":[{"when":"mixer.ch.1.mute","set":{"lit":true},"note":"n"}],
      "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","v":1,"settings":{"ch":1}}],
                  "hold":[{"action":"logic.run_flow","settings":{"flow":"f"}}],"double":[]},
      "safety":{"release_on_link_loss":true,"s":null},"pickup":true,"pinned":true},
     {"id":"fader1","kind":"fader","label_from":"obs.scene",
      "value":{"read":"mixer.ch.1.volume","write":{"action":"morvik.mixer.set_volume","v":2,"settings":null}},
      "meter":{"read":"mixer.ch.1.level","clip":"mixer.ch.1.clip"}}]},
   {"page_id":"p2","kind":"mixer","tiles":[]}]})";

// Checks that one write settles the form: reading it back gives an equal deck, and writing that
// deck gives identical text, in both layouts.
TEST(DeckWrite, ReadWriteReadIsAFixedPoint) {
    Deck d = read_ok(kRich);
    for (bool pretty : {false, true}) {
        auto t1 = pretty ? deck_to_pretty(d) : deck_to_string(d);
        ASSERT_TRUE(t1);
        Deck d2 = read_ok(*t1);
        EXPECT_EQ(d2, d);
        auto t2 = pretty ? deck_to_pretty(d2) : deck_to_string(d2);
        EXPECT_EQ(*t2, *t1);
    }
    // the value form reads back to the same deck
    Deck d3 = *deck_read(*deck_to_value(d));
    EXPECT_EQ(d3, d);
    // number forms survive: the float stays a float, the big integer stays exact
    const Json& style = *d.pages[0].tiles[0].style;
    EXPECT_TRUE(style["f"].is_number_float());
    // 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807 and a double
    // would round it, so it must be held as an unsigned integer all the way.
    EXPECT_EQ(style["big"].get<uint64_t>(), 12345678901234567890ull);
}

// deck_to_pretty can hand out the compact text through a callback while it builds the pretty text.
// Both must equal what the separate writers produce.
TEST(DeckWrite, PrettyAndPiecedCompactFromOneWalk) {
    // Big enough to come in several pieces, with numbers of every form.
    Deck d = read_ok(kRich);
    // The 300-character strings alone add 120000 bytes over 400 tiles, which is what forces the
    // output into several pieces.
    for (int i = 0; i < 400; ++i) {
        // A copy is needed: a reference into tiles would dangle once push_back makes the vector
        // grow.
        Control c = d.pages[0].tiles[0];
        c.id = "t" + std::to_string(i);
        (*c.style)["n"] = -i;
        c.extra["x"] = Json::array({i, 0.25, std::string(300, 'a' + i % 26)});
        d.pages[0].tiles.push_back(std::move(c));
    }
    std::vector<std::string> pieces;
    // Each piece is copied into its own string, so the check does not depend on a view staying
    // valid after the callback returns.
    auto pretty = deck_to_pretty(d, [&](std::string_view piece) { pieces.emplace_back(piece); });
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, *deck_to_pretty(d));
    // Guards the test itself: with one or two pieces the joining below would prove little.
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    EXPECT_EQ(joined, compact(d));

    std::string streamed;
    ASSERT_TRUE(deck_write_compact(d, [&](std::string_view piece) { streamed += piece; }));
    EXPECT_EQ(streamed, compact(d));

    // A deck too deep to write fails both ways.
    Deck deep = read_ok(R"({"schema":2,"pages":[]})");
    Json v = 1;
    // Each pass wraps the value in one more array by moving it. That gives one level more than the
    // limit even before the deck object around it is counted.
    for (int i = 0; i < kJsonMaxDepth + 1; ++i) v = Json::array({std::move(v)});
    deep.extra["deep"] = std::move(v);
    // The result must report failure even though a callback is given, so a caller has to check it
    // before trusting pieces it has already received.
    EXPECT_FALSE(deck_to_pretty(deep, [](std::string_view) {}));
    EXPECT_FALSE(deck_write_compact(deep, [](std::string_view) {}));
}

// Adds the same two members in opposite order and expects the same bytes, so output does not
// depend on editing history.
TEST(DeckWrite, InsertionOrderOfKeptMembersDoesNotMatter) {
    Deck a = read_ok(R"({"schema":2,"pages":[]})");
    Deck b = a;
    a.extra["zeta"] = 1;
    a.extra["alpha"] = 2;
    b.extra["alpha"] = 2;
    b.extra["zeta"] = 1;
    EXPECT_EQ(compact(a), compact(b));
    EXPECT_EQ(compact(a), compact(a));
}

// The JSON library's own comparison treats 1 and 1.0 as equal, but they are written differently,
// so deck equality must be stricter.
TEST(DeckEquality, TellsNumberFormsApart) {
    Deck a = read_ok(with_tile(R"({"id":"a","style":{"x":1}})"));
    Deck b = read_ok(with_tile(R"({"id":"a","style":{"x":1.0}})"));
    EXPECT_NE(a, b);
    Deck c = a;
    (*c.pages[0].tiles[0].style)["x"] = int64_t{1};  // the same number in its signed form
    // Signed and unsigned forms of the same integer give the same text, so they still count as
    // equal.
    EXPECT_EQ(a, c);
    c.pages[0].tiles[0].extra["pinned"] = true;
    EXPECT_NE(a, c);
    // The decks differ only in a number inside a list inside an action's settings, which shows
    // that the comparison goes down into nested values.
    Deck d = read_ok(with_tile(R"({"id":"a","style":{"x":1},"triggers":{"down":[{"action":"x","settings":{"k":[1]}}]}})"));
    Deck e = read_ok(with_tile(R"({"id":"a","style":{"x":1},"triggers":{"down":[{"action":"x","settings":{"k":[2]}}]}})"));
    EXPECT_NE(d, e);
}

// A tile's value binding, meter and safety options are held apart from the
// tile: a copy has its own, and equality looks at what they hold.
TEST(DeckEquality, BindingsCopyWholeAndCompareByContent) {
    const Deck a = read_ok(with_tile(
        R"({"id":"f","kind":"fader","value":{"read":"mixer.ch.0.volume","write":{"action":"morvik.mixer.set_volume",)"
        R"("settings":{"ch":0}}},"meter":{"read":"mixer.ch.0.level","clip":"mixer.ch.0.clip"},)"
        R"("safety":{"release_on_link_loss":true}})"));
    Deck b = a;
    EXPECT_EQ(a, b);
    Control& copy = b.pages[0].tiles[0];
    // Changes all three bindings through the copy; had it shared them with a, the checks on the
    // original below would fail.
    copy.value->write.settings["ch"] = 1u;
    copy.meter->clip.reset();
    copy.safety->release_on_link_loss = false;
    const Control& original = a.pages[0].tiles[0];
    EXPECT_EQ(original.value->write.settings, parse(R"({"ch":0})"));
    EXPECT_EQ(original.meter->clip, "mixer.ch.0.clip");
    EXPECT_TRUE(original.safety->release_on_link_loss);
    EXPECT_NE(a, b);

    Deck c = a;
    c.pages[0].tiles[0].meter.reset();
    // Compared both ways round, because a binding missing on the left and one missing on the right
    // are separate cases for the comparison.
    EXPECT_NE(a, c);
    EXPECT_NE(c, a);
    // Assigns the content, not the holder, so c gets a meter of its own and must be equal again.
    c.pages[0].tiles[0].meter = *original.meter;
    EXPECT_EQ(a, c);
    EXPECT_EQ(compact(a), compact(c));
}

// Nesting beyond the JSON limit is refused as "not JSON" everywhere, never a crash.
// nlohmann copies recursively, so each deep value is built in place, never copied.
Json make_deep(int levels) {
    Json root = Json::array();
    Json* cur = &root;
    for (int i = 1; i < levels; ++i) {
        cur->push_back(Json::array());
        cur = &cur->back();
    }
    return root;
}

// Covers values far past the limit, documents exactly at it, and a migration that pushes a
// document over it.
TEST(DeckDeep, DeepValuesAreRefusedNotFollowed) {
    constexpr int kDeep = 100000;
    Json doc = parse(R"({"schema":2,"pages":[]})");
    doc["x"] = make_deep(kDeep);
    // The move matters: passing doc by copy would recurse 100000 levels before deck_read even
    // starts.
    auto r = deck_read(std::move(doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");

    Deck d = read_ok(with_tile(R"({"id":"a"})"));
    // Copied while the deck is still shallow. The deep value is then built separately for each
    // deck, for the same reason.
    Deck e = d;
    d.pages[0].tiles[0].style = make_deep(kDeep);
    EXPECT_FALSE(deck_to_string(d));
    EXPECT_FALSE(deck_to_pretty(d));
    EXPECT_FALSE(deck_to_value(d));
    e.pages[0].tiles[0].style = make_deep(kDeep);
    EXPECT_EQ(e, d);  // equality walks without recursion
    (*e.pages[0].tiles[0].style)[0][0][0] = 1;
    // The 1 replaces the array at the fourth level, so the two values now differ near the top and
    // must compare unequal.
    EXPECT_NE(e, d);

    // a document exactly at the limit writes and reads back
    std::string at_limit = with_tile(R"({"id":"a","cells":)" + std::string(123, '[') + std::string(123, ']') + "}");
    // Five levels of wrapping plus 123 brackets make 128, the limit. The assertion catches a
    // change to with_tile or to the limit that would make the case miss its edge.
    ASSERT_EQ(json_text_depth(at_limit), kJsonMaxDepth);
    Deck ok = read_ok(at_limit);
    EXPECT_EQ(read_ok(compact(ok)), ok);
    EXPECT_TRUE(deck_to_value(ok));
    EXPECT_TRUE(deck_to_pretty(ok));

    // The schema-1 migration moves an action's members one level down, under
    // "settings": a document at the limit before it is past the limit after.
    auto v1_with_nesting = [](int levels) {
        return R"({"schema":1,"pages":[{"page_id":"p","controls":[{"id":"a","triggers":{"down":[{"do":"x","n":)" +
               std::string(levels, '[') + std::string(levels, ']') + "}]}}]}]}";
    };
    // Deck, pages, page, controls, control, triggers, list and action are eight levels, and 120
    // brackets bring them to 128. Migration adds "settings" as one more, which makes 129.
    ASSERT_EQ(json_text_depth(v1_with_nesting(120)), kJsonMaxDepth);
    EXPECT_EQ(read_err(v1_with_nesting(120)), "recursion limit exceeded");
    // With 119 brackets the migrated document ends at exactly 128 and must still read and write.
    Deck migrated = read_ok(v1_with_nesting(119));
    EXPECT_TRUE(deck_to_string(migrated));
    EXPECT_TRUE(deck_to_value(migrated));
}

TEST(DeckLoadFile, FilesAndTheirErrors) {
    TempDir dir;
    // Binary mode keeps the bytes as given on any platform. The stream is a temporary, so the file
    // is flushed and closed before the path is returned.
    auto write = [&](const char* name, std::string_view bytes) {
        auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    // Whitespace around the document is allowed, while the stray "x" in the trailing case below is
    // not.
    auto good = write("good.json", "  {\"schema\":2,\"pages\":[]}\n\n");
    auto d = deck_load_file(good);
    ASSERT_TRUE(d) << d.error().report();
    // An editor's byte order mark is read past.
    auto bom = write("bom.json", "\xEF\xBB\xBF{\"schema\":2,\"pages\":[]}");
    auto with_bom = deck_load_file(bom);
    EXPECT_TRUE(with_bom) << with_bom.error().report();

    // An empty cause_start means only that some cause must exist. Otherwise the first cause is
    // compared with it in full, not just at its start.
    struct Case {
        std::filesystem::path path;
        std::string message;
        std::string cause_start;
    };
    auto show = [](const std::filesystem::path& p) { return display_path(p); };
    auto trailing = write("trailing.json", "{\"schema\":2,\"pages\":[]}x");
    // The byte E9 followed by a quote is not valid UTF-8, so the fault is reported as a failure to
    // read the file, before any JSON parsing.
    auto latin = write("latin.json", "{\"schema\":2,\"name\":\"caf\xE9\",\"pages\":[]}");
    auto invalid = write("invalid.json", "{\"schema\":2}");
    auto missing = dir.path() / "missing.json";
    // The outer message tells which stage failed: reading the bytes, parsing JSON or reading the
    // deck. The deck reader's own message appears as the cause beneath it.
    const std::vector<Case> cases = {
        {trailing, "deck file " + show(trailing) + " is not JSON", ""},
        {latin, "cannot read deck file " + show(latin), ""},
        {missing, "cannot read deck file " + show(missing), ""},
        {invalid, "deck file " + show(invalid) + " is not a valid deck document", "missing field `pages`"},
    };
    for (const auto& c : cases) {
        auto r = deck_load_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.message);
        // Must be an ASSERT, since the next check takes the first cause.
        ASSERT_FALSE(r.error().causes().empty());
        if (!c.cause_start.empty()) {
            EXPECT_EQ(r.error().causes()[0], c.cause_start);
        }
    }
}

// The lookup goes through the pages in order and stops at the first tile with the id, whether or
// not that tile has a "down" trigger.
TEST(DeckDownActions, FirstTileWithTheIdDecides) {
    Deck d = read_ok(R"({"schema":2,"pages":[
        {"page_id":"p","tiles":[{"id":"a"},{"id":"e","triggers":{"down":[]}}]},
        {"page_id":"q","tiles":[{"id":"a","triggers":{"down":[{"action":"x"}]}},
                                {"id":"b","triggers":{"down":[{"action":"y"},{"action":"z"}]}}]}]})");
    auto a = deck_down_actions(d, "a");
    // Tile "a" on the first page has no triggers, so the call fails even though a later "a" on the
    // second page has one.
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "control 'a' has no 'down' trigger");
    auto b = deck_down_actions(d, "b");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 2u);
    EXPECT_EQ((*b)[1].action, "z");
    // The result points into d, so the deck must outlive it and its lists must not be changed
    // while it is in use.
    EXPECT_EQ(b->data(), d.pages[1].tiles[1].triggers.at("down").data());  // a view, not a copy
    auto e = deck_down_actions(d, "e");
    ASSERT_TRUE(e);
    // An empty "down" list is a success with nothing to run, not the error given for a missing
    // trigger.
    EXPECT_TRUE(e->empty());
    // Ids are matched by case, and an unknown id gets a different message from a tile without the
    // trigger.
    EXPECT_EQ(deck_down_actions(d, "A").error().message(), "no control 'A' in this deck");
}

}  // namespace
}  // namespace morvik
