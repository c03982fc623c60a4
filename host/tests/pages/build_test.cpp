/*
 * Tests how a stored page becomes what a phone is served: its checked style, its dressed tiles,
 * its note, and finally its compiled picture. Pages are mostly written as JSON text, turned into
 * structures by small helpers and passed to page_build_input, whose result the tests inspect.
 * Later tests go one step further through build_page and build_page_lending, and compare the
 * latter with a compile_page run over tiles built separately. Page, position, pinned tiles,
 * withheld ids, repeated positions, engine snapshot and deck look are passed in on each call, so a
 * case is described by its arguments. The once-only picture warning is the exception, since it
 * depends on an earlier build.
 */
#include "pages/build.hpp"

#include <gtest/gtest.h>

#include "deck/tints.hpp"
#include "pages/persona.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

// Parses the text and then reads the result as a control. Both results are unwrapped without a
// check, so the literal has to be valid JSON and a valid control.
Control tile(const char* text) { return control_deserialize(json_parse(text).value()).value(); }

// The settings are JSON text, so the default "null" gives a JSON null, not an empty object. The
// kind is fixed to "custom"; tests of other kinds overwrite it afterwards.
Page custom_page(std::vector<Control> tiles, const char* settings = "null", std::string id = "p") {
    Page p;
    p.page_id = std::move(id);
    p.name = "Page";
    p.kind = "custom";
    p.settings = json_parse(settings).value();
    p.tiles = std::move(tiles);
    return p;
}

// Fills in the default name of each mixer channel and leaves the other fields at their defaults,
// including hw_output_count, which tests set themselves when the number of outputs matters.
PersonaSnapshot no_engine() {
    PersonaSnapshot s;
    for (uint32_t n = 0; n < kMixerChannels; ++n) s.channel_names[n] = channel_default_name(n);
    return s;
}

// Calls page_build_input with its arguments reordered, so that the ones tests vary most come first
// and the rest can be left out. When no build comes back it records a failure and returns an empty
// PageBuild, so the calling test runs on instead of dereferencing nothing. Kinds that are meant to
// be refused therefore have to call page_build_input directly.
PageBuild build(const Page& page, std::span<const PinnedTile> pinned = {}, const TileIdSet& withheld = {},
                const Json* deck_look = nullptr, const std::set<std::size_t>& repeated = {}, std::size_t position = 0,
                const PersonaSnapshot& snapshot = no_engine()) {
    auto b = page_build_input(page, position, pinned, repeated, snapshot, withheld, deck_look);
    EXPECT_TRUE(b);
    return b ? std::move(*b) : PageBuild{};
}

// Builds a page without tiles, so the result depends on the settings and the deck look alone.
Json style_of(const char* settings, const Json* deck_look = nullptr) {
    return build(custom_page({}, settings), {}, {}, deck_look).style;
}

// Keeps order and duplicates, so comparing with a list checks the sequence of the tiles as well as
// which ones are there.
std::vector<std::string> ids(const std::vector<Control>& tiles) {
    std::vector<std::string> out;
    for (const auto& t : tiles) out.push_back(t.id);
    return out;
}

