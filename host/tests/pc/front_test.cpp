#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "pc/front.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "support/deck_rig.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

// Pages A (for a.exe) and B (for b, surfaces stay) and C (for b too, later).
Deck app_deck(std::string_view b_leaves = R"("stay")") {
    Json doc = Json::parse(R"({"schema":2,"deck_id":"d","name":"D","pages":[
        {"page_id":"pa","name":"A","settings":{"apps":["A.EXE", 5, ""]},"tiles":[]},
        {"page_id":"pb","name":"B","settings":{"apps":["b"],"app_leaves":)" + std::string(b_leaves) + R"(},"tiles":[]},
        {"page_id":"pc","name":"C","settings":{"apps":["b"]},"tiles":[]}]})");
    auto d = deck_read(std::move(doc));
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return *d;
}

std::vector<StateBroadcast> drain(BroadcastReceiver<StateBroadcast>& rx) {
    std::vector<StateBroadcast> out;
    for (;;) {
        auto r = rx.try_receive();
        if (r.status != BroadcastStatus::value) return out;
        out.push_back(std::move(*r.value));
    }
}

}  // namespace

TEST(FrontApp, AppIdsOfPaths) {
    EXPECT_EQ(app_name_of_path(R"(C:\Tools\My App.EXE)"), "my app");
    EXPECT_EQ(app_name_of_path("  OBS64.exe "), "obs64");
    EXPECT_EQ(app_name_of_path(".exe"), "");
    EXPECT_EQ(app_name_of_path("/usr/bin/python3.11"), "python3.11");
}

TEST(FrontApp, NowReadsTheWindowInFront) {
    FakeWindows w;
    EXPECT_EQ(front_app_now(w), std::nullopt);  // nothing in front
    w.windows = {FakeWindow{7, "/opt/obs/OBS64.EXE"}, FakeWindow{8, ""}};
    w.front = 7;
    EXPECT_EQ(front_app_now(w), (FrontApp{"obs64", "obs64"}));
    w.front = 8;  // a window whose process is not known
    EXPECT_EQ(front_app_now(w), std::nullopt);
}

TEST(FrontApp, RecentListMovesBackAndDropsTheThirteenth) {
    FrontAppState s;
    EXPECT_TRUE(front_app_update(s, {"a", "A"}));
    EXPECT_FALSE(front_app_update(s, {"a", "other name"}));  // the name is not compared
    for (int i = 0; i < 12; ++i) front_app_update(s, {"x" + std::to_string(i), "X"});
    ASSERT_EQ(s.recent.size(), 12u);
    EXPECT_EQ(s.recent.back().id, "x0");  // "a" was the 13th: dropped
    front_app_update(s, {"x3", "X"});
    EXPECT_EQ(s.recent.front().id, "x3");
    EXPECT_EQ(std::count_if(s.recent.begin(), s.recent.end(), [](auto& a) { return a.id == "x3"; }), 1);
}

TEST(FrontApp, RecentAppsReplyKeepsTheFollowerReadingSixtySeconds) {
    Guarded<FrontAppState> g;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(g.with([&](auto& s) { return front_watch_wanted(s, t0); }));
    EXPECT_EQ(front_apps(g, t0), Json::parse(R"({"t":"apps","front":null,"recent":[],"can":true})"));
    EXPECT_TRUE(g.with([&](auto& s) { return front_watch_wanted(s, t0 + 59s); }));
    EXPECT_FALSE(g.with([&](auto& s) { return front_watch_wanted(s, t0 + 60s); }));
    g.with([](auto& s) { front_app_update(s, {"obs64", "OBS"}); });
    EXPECT_EQ(front_apps(g, t0)["front"], Json::parse(R"({"id":"obs64","name":"OBS"})"));
}

TEST(FrontApp, PagesForApps) {
    Deck deck = app_deck();
    EXPECT_TRUE(deck_has_app_pages(deck));
    EXPECT_FALSE(deck_has_app_pages(deck_of("x")));
    auto hub = hub_with_deck(deck);
    auto served = hub->deck_channel->read().served;
    EXPECT_EQ(app_page_for(deck, "a", served.get()), "pa");  // "A.EXE" matches the id a
    EXPECT_EQ(app_page_for(deck, "b", served.get()), "pb");  // first in document order
    EXPECT_EQ(app_page_for(deck, "c", served.get()), std::nullopt);
    // A page the served pages lack is never chosen.
    Deck fewer = deck;
    fewer.pages.erase(fewer.pages.begin() + 1);
    auto hub2 = hub_with_deck(fewer);
    EXPECT_EQ(app_page_for(deck, "b", hub2->deck_channel->read().served.get()), "pc");
}

