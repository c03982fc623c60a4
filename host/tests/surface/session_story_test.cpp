// A phone's sessions one after another: the page it was on and the downs
// it ran carry over to its next connection, found by its certificate or by
// the token it was given; a quiet phone is sent none of the tick's values,
// and the picture of now when it is heard again.
#include "surface/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/dispatch.hpp"
#include "deck/deck.hpp"
#include "hub/hub.hpp"
#include "pages/compile.hpp"
#include "pages/deck_view.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "pages/served.hpp"
#include "state/state.hpp"
#include "support/run_async.hpp"
#include "support/session_link.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace phone_story_session {

// "add" counts its downs, "hold" holds; "lamp" shows the count. A second
// page "other" has a counter of its own, which runs at the lift.
constexpr std::string_view kStoryDeck = R"({"schema":2,"name":"D","open":"main","pages":[
  {"page_id":"main","name":"Main","kind":"custom","tiles":[
    {"id":"add","kind":"button","triggers":{"down":[{"action":"var.add","settings":{"name":"count","by":1}}]}},
    {"id":"hold","kind":"button","triggers":{"hold":[{"action":"var.add","settings":{"name":"held","by":1}}]}},
    {"id":"lamp","kind":"button","feedback":[{"when":"var.count","set":{"lit":true}}]}]},
  {"page_id":"other","name":"Other","kind":"custom","tiles":[
    {"id":"add2","kind":"button","triggers":{"down":[{"action":"var.add","settings":{"name":"count2","by":1}}]}}]}]})";

void publish(IntegrationHub& hub, std::string_view text) {
    auto deck = deck_read(Json::parse(text));
    ASSERT_TRUE(deck);
    auto served = std::make_shared<const ServedPages>(serve_pages(*deck, PersonaSnapshot{}));
    hub.deck_channel->publish(compile_deck(*deck), served);
}

struct StoryRig {
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    StoryRig() { publish(*hub, kStoryDeck); }

    // A phone's session on `link`: a paired one with `fp`, else one of the rig.
    void phone(SessionLink& link, asio::any_io_executor ex, std::optional<std::string> fp = std::nullopt,
               std::shared_ptr<LinkQuiet> quiet = nullptr, std::function<void()> drop = nullptr) {
        SurfaceSessionParams params;
        params.send_hello = false;
        params.is_phone = true;
        params.phone_fp = std::move(fp);
        params.quiet = std::move(quiet);
        params.drop = std::move(drop);
        asio::co_spawn(ex, run_session(&link, std::move(params), SessionServices{hub, request_dispatch}),
                       asio::detached);
    }
    // The variable's value; null when it has none.
    Json var(const std::string& name) {
        return hub->state->with([&](StateTree& t) {
            const Json* v = state_get(t, "var." + name);
            return v ? *v : Json();
        });
    }
};

// The registered frame and the pages document a register is answered with.
struct Registered {
    Json registered, pages;
};
asio::awaitable<Registered> register_phone(SessionLink& link, Json extra = Json::object()) {
    Json frame = {{"t", "register"}, {"caps", {{"pages", 1}}}};
    frame.update(extra);
    link.send(frame.dump());
    Registered got;
    got.registered = Json::parse(co_await link.next());
    got.pages = Json::parse(co_await link.next());
    EXPECT_EQ(got.registered["t"], "registered");
    EXPECT_EQ(got.pages["t"], "pages");
    co_return got;
}

// Shows a page: its picture and its snapshot.
asio::awaitable<Json> view(SessionLink& link, Json page_id) {
    link.send(Json{{"t", "view"}, {"page_id", page_id}}.dump());
    Json layout = Json::parse(co_await link.next());
    EXPECT_EQ(layout["t"], "layout");
    Json snapshot = Json::parse(co_await link.next());
    EXPECT_EQ(snapshot["t"], "snapshot");
    co_return snapshot;
}

std::string down(std::string_view c, Json ts) { return Json{{"t", "down"}, {"c", c}, {"ts", ts}}.dump(); }
std::string up(std::string_view c) { return Json{{"t", "up"}, {"c", c}}.dump(); }