// A setting that fails its check is dropped without failing the build, and when none is left the
// style is null, not an empty object.
TEST(PageBuild, BackgroundAndGridSettings) {
    struct Case {
        const char* settings;
        const char* style;
    };
    // The colour needs a # and exactly six hex digits, and keeps its letter case. The grid needs
    // exactly two whole numbers of at least 1: [5,9] passes, a first number of 6 is refused, and
    // 4.0 is refused for being written as a fraction although it equals 4.
    const std::vector<Case> cases = {
        {R"({"bg":"#a1B2c3"})", R"({"bg":"#a1B2c3"})"},
        {R"({"bg":"#a1B2cG"})", "null"},
        {R"({"bg":"a1B2c3f"})", "null"},
        {R"({"bg":"#abc"})", "null"},
        {R"({"grid":[5,9]})", R"({"grid":[5,9]})"},
        {R"({"grid":[1,1],"bg":"#000000"})", R"({"bg":"#000000","grid":[1,1]})"},
        {R"({"grid":[6,9]})", "null"},
        {R"({"grid":[0,3]})", "null"},
        {R"({"grid":[3,4.0]})", "null"},
        {R"({"grid":[3]})", "null"},
        {R"({"grid":[3,4,1]})", "null"},
        {R"({"grid":[3,-4]})", "null"},
        {R"("grid")", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(style_of(c.settings), json_parse(c.style).value()) << c.settings;
}

// Each part of a look is settled separately: the page's value is tried, then the deck's, then the
// chosen theme's own. The theme is settled as well, because it supplies the parts neither look
// gives.
TEST(PageBuild, LooksFallBackThroughPageDeckAndTheme) {
    const Json obsidian = json_parse(
        R"({"theme":"obsidian","light":"none","press":"ripple","ambient":"none","bg":"pools"})").value();
    // No look anywhere: no "look"; an empty page look: the first theme whole.
    EXPECT_TRUE(style_of("null").is_null());
    EXPECT_EQ(style_of(R"({"look":{}})")["look"], obsidian);
    // A deck look that is not an object counts for nothing.
    const Json text_look = "holo";
    EXPECT_TRUE(style_of("null", &text_look).is_null());

    const Json deck_look = json_parse(R"({"theme":"holo","light":"comet","press":"arcs"})").value();
    // The page names a theme the table lacks: the first theme, not the deck's.
    EXPECT_EQ(style_of(R"({"look":{"theme":"nope"}})", &deck_look)["look"]["theme"], "obsidian");
    // The deck's theme when the page names none; its parts when the page gives none.
    Json from_deck = style_of(R"({"look":{"light":"unknown","ambient":"data"}})", &deck_look)["look"];
    // Traced part by part: the page names no theme, so the deck's holo applies. The page's light
    // is text but unknown, and that gives holo's iridescent, not the deck's comet. Press comes
    // from the deck, ambient from the page, and bg, which neither look gives, from holo.
    EXPECT_EQ(from_deck, json_parse(
        R"({"theme":"holo","light":"iridescent","press":"arcs","ambient":"data","bg":"caustics"})").value());
    // Only the deck has a look.
    EXPECT_EQ(style_of("null", &deck_look)["look"]["light"], "comet");
    // A part that is not text falls through to the deck look.
    EXPECT_EQ(style_of(R"({"look":{"press":5}})", &deck_look)["look"]["press"], "arcs");
}

// The tint and icon are derived from a tile's action and added where its style leaves them open.
// The tiles are checked by index, so a new one belongs at the end of the list or the numbers below
// shift.
TEST(PageBuild, TintsIconsAndStyles) {
    Page page = custom_page({
        tile(R"({"id":"next","kind":"button","triggers":{"down":[{"action":"deck.next_page"}]}})"),
        tile(R"({"id":"null_icon","kind":"button","style":{"icon":null},"triggers":{"down":[{"action":"deck.next_page"}]}})"),
        tile(R"({"id":"voiced","kind":"button","style":{"voice":"v"},"triggers":{"down":[{"action":"deck.next_page"}]}})"),
        tile(R"({"id":"fader","kind":"fader","triggers":{"down":[{"action":"deck.next_page"}]}})"),
        tile(R"({"id":"text_style","kind":"button","style":"plain","triggers":{"down":[{"action":"deck.next_page"}]}})"),
        tile(R"({"id":"number_style","kind":"button","style":3,"triggers":{"down":[{"action":"deck.next_page"}]}})"),
        tile(R"({"id":"bare","kind":"button","style":{"picture_fit":"fill"}})"),
        tile(R"({"id":"own_tint","kind":"button","style":{"tint":"#ABCDEF","icon":"star"},"triggers":{"down":[{"action":"obs.scene"}]}})"),
        tile(R"({"id":"null_style","kind":"button","style":null,"triggers":{"down":[{"action":"deck.next_page"}]}})"),
    });
    PageBuild b = build(page);
    ASSERT_EQ(b.tiles.size(), 9u);
    ASSERT_TRUE(b.tiles[8].style);  // served as it is: no tint, no icon
    // The optional holds a JSON null here, which differs from tile 6, where the optional itself is
    // empty.
    EXPECT_TRUE(b.tiles[8].style->is_null());
    EXPECT_EQ(b.tiles[0].style, json_parse(R"({"tint":"#2DD4BF","icon":"page_next"})").value());
    // A null icon counts as no icon, so the derived one replaces it.
    EXPECT_EQ(b.tiles[1].style, json_parse(R"({"tint":"#2DD4BF","icon":"page_next"})").value());
    // A style with a voice gets the derived tint but no derived icon.
    EXPECT_EQ(b.tiles[2].style, json_parse(R"({"tint":"#2DD4BF","voice":"v"})").value());
    // A fader gets the tint but no icon, although its action is the one that gives the buttons
    // page_next.
    EXPECT_EQ(b.tiles[3].style, json_parse(R"({"tint":"#2DD4BF"})").value());
    EXPECT_EQ(b.tiles[4].style, Json("plain"));
    EXPECT_EQ(b.tiles[5].style, Json(3));
    // The tile has no action to derive a tint from, and picture_fit is dropped because there is no
    // picture for it to apply to.
    EXPECT_FALSE(b.tiles[6].style);  // nothing left: no style at all
    // The tile's own tint and icon win over derived ones, and the tint keeps its capitals.
    EXPECT_EQ(b.tiles[7].style, json_parse(R"({"tint":"#ABCDEF","icon":"star"})").value());
    EXPECT_EQ(b.note, "");
    // The deck document is not changed.
    EXPECT_FALSE(page.tiles[0].style);
}

// Tints and icons come out as the tints table gives them for the whole tile.
TEST(PageBuild, TintsAndIconsMatchTheWholeTile) {
    const std::vector<const char*> tiles = {
        R"({"id":"a","kind":"button","triggers":{"up":[{"action":"obs.scene"}],"double":[{"action":"deck.next_page"}]}})",
        R"({"id":"b","kind":"button","triggers":{"down":[],"hold":[{"action":"morvik.mixer.toggle_route","settings":{"out":7}}]}})",
        R"({"id":"c","kind":"fader","value":{"read":"mixer.out.4.volume","write":{"action":"morvik.mixer.set_out_volume","settings":{"out":4}}}})",
        R"({"id":"d","kind":"button","opens":"drawer_1"})",
        R"({"id":"e","kind":"button","from":"midi","triggers":{"down":[{"action":"foo.bar"}]}})",
        R"({"id":"f","kind":"button","style":{"tint":"#010203"},"triggers":{"down":[{"action":"obs.scene"}]}})",
        R"({"id":"g","kind":"button","style":{"tint":"red"},"triggers":{"down":[{"action":"morvik.mixer.toggle_solo"}]}})",
        R"({"id":"h","kind":"button","triggers":{"down":[{"action":"morvik.mixer.toggle_route","settings":{"out":4}}]}})",
    };
    // tint_of takes the number of hardware outputs, so each tile is built and compared under
    // several counts; the builder has to pass on the count from the snapshot.
    for (uint32_t hw : {1u, 3u, 6u}) {
        PersonaSnapshot snap = no_engine();
        snap.hw_output_count = hw;
        for (const char* text : tiles) {
            const Control original = tile(text);
            // Taken from the undressed control, so the expected values cannot pick up a tint or
            // icon that the build has added.
            const Json whole = control_to_value(original).value();
            PageBuild b = build(custom_page({original}), {}, {}, nullptr, {}, 0, snap);
            ASSERT_EQ(b.tiles.size(), 1u);
            // A tile can come out with no style at all; an empty object lets the lookups below
            // find nothing in that case.
            const Json style = b.tiles[0].style.value_or(Json::object());
            EXPECT_EQ(json_member_str(style, "tint") ? std::optional<std::string>(style["tint"]) : std::nullopt,
                      tint_of(whole, hw)) << text << " " << hw;
            // Faders get no icon from the build, and an icon of the tile's own would be kept, so
            // neither can be compared with icon_of. Among these tiles that skips just the fader c.
            if (original.kind == "button" && !(original.style && original.style->contains("icon"))) {
                EXPECT_EQ(json_member_str(style, "icon") ? std::optional<std::string>(style["icon"]) : std::nullopt,
                          icon_of(whole)) << text;
            }
        }
    }
}

// An accepted picture always comes out with a picture_fit of "fill" or "icon". A refused one is
// removed together with its picture_fit, while the rest of the style stays.
TEST(PageBuild, PictureRules) {
    LogCapture log;
    // The prefix alone is 22 characters long and is accepted with nothing after the comma.
    const std::string png22 = "data:image/png;base64,";
    // The limit counts the whole text, prefix included. The PNG prefix has 22 characters, so this
    // comes to 350,001, one too many; the WebP prefix below has 23, so that text is exactly
    // 350,000 and still passes.
    const std::string big = "data:image/png;base64," + std::string(350'001 - 22, 'A');
    const std::string max = "data:image/webp;base64," + std::string(350'000 - 23, 'A');
    // These tiles have no triggers, so no derived tint or icon turns up in the expected styles.
    auto with_picture = [](std::string id, Json style) {
        Control c;
        c.id = std::move(id);
        c.kind = "button";
        c.style = std::move(style);
        return c;
    };
    Page page = custom_page({
        with_picture("exact", Json{{"picture", png22}}),
        with_picture("fill", Json{{"picture", png22}, {"picture_fit", "fill"}}),
        with_picture("fill_caps", Json{{"picture", png22}, {"picture_fit", "FILL"}}),
        with_picture("max", Json{{"picture", max}, {"picture_fit", 1}}),
        with_picture("gif", Json{{"picture", "data:image/gif;base64,AAAA"}, {"picture_fit", "fill"}, {"label", "G"}}),
        with_picture("big", Json{{"picture", big}, {"label", "B"}}),
        with_picture("null_pic", Json{{"picture", nullptr}, {"label", "N"}}),
    });
    PageBuild b = build(page);
    ASSERT_EQ(b.tiles.size(), 7u);
    EXPECT_EQ(b.tiles[0].style, (Json{{"picture", png22}, {"picture_fit", "icon"}}));
    EXPECT_EQ(b.tiles[1].style->at("picture_fit"), "fill");
    // Exact lower-case "fill" is needed; "FILL" and the number 1 both become "icon".
    EXPECT_EQ(b.tiles[2].style->at("picture_fit"), "icon");
    EXPECT_EQ(b.tiles[3].style->at("picture_fit"), "icon");
    EXPECT_EQ(b.tiles[4].style, json_parse(R"({"label":"G"})").value());
    EXPECT_EQ(b.tiles[5].style, json_parse(R"({"label":"B"})").value());
    EXPECT_EQ(b.tiles[6].style, json_parse(R"({"label":"N"})").value());
    for (const char* id : {"gif", "big", "null_pic"})
        EXPECT_EQ(log.matching(std::string("[pages] key '") + id +
                               "' is drawn without its picture: its picture isn't a PNG, JPEG or WebP image of at "
                               "most 350,000 characters").size(), 1u) << id;
    // The total shows that the four accepted pictures are not reported. A null picture does count
    // as a refused one.
    EXPECT_EQ(log.matching("without its picture").size(), 3u);

    // Built again: the same tiles, reported no more.
    log.clear();
    // The second build gives equal tiles, so the picture is still removed; just the report is left
    // out. What was already reported is remembered outside the PageBuild, which is new each time.
    EXPECT_EQ(build(page).tiles, b.tiles);
    EXPECT_TRUE(log.matching("without its picture").empty());
}

// A page fires on lift as soon as one of its tiles is not known to fit a grid of 5 columns by 9
// rows. Missing cells, a missing "up" entry and a malformed one all count as not fitting, while a
// page without tiles does not fire on lift.
TEST(PageBuild, FireOnLiftFollowsTheLargestGrid) {
    struct Case {
        std::vector<const char*> cells;  // nullptr: no "cells"
        bool fires_on_lift;
    };
    // Cells are column, row, width, height. [3,8,2,1] ends at column 3+2=5 and row 8+1=9, so it
    // just fits; [4,0,2,1] reaches 6 columns and [0,8,1,2] reaches 10 rows. For 4294967295 plus a
    // width of 1, a 32-bit sum would come to 0 and look as if it fitted.
    const std::vector<Case> cases = {
        {{}, false},
        {{R"({"up":[3,8,2,1]})"}, false},
        {{R"({"up":[4,0,2,1]})"}, true},
        {{R"({"up":[0,8,1,2]})"}, true},
        {{nullptr}, true},
        {{R"({"side":[0,0,1,1]})"}, true},
        {{R"({"up":[0,0,1]})"}, true},
        {{R"({"up":[0,0,1,1]})", R"({"up":[4294967295,0,1,1]})"}, true},  // no wrap-around to fit
        {{R"({"up":[0,0,1,1]})", R"({"up":[0,0,5,9]})"}, false},
    };
    for (const auto& c : cases) {
        std::vector<Control> tiles;
        for (size_t i = 0; i < c.cells.size(); ++i) {
            Control t;
            t.id = "t" + std::to_string(i);
            t.kind = "button";
            if (c.cells[i]) t.cells = json_parse(c.cells[i]).value();
            tiles.push_back(std::move(t));
        }
        EXPECT_EQ(build(custom_page(std::move(tiles))).fires_on_lift, c.fires_on_lift)
            << (c.cells.empty() ? "none" : c.cells.back() ? c.cells.back() : "no cells");
    }
}

// A placement is exactly four whole numbers from 0 to 4294967295. One more than that is refused
// instead of being cut down to 32 bits, and fractions, negatives and numbers given as text are
// refused too.
TEST(PageBuild, PlacementsRead) {
    EXPECT_EQ(placement_read(json_parse("[1,2,3,4294967295]").value()), (Placement{1, 2, 3, 4294967295u}));
    for (const char* bad : {"[1,2,3]", "[1,2,3,4,5]", "[1,2,3,4294967296]", "[1,2,3,-1]", "[1,2,3,1.5]",
                            "[1,2,3,\"4\"]", "{}", "7"})
        EXPECT_FALSE(placement_read(json_parse(bad).value())) << bad;
}

// Tiles pinned on other pages are copied in after the page's own tiles, in pinned order. A copy is
// left out when its id is already present, when it falls outside the grid, or when it overlaps one
// of the page's own tiles in either orientation. Copies do not block one another.
TEST(PageBuild, PinnedCopies) {
    auto pinned_at = [](const char* id, const char* cells) {
        Control t;
        t.id = id;
        t.kind = "button";
        if (cells) t.cells = json_parse(cells).value();
        t.extra["pinned"] = true;
        return t;
    };
    // The number is the position of the page a tile is pinned on, and the page built here is at
    // position 0. With a grid of 3 by 4 upright and 4 by 3 sideways, column 3 is outside for "up"
    // but valid for "side", as free_a shows. side_hit has a free upright cell but lands on big
    // sideways, which is enough to leave it out.
    const std::vector<PinnedTile> pinned = {
        {0, pinned_at("own_page", R"({"up":[4,8,1,1]})")},          // pinned on this page itself
        {1, pinned_at("covered", R"({"up":[0,0,1,1]})")},            // under the page's own tile
        {1, pinned_at("drawer_id", R"({"up":[4,4,1,1]})")},          // a drawer tile has its id
        {2, pinned_at("free_a", R"({"up":[2,3,1,1],"side":[3,0,1,1]})")},
        {3, pinned_at("free_b", R"({"up":[2,3,1,1]})")},            // same cell: both are copied
        {2, pinned_at("outside", R"({"up":[3,0,1,1]})")},            // beyond the 3 x 4 grid
        {2, pinned_at("side_out", R"({"up":[0,3,1,1],"side":[0,3,1,1]})")},  // sideways it is 4 x 3
        {2, pinned_at("no_cells", nullptr)},
        {3, pinned_at("free_a", R"({"up":[1,3,1,1]})")},            // a second copy of one id
        {2, pinned_at("side_hit", R"({"up":[1,3,1,1],"side":[0,0,1,1]})")},
    };
    Page page = custom_page({
        tile(R"({"id":"big","kind":"button","cells":{"up":[0,0,2,2],"side":[0,0,1,1]}})"),
        tile(R"({"id":"drawer_id","kind":"button","in_drawer":"d","cells":{"up":[2,3,1,1]}})"),
    }, R"({"grid":[3,4]})");
    PageBuild b = build(page, pinned);
    // free_a is copied although drawer_id has the same upright cell, because a tile in a drawer
    // takes up no room on the page. no_cells has no placement to clash with, so it is copied too.
    EXPECT_EQ(ids(b.tiles), (std::vector<std::string>{"big", "drawer_id", "free_a", "free_b", "no_cells"}));
    // Copies keep every field and kept key.
    EXPECT_EQ(b.tiles[2].extra.at("pinned"), true);
    EXPECT_EQ(b.tiles[2].cells, json_parse(R"({"up":[2,3,1,1],"side":[3,0,1,1]})").value());

    // The page's own tile in a drawer does not block the cell.
    Page drawer_page = custom_page({tile(R"({"id":"big","kind":"button","in_drawer":"d","cells":{"up":[0,0,2,2]}})")});
    // The subspan holds just the entry "covered", which was left out above while big lay on the
    // page itself.
    EXPECT_EQ(ids(build(drawer_page, std::span(pinned).subspan(1, 1)).tiles),
              (std::vector<std::string>{"big", "covered"}));

    // A page with only pinned copies has no empty-page note.
    EXPECT_EQ(build(custom_page({}), std::span(pinned).subspan(3, 1)).note, "");
}

// Withheld tiles are matched by id and removed. Repeated ones are given by position in the page,
// stay in the output, and have their positions renumbered to match it.
TEST(PageBuild, WithheldTilesAndRepeatedPositions) {
    Page page = custom_page({
        tile(R"({"id":"a","kind":"button"})"),
        tile(R"({"id":"voice","kind":"button"})"),
        tile(R"({"id":"a","kind":"button"})"),
        tile(R"({"id":"b","kind":"button"})"),
    });
    // Position 2 is the second "a". Removing "voice" at position 1 moves it up, so the build has
    // to report 1; keeping 2 would mark "b" instead.
    PageBuild b = build(page, {}, TileIdSet{"voice"}, nullptr, {2});
    EXPECT_EQ(ids(b.tiles), (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(b.repeated, (std::set<std::size_t>{1}));  // the output position of the repeat

    // Withholding every id leaves the page with no tiles, and it then gets the same note as a page
    // that never had one.
    PageBuild empty = build(page, {}, TileIdSet{"a", "voice", "b"});
    EXPECT_TRUE(empty.tiles.empty());
    EXPECT_EQ(empty.note,
              "Nothing here yet. In Morvik Deck on your PC, drag a button from the list on the left onto this page. "
              "It shows up here right away.");
    EXPECT_FALSE(empty.fires_on_lift);
}

// Mixer pages make their own tiles and ignore the stored tiles and grid. Persona pages hand their
// settings on as the style. Both fire on lift whatever their tiles are.
TEST(PageBuild, GeneratedAndUnknownKinds) {
    Page mixer = custom_page({tile(R"({"id":"ignored","kind":"button"})")}, R"({"grid":[2,2]})");
    mixer.kind = "mixer";
    PageBuild m = build(mixer);
    EXPECT_EQ(m.flow, "rows");
    EXPECT_TRUE(m.fires_on_lift);
    EXPECT_TRUE(m.style.is_null());
    EXPECT_EQ(m.tiles.size(), 102u);
    EXPECT_EQ(m.tiles[0].id, "mixer_in_0_fader");

    Page persona = custom_page({}, R"({"size":"large"})");
    persona.kind = "persona";
    PageBuild p = build(persona);
    EXPECT_EQ(p.flow, "wrap");
    EXPECT_TRUE(p.fires_on_lift);
    EXPECT_EQ(p.style, json_parse(R"({"size":"large"})").value());
    EXPECT_EQ(p.note, "Update Morvik to use voices from your phone.");
    persona.settings = nullptr;
    EXPECT_TRUE(build(persona).style.is_null());

    // Kinds are matched with their exact letter case, and an unknown one gives no result from
    // either entry point. The build helper is avoided here because it records a failure when
    // nothing comes back.
    for (const char* kind : {"Custom", "Mixer", "other"}) {
        Page odd = custom_page({});
        odd.kind = kind;
        EXPECT_FALSE(page_build_input(odd, 0, {}, {}, no_engine(), {}, nullptr)) << kind;
        EXPECT_FALSE(build_page(odd, 0, {}, {}, {}, no_engine(), {}, nullptr)) << kind;
    }
}

// The compiled picture is serialized JSON, so it is parsed again before its members are checked.
TEST(PageBuild, CompiledPagePicture) {
    Page page = custom_page({tile(R"({"id":"next","kind":"button","cells":{"up":[0,0,1,1]},
                                      "style":{"label":"Next"},"triggers":{"down":[{"action":"deck.next_page"}]}})")},
                            R"({"bg":"#112233"})");
    PageIdSet page_ids{"p"};
    auto compiled = build_page(page, 0, {}, page_ids, {}, no_engine(), {}, nullptr);
    ASSERT_TRUE(compiled);
    const Json pic = Json::parse(*compiled->picture);
    EXPECT_EQ(pic["t"], "layout");
    EXPECT_EQ(pic["kind"], "custom");
    EXPECT_EQ(pic["flow"], "grid");
    EXPECT_EQ(pic["style"], json_parse(R"({"bg":"#112233"})").value());
    ASSERT_EQ(pic["controls"].size(), 1u);
    EXPECT_EQ(pic["controls"][0]["style"]["tint"], "#2DD4BF");
    // The one tile fits the largest grid, so the page does not fire on lift and the control fires
    // on "down".
    EXPECT_EQ(pic["controls"][0]["fire"], "down");
    EXPECT_TRUE(compiled->controls.contains("next"));

    Page mixer = custom_page({});
    mixer.kind = "mixer";
    PersonaSnapshot six = no_engine();
    six.hw_output_count = 6;
    auto m = build_page(mixer, 0, {}, page_ids, {}, six, {}, nullptr);
    ASSERT_TRUE(m);
    // With six hardware outputs the mixer has 129 controls, against the 102 tiles built from the
    // default snapshot.
    EXPECT_EQ(Json::parse(*m->picture)["controls"].size(), 129u);
    EXPECT_EQ(Json::parse(*m->picture)["sections"].size(), 2u);
    EXPECT_TRUE(m->unavailable.empty());
    EXPECT_TRUE(m->why.empty()) << json_dump(Json(m->why));
}

}  // namespace
// A custom page is compiled over the deck's tiles in place; it must come out
// exactly as the compile of its built (copied and dressed) tiles: styles
// dressed or served as they are, a withheld tile, a repeated id, a pinned
// copy, a broken tile's placeholder and a page that fires on lift.
TEST(PageBuild, InPlaceCompileMatchesTheBuiltTiles) {
    LogCapture log;
    // Pinned on page 1 while the page under test is at position 0, so it is copied in and becomes
    // the last tile.
    const std::vector<PinnedTile> pinned = {
        {1, tile(R"({"id":"pin","kind":"button","pinned":true,"cells":{"up":[2,2,1,1]},
                    "triggers":{"down":[{"action":"deck.next_page"}]}})")}};
    // "far" sits in row 12 and so ends at row 13, past the 9 rows of the largest grid; that alone
    // makes the whole page fire on lift.
    auto deck = std::make_shared<Page>(custom_page({
        tile(R"({"id":"a","kind":"button","cells":{"up":[0,0,1,1]},"style":{"label":"A {mixer.ch.0.name}"},
                 "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":0}}]}})"),
        tile(R"({"id":"plain","kind":"button","cells":{"up":[1,0,1,1]},"style":"plain"})"),
        tile(R"({"id":"gone","kind":"button","cells":{"up":[2,0,1,1]}})"),
        tile(R"({"id":"twice","kind":"button","cells":{"up":[3,0,1,1]}})"),
        tile(R"({"id":"broken","kind":"button","cells":{"up":[4,0,1,1]},"style":{"label":"{no.such.key}","tint":"#010203"}})"),
        tile(R"({"id":"far","kind":"fader","cells":{"up":[0,12,1,1]},"value":{"read":"mixer.ch.1.volume",
                 "write":{"action":"morvik.mixer.set_volume","settings":{"ch":1}}}})"),
    }));
    // Position 3 in the deck is "twice". The ids in this page all differ, so the mark comes from
    // this set alone.
    const std::set<std::size_t> repeated = {3};
    const TileIdSet withheld = {"gone"};
    PageIdSet ids = {"p"};
    // The deck goes in twice, as the page to read and as the shared pointer that owns it. The
    // compiled controls point at trigger lists inside deck->tiles, so that vector must not be
    // changed or replaced while they are in use.
    const auto in_place =
        build_page_lending(*deck, 0, pinned, ids, repeated, no_engine(), withheld, nullptr, deck);

    PageBuild b = build(*deck, pinned, withheld, nullptr, repeated);
    PageCompileInput input;
    input.page_ids = ids;
    input.page_id = "p";
    input.name = "Page";
    input.kind = "custom";
    input.flow = b.flow;
    input.style = b.style;
    input.note = b.note;
    input.served = true;
    input.fires_on_lift = b.fires_on_lift;
    // These have to be the build's output positions, not the set above. Without "gone" the tile
    // "twice" moves from 3 to 2, and 3 would now mark "broken".
    input.repeated = b.repeated;
    // Just the tiles are moved out, so b.fires_on_lift can still be read below.
    const auto copied = compile_page(input, std::move(b.tiles));

    ASSERT_TRUE(in_place);
    EXPECT_TRUE(b.fires_on_lift);
    EXPECT_EQ(*in_place->picture, *copied->picture);
    EXPECT_EQ(in_place->rev, copied->rev);
    EXPECT_EQ(in_place->labels, copied->labels);
    EXPECT_EQ(in_place->why, copied->why);
    EXPECT_EQ(in_place->unavailable, copied->unavailable);
    // Equal sizes, together with finding each copied id in the other map below, prove that both
    // hold the same set of controls.
    ASSERT_EQ(in_place->controls.size(), copied->controls.size());
    for (const auto& [id, c] : copied->controls) {
        // Compares the contents of the lists, since the two compiles hold them at different
        // addresses.
        EXPECT_EQ(*in_place->controls.at(id).triggers, *c.triggers) << id;
        EXPECT_EQ(in_place->controls.at(id).fires_on_lift, c.fires_on_lift) << id;
    }
    // The page's own tiles share the deck's lists; the pinned copy's are its own.
    EXPECT_EQ(in_place->controls.at("a").triggers.get(), &deck->tiles[0].triggers);
    EXPECT_NE(in_place->controls.at("pin").triggers.get(), &pinned[0].second.triggers);
}

}  // namespace morvik
