// What a session writes of the hub's broadcasts, the live deck and "resync".
#include "surface/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/dispatch.hpp"
#include "deck/deck.hpp"
#include "ir/signature.hpp"
#include "pages/deck_view.hpp"
#include "router/hub.hpp"
#include "state/state.hpp"
#include "surface/compile.hpp"
#include "surface/patch.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/session_link.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

// A strip with a mute lamp and a channel fader with its meter.
constexpr std::string_view kStripDeck = R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main",
  "kind":"custom","strip":true,"tiles":[
    {"id":"mute","kind":"button","feedback":[{"when":"mixer.ch.0.muted","set":{"lit":true}}]},
    {"id":"vol","kind":"fader","value":{"read":"mixer.ch.0.volume",
       "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}},"meter":{"read":"mixer.ch.0.peak_db"}}]}]})";

std::shared_ptr<const CompiledDeck> strip_deck() {
    auto deck = deck_read(Json::parse(kStripDeck));
    EXPECT_TRUE(deck);
    return compile_deck(*deck);
}

const std::string kHello = R"({"caps":[],"host":{"app":"morvik-surface","ver":"1.0.3"},"proto":1,"t":"hello"})";

SlotValues values_of(std::vector<std::pair<std::uint16_t, Json>> v) {
    return std::make_shared<const std::vector<std::pair<std::uint16_t, Json>>>(std::move(v));
}

std::string slot_name(const CompiledPage& page, const std::string& key) {
    return std::to_string(page.slot_index.at(key));
}

struct Rig {
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    SessionServices svc{hub, request_dispatch, nullptr};
};

asio::awaitable<void> strip_surface_takes_its_tick_messages() {
    auto ex = co_await asio::this_coro::executor;
    Rig rig;
    auto deck = strip_deck();
    const std::uint64_t gen = rig.hub->deck_channel->publish(deck, nullptr);
    const std::uint16_t mute = deck->slot_index.at("mixer.ch.0.muted");
    const std::uint16_t peak = deck->slot_index.at("mixer.ch.0.peak_db");
    const PageRef strip{true, 0};
    SessionLink link(ex);
    asio::co_spawn(ex, run_session(&link, {}, rig.svc), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    // Not registered yet: the tick's messages are not for it.
    rig.hub->surface_broadcast.send(BroadcastChanges{gen, strip, 3, values_of({{mute, true}})});
    EXPECT_EQ(co_await link.next(100ms), "");

    link.send(R"({"t":"register"})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "registered");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "deck");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "snapshot");

    // Another generation and a served page's message are dropped; the
    // messages go out in the order sent, so the next frame shows it.
    rig.hub->surface_broadcast.send(BroadcastChanges{gen + 1, strip, 4, values_of({{mute, true}})});
    rig.hub->surface_broadcast.send(BroadcastChanges{gen, PageRef{false, 0}, 4, values_of({{mute, true}})});
    rig.hub->surface_broadcast.send(BroadcastChanges{gen, strip, 5, values_of({{mute, true}})});
    EXPECT_EQ(co_await link.next(), R"({"seq":5,"t":"patch","v":{")" + std::to_string(mute) + R"(":true}})");
    // A surface without pages takes the tick's meter number as its "ts".
    rig.hub->surface_broadcast.send(BroadcastMeters{gen, strip, 7, values_of({{peak, -12.5}})});
    EXPECT_EQ(co_await link.next(), R"({"m":{")" + std::to_string(peak) + R"(":-12.5},"t":"meters","ts":7})");
    rig.hub->surface_broadcast.send(BroadcastMeters{gen, strip, 8, values_of({{peak, -13}})});
    EXPECT_EQ(Json::parse(co_await link.next())["ts"], 8);
    rig.hub->surface_broadcast.send(BroadcastHash{gen, strip, 5, 0x2au});
    EXPECT_EQ(co_await link.next(), R"({"hash":"0000002a","seq":5,"t":"keyframe"})");
    // Page moves are for surfaces that show pages.
    rig.hub->surface_broadcast.send(FollowPage{1, std::make_shared<const std::string>("main")});
    EXPECT_EQ(co_await link.next(100ms), "");

    // A new deck: its picture, then its snapshot; the old generation's
    // messages are no longer taken.
    auto next_deck = strip_deck();
    const std::uint64_t gen2 = rig.hub->deck_channel->publish(next_deck, nullptr);
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "deck");
    Json snapshot = Json::parse(co_await link.next());
    EXPECT_EQ(snapshot["t"], "snapshot");
    EXPECT_FALSE(snapshot.contains("page_id"));
    rig.hub->surface_broadcast.send(BroadcastChanges{gen, strip, 6, values_of({{mute, false}})});
    rig.hub->surface_broadcast.send(BroadcastChanges{gen2, strip, 7, values_of({{mute, false}})});
    EXPECT_EQ(Json::parse(co_await link.next())["seq"], 7);
    link.to_session.reset();
    co_await wait_ended(link);
}

asio::awaitable<void> pages_surface_without_a_page_takes_nothing() {
    auto ex = co_await asio::this_coro::executor;
    Rig rig;
    auto deck = strip_deck();
    auto doc = deck_read(Json::parse(kStripDeck));
    std::vector<ServedPage> entries{ServedPage::of(doc->pages[0], *deck, true)};
    auto served = std::make_shared<const ServedPages>(served_pages_make({deck}, entries, 0, {}));
    const std::uint64_t gen = rig.hub->deck_channel->publish(deck, served);
    SessionLink link(ex);
    asio::co_spawn(ex, run_session(&link, {}, rig.svc), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"register","caps":{"pages":1}})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "registered");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "pages");
    const std::uint16_t mute = deck->slot_index.at("mixer.ch.0.muted");
    for (PageRef ref : {PageRef{false, 0}, PageRef{true, 0}})
        rig.hub->surface_broadcast.send(BroadcastChanges{gen, ref, 5, values_of({{mute, true}})});
    rig.hub->surface_broadcast.send(BroadcastHash{gen, PageRef{false, 0}, 5, 1});
    EXPECT_EQ(co_await link.next(150ms), "");
    link.send(R"({"t":"resync"})");  // no page shown: nothing to send
    EXPECT_EQ(co_await link.next(100ms), "");
    link.to_session.reset();
    co_await wait_ended(link);
}

asio::awaitable<void> resync_at_most_once_a_second() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    Rig rig;
    auto deck = strip_deck();
    rig.hub->deck_channel->publish(deck, nullptr);
    SessionLink link(ex);
    asio::co_spawn(ex, run_session(&link, {}, rig.svc), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"resync"})");  // not registered: ignored
    EXPECT_EQ(co_await link.next(100ms), "");
    link.send(R"({"t":"register"})");
    for (int i = 0; i < 3; ++i) co_await link.next();  // registered, picture, snapshot
    EXPECT_EQ(deck->seq.load(), 0u);

    // A watched change the tick has not sent yet: the picture holds it and
    // carries a new number.
    std::string expected_hash;
    rig.hub->state->with([&](StateTree& t) {
        state_set(t, "mixer.ch.0.muted", true);
        state_set(t, "mixer.ch.0.volume", 0.5);
        expected_hash = signature_hex(slot_hash(*deck, t));
    });
    const auto first = std::chrono::steady_clock::now();
    link.send(R"({"t":"resync"})");
    Json snapshot = Json::parse(co_await link.next());
    EXPECT_EQ(snapshot["t"], "snapshot");
    EXPECT_EQ(snapshot["seq"], 1);
    EXPECT_EQ(deck->seq.load(), 1u);
    EXPECT_EQ(snapshot["v"][slot_name(*deck, "mixer.ch.0.muted")], true);
    EXPECT_EQ(snapshot["v"][slot_name(*deck, "mixer.ch.0.volume")], 0.5);
    const std::string line = "[surface] resync requested; authoritative hash " + expected_hash + " over " +
                             std::to_string(deck->state_slots.size()) + " slots";
    EXPECT_EQ(log.matching(line).size(), 1u) << line;
    EXPECT_NE(expected_hash, signature_hex(value_signature({})));

    // 300 ms later: within the same second, ignored without a log line.
    co_await async_sleep(300ms);
    link.send(R"({"t":"resync"})");
    EXPECT_EQ(co_await link.next(100ms), "");
    EXPECT_EQ(log.matching("resync requested").size(), 1u);
    // 1.2 s after the first: honoured.
    co_await async_sleep(first + 1200ms - std::chrono::steady_clock::now());
    link.send(R"({"t":"resync"})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "snapshot");
    EXPECT_EQ(log.matching("resync requested").size(), 2u);
    link.to_session.reset();
    co_await wait_ended(link);
}

}  // namespace

TEST(SessionOutput, StripSurfaceTakesItsTickMessagesAndNewDecks) { run_async(strip_surface_takes_its_tick_messages()); }
TEST(SessionOutput, PagesSurfaceWithoutAPageTakesNothing) { run_async(pages_surface_without_a_page_takes_nothing()); }
TEST(SessionOutput, ResyncAtMostOnceASecond) { run_async(resync_at_most_once_a_second()); }