// A tap: its down and lift; the next frame written (its result).
asio::awaitable<Json> tap(SessionLink& link, std::string_view c, Json ts) {
    link.send(down(c, ts));
    link.send(up(c));
    std::string text = co_await link.next();
    co_return text.empty() ? Json() : Json::parse(text);
}

// A phone's session on `link`, registered with `extra` and showing `page`.
asio::awaitable<Registered> phone_on(StoryRig& rig, SessionLink& link, std::optional<std::string> fp, Json extra,
                                     Json page) {
    auto ex = co_await asio::this_coro::executor;
    rig.phone(link, ex, std::move(fp));
    auto register_op = register_phone(link, std::move(extra));
    Registered got = co_await std::move(register_op);
    auto view_op = view(link, std::move(page));
    co_await std::move(view_op);
    co_return got;
}

// Nothing more is written within a short while.
asio::awaitable<std::string> quiet_for(SessionLink& link, std::chrono::milliseconds limit = 150ms) {
    auto next_op = link.next(limit);
    co_return co_await std::move(next_op);
}

asio::awaitable<void> downs_sent_again() {
    auto ex = co_await asio::this_coro::executor;
    StoryRig rig;
    SessionLink one(ex);
    auto first_op = phone_on(rig, one, std::nullopt, Json::object(), "main");
    Registered first = co_await std::move(first_op);
    const Json token = first.registered["resume"];
    EXPECT_TRUE(token.is_string() && story_token_valid(token.get<std::string>())) << first.registered;
    auto tap_op = tap(one, "add", 7);
    const Json result = co_await std::move(tap_op);
    EXPECT_EQ(result["ts"], 7) << result;
    EXPECT_EQ(rig.var("count"), 1);
    // Sent again on the same connection: the same answer, nothing run.
    auto again_op = tap(one, "add", 7);
    EXPECT_EQ(co_await std::move(again_op), result);
    auto silent_op1 = quiet_for(one);
    EXPECT_EQ(co_await std::move(silent_op1), "");
    auto end_op = end_session(one);
    co_await std::move(end_op);

    // The next connection, with the token: the same story.
    SessionLink two(ex);
    auto second_op = phone_on(rig, two, std::nullopt, Json{{"resume", token}}, "main");
    Registered second = co_await std::move(second_op);
    EXPECT_EQ(second.registered["resume"], token);
    auto resent_op = tap(two, "add", 7);
    EXPECT_EQ(co_await std::move(resent_op), result);
    auto silent_op2 = quiet_for(two);
    EXPECT_EQ(co_await std::move(silent_op2), "");
    EXPECT_EQ(rig.var("count"), 1);
    auto new_op = tap(two, "add", 8);
    EXPECT_EQ((co_await std::move(new_op))["ts"], 8);
    EXPECT_EQ(rig.var("count"), 2);
    // Without a ts, or with a null one, every down runs.
    for (const std::string& frame : {std::string(R"({"t":"down","c":"add"})"), down("add", nullptr)}) {
        for (int i = 0; i < 2; ++i) {
            two.send(frame);
            two.send(up("add"));
            EXPECT_EQ(Json::parse(co_await two.next())["t"], "result");
        }
    }
    EXPECT_EQ(rig.var("count"), 6);
    auto end_op2 = end_session(two);
    co_await std::move(end_op2);

    // A token the host never gave, or none of the right shape: a new story,
    // where the same down runs.
    for (const Json& wrong : {Json(std::string(32, 'f')), Json("x"), Json(7)}) {
        SessionLink other(ex);
        auto fresh_op = phone_on(rig, other, std::nullopt, Json{{"resume", wrong}}, "main");
        Registered fresh = co_await std::move(fresh_op);
        EXPECT_NE(fresh.registered["resume"], token);
        auto runs_op = tap(other, "add", 8);
        EXPECT_EQ((co_await std::move(runs_op))["ts"], 8);
        auto end_op3 = end_session(other);
        co_await std::move(end_op3);
    }
    EXPECT_EQ(rig.var("count"), 9);
}
TEST(PhoneStorySession, ADownSentAgainRunsOnceAndIsAnsweredAgain) { run_async(downs_sent_again()); }

