/*
 * Checks the surface session table and the frames the host builds as text. The table tests add
 * sessions to a fresh hub, move them between pages and remove them, then read the results back
 * through the state tree, the table copy or the busy check. The frame tests call the builders
 * directly and compare whole strings, so a changed key or value format fails them. The last ones
 * cover the choice of return page and the lookup of a session's compiled page.
 */
#include "surface/session_table.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "deck/deck.hpp"
#include "pages/served.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"
#include "surface/press_book.hpp"

using namespace morvik;

namespace {

HubHandle table_new_hub() { return hub_with_tables(state_handle_new(), EngineContext{}, {}, false); }

// Gives each session its own empty press book and cleared touch flag, so sessions added this way
// share nothing but the hub.
std::uint64_t add(IntegrationHub& hub) {
    return session_add(hub, std::make_shared<Guarded<PressBook>>(), std::make_shared<std::atomic<bool>>(false));
}

// Null means the key was never written, which differs from false: a page that was shown and then
// left keeps its key with the value false.
Json shown(IntegrationHub& hub, std::string_view page) {
    auto tree = hub.state->lock();
    const Json* v = state_get(*tree, fmt::format("page.{}.shown", page));
    return v ? *v : Json();
}

}  // namespace

TEST(SessionTable, NumbersAreNeverReused) {
    auto hub = table_new_hub();
    EXPECT_EQ(add(*hub), 0u);
    EXPECT_EQ(add(*hub), 1u);
    EXPECT_EQ(add(*hub), 2u);
    session_remove(*hub, 1);
    // The table now holds 0 and 2, yet the next number is 3, not the freed 1, so an old number
    // can't come to mean a newer session.
    EXPECT_EQ(add(*hub), 3u);
    EXPECT_EQ(hub->session_table.copy().size(), 3u);
    session_remove(*hub, 42);  // not in the table: nothing breaks
}

TEST(SessionTable, ShownKeysFollowTheLastSurfaceOnAPage) {
    auto hub = table_new_hub();
    auto a = add(*hub), b = add(*hub), c = add(*hub);
    page_shown_update(*hub, a, "main");
    EXPECT_EQ(shown(*hub, "main"), true);
    page_shown_update(*hub, b, "main");
    page_shown_update(*hub, a, "mix");  // b still shows main
    EXPECT_EQ(shown(*hub, "main"), true);
    EXPECT_EQ(shown(*hub, "mix"), true);
    session_remove(*hub, b);  // the last one leaves main
    EXPECT_EQ(shown(*hub, "main"), false);
    EXPECT_EQ(shown(*hub, "mix"), true);
    // A session that never showed a page changes no key when it ends.
    hub->state->with([](StateTree& t) { t.changed.clear(); });
    session_remove(*hub, c);
    EXPECT_TRUE(hub->state->with([](StateTree& t) { return t.changed.empty(); }));
    session_remove(*hub, a);
    EXPECT_EQ(shown(*hub, "mix"), false);
}

TEST(SessionTable, BusyWhileAFaderIsTouchedOrAControlHeld) {
    auto hub = table_new_hub();
    auto book = std::make_shared<Guarded<PressBook>>();
    auto touched = std::make_shared<std::atomic<bool>>(false);
    // The test keeps its own pointers to the book and the flag, so later changes to them are seen
    // by the busy check without touching the table.
    session_add(*hub, book, touched);
    EXPECT_FALSE(surfaces_busy(*hub));
    touched->store(true);
    EXPECT_TRUE(surfaces_busy(*hub));
    touched->store(false);
    // The flag is cleared first, so the entry alone must make the surfaces busy.
    book->with([](PressBook& b) { b.entries["x"] = PressEntry{}; });
    EXPECT_TRUE(surfaces_busy(*hub));
}

