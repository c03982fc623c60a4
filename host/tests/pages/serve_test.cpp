/*
 * Checks serve_pages, which turns a deck and a persona snapshot into compiled pages, the "pages"
 * document, the strip and open indices, and the refusal texts of withheld tiles. The tests write
 * decks as JSON text, then read the outcome from the document or from each page's serialized
 * picture. They cover page order, strip membership, the choice of open page, tiles withheld over a
 * voice, and the copying of pinned tiles onto other pages. Indices in the results count served
 * pages, not the deck's own order.
 */
#include "pages/serve.hpp"

#include <gtest/gtest.h>

#include "pages/persona.hpp"
#include "state/state.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

Deck serve_deck_of(const char* text) { return deck_read(json_parse(text).value()).value(); }

// The defaults describe a PC whose engine has not been seen, with no app in front and no
// catalogue. The engine flag and the catalogue are set independently, so a test can have one
// without the other.
PersonaSnapshot serve_snapshot(bool engine_seen = false, std::optional<std::string> front_app = std::nullopt,
                         const char* catalog = nullptr) {
    StateTree t = state_new();
    t.engine_seen = engine_seen;
    if (front_app) state_set_front_app(t, *front_app);
    if (catalog) t.engine_topics["persona_catalog"] = json_parse(catalog).value();
    return persona_snapshot(t);
}

std::vector<std::string> served_ids(const ServedPages& s) {
    std::vector<std::string> out;
    for (const auto& p : s.pages) out.push_back(p->page_id);
    return out;
}

std::vector<std::string> tile_ids(const CompiledPage& page) {
    std::vector<std::string> out;
    // The ids come from the serialized picture, so this sees the tiles as written out. The parsed
    // value needs a name: looping straight over a member of a temporary would leave the loop
    // reading a destroyed object.
    const Json picture = Json::parse(*page.picture);
    for (const Json& c : picture["controls"]) out.push_back(c["id"]);
    return out;
}

TEST(ServePages, OrderMembersAndTheDocument) {
    LogCapture log;
    Deck deck = serve_deck_of(R"({"schema":2,"deck_id":"d","name":"Deck","pages":[
        {"page_id":"a","name":"A","kind":"custom","tiles":[{"id":"t1","kind":"button"}]},
        {"page_id":"p","name":"Voices","kind":"persona","tiles":[]},
        {"page_id":"odd","name":"Odd","kind":"Mixer","tiles":[]},
        {"page_id":"m","name":"Mixer","kind":"mixer","tiles":[]},
        {"page_id":"b","name":"B","kind":"custom","strip":false,"tiles":[]}]})");
    ServedPages s = serve_pages(deck, serve_snapshot(true));
    // The deck order is a, p, odd, m, b. Generated pages move to the front, mixer before persona,
    // and custom pages follow in deck order. The unknown kind is dropped.
    EXPECT_EQ(served_ids(s), (std::vector<std::string>{"m", "p", "a", "b"}));
    // Page b asks to stay off the strip. It is still served at index 3, but that index is missing
    // here.
    EXPECT_EQ(s.strip_indices, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(s.open_index, 0u);
    EXPECT_TRUE(s.hidden_refusals.empty());

    Json want = json_parse(R"({"t":"pages","open":"m","pages":[
        {"page_id":"m","name":"Mixer","kind":"mixer","generated":true,"strip":true,"avail":"ready","why":""},
        {"page_id":"p","name":"Voices","kind":"persona","generated":true,"strip":true,"avail":"ready","why":""},
        {"page_id":"a","name":"A","kind":"custom","generated":false,"strip":true,"avail":"ready","why":""},
        {"page_id":"b","name":"B","kind":"custom","generated":false,"strip":false,"avail":"ready","why":""}]})").value();
    for (size_t i = 0; i < s.pages.size(); ++i) {
        // The expected text has no revisions. Taking each from the page's picture fills them in
        // and also proves that the document and the picture agree. The loop relies on the expected
        // pages being listed in served order.
        const Json rev = Json::parse(*s.pages[i]->picture)["rev"];
        ASSERT_TRUE(rev.is_string());
        want["pages"][i]["rev"] = rev;
    }
    EXPECT_EQ(s.doc, want);
    EXPECT_EQ(json_dump(s.doc).substr(0, 17), R"({"open":"m","page)");  // members in byte order

    // A page of unknown kind is skipped with a single log line, and the other pages are still
    // served.
    EXPECT_EQ(log.matching("[pages] page 'odd' not served: this PC does not know pages of kind \"Mixer\"").size(), 1u);

    // Built again from the same input: the same document, revisions included.
    EXPECT_EQ(serve_pages(deck, serve_snapshot(true)).doc, s.doc);
}

