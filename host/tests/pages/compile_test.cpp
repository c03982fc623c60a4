/*
 * Feeds small JSON tiles and decks through the page compiler and pins what comes out: the picture
 * text for the surface and the controls, slots, labels and reasons kept beside it. JSON goes
 * through tile_of or deck_of, then through Served or compile_deck, and the picture is parsed back
 * so that expectations can be written as JSON. Slots are numbered in order of first use, so the
 * order of tiles and of their members decides most of the expected numbers. Later tests cover the
 * rewording of error messages, the cutting of a picture to what a surface supports, and the text
 * shown when the engine refuses a change.
 */
#include "pages/compile.hpp"

#include <gtest/gtest.h>

#include "deck/deck_store.hpp"
#include "state/state.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

// Parses one tile. A tile that can't be read is recorded as a non-fatal failure and replaced by a
// default Control, so the calling test runs on and may report further mismatches that stem from
// the same bad JSON.
Control tile_of(std::string_view json) {
    auto c = control_deserialize(Json::parse(json));
    EXPECT_TRUE(c) << json << ": " << (c ? "" : c.error().message());
    return c ? *c : Control{};
}

// Same contract as tile_of, for a whole deck: a read error fails the test but still returns an
// empty Deck for the caller to go on with.
Deck deck_of(std::string_view json) {
    auto d = deck_read(Json::parse(json));
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : Deck{};
}

// A served custom page holding the given tiles.
struct Served {
    std::vector<Control> tiles;
    PageCompileInput input;
    // The parameter is moved into the member first, so the body has to read `tiles` and not `t`,
    // which has been emptied by then.
    explicit Served(std::vector<Control> t, bool fires_on_lift = false) : tiles(std::move(t)) {
        input.page_id = "main";
        input.name = "Main";
        input.kind = "custom";
        input.flow = "grid";
        // Two known pages, so a tile that opens "main" or "other" passes the page lookup on a
        // served page, while "nope" or "gone" is refused.
        input.page_ids = {"main", "other"};
        // Tests that want the strip set this to false on `input` after construction and before
        // they call compile().
        input.served = true;
        input.fires_on_lift = fires_on_lift;
        input.tiles = tiles;
    }
    std::shared_ptr<const CompiledPage> compile() const { return compile_page(input); }
};

// The picture as a JSON value.
Json picture_of(const CompiledPage& page) { return Json::parse(*page.picture); }

// A served page has the tag "layout" and its controls at the top level. The deck picture nests
// them under "page", so tests of both kinds can share this helper.
Json controls_of(const CompiledPage& page) {
    const Json p = picture_of(page);
    return p.at("t") == "layout" ? p.at("controls") : p.at("page").at("controls");
}

// The error a tile fails with on a served page (or the strip), or "" when it compiles.
std::string error_of(std::string_view json, bool served = true, bool fires_on_lift = false) {
    Served s({tile_of(json)}, fires_on_lift);
    s.input.served = served;
    // A fresh table for each call, so one case can't use up slots or leave keys behind for the
    // next.
    SlotTable slots;
    // Calls the tile compiler directly, not through compile_page, so the text is the raw error.
    // The page's `why` map holds the reworded form: "feedback 'nosuch.key': ..." appears there as
    // "what lights it: ...".
    auto r = compile_control(s.tiles[0], s.input, slots);
    return r ? std::string() : r.error();
}

TEST(PageCompile, TilesGivenUpCompileAsCopiedOnes) {
    // Styles, value bindings and trigger lists move out of tiles the caller
    // gives up; the page is the same as one compiled from borrowed tiles,
    // failing tiles and their placeholders included.
    LogCapture log;
    Served s({
        tile_of(R"({"id":"mute","kind":"button","cells":{"up":[0,0,1,1]},"style":{"label":"Ch {mixer.ch.1.name}","tint":"#3DE0A0"},
                    "feedback":[{"when":"obs.connected","set":{"lit":true}}],
                    "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":2}}],
                                "double":[{"action":"var.add","settings":{"name":"n","by":1}}]}})"),
        tile_of(R"({"id":"vol","kind":"fader","style":{"label":"plain"},"value":{"read":"mixer.ch.1.volume",
                    "write":{"action":"morvik.mixer.set_volume","settings":{"ch":1}}},"safety":{"release_on_link_loss":true}})"),
        tile_of(R"({"id":"voice","kind":"button","style":{"label":"V"},
                    "triggers":{"down":[{"action":"morvik.persona.toggle","settings":{"voice":"v1"}}]}})"),
        tile_of(R"({"id":"broken","kind":"button","style":{"label":"{no.such.key}"},"cells":{"up":[1,0,1,1]}})"),
        tile_of(R"({"id":"mute","kind":"button","style":{"label":"again"}})"),
        tile_of(R"({"id":"cal","kind":"calendar","style":{"label":"C"}})"),
    });
    // Index 4 is the second "mute" tile. Marking it as repeated leaves the first one, with its two
    // trigger lists, as the owner of the id.
    s.input.repeated = {4};
    const auto borrowed = s.compile();
    // The vector to be given up is a copy, because s.tiles is needed again below for the tiles
    // compiled in place.
    std::vector<Control> given = s.tiles;
    // The overload that takes the tiles by value may move parts out of them, so `given` must not
    // be read after this call.
    const auto taken = compile_page(s.input, std::move(given));
    // Tiles compiled in place share their trigger lists with their owner.
    auto owner = std::make_shared<const std::vector<Control>>(s.tiles);
    std::vector<TileRef> refs;
    for (const Control& tile : *owner)
        refs.push_back(TileRef{&tile, nullptr, std::shared_ptr<const Triggers>(owner, &tile.triggers)});
    const auto shared = compile_page(s.input, refs);
    // Compares addresses and not contents, which shows that the list was lent and not copied.
    EXPECT_EQ(shared->controls.at("mute").triggers.get(), &(*owner)[0].triggers);
    EXPECT_EQ(*shared->picture, *borrowed->picture);
    EXPECT_EQ(shared->controls.size(), borrowed->controls.size());
    // at() throws when an id is absent, so a differing set of ids ends the test here even if the
    // sizes agree.
    for (const auto& [id, c] : borrowed->controls) EXPECT_EQ(*shared->controls.at(id).triggers, *c.triggers) << id;
    EXPECT_EQ(*taken->picture, *borrowed->picture);
    EXPECT_EQ(taken->rev, borrowed->rev);
    EXPECT_EQ(taken->state_slots, borrowed->state_slots);
    EXPECT_EQ(taken->labels, borrowed->labels);
    EXPECT_EQ(taken->why, borrowed->why);
    EXPECT_EQ(taken->unavailable, borrowed->unavailable);
    // Fatal on purpose: the loop below looks up each borrowed id in `taken`, and that makes sense
    // only when both maps have the same size.
    ASSERT_EQ(taken->controls.size(), borrowed->controls.size());
    for (const auto& [id, c] : borrowed->controls) {
        const CompiledControl& t = taken->controls.at(id);
        EXPECT_EQ(*t.triggers, *c.triggers) << id;
        EXPECT_EQ(t.value.has_value(), c.value.has_value()) << id;
        // A value present on one side only was already reported by the line above. This guard just
        // avoids reading an empty optional.
        if (t.value && c.value) {
            EXPECT_EQ(t.value->read, c.value->read);
            EXPECT_EQ(t.value->write, c.value->write);
        }
        // Ties the four flags into tuples, so one comparison covers them all and a failure names
        // the tile.
        EXPECT_EQ(std::tie(t.release_on_link_loss, t.hold, t.double_, t.fires_on_lift),
                  std::tie(c.release_on_link_loss, c.hold, c.double_, c.fires_on_lift))
            << id;
    }
    EXPECT_TRUE(borrowed->controls.at("vol").release_on_link_loss);
    // The lists are "down" and "double" of the first "mute". The repeated tile has no triggers, so
    // a size of 2 also shows that it did not take the id over.
    EXPECT_EQ(borrowed->controls.at("mute").triggers->size(), 2u);
}