asio::awaitable<void> back_on_its_page() {
    auto ex = co_await asio::this_coro::executor;
    StoryRig rig;
    SessionLink one(ex);
    auto first_op = phone_on(rig, one, std::nullopt, Json::object(), "other");
    Registered first = co_await std::move(first_op);
    EXPECT_EQ(first.pages["open"], "main");
    const Json token = first.registered["resume"];
    auto end_op = end_session(one);
    co_await std::move(end_op);

    SessionLink two(ex);
    rig.phone(two, ex);
    auto back_op = register_phone(two, {{"resume", token}});
    Registered back = co_await std::move(back_op);
    Json expected = first.pages;
    expected["open"] = "other";
    EXPECT_EQ(back.pages, expected);
    // A view without a page opens where it was too.
    auto view_op = view(two, nullptr);
    EXPECT_EQ((co_await std::move(view_op))["page_id"], "other");
    auto end_op2 = end_session(two);
    co_await std::move(end_op2);

    // The page left the deck: the deck's open page.
    std::string without_other(kStoryDeck);
    without_other = without_other.substr(0, without_other.find(",\n  {\"page_id\":\"other\"")) + "]}";
    publish(*rig.hub, without_other);
    SessionLink three(ex);
    rig.phone(three, ex);
    auto gone_op = register_phone(three, {{"resume", token}});
    Registered gone = co_await std::move(gone_op);
    EXPECT_EQ(gone.registered["resume"], token);
    EXPECT_EQ(gone.pages["open"], "main");
    auto end_op3 = end_session(three);
    co_await std::move(end_op3);
}
TEST(PhoneStorySession, APhoneBackIsShownThePageItWasOn) { run_async(back_on_its_page()); }

// Each connection of a paired phone taps "add2" with ts 1, which runs once
// per story: the certificate picks the story, never the token.
asio::awaitable<void> paired_by_certificate() {
    auto ex = co_await asio::this_coro::executor;
    StoryRig rig;
    Json token;
    struct Visit {
        std::string fp;
        std::function<Json()> extra;
        bool own_story;  // answered the first phone's token, on the page it was on
    };
    Json other_token;
    const std::vector<Visit> visits = {
        {"fp-a", [] { return Json::object(); }, true},
        {"fp-b", [&] { return Json{{"resume", token}}; }, false},
        {"fp-a", [] { return Json::object(); }, true},
        {"fp-a", [&] { return Json{{"resume", other_token}}; }, true},
    };
    for (std::size_t i = 0; i < visits.size(); ++i) {
        SessionLink link(ex);
        auto on_op = phone_on(rig, link, visits[i].fp, visits[i].extra(), "other");
        Registered got = co_await std::move(on_op);
        if (i == 0) token = got.registered["resume"];
        if (visits[i].fp == "fp-b") other_token = got.registered["resume"];
        EXPECT_EQ(got.registered["resume"] == token, visits[i].own_story) << i;
        if (i > 0) {
            EXPECT_EQ(got.pages["open"], visits[i].own_story ? "other" : "main") << i;
        }
        auto tap_op = tap(link, "add2", 1);
        EXPECT_EQ((co_await std::move(tap_op))["t"], "result") << i;
        auto end_op = end_session(link);
        co_await std::move(end_op);
    }
    EXPECT_EQ(rig.var("count2"), 2);
}
TEST(PhoneStorySession, APairedPhonesStoryFollowsItsCertificate) { run_async(paired_by_certificate()); }