TEST(ServePages, MixerPageAtThreeAndSixHardwareOutputs) {
    Deck deck = serve_deck_of(R"({"schema":2,"deck_id":"d","name":"D","pages":[{"page_id":"m","name":"M","kind":"mixer","tiles":[]}]})");
    // Each of the 7 channels has 3 controls plus a route per output, and each output has 2 tiles.
    // Three hardware outputs make 9 in all: 7 x 12 + 9 x 2 = 102. Six make 12 in all: 7 x 15 + 12
    // x 2 = 129.
    for (auto [hw, tiles] : {std::pair{3u, 102u}, std::pair{6u, 129u}}) {
        PersonaSnapshot snap = serve_snapshot();
        snap.hw_output_count = hw;
        ServedPages s = serve_pages(deck, snap);
        ASSERT_EQ(s.pages.size(), 1u);
        auto ids = tile_ids(*s.pages[0]);
        EXPECT_EQ(ids.size(), tiles) << hw;
        // Hardware outputs come on top of six others and indices start at 0, so the last one is hw
        // + 5: 8 for three outputs, 11 for six.
        EXPECT_EQ(ids.back(), "mixer_out_" + std::to_string(hw + 5) + "_mute");
        EXPECT_EQ(Json::parse(*s.pages[0]->picture)["flow"], "rows");
    }
}

TEST(ServePages, PersonaPageWithAndWithoutTheEngine) {
    Deck deck = serve_deck_of(R"({"schema":2,"deck_id":"d","name":"D","pages":[{"page_id":"p","name":"P","kind":"persona","tiles":[]}]})");
    // The persona page is still served without a catalogue. It has no tiles, a note in their
    // place, and is kept off the strip.
    ServedPages before = serve_pages(deck, serve_snapshot());
    EXPECT_EQ(tile_ids(*before.pages[0]), std::vector<std::string>{});
    EXPECT_EQ(Json::parse(*before.pages[0]->picture)["note"], "Update Morvik to use voices from your phone.");
    EXPECT_EQ(before.doc["pages"][0]["strip"], false);

    ServedPages after = serve_pages(deck, serve_snapshot(true, std::nullopt, R"({"voices":[{"id":"alto"},{"id":"robot","kind":"ai"}]})"));
    // The voice of kind "ai" gets no tile, so only the power button and "alto" remain.
    EXPECT_EQ(tile_ids(*after.pages[0]), (std::vector<std::string>{"persona_power", "persona_alto"}));
    EXPECT_EQ(Json::parse(*after.pages[0]->picture)["note"], "");
    // The strip flag depends on the engine having been seen, not on the catalogue: the first test
    // in this group has the engine but no catalogue, and its persona page is on the strip.
    EXPECT_EQ(after.doc["pages"][0]["strip"], true);
    // The tiles and the note changed, so the revision has to change with them, or a holder of the
    // old one could not tell.
    EXPECT_NE(after.doc["pages"][0]["rev"], before.doc["pages"][0]["rev"]);
}