// Pins one tile of each common shape in full. Slots are handed out as the tiles are walked: mute
// takes 0 for its label key and 1 and 2 for its rule, held takes 3 for its rendered label, vol
// takes 4 to 6, and voice takes 7 and 8.
TEST(PageCompile, RepresentativeServedTilesPinned) {
    LogCapture log;
    Served s({
        tile_of(R"({"id":"mute","kind":"button","cells":{"up":[0,0,1,1]},"label_from":"obs.scene",
                    "feedback":[{"when":"obs.connected and stats.cpu > 80","set":{"lit":true}}],
                    "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","v":1,"settings":{"ch":2}}]},
                    "row":2,"opens":"Bad Id","in_drawer":"drawer_1","pickup":true})"),
        tile_of(R"({"id":"held","kind":"button","style":{"label":"Go {obs.scene}"},
                    "safety":{"release_on_link_loss":true},
                    "triggers":{"hold":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":1}}],
                                "down":[{"action":"morvik.mixer.toggle_solo","settings":{"ch":1}}]}})"),
        tile_of(R"({"id":"vol","kind":"fader","value":{"read":"mixer.ch.1.volume",
                    "write":{"action":"morvik.mixer.set_volume","settings":{"ch":1}}},
                    "meter":{"read":"mixer.ch.1.peak_db","clip":"mixer.ch.1.clip"}})"),
        tile_of(R"({"id":"voice","kind":"button","triggers":{"double":[
                    {"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"v1"}}]}})"),
    });
    auto page = s.compile();
    // The value "Bad Id" under "opens" is not an error: the member is missing from the expected
    // picture, and neither a reason nor a log line is produced for it.
    EXPECT_TRUE(page->why.empty());
    EXPECT_TRUE(log.lines().empty());

    // Triggers are absent here because they stay on the host side in page->controls. The picture
    // only says when a press fires: "held" has a hold and "voice" has a double press, so both fire
    // on the lift, while the other two fire on the way down.
    const Json expected_controls = Json::parse(R"([
      {"id":"mute","kind":"button","cells":{"up":[0,0,1,1]},"row":2,"in_drawer":"drawer_1","pickup":true,
       "fire":"down","label_slot":0,
       "feedback":[{"code":[2,1,0,1,2,0,4,0,0,160,66,9,10,0],"set":{"lit":true}}]},
      {"id":"held","kind":"button","fire":"lift","label_slot":3,"style":{"label":"Go {obs.scene}"}},
      {"id":"vol","kind":"fader","fire":"down","value":{"slot":4},"meter":{"slot":5,"clip_slot":6}},
      {"id":"voice","kind":"button","fire":"lift","avail":{"slot":7,"why_slot":8}}
    ])");
    EXPECT_EQ(controls_of(*page), expected_controls) << controls_of(*page).dump();
    // Keys are entered once, at first use. The label of "held" reads obs.scene too, but the
    // picture gives that tile only the slot of its finished text, tile.held.text.
    EXPECT_EQ(picture_of(*page).at("slots"),
              Json::parse(R"({"obs.scene":0,"obs.connected":1,"stats.cpu":2,"tile.held.text":3,
                              "mixer.ch.1.volume":4,"mixer.ch.1.peak_db":5,"mixer.ch.1.clip":6,
                              "tile.voice.avail":7,"tile.voice.why":8})"));
    // Meters are not state slots.
    EXPECT_EQ(picture_of(*page).at("state_slots"), Json::parse("[0,1,2,3,4,7,8]"));
    // Each entry pairs the slot with its key, so the host can go from number to key without
    // searching slot_index.
    EXPECT_EQ(page->state_slots.front(), (std::pair<std::uint16_t, std::string>{0, "obs.scene"}));

    const CompiledControl& held = page->controls.at("held");
    EXPECT_TRUE(held.hold);
    EXPECT_FALSE(held.double_);
    EXPECT_TRUE(held.release_on_link_loss);
    EXPECT_TRUE(page->controls.at("voice").double_);
    EXPECT_FALSE(page->controls.at("voice").hold);
    // label_from is rendered by nobody: it is the key itself.
    ASSERT_EQ(page->labels.size(), 1u);
    EXPECT_EQ(page->labels[0].first, "held");
    // In a label piece, false marks literal text and true marks a state key to fill in. "Go
    // {obs.scene}" therefore splits into the literal "Go " with its trailing space and the key
    // obs.scene.
    EXPECT_EQ(page->labels[0].second, (LabelPieces{{false, "Go "}, {true, "obs.scene"}}));
    EXPECT_EQ(control_value_slot(*page, "vol"), 4);
    // No slot comes back both for a control that exists without a value, such as "mute", and for
    // an id the page doesn't have, such as "nope".
    EXPECT_EQ(control_value_slot(*page, "mute"), std::nullopt);
    EXPECT_EQ(control_value_slot(*page, "nope"), std::nullopt);
    EXPECT_EQ(page->controls.at("vol").value->write.action, "morvik.mixer.set_volume");

    const Json pic = picture_of(*page);
    EXPECT_EQ(pic.at("t"), "layout");
    // Sections are written as an empty array when the page has none, whereas a missing page style
    // leaves its member out altogether.
    EXPECT_EQ(pic.at("sections"), Json::array());
    EXPECT_FALSE(pic.contains("style"));
    // Eight digest bytes written as hex give 16 characters.
    EXPECT_EQ(pic.at("rev").get<std::string>().size(), 16u);
}