TEST(FrontFollower, SwitchingBetweenAppPagesLeavesThenShows) {
    LogCapture log;
    Deck deck = app_deck(R"("Stay")");  // a capital S sends surfaces back
    auto hub = hub_with_deck(deck);
    auto rx = hub->surface_broadcast.subscribe();
    FrontFollower f;
    f.pass(*hub, &deck, FrontApp{"a", "App A"});
    auto first = drain(rx);
    ASSERT_EQ(first.size(), 1u);
    auto* page = std::get_if<FollowPage>(&first[0]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->follow, 1u);
    EXPECT_EQ(*page->page_id, "pa");
    // B comes to the front: A's leave is logged, then B's page, in one pass.
    f.pass(*hub, &deck, FrontApp{"b", "App B"});
    auto lines = log.matching("[front]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("App A came to the front: phones show page 'pa'"), std::string::npos);
    EXPECT_NE(lines[1].find("App A left the front: phones it moved go back"), std::string::npos);
    EXPECT_NE(lines[2].find("App B came to the front: phones show page 'pb'"), std::string::npos);
    auto second = drain(rx);
    ASSERT_EQ(second.size(), 1u);  // only B's page from then on
    EXPECT_EQ(*std::get<FollowPage>(second[0]).page_id, "pb");
    EXPECT_EQ(std::get<FollowPage>(second[0]).follow, 2u);
    // An app without a page: B's page is left, and the leave repeats each pass.
    f.pass(*hub, &deck, FrontApp{"z", "Z"});
    f.pass(*hub, &deck, std::nullopt);
    auto third = drain(rx);
    ASSERT_EQ(third.size(), 2u);
    auto* leave = std::get_if<FollowLeave>(&third[1]);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->follow, 2u);
    EXPECT_TRUE(leave->go_back);
    // No page is app-only: the stored front app is left alone.
    EXPECT_EQ(hub->state->with([](StateTree& t) { return t.front_app; }), std::nullopt);
}

TEST(FrontFollower, StayAndTheStoredAppOfAppOnlyPages) {
    Deck deck = app_deck();
    deck.pages[0].settings["app_only"] = true;
    auto hub = hub_with_deck(deck);
    FrontFollower f;
    f.pass(*hub, &deck, FrontApp{"b", "B"});
    EXPECT_EQ(hub->state->with([](StateTree& t) { return t.front_app; }), "b");
    auto rx = hub->surface_broadcast.subscribe();
    f.pass(*hub, &deck, FrontApp{"q", "Q"});
    auto msgs = drain(rx);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_FALSE(std::get<FollowLeave>(msgs[0]).go_back);  // "stay"
}

// On a deck that names no apps, with the Bench away, the follower reads
// nothing; once the Bench asks for the apps, or a deck with a page for the app
// in front comes, it reads within two 250 ms periods.
boost::asio::awaitable<void> follow_until(HubHandle hub, bool new_deck) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, front_app_follower(hub), boost::asio::detached);
    boost::asio::steady_timer t(ex);
    t.expires_after(400ms);
    auto wait_op = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op);
    EXPECT_FALSE(hub->front_apps.copy().current);
    if (new_deck) {
        auto deck = deck_read(Json::parse(R"({"schema":2,"deck_id":"d","name":"D","pages":[
            {"page_id":"pc","name":"Code","settings":{"apps":["code"]},"tiles":[]}]})"));
        EXPECT_TRUE(deck);
        deck_swap(*hub, *deck);
    } else {
        front_apps(hub->front_apps, std::chrono::steady_clock::now());
    }
    t.expires_after(400ms);
    auto wait_op2 = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op2);
    auto seen = hub->front_apps.copy().current;
    EXPECT_EQ(seen ? seen->id : "none", "code");
}

// Runs `follow_until` on a host whose deck names no apps, with "code" in front.
void with_code_in_front(bool new_deck) {
    auto hub = hub_with_deck(deck_of("x"));
    FakeDesktop fakes;
    {
        std::lock_guard h(fakes.windows->mutex);
        fakes.windows->windows = {FakeWindow{1, "/usr/share/code/code"}};
        fakes.windows->front = 1;
    }
    boost::asio::io_context ioc;
    auto pool = blocking_pool_new(2);
    pc_install(*hub, PcRuntime{std::make_shared<PcDeps>(PcDeps{fakes.desktop(), std::make_shared<PasteRestore>()}),
                               pool});
    run_async(ioc, follow_until(hub, new_deck));
    pool->shutdown();
}

TEST(FrontFollower, ANewDeckWithAppPagesWakesItWithoutTheBench) { with_code_in_front(true); }

TEST(FrontFollower, ReadsOnlyWhileAppPagesOrTheBenchWantIt) { with_code_in_front(false); }