TEST(ServePages, StripFollowsTheEngineAndTheAppInFront) {
    // App entries are trimmed, lowercased and stripped of ".exe" before matching, so " Code.EXE "
    // matches "code". An object entry is matched by its id, and the number 5 is ignored.
    Deck deck = serve_deck_of(R"({"schema":2,"deck_id":"d","name":"D","pages":[
        {"page_id":"m","name":"M","kind":"mixer","tiles":[]},
        {"page_id":"code","name":"Code","kind":"custom","settings":{"app_only":true,"apps":[" Code.EXE ",{"id":"vim"},5,"C:\\Tools\\Term.exe","/usr/bin/kitty"]},"tiles":[]},
        {"page_id":"any","name":"Any","kind":"custom","settings":{"app_only":true,"apps":[]},"tiles":[]}]})");
    auto strips = [&](const PersonaSnapshot& snap) {
        std::vector<bool> out;
        // The result is kept in a local so that its document outlives the loop below.
        const ServedPages s = serve_pages(deck, snap);
        for (const Json& e : s.doc["pages"]) out.push_back(e["strip"].get<bool>());
        return out;
    };
    // The flags are in the order m, code, any. The mixer page needs the engine to have been seen,
    // the code page needs one of its apps in front, and the last page needs neither.
    EXPECT_EQ(strips(serve_snapshot(false)), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(strips(serve_snapshot(true, "code")), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(strips(serve_snapshot(true, "vim")), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(strips(serve_snapshot(true, "notepad")), (std::vector<bool>{true, false, true}));
    // Apps named by their paths match by the file name, as the app in front is named.
    EXPECT_EQ(strips(serve_snapshot(true, "term")), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(strips(serve_snapshot(true, "kitty")), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(page_app_only(deck.pages[1]));
    // An empty app list switches the restriction off despite app_only being true. Otherwise no app
    // could ever bring the page onto the strip.
    EXPECT_FALSE(page_app_only(deck.pages[2]));
}

TEST(ServePages, TheOpenPage) {
    struct Case {
        const char* open;  // the deck's "open", or nullptr
        const char* pages;
        Json want;
        std::size_t index;
    };
    const char* strip_b = R"([{"page_id":"a","name":"A","strip":false,"tiles":[]},{"page_id":"b","name":"B","tiles":[]}])";
    const char* no_strip = R"([{"page_id":"a","name":"A","strip":false,"tiles":[]},{"page_id":"b","name":"B","strip":false,"tiles":[]}])";
    // A page named by "open" is honoured even when it is off the strip. An unknown or missing name
    // falls to the first page on the strip, b at index 1, and if none is on the strip, to the
    // first served page. Naming a page that exists but is not served leaves "open" null.
    const std::vector<Case> cases = {
        {"a", strip_b, "a", 0},
        {"zz", strip_b, "b", 1},
        {nullptr, strip_b, "b", 1},
        {"zz", no_strip, "a", 0},
        {"odd", R"([{"page_id":"odd","name":"O","kind":"weird","tiles":[]}])", nullptr, 0},
        {nullptr, "[]", nullptr, 0},
    };
    for (const auto& c : cases) {
        // A null pointer leaves the "open" member out of the deck text altogether, which is a
        // different input from naming an unknown page.
        std::string text = std::string(R"({"schema":2,"deck_id":"d","name":"D",)") +
                           (c.open ? std::string(R"("open":")") + c.open + "\"," : "") + R"("pages":)" + c.pages + "}";
        ServedPages s = serve_pages(serve_deck_of(text.c_str()), serve_snapshot());
        EXPECT_EQ(s.doc["open"], c.want) << text;
        // The index is 0 both for the first page and when nothing is served, so it may be used
        // only after checking that there are pages.
        EXPECT_EQ(s.open_index, c.index) << text;
    }
    ServedPages none = serve_pages(serve_deck_of(R"({"schema":2,"deck_id":"d","name":"D","pages":[]})"), serve_snapshot());
    EXPECT_TRUE(none.pages.empty());
    EXPECT_TRUE(none.strip_indices.empty());
    EXPECT_EQ(none.doc, json_parse(R"({"t":"pages","pages":[],"open":null})").value());
}

TEST(ServePages, TilesNamingAPausedVoiceAreWithheld) {
    // Two voices are unusable for different reasons: v1 by its kind and v2 by its lock_reason.
    // Only "ok" can be used.
    const char* catalog = R"({"voices":[{"id":"v1","kind":"ai"},{"id":"v2","lock_reason":"paused"},{"id":"ok"}]})";
    // The search for a voice goes through every trigger and into nested steps, so "nested" is
    // caught inside the "then" list of a hold. "other" also mentions v1, but its action is not a
    // persona one, so it stays.
    Deck deck = serve_deck_of(R"({"schema":2,"deck_id":"d","name":"D","pages":[
        {"page_id":"a","name":"A","tiles":[
          {"id":"direct","kind":"button","triggers":{"down":[{"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"v1"}}]}},
          {"id":"nested","kind":"button","triggers":{"hold":[{"action":"logic.if","settings":{"then":[
             {"action":"morvik.persona.set_voice","settings":{"ch":0,"voice":"v2"}}]}}]}},
          {"id":"broken","kind":"knob","triggers":{"down":[{"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"v1"}}]}},
          {"id":"usable","kind":"button","triggers":{"down":[{"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"ok"}}]}},
          {"id":"other","kind":"button","triggers":{"down":[{"action":"obs.scene","settings":{"voice":"v1"}}]}},
          {"id":"pinned_voice","kind":"button","pinned":true,"triggers":{"down":[{"action":"morvik.persona.toggle","settings":{"ch":0,"voice":"v1"}}]}}]},
        {"page_id":"b","name":"B","tiles":[{"id":"plain","kind":"button"}]}]})");
    ServedPages s = serve_pages(deck, serve_snapshot(true, std::nullopt, catalog));
    EXPECT_EQ(tile_ids(*s.pages[0]), (std::vector<std::string>{"usable", "other"}));
    // The pinned tile that names v1 is withheld from this page as well as from its own. With no
    // catalogue, the end of this test finds it copied here, after the page's own tile.
    EXPECT_EQ(tile_ids(*s.pages[1]), (std::vector<std::string>{"plain"}));
    // Only withheld tiles' texts are harvested; the nested step's check is not this test's business.
    std::set<std::string> refused;
    for (const auto& [id, text] : s.hidden_refusals) refused.insert(id);
    EXPECT_TRUE(refused.contains("broken"));
    for (const auto& id : refused) EXPECT_TRUE(id == "broken" || id == "nested") << id;
    // The refusal of a withheld tile moves out of its page's texts and into hidden_refusals. The
    // merged map still has it, so the reason can be looked up by tile id.
    EXPECT_FALSE(s.pages[0]->why.contains("broken"));
    EXPECT_TRUE(served_texts_map(s).contains("broken"));

    // Without the catalogue nothing is withheld.
    ServedPages all = serve_pages(deck, serve_snapshot(true));
    EXPECT_EQ(tile_ids(*all.pages[0]).size(), 6u);  // "broken" is a placeholder
    EXPECT_EQ(tile_ids(*all.pages[1]), (std::vector<std::string>{"plain", "pinned_voice"}));
}

TEST(ServePages, PinnedTilesAndRepeatedIds) {
    Deck deck = serve_deck_of(R"({"schema":2,"deck_id":"d","name":"D","pages":[
        {"page_id":"a","name":"A","tiles":[{"id":"pin","kind":"button","pinned":true,"cells":{"up":[0,0,1,1]}},
                                           {"id":"dup","kind":"button","cells":{"up":[1,0,1,1]}},
                                           {"id":"opener","kind":"button","pinned":true,"opens":"d"}]},
        {"page_id":"b","name":"B","tiles":[{"id":"dup","kind":"button","pinned":true,"cells":{"up":[2,0,1,1]}}]},
        {"page_id":"c","name":"C","tiles":[]},
        {"page_id":"m","name":"M","kind":"mixer","tiles":[]}]})");
    // The mixer page is served first, so index 0 is m, and a, b and c follow at 1, 2 and 3.
    ServedPages s = serve_pages(deck, serve_snapshot());
    // Page b's pinned "dup" repeats page a's: it is left out there and never copied elsewhere.
    EXPECT_EQ(tile_ids(*s.pages[1]), (std::vector<std::string>{"pin", "dup", "opener"}));
    // "opener" is pinned too but has an "opens" member, so it stays on its own page and only "pin"
    // is copied.
    EXPECT_EQ(tile_ids(*s.pages[2]), (std::vector<std::string>{"pin"}));
    EXPECT_EQ(tile_ids(*s.pages[3]), (std::vector<std::string>{"pin"}));
    EXPECT_EQ(s.pages[2]->why.at("dup"), "another button in this deck already has its id");
    // This is the same 102 tiles as a mixer page at three hardware outputs with nothing pinned in
    // the deck.
    EXPECT_EQ(tile_ids(*s.pages[0]).size(), 102u);  // nothing pinned onto generated pages

    Control c;
    c.id = "t";
    c.extra["pinned"] = true;
    EXPECT_TRUE(tile_is_pinned(c));
    // The mere presence of in_drawer cancels the pin, even with a null value. Pinned itself must
    // be the boolean true, so the number 1 below does not count.
    c.extra["in_drawer"] = nullptr;
    EXPECT_FALSE(tile_is_pinned(c));
    c.extra.erase("in_drawer");
    c.extra["pinned"] = 1;
    EXPECT_FALSE(tile_is_pinned(c));
}

TEST(ServePages, TextsMapLaterEntriesWin) {
    ServedPages s;
    // Builds a page that has only its reason texts, which is all that served_texts_map needs here.
    auto page = [](std::vector<std::pair<std::string, std::string>> why) {
        auto p = std::make_shared<CompiledPage>();
        for (auto& [k, v] : why) p->why[k] = v;
        return std::shared_ptr<const CompiledPage>(p);
    };
    s.pages = {page({{"t", "first"}, {"u", "u text"}}), page({{"t", "second"}})};
    // Pages are merged in served order, then the hidden refusals on top. For "t" the text goes
    // from "first" to "second" and finally to "hidden", while "u" has no rival and survives.
    EXPECT_EQ(served_texts_map(s), json_parse(R"({"t":"second","u":"u text"})").value());
    s.hidden_refusals = {{"t", "hidden"}};
    EXPECT_EQ(served_texts_map(s), json_parse(R"({"t":"hidden","u":"u text"})").value());
}

}  // namespace
}  // namespace morvik