// Each served label template is held once, by tile id in byte order; a
// later tile of the same id (a page compiled without the deck's repeat
// check) replaces the earlier one's template, or drops it when it has none.
TEST(PageCompile, LabelTemplatesByTileId) {
    // input.repeated stays unset here, so both "a" tiles and both "z" tiles are compiled. The
    // later "a" turns "first" into "A", the later "z" has no label and removes "Z", and "b" keeps
    // its own.
    Served s({tile_of(R"({"id":"z","kind":"button","style":{"label":"Z"}})"),
              tile_of(R"({"id":"b","kind":"button","style":{"label":"B {obs.scene}"}})"),
              tile_of(R"({"id":"a","kind":"button","style":{"label":"first"}})"),
              tile_of(R"({"id":"a","kind":"button","style":{"label":"A"}})"),
              tile_of(R"({"id":"z","kind":"button"})")});
    const auto page = s.compile();
    using Entry = std::pair<std::string, LabelPieces>;
    // "a" comes before "b" although the "b" tile comes first on the page, so the order is by id
    // and not by position.
    EXPECT_EQ(page->labels, (std::vector<Entry>{{"a", {{false, "A"}}},
                                                {"b", {{false, "B "}, {true, "obs.scene"}}}}));
}

// A deck picture and a generated page reserve slots 0 and 1 for the engine's own keys before any
// tile is compiled. A custom page reserves nothing.
TEST(PageCompile, EmptyStripAndGeneratedPagesWatchTheEngineFirst) {
    auto deck = compile_deck(deck_of(R"({"schema":2,"name":"My deck","pages":[]})"));
    // The comparison is exact, so it also pins that a deck picture carries no "rev", and that a
    // deck without pages still gets a page object with an empty id.
    EXPECT_EQ(picture_of(*deck), Json::parse(R"({"t":"deck","name":"My deck","page":{"page_id":"","controls":[]},
        "slots":{"engine.connected":0,"engine.state_protocol":1},"state_slots":[0,1]})"));

    Served generated({tile_of(R"({"id":"a","kind":"button","feedback":[{"when":"obs.connected","set":{}}]})")});
    // The kind alone makes the difference: the same tile gets obs.connected in slot 2 on a mixer
    // page and in slot 0 on a custom one.
    generated.input.kind = "mixer";
    EXPECT_EQ(generated.compile()->slot_index.at("obs.connected"), 2);
    Served custom({tile_of(R"({"id":"a","kind":"button","feedback":[{"when":"obs.connected","set":{}}]})")});
    EXPECT_EQ(custom.compile()->slot_index.at("obs.connected"), 0);
}

// A failing tile gives back the slots it had taken, and its placeholder then takes two new ones.
// "bad" gets 0 and 1, "cal" gets 2 and 3, and the "ok" tile starts at 4.
TEST(PageCompile, FailedTilesDropTheirSlotsAndArePlaceholders) {
    LogCapture log;
    Served s({
        tile_of(R"({"id":"bad","kind":"fader","style":{"x":1},"cells":{"up":[1,1,1,1]},"row":"r",
                    "feedback":[{"when":"obs.connected","set":{}},{"when":"nosuch.key","set":{}}]})"),
        tile_of(R"({"id":"Bad Id","kind":"button"})"),
        tile_of(R"({"id":"cal","kind":"gauge"})"),
        tile_of(R"({"id":"ok","kind":"button","feedback":[{"when":"obs.streaming","set":{}}]})"),
    });
    auto page = s.compile();
    EXPECT_EQ(page->slot_index.at("obs.streaming"), 4);  // after the placeholders' avail slots
    // The first rule of "bad" had already entered obs.connected when the second rule failed. If
    // that slot stayed, surfaces would be numbered for a key that no control uses.
    EXPECT_FALSE(page->slot_index.contains("obs.connected"));
    // A placeholder keeps the tile's look and place but loses its feedback and "fire". The unknown
    // kind "gauge" is drawn as a button, and "Bad Id" is left out of the picture entirely.
    EXPECT_EQ(controls_of(*page), Json::parse(R"([
        {"id":"bad","kind":"fader","style":{"x":1},"cells":{"up":[1,1,1,1]},"row":"r","avail":{"slot":0,"why_slot":1}},
        {"id":"cal","kind":"button","avail":{"slot":2,"why_slot":3}},
        {"id":"ok","kind":"button","fire":"down","feedback":[{"code":[2,4,0,0],"set":{}}]}])"));
    // This is the general text for the surface. The exact cause is kept apart in `why`, checked
    // below.
    EXPECT_EQ(page->unavailable.at("bad"), (Unavailable{"not_now", "Morvik Deck on your PC can't run this button."}));
    // A placeholder needs state keys built from the tile id, which this id can't be part of, so
    // only the reason in `why` remains for it.
    EXPECT_FALSE(page->unavailable.contains("Bad Id"));
    EXPECT_EQ(page->why.at("Bad Id"), "a tile id is 1 to 64 of a-z, 0-9 and _ (it appears inside state keys)");
    EXPECT_EQ(page->why.at("bad"),
              "what lights it: it reads \"nosuch.key\", which is nothing Morvik Deck knows; check the spelling, or "
              "build it with the builder");
    // With no entry in `controls`, a press on the placeholder finds no triggers to run.
    EXPECT_FALSE(page->controls.contains("bad"));
    EXPECT_TRUE(page->controls.contains("ok"));
    // The log keeps the raw wording with the key, unlike `why`. The count has to be taken before
    // the strip below is compiled, because that logs the same failure again.
    EXPECT_EQ(log.matching("[surface] control 'bad' not served: feedback 'nosuch.key': 'nosuch.key' is not a state key")
                  .size(),
              1u);

    // The strip logs and words the same failure but draws nothing.
    Served strip({s.tiles[0]});
    strip.input.served = false;
    auto deck = strip.compile();
    EXPECT_TRUE(controls_of(*deck).empty());
    EXPECT_TRUE(deck->unavailable.empty());
    EXPECT_EQ(deck->why.size(), 1u);
}

TEST(PageCompile, RevisionFollowsThePicture) {
    Served a({tile_of(R"({"id":"a","kind":"button","style":{"label":"Hello"}})")});
    Served b({tile_of(R"({"id":"a","kind":"button","style":{"label":"Hellp"}})")});
    // Copied into a string at once, because both the compiled page and the parsed picture are
    // temporaries that end with this statement.
    const std::string rev = picture_of(*a.compile()).at("rev");
    EXPECT_EQ(rev, a.compile()->rev);
    // A second compile of the same input must give the same revision, while the one-letter change
    // in `b` must give another.
    EXPECT_EQ(rev, picture_of(*a.compile()).at("rev"));
    EXPECT_NE(rev, b.compile()->rev);
    // The first 8 bytes of the SHA-256 of the compact picture without "rev", as
    // `sha256sum` gives them for that text.
    EXPECT_EQ(rev, "b6a086b29a1ff76a");
}