// A rig phone's token presented on a new connection while the earlier one
// is still open: the earlier one is dropped at once, and what it still had
// queued never runs.
asio::awaitable<void> earlier_connection_dropped() {
    auto ex = co_await asio::this_coro::executor;
    StoryRig rig;
    auto drops = std::make_shared<int>(0);
    SessionLink one(ex), two(ex);
    rig.phone(one, ex, std::nullopt, nullptr, [drops] { ++*drops; });
    auto first_op = register_phone(one);
    Registered first = co_await std::move(first_op);
    const Json token = first.registered["resume"];
    rig.phone(two, ex, std::nullopt, nullptr, [drops] { ++*drops; });
    auto second_op = register_phone(two, {{"resume", token}});
    Registered second = co_await std::move(second_op);
    EXPECT_EQ(second.registered["resume"], token);
    auto ended_op = wait_ended(one);
    co_await std::move(ended_op);
    EXPECT_EQ(*drops, 1);
    auto view_op = view(two, "main");
    co_await std::move(view_op);

    // A down waits in the second one's queue when a third connection takes
    // the story: it never runs.
    two.send(down("add", 1));
    rig.hub->phone_stories->take(std::nullopt, &token, nullptr);
    auto ended_op2 = wait_ended(two);
    co_await std::move(ended_op2);
    EXPECT_EQ(*drops, 2);
    auto silent_op3 = quiet_for(two);
    EXPECT_EQ(co_await std::move(silent_op3), "");
    EXPECT_EQ(rig.var("count"), nullptr);
}
TEST(PhoneStorySession, ATokenPresentedAgainDropsTheEarlierConnection) { run_async(earlier_connection_dropped(), 1); }

// While the phone is quiet the tick's values are not written; when it is
// heard again, the picture of now comes before the tick's next values.
// The watch can ask whether the phone holds anything.
asio::awaitable<void> quiet_phone() {
    auto ex = co_await asio::this_coro::executor;
    StoryRig rig;
    auto quiet = std::make_shared<LinkQuiet>();
    SessionLink link(ex);
    rig.phone(link, ex, std::nullopt, quiet);
    auto register_op = register_phone(link);
    co_await std::move(register_op);
    auto view_op = view(link, "main");
    co_await std::move(view_op);
    EXPECT_TRUE(quiet->holding);
    if (!quiet->holding) co_return;
    EXPECT_FALSE(quiet->holding());
    link.send(down("hold", 1));
    auto silent_op4 = quiet_for(link);
    EXPECT_EQ(co_await std::move(silent_op4), "");
    EXPECT_TRUE(quiet->holding());
    link.send(up("hold"));
    auto silent_op5 = quiet_for(link);
    EXPECT_EQ(co_await std::move(silent_op5), "");
    EXPECT_FALSE(quiet->holding());

    DeckView live = rig.hub->deck_channel->read();
    const auto& main = *live.served->pages[*page_index(*live.served, "main")];
    const PageRef ref{false, *page_index(*live.served, "main")};
    const std::uint16_t lamp = main.slot_index.at("var.count");
    auto values = [](std::uint16_t slot, Json v) {
        return std::make_shared<const std::vector<std::pair<std::uint16_t, Json>>>(
            std::vector<std::pair<std::uint16_t, Json>>{{slot, std::move(v)}});
    };
    auto& bcast = rig.hub->surface_broadcast;
    bcast.send(BroadcastChanges{live.deck_generation, ref, 5, values(lamp, 1)});
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "patch");

    quiet->tell(true);
    bcast.send(BroadcastChanges{live.deck_generation, ref, 6, values(lamp, 2)});
    bcast.send(BroadcastMeters{live.deck_generation, ref, 7, values(lamp, 3)});
    bcast.send(BroadcastHash{live.deck_generation, ref, 6, 1});
    auto silent_op6 = quiet_for(link);
    EXPECT_EQ(co_await std::move(silent_op6), "") << "the tick's values were written to a quiet phone";
    rig.hub->state->with([](StateTree& t) { state_set(t, "var.count", 42); });

    quiet->tell(false);
    bcast.send(BroadcastChanges{live.deck_generation, ref, 8, values(lamp, 43)});
    Json fresh = Json::parse(co_await link.next());
    EXPECT_EQ(fresh["t"], "snapshot");
    EXPECT_EQ(fresh["page_id"], "main");
    EXPECT_EQ(fresh["v"][std::to_string(lamp)], 42);
    EXPECT_EQ(Json::parse(co_await link.next())["seq"], 8);
    auto end_op = end_session(link);
    co_await std::move(end_op);
    EXPECT_FALSE(quiet->holding) << "the hook outlived its session";
    EXPECT_FALSE(quiet->changed);
}
TEST(PhoneStorySession, AQuietPhoneIsSentNoTickValuesAndThePictureOfNowOnItsReturn) {
    run_async(quiet_phone(), 1);
}

}  // namespace phone_story_session