TEST(HostFrames, FixedForms) {
    EXPECT_EQ(json_dump(hello_frame(false)),
              R"({"caps":[],"host":{"app":"morvik-surface","ver":"1.0.3"},"proto":1,"t":"hello"})");
    EXPECT_EQ(json_dump(hello_frame(true)), R"({"caps":["pair"],"proto":1,"t":"hello"})");
    EXPECT_EQ(json_dump(notice_frame(kNotPairedCode, kNotPairedText, true)),
              R"({"code":"not_paired","stop":true,"t":"notice","text":"This phone is not paired with your PC anymore. To pair again, click Pair a device on your PC and scan the QR code."})");
    EXPECT_EQ(goto_text("b"), R"({"c":null,"page_id":"b","t":"goto","tile_id":null,"ts":null})");
    EXPECT_EQ(goto_text(std::nullopt), std::nullopt);

    CompiledPage page;
    page.page_id = "main";
    // The hash is written as eight hex digits with leading zeros: 0xabc becomes 00000abc.
    EXPECT_EQ(keyframe_text(&page, 9, 0xabcu, true), R"({"hash":"00000abc","page_id":"main","seq":9,"t":"keyframe"})");
    EXPECT_EQ(keyframe_text(&page, 9, 0xabcu, false), R"({"hash":"00000abc","seq":9,"t":"keyframe"})");
    EXPECT_EQ(keyframe_text(nullptr, 9, 1, true), std::nullopt);
    EXPECT_EQ(patch_text(std::nullopt, &page, true), std::nullopt);

    // A missing ts gives a JSON null inside the optional, while the false case below gives an
    // empty optional; callers must keep the two apart.
    EXPECT_EQ(down_ts(Json{{"t", "down"}}, true), Json(nullptr));
    EXPECT_EQ(down_ts(Json{{"t", "down"}, {"ts", 5}}, true), Json(5));
    EXPECT_EQ(down_ts(Json{{"t", "down"}, {"ts", 5}}, false), std::nullopt);
}

TEST(HostFrames, GotoHistoryKeepsTheFirstReturnPage) {
    PageHistory h;
    EXPECT_EQ(goto_with_history(false, h, "a", 1, "b"), std::nullopt);
    EXPECT_FALSE(h.sent_page);
    EXPECT_TRUE(goto_with_history(true, h, "a", 1, "b"));
    EXPECT_EQ(h.return_page, "a");
    // The current page b equals the page last sent, so the return page stays a instead of becoming
    // b.
    goto_with_history(true, h, "b", 2, "c");  // still on b, where the host sent it
    EXPECT_EQ(h.sent_page, "c");
    EXPECT_EQ(h.goto_number, 2u);
    EXPECT_EQ(h.return_page, "a");
    // The last page sent was c but the current one is d, so the return page is replaced by d.
    goto_with_history(true, h, "d", 3, "e");  // the user went elsewhere meanwhile
    EXPECT_EQ(h.return_page, "d");
    goto_with_history(true, h, std::nullopt, 4, "f");
    EXPECT_EQ(h.return_page, std::nullopt);
}

TEST(HostFrames, DeckForAndLibraryContext) {
    auto strip = std::make_shared<const CompiledPage>();
    auto served = std::make_shared<ServedPages>();
    served->pages = {std::make_shared<const CompiledPage>()};
    DeckView view{1, strip, served};
    EXPECT_EQ(surface_deck_for(view, false, 0), strip);
    // With true the index picks from the served pages; no index, or 1 when there is just one page,
    // gives null rather than a read past the end.
    EXPECT_EQ(surface_deck_for(view, true, std::nullopt), nullptr);
    EXPECT_EQ(surface_deck_for(view, true, 0), served->pages[0]);
    EXPECT_EQ(surface_deck_for(view, true, 1), nullptr);
    EXPECT_EQ(surface_deck_for(DeckView{}, false, std::nullopt), nullptr);

    EXPECT_EQ(library_deck_context(nullptr), std::nullopt);
    Deck deck;
    deck.pages = {Page{"main", "Main"}, Page{"p1", "P1", "persona"}, Page{"p2", "P2", "persona"}};
    deck.pages[1].settings = Json{{"channel", 1}};
    deck.pages[2].settings = Json{{"channel", 2}};
    auto ctx = library_deck_context(&deck);
    EXPECT_EQ(ctx->pages.size(), 3u);
    EXPECT_EQ(ctx->pages[1], (std::pair<std::string, std::string>{"p1", "P1"}));
    // Two persona pages have settings, and the first in deck order supplies them: channel 1, not
    // 2.
    EXPECT_EQ(ctx->persona_settings, (Json{{"channel", 1}}));
    deck.pages.resize(1);
    EXPECT_TRUE(library_deck_context(&deck)->persona_settings.is_null());
}