// The picture is written as text straight away: it must be the very text a
// JSON value of the same members dumps to (members in byte order, numbers and
// strings as the dump writes them), and "rev" the digest of that text without
// "rev", whatever members the tiles bring.
TEST(PageCompile, PictureTextIsTheDumpOfItsValue) {
    // The tiles are picked for what is hard to write as text: quotes, backslashes, a newline,
    // characters of two to four bytes, negative and fractional numbers, null, nested arrays, an
    // empty style, and style members given out of byte order ("b" before "a").
    Served s({
        tile_of(R"({"id":"mute","kind":"button","cells":{"up":[0,0,1,1],"down":[2,2,1,1]},
                    "style":{"label":"Ch \"1\" \\ {mixer.ch.1.name} \u00e9\u2603\ud83c\udf9b\n","tint":"#3DE0A0","z":[1,-2,3.5,null,true]},
                    "feedback":[{"when":"obs.connected","set":{"lit":true,"color":"#EF4444"}},
                                {"when":"stats.cpu > 80.5","set":{}}],
                    "row":2,"section":"top","opens":"drawer_1","in_drawer":"bad id","pickup":true,"order":7,
                    "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":2}}],
                                "double":[{"action":"var.add","settings":{"name":"n","by":1}}]}})"),
        tile_of(R"({"id":"vol","kind":"fader","label_from":"obs.scene","value":{"read":"mixer.ch.1.volume",
                    "write":{"action":"morvik.mixer.set_volume","settings":{"ch":1}}},
                    "meter":{"read":"mixer.ch.1.peak_db","clip":"mixer.ch.1.clip"}})"),
        tile_of(R"({"id":"peak","kind":"fader","meter":{"read":"mixer.ch.2.peak_db"},"style":{}})"),
        tile_of(R"({"id":"voice","kind":"button","triggers":{"down":[
                    {"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"v1"}}]}})"),
        tile_of(R"({"id":"broken","kind":"fader","style":{"label":"{no.such.key}"},"cells":{"up":[1,0,1,1]},"row":1})"),
        tile_of(R"({"id":"cal","kind":"calendar","cells":{"up":[0,1,2,3]},"order":1,"in_drawer":"d","style":{"b":1,"a":2}})"),
    });
    s.input.sections = Json::parse(R"([{"id":"top","name":"Top \u00b5"}])");
    s.input.style = Json::parse(R"({"zoom":1.25,"bg":"#000"})");
    s.input.note = "A note with a tab\t";
    s.input.name = "Main \"page\"";
    // Parses the picture and dumps it again. The dump fixes member order and number format, so
    // text equality fails on any member out of order, as well as on different escaping or spacing.
    auto check = [](const CompiledPage& page) {
        Json value = Json::parse(*page.picture);
        EXPECT_EQ(*page.picture, json_dump(value));
        if (value.contains("rev")) {
            EXPECT_EQ(value.at("rev"), page.rev);
            value.erase("rev");
            const std::string dump = json_dump(value);
            // text_rev takes a function that feeds text into a sink. Here the whole dump goes in
            // as one piece, and the result must equal the revision computed while the picture was
            // written.
            EXPECT_EQ(page.rev, text_rev([&](const TextSink& sink) { sink(dump); }));
        } else {
            // A picture without "rev" must come with an empty page.rev, so the two can't disagree.
            EXPECT_EQ(page.rev, "");
        }
    };
    const auto served = s.compile();
    ASSERT_EQ(served->why.size(), 1u);  // the broken tile is a placeholder
    check(*served);
    // Five compiled tiles and one placeholder. The calendar counts once here, although it adds
    // several entries to page.controls.
    EXPECT_EQ(controls_of(*served).size(), 6u);
    // Compiles the same tiles again without sections and page style, since leaving members out
    // changes what stands next to what in the written text.
    s.input.sections = nullptr;
    s.input.style = nullptr;
    check(*s.compile());

    Served strip({tile_of(R"({"id":"a","kind":"button","rect":[1,2,3,4],"style":{"label":"A \u00e9"},"order":3})"),
                  tile_of(R"({"id":"b","kind":"button","cells":{"up":[5,6,7,8]},
                              "feedback":[{"when":"obs.connected","set":{"lit":true}}]})")});
    strip.input.served = false;
    check(*strip.compile());
}

// Each row gives one tile and the exact raw error. Where a tile breaks more than one rule, the
// first check decides: the calendar with id "X" is refused for its id, and a strip tile that opens
// the existing page "main" is refused for navigating at all.
TEST(ControlCompile, TileErrorsInOrder) {
    // `tile` is the JSON text, `served` chooses between a served page and the strip, and an empty
    // `error` means the tile must compile.
    struct Case {
        const char* tile;
        bool served;
        std::string error;
    };
    // Starts with the closing quote, because each row puts the prefix and the key in front of it:
    // "label_from: 'no.such" plus this text gives the whole message.
    const std::string not_key =
        "' is not a state key (see PROTOCOL.md section 2.2) -- a bare word or a misspelled name here is usually a "
        "typo'd operand";
    // Trigger lists count by being there, not by having steps: an empty "hold" next to an empty
    // "up" is already refused. An unknown kind is quoted in escaped form, so the newline in the
    // name shows up as a backslash and an n.
    const Case cases[] = {
        {R"({"id":"","kind":"button"})", true, "a tile id is 1 to 64 of a-z, 0-9 and _ (it appears inside state keys)"},
        {R"({"id":"x","kind":"Kn\"ob\n"})", true,
         "kind must be \"button\" or \"fader\" (the v1 control kinds), got \"Kn\\\"ob\\n\""},
        {R"({"id":"x","kind":"button","triggers":{"hold":[],"up":[]}})", true,
         "a tile with a hold cannot also have an `up` list: its press already fires on the lift"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.next_page"}]}})", false,
         "page navigation is served only to phones that show pages"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.go_page","settings":{"page":"main"}}]}})",
         false, "page navigation is served only to phones that show pages"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.go_page","settings":{"page":"nope"}}]}})",
         true, "the page this button opens (\"nope\") is not in the deck"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.go_page"}]}})", true,
         "the page this button opens (\"\") is not in the deck"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.shuffle"}]}})", true,
         "action 'deck.shuffle' is not one this PC can run"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"frob.it"}]}})", true,
         "action 'frob.it' is not one this PC can run"},
        {R"({"id":"x","kind":"fader","value":{"read":"obs.scene","write":{"action":"obs.scene"}}})", true,
         "action 'obs.scene' is not one this PC can run"},
        {R"({"id":"x","kind":"fader","value":{"read":"obs.scene","write":{"action":"nothing"}}})", true,
         "action 'nothing' is not one this PC can run"},
        {R"({"id":"x","kind":"button","style":{"label":"{obs.scene"}})", true,
         "a { in the label has no } to close it"},
        {R"({"id":"x","kind":"button","label_from":"no.such"})", true, "label_from: 'no.such" + not_key},
        {R"({"id":"x","kind":"button","feedback":[{"when":"obs.connected = 1","set":{}}]})", true,
         "feedback 'obs.connected = 1': single '=' in feedback expression (use '==')"},
        {R"({"id":"x","kind":"fader","value":{"read":"mixer.ch.99.volume","write":{"action":"morvik.mixer.set_volume"}}})",
         true, "value.read: 'mixer.ch.99.volume" + not_key},
        {R"({"id":"x","kind":"button","meter":{"read":"nope"}})", true, "meter.read: 'nope" + not_key},
        {R"({"id":"x","kind":"button","meter":{"read":"mixer.ch.1.peak_db","clip":"nope"}})", true,
         "meter.clip: 'nope" + not_key},
        {R"({"id":"x","kind":"calendar"})", false, "a calendar view is shown only on phones that show pages"},
        {R"({"id":"X","kind":"calendar"})", true, "a tile id is 1 to 64 of a-z, 0-9 and _ (it appears inside state keys)"},
        // The step list check runs on every trigger, with "down" named "tap"
        // when the press fires on the lift.
        {R"({"id":"x","kind":"button","triggers":{"hold":[],"down":[{"action":"system.hold_keys","settings":{"keys":"ctrl+f1"}}]}})", true,
         "this press runs when the finger lifts (a tap on a press and hold button, or any press on a page that "
         "scrolls), so keys can't be held: put them in the held list of a press and hold button"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.wait","settings":{"ms":5}},
             {"action":"deck.next_page"}]}})", true, "a page move comes before any wait or repeat in the same list"},
        {R"({"id":"x","kind":"button","triggers":{"up":[{"action":"logic.if","settings":{"when":"obs.connected = 1"}}]}})",
         true, "its condition: single '=' in feedback expression (use '==')"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"logic.if","settings":{"when":"obs.connected",
             "then":[{"action":"deck.go_page","settings":{"page":"gone"}}]}}]}})", true,
         "the page this button opens (\"gone\") is not in the deck"},
        // PC verbs answer with their own settings check.
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"system.hotkey","settings":{"keys":"ctrl+s","hold_ms":-1}}]}})",
         true, "hold the keys at most 2 seconds"},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"system.hotkey","settings":{"keys":"ctrl+s"}}]}})",
         true, ""},
        // Passing tiles: the strip does not look at label_from; engine writes need no settings test.
        {R"({"id":"x","kind":"button","label_from":"no.such"})", false, ""},
        {R"({"id":"x","kind":"fader","value":{"read":"obs.scene","write":{"action":"morvik.mixer.set_volume"}}})", true,
         ""},
        {R"({"id":"x","kind":"button","triggers":{"down":[{"action":"deck.go_page","settings":{"page":"other"}}]}})",
         true, ""},
        // Only a hold makes "down" a tap: a double press still runs "down" as pressed.
        {R"({"id":"x","kind":"button","triggers":{"double":[],"down":[{"action":"system.hold_keys","settings":{"keys":"ctrl+f1"}}]}})", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.tile, c.served), c.error) << c.tile;
}

// An empty list is enough to set a flag, and "hold_release" alone counts as a hold. A press fires
// on the way down only when the tile has neither hold nor double press and the page itself does
// not fire on the lift.
TEST(ControlCompile, FireAndFlagsFollowTheTriggers) {
    struct Case {
        const char* triggers;
        bool lift_page;
        const char* fire;
        bool hold, dbl;
    };
    const Case cases[] = {
        {R"({"down":[]})", false, "down", false, false},
        {R"({"hold":[],"down":[]})", false, "lift", true, false},
        {R"({"hold_release":[]})", false, "lift", true, false},
        {R"({"double":[],"down":[]})", false, "lift", false, true},
        {R"({"down":[]})", true, "lift", false, false},
    };
    for (const Case& c : cases) {
        // The table holds only the triggers object, so the rest of the tile is put around it here,
        // closing brace included.
        Served s({tile_of(std::string(R"({"id":"t","kind":"button","triggers":)") + c.triggers + "}")}, c.lift_page);
        auto page = s.compile();
        ASSERT_TRUE(page->controls.contains("t")) << c.triggers;
        EXPECT_EQ(controls_of(*page)[0].at("fire"), c.fire) << c.triggers;
        const CompiledControl& ctl = page->controls.at("t");
        EXPECT_EQ(ctl.hold, c.hold) << c.triggers;
        EXPECT_EQ(ctl.double_, c.dbl) << c.triggers;
        // Follows the page setting and not the tile: a hold tile on an ordinary page is drawn with
        // "fire" as "lift", yet this flag stays false.
        EXPECT_EQ(ctl.fires_on_lift, c.lift_page) << c.triggers;
    }
}

// On the strip a tile's own "rect" wins over its cells, as "a" shows. Without one, the "up" cells
// are reported as the rect, and "c" gets none because of the -7. Row, pickup and "fire" are not
// sent.
TEST(ControlCompile, StripTilesReportTheirRectAndNoServedMembers) {
    Served s({tile_of(R"({"id":"a","kind":"button","rect":[1,2,3,4],"cells":{"up":[5,6,7,8]},"row":1,
                          "style":{"label":"A"},"order":3,"pickup":true})"),
              tile_of(R"({"id":"b","kind":"button","cells":{"up":[5,6,7,8]}})"),
              tile_of(R"({"id":"c","kind":"button","cells":{"up":[5,6,-7,8]}})")});
    s.input.served = false;
    auto page = s.compile();
    EXPECT_EQ(controls_of(*page), Json::parse(R"([
        {"id":"a","kind":"button","rect":[1,2,3,4],"order":3,"style":{"label":"A"}},
        {"id":"b","kind":"button","rect":[5,6,7,8]},
        {"id":"c","kind":"button"}])"));
    // Tile "a" has a label, but the strip gets it as plain style text, so no template is kept for
    // rendering.
    EXPECT_TRUE(page->labels.empty());
}

TEST(ControlCompile, CalendarLinesFollowTheHeight) {
    // The last number of "up" is the height: 1 gives 1 line, 2 gives 3, 6 gives 7, and 9 gives 8
    // instead of 10. A calendar without cells gets 4 lines.
    const std::pair<const char*, std::size_t> cases[] = {
        {R"(,"cells":{"up":[0,0,1,1]})", 1}, {R"(,"cells":{"up":[0,0,1,2]})", 3},
        {R"(,"cells":{"up":[0,0,1,6]})", 7}, {R"(,"cells":{"up":[0,0,1,9]})", 8},
        {"", 4},
    };
    for (const auto& [cells, lines] : cases) {
        Served s({tile_of(std::string(R"({"id":"cal","kind":"calendar")") + cells + "}")});
        auto page = s.compile();
        const Json o = controls_of(*page).at(0);
        ASSERT_EQ(o.at("lines").size(), lines) << cells;
        // One control for the calendar itself plus one for each line, so that each line can be
        // tapped on its own.
        EXPECT_EQ(page->controls.size(), lines + 1);
        EXPECT_EQ(o.at("lines")[0], Json::parse(R"({"title":0,"time":1,"in":2,"now":3,"link":4})"));
        // Each line takes five slots, counted from 0, and the slot for the empty state follows the
        // last one. With 3 lines the lines use 0 to 14 and this is 15.
        EXPECT_EQ(o.at("empty_slot"), 5 * lines);
        // Line controls are numbered from 1, so the last id ends in the line count itself. The
        // same number is the "n" that its join action carries.
        const CompiledControl& last = page->controls.at("cal." + std::to_string(lines));
        ASSERT_EQ(last.triggers->at("down").size(), 1u);
        EXPECT_EQ(last.triggers->at("down")[0].action, "cal.join");
        EXPECT_EQ(last.triggers->at("down")[0].settings, Json({{"n", lines}}));
        // The calendar as a whole has an entry in `controls` but does nothing when pressed. Only
        // its lines act.
        EXPECT_TRUE(page->controls.at("cal").triggers->empty());
    }
}

// Rewords raw compile errors for the person building the deck. A leading "feedback '...':" becomes
// "what lights it:", a "label_from:" prefix is dropped, and "its condition:" is kept.
TEST(CompileWording, CheckFeedbackTable) {
    // Messages that match no known error are only trimmed: the text is cut at "(see" or " -- ",
    // whichever comes first, and trailing full stops go. A bracket that doesn't start with "see"
    // stays, as in the tile id message. Rows such as "feedback '" and "' is not a state key -- x"
    // lack a complete quoted key, so no key is named.
    const std::pair<std::string, std::string> cases[] = {
        {"feedback 'x.y': 'x.y' is not a state key (see PROTOCOL.md section 2.2) -- a bare word",
         "what lights it: it reads \"x.y\", which is nothing Morvik Deck knows; check the spelling, or build it with "
         "the builder"},
        {"label_from: 'a b' is not a state key (see PROTOCOL.md)",
         "it reads \"a b\", which is nothing Morvik Deck knows; check the spelling, or build it with the builder"},
        {"feedback 'a = 1': single '=' in feedback expression (use '==')",
         "what lights it: it is not written in a way this PC reads; build it with the builder, or use and, or, not, "
         "==, !=, >, <"},
        {"its condition: 'obs.scene' holds a string, and v1 feedback has no string operations",
         "its condition: it compares a name, and only yes or no and numbers can be compared"},
        {"bad number", "it is not written in a way this PC reads; build it with the builder, or use and, or, not, ==, "
                       "!=, >, <"},
        {"a tile id is 1 to 64 of a-z, 0-9 and _ (it appears inside state keys)",
         "a tile id is 1 to 64 of a-z, 0-9 and _ (it appears inside state keys)"},
        {"wait for it...", "wait for it"},
        {"first (see here -- there) -- and.", "first"},
        {"this -- that (see x).", "this"},
        {"feedback '", "feedback '"},
        {"feedback 'k' holds a string", "what lights it: it compares a name, and only yes or no and numbers can be compared"},
        {"feedbackX' is not a state key", "feedbackX' is not a state key"},
        {"' is not a state key -- holds a string", "it compares a name, and only yes or no and numbers can be compared"},
        {"' is not a state key -- x", "' is not a state key"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(check_feedback(in), out) << in;
}

TEST(CompiledDeck, StripIsTheFirstCustomStripPage) {
    // Neither page qualifies: the first has "strip" set to false, and the second spells its kind
    // "Custom", which shows that the match is case-sensitive.
    const char* decks[] = {
        R"({"schema":2,"name":"D","pages":[{"page_id":"a","kind":"custom","strip":false,"tiles":[{"id":"x","kind":"button"}]},
                                          {"page_id":"b","kind":"Custom","strip":true,"tiles":[{"id":"y","kind":"button"}]}]})",
    };
    auto none = compile_deck(deck_of(decks[0]));
    EXPECT_TRUE(none->controls.empty());
    EXPECT_EQ(picture_of(*none).at("page").at("page_id"), "");

    // The mixer page comes first and asks for the strip, but it isn't custom, so "a" is chosen.
    // "b" would qualify too and loses because it comes later.
    auto two = compile_deck(deck_of(R"({"schema":2,"name":"D","pages":[
        {"page_id":"m","kind":"mixer","strip":true,"tiles":[{"id":"q","kind":"button"}]},
        {"page_id":"a","kind":"custom","strip":true,"tiles":[{"id":"x","kind":"button",
            "style":{"picture":"p.png","picture_fit":"fill","label":"A"},
            "triggers":{"down":[{"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"v"}}]}}]},
        {"page_id":"b","kind":"custom","strip":true,"tiles":[{"id":"y","kind":"button"}]}]})"));
    EXPECT_EQ(two->page_id, "a");
    EXPECT_EQ(picture_of(*two).at("name"), "D");
    // Pictures are never sent to surfaces without pages; persona tiles carry no "avail" here.
    EXPECT_EQ(controls_of(*two), Json::parse(R"([{"id":"x","kind":"button","style":{"label":"A"}}])"));
    EXPECT_TRUE(two->controls.contains("x"));
    EXPECT_TRUE(two->labels.empty());
}

// Compiling from a shared_ptr lets the strip point into the deck instead of copying its lists.
// This pins both halves of that: the result equals the copying form, and the lists stay valid
// after the caller drops the deck.
TEST(CompiledDeck, ASharedDeckLendsItsTriggerListsAndStaysAlive) {
    const char* text = R"({"schema":2,"name":"D",
        "flows":[{"id":"f","steps":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":1}}]}],
        "pages":[{"page_id":"a","kind":"custom","strip":true,"tiles":[
            {"id":"x","kind":"button","style":{"picture":"p.png","label":"A"},
             "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":0}}]}},
            {"id":"y","kind":"button","triggers":{"hold":[{"action":"logic.run_flow","settings":{"flow":"f"}}]}},
            {"id":"z","kind":"button","triggers":{"down":[{"action":"deck.next_page"}]}}]}]})";
    auto deck = std::make_shared<const Deck>(deck_of(text));
    // Passing the deck by reference selects the copying form, which serves as the yardstick for
    // the shared one.
    const auto copied = compile_deck(*deck);
    auto shared = compile_deck(deck);
    // Word for word what the copying form gives, log lines included.
    EXPECT_EQ(*shared->picture, *copied->picture);
    EXPECT_EQ(shared->why, copied->why);
    // Three tiles but two controls: "z" moves to another page, which the strip refuses.
    ASSERT_EQ(shared->controls.size(), 2u);
    for (const auto& [id, control] : shared->controls) EXPECT_EQ(*control.triggers, *copied->controls.at(id).triggers);
    EXPECT_EQ(controls_of(*shared)[0].at("style"), Json::parse(R"({"label":"A"})"));
    EXPECT_TRUE(deck->pages[0].tiles[0].style->contains("picture"));  // the deck's own style is untouched
    // The flow inlined a copy of the deck, which the strip keeps.
    EXPECT_EQ(shared->controls.at("y").triggers->at("hold")[0].action, "morvik.mixer.toggle_mute");
    // Drops the caller's last reference to the deck. The next line would read freed memory if the
    // strip held only a bare pointer.
    deck.reset();
    EXPECT_EQ(shared->controls.at("x").triggers->at("down")[0].settings, Json::parse(R"({"ch":0})"));

    // Without flows the lists are the deck's own, and keep it alive.
    auto plain = std::make_shared<const Deck>(deck_of(R"({"schema":2,"name":"D","pages":[{"page_id":"a","tiles":[
        {"id":"x","kind":"button","triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":0}}]}}]}]})"));
    // Watches the deck without keeping it alive, so the checks below can tell who still owns it.
    std::weak_ptr<const Deck> alive = plain;
    // The page names neither a kind nor "strip", and it is still taken as the strip page.
    auto strip = compile_deck(plain);
    // Same address, so no copy was made. With flows in the deck this would not hold, since
    // inlining works on a copy.
    EXPECT_EQ(strip->controls.at("x").triggers.get(), &plain->pages[0].tiles[0].triggers);
    plain.reset();
    EXPECT_FALSE(alive.expired());
    strip.reset();
    // Once the strip is gone nothing else holds the deck, so the borrowed lists do not leak it.
    EXPECT_TRUE(alive.expired());
}

TEST(CompiledDeck, RepeatedIdsAreLeftOutWithTheirLogLine) {
    Deck deck = deck_of(R"({"schema":2,"name":"D","pages":[
        {"page_id":"a","kind":"custom","strip":true,"tiles":[{"id":"a","kind":"button"},{"id":"b","kind":"button"},
                                                             {"id":"a","kind":"fader"}]},
        {"page_id":"b","kind":"mixer","tiles":[{"id":"b","kind":"button"}]}]})");
    // Maps a page index to the tile indexes to leave out. Ids must be unique across the whole
    // deck: tile 2 of page 0 repeats "a", and tile 0 of page 1 repeats the "b" of page 0.
    EXPECT_EQ(find_repeated_tile_ids(deck.pages), (RepeatedTiles{{0, {2}}, {1, {0}}}));

    LogCapture log;
    auto compiled = compile_deck(deck);
    // Compares the whole log. The repeat on page 1 is absent from it because only the strip page
    // is compiled here.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
        "[surface] control 'a' left out: another tile in this deck already has its id"});
    // The reason is filed under the shared id, although the first "a" compiled and has a working
    // control under that same id.
    EXPECT_EQ(compiled->why.at("a"), "another button in this deck already has its id");
    ASSERT_EQ(controls_of(*compiled).size(), 2u);
    EXPECT_EQ(controls_of(*compiled)[0].at("kind"), "button");  // the first "a" wins

    // On a served page a repeated tile gets no placeholder either.
    Served s({tile_of(R"({"id":"a","kind":"button"})"), tile_of(R"({"id":"a","kind":"button"})")});
    s.input.repeated = {1};
    auto page = s.compile();
    EXPECT_EQ(controls_of(*page).size(), 1u);
    // The first tile already holds the id, so a placeholder would put two controls with one id
    // into the picture. The reason in `why` is still recorded.
    EXPECT_TRUE(page->unavailable.empty());
    EXPECT_EQ(page->why.size(), 1u);
}

TEST(CompiledDeck, FlowsAreInlinedBeforeTheCheck) {
    // The flow holds a page move, which the strip refuses once it is inlined.
    auto compiled = compile_deck(deck_of(R"({"schema":2,"name":"D",
        "flows":[{"id":"f","steps":[{"action":"deck.next_page"}]}],
        "pages":[{"page_id":"a","tiles":[{"id":"x","kind":"button",
            "triggers":{"down":[{"action":"logic.run_flow","settings":{"flow":"f"}}]}}]}]})"));
    // This is the error for a page move and not for an unknown flow, so the flow's steps were
    // already in place when the tile was checked.
    EXPECT_EQ(compiled->why.at("x"), "page navigation is served only to phones that show pages");
}

TEST(PageCompile, ATileThatOverflowsTheSlotsFailsAlone) {
    std::string expr;
    // Builds "var.v0 or var.v1 ..." up to var.v65534. These are 65535 different keys, which leaves
    // exactly one of the 65536 slots free.
    for (int i = 0; i < 65535; ++i) expr += (i ? " or var.v" : "var.v") + std::to_string(i);
    Served s({tile_of(R"({"id":"a","kind":"button","feedback":[{"when":")" + expr + R"(","set":{}}]})"),
              tile_of(R"({"id":"b","kind":"button","feedback":[{"when":"obs.connected and obs.streaming","set":{}}]})"),
              tile_of(R"({"id":"c","kind":"button","style":{"label":"x"},"feedback":[{"when":"var.v1","set":{}}]})")});
    LogCapture log;
    auto page = s.compile();
    // "a" takes slots 0 to 65534; "b" needs two more and fails alone, its
    // placeholder without live reasons; "c" gets the last slot.
    EXPECT_TRUE(page->controls.contains("a"));
    EXPECT_FALSE(page->controls.contains("b"));
    // Inside "b", obs.connected still fits into slot 65535 and obs.streaming is the one refused.
    // The failing tile gives 65535 back, and that is how "c" can get it.
    EXPECT_EQ(page->why.at("b"),
              "feedback 'obs.connected and obs.streaming': too many state keys: 'obs.streaming' does not fit in the "
              "65536 slots of a feedback numbering");
    EXPECT_EQ(page->unavailable.count("b"), 1u);
    // The placeholder would need two slots, for "avail" and its reason, and only one is left, so
    // it is drawn without them.
    EXPECT_EQ(controls_of(*page)[1], Json::parse(R"({"id":"b","kind":"button"})"));
    // Only the label of "c" needs a new slot: its rule reads var.v1, which "a" has already
    // numbered.
    EXPECT_EQ(controls_of(*page)[2].at("label_slot"), 65535);
    EXPECT_EQ(page->slot_index.size(), 65536u);
    EXPECT_EQ(page->slot_index.at("tile.c.text"), 65535);
}

// Cuts a picture down to the control kinds and rule codes that a surface says it supports. When
// nothing has to go, the shared text itself is returned, which the first checks verify by
// comparing pointers.
TEST(SurfaceCaps, FiltersOnlyWhatTheSurfaceLacks) {
    Served s({tile_of(R"({"id":"b","kind":"button","feedback":[{"when":"obs.connected","set":{"a":1}},
                                                            {"when":"stats.cpu > 5","set":{"a":2}}]})"),
              tile_of(R"({"id":"f","kind":"fader","value":{"read":"mixer.ch.1.volume",
                          "write":{"action":"morvik.mixer.set_volume","settings":{"ch":1}}}})"),
              tile_of(R"({"id":"c","kind":"calendar"})")});
    auto page = s.compile();
    // Returns a pointer to the text. The parsed caps live only for the length of the call.
    auto caps = [&](const char* json) {
        const Json c = Json::parse(json);
        return surface_caps(*page, &c);
    };
    EXPECT_EQ(surface_caps(*page, nullptr), page->picture);
    EXPECT_EQ(caps(R"({"kinds":["button","fader","calendar","meter"]})"), page->picture);
    // The list leaves out 3, but no rule on this page uses that code, so nothing is cut.
    EXPECT_EQ(caps(R"({"ir":[0,1,2,4,5,6,7,8,9,10,11,12,13,14]})"), page->picture);
    // Members of an unexpected type, here a string for "kinds" and an object for "ir", are treated
    // as if no limit had been given.
    EXPECT_EQ(caps(R"({"kinds":"button","ir":{}})"), page->picture);

    auto buttons_text = caps(R"({"kinds":["button"]})");
    // Fatal, because the checks below only mean something if a new, cut text was made.
    ASSERT_NE(buttons_text, page->picture);
    auto buttons = std::make_shared<const Json>(Json::parse(*buttons_text));
    ASSERT_EQ(buttons->at("controls").size(), 1u);
    EXPECT_EQ(buttons->at("controls")[0], controls_of(*page)[0]);
    EXPECT_EQ(controls_of(*page).size(), 3u);  // the shared picture is untouched

    // Only loads of bools (2) and the end (0): the comparison rule goes.
    auto bools = std::make_shared<const Json>(Json::parse(*caps(R"({"ir":[0,2,300,-1,"5"]})")));
    // Entries such as 300, -1 and "5" do not upset the filter. Only rules are cut by "ir", so all
    // three controls remain.
    ASSERT_EQ(bools->at("controls").size(), 3u);
    EXPECT_EQ(bools->at("controls")[0].at("feedback"), Json::parse(R"([{"code":[2,0,0,0],"set":{"a":1}}])"));
    auto none = std::make_shared<const Json>(Json::parse(*caps(R"({"ir":[]})")));
    // When no rule is left, the "feedback" member goes too, rather than staying as an empty array.
    EXPECT_FALSE(none->at("controls")[0].contains("feedback"));

    // The deck picture's controls sit under "page"; a control without a text kind always goes.
    Served strip({tile_of(R"({"id":"b","kind":"button"})"), tile_of(R"({"id":"f","kind":"fader"})")});
    strip.input.served = false;
    auto deck = strip.compile();
    const Json only_faders = Json::parse(R"({"kinds":["fader"]})");
    const Json cut_deck = Json::parse(*surface_caps(*deck, &only_faders));
    const Json* cut = &cut_deck;
    ASSERT_EQ(cut->at("page").at("controls").size(), 1u);
    EXPECT_EQ(cut->at("page").at("controls")[0].at("id"), "f");
}

TEST(SurfaceCaps, FeedbackEntriesThatDoNotScanAreDropped) {
    // Pictures from this host always scan; a hand-made one checks the scan rule.
    CompiledPage page;
    // Only `picture` is filled in, so the filter has to work from the text alone. The caps name
    // only "kinds", which means that the entries dropped here go because they can't be scanned and
    // not because of an "ir" list.
    page.picture = std::make_shared<const std::string>(R"({"t":"layout","controls":[
        {"kind":"button","feedback":[{"code":[3]},{"code":[1,0]},{"code":"x"},{"code":[]},{"code":[258,0,0,-4,"z",0]}]},
        {"id":"nokind"}]})");
    const Json caps = Json::parse(R"({"kinds":["button"]})");
    const Json cut = Json::parse(*surface_caps(page, &caps));
    // The codes [3], [1,0] and "x" are dropped, while an empty code array stays. So does the last
    // entry, although it holds 258, -4 and "z". The control without a kind is removed whole.
    EXPECT_EQ(cut.at("controls"),
              Json::parse(R"([{"kind":"button","feedback":[{"code":[]},{"code":[258,0,0,-4,"z",0]}]}])"));
}

// Picks the message for a refused change from engine.connected and the snapshot flag. Only a real
// true counts as connected: an absent key, false and the number 1 all give the "isn't responding"
// text.
TEST(EngineRefusal, TextFollowsTheEngineState) {
    struct Case {
        // An empty optional means that the key is left out of the state, which differs from a
        // stored false.
        std::optional<Json> connected;
        bool snapshotted;
        std::string text;
    };
    const std::string gone =
        "Morvik isn't responding, so that change wasn't applied. Open Morvik on your PC, or restart it if it's "
        "already open.";
    const Case cases[] = {
        {std::nullopt, true, gone},
        {Json(false), true, gone},
        {Json(1), true, gone},
        {Json(true), true, "Your PC couldn't do that just now. Try again in a moment."},
        {Json(true), false, "Morvik on your PC isn't ready for this button yet. Try again in a moment, or update Morvik."},
    };
    for (const Case& c : cases) {
        // A new state for each case, so that engine.connected from an earlier row can't linger
        // where a row leaves it unset.
        SharedState state{StateTree{}};
        state.with([&](StateTree& t) {
            if (c.connected) state_set(t, "engine.connected", *c.connected);
            t.snapshotted = c.snapshotted;
        });
        EXPECT_EQ(engine_refusal_text(state), c.text);
    }
}

}  // namespace
}  // namespace morvik
