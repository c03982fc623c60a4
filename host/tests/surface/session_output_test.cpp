// What a session writes of the hub's broadcasts, the live deck and "resync".
#include "surface/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/dispatch.hpp"
#include "deck/deck.hpp"
#include "ir/signature.hpp"
#include "pages/deck_view.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "pages/served.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"
#include "surface/patch.hpp"
#include "surface/press_book.hpp"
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

struct OutputRig {
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    SessionServices svc{hub, request_dispatch};
    // Starts a session for the surface at the other end of `link`.
    void start(SessionLink& link, asio::any_io_executor ex) {
        asio::co_spawn(ex, run_session(&link, {}, svc), asio::detached);
    }
};

asio::awaitable<void> strip_surface_takes_its_tick_messages() {
    auto ex = co_await asio::this_coro::executor;
    OutputRig rig;
    auto deck = strip_deck();
    const std::uint64_t gen = rig.hub->deck_channel->publish(deck, nullptr);
    const std::uint16_t mute = deck->slot_index.at("mixer.ch.0.muted");
    const std::uint16_t peak = deck->slot_index.at("mixer.ch.0.peak_db");
    const PageRef strip{true, 0};
    SessionLink link(ex);
    rig.start(link, ex);
    EXPECT_EQ(co_await link.next(), kHello);
    // Not registered yet: the tick's messages are not for it.
    rig.hub->surface_broadcast.send(BroadcastChanges{gen, strip, 3, values_of({{mute, true}})});
    auto next_op = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");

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
    auto next_op2 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op2), "");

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
    auto end_session_op = end_session(link);
    co_await std::move(end_session_op);
}

asio::awaitable<void> pages_surface_without_a_page_takes_nothing() {
    auto ex = co_await asio::this_coro::executor;
    OutputRig rig;
    auto deck = strip_deck();
    auto doc = deck_read(Json::parse(kStripDeck));
    std::vector<ServedPage> entries{ServedPage::of(doc->pages[0], *deck, true)};
    auto served = std::make_shared<const ServedPages>(served_pages_make({deck}, entries, 0, {}));
    const std::uint64_t gen = rig.hub->deck_channel->publish(deck, served);
    SessionLink link(ex);
    rig.start(link, ex);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"register","caps":{"pages":1}})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "registered");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "pages");
    const std::uint16_t mute = deck->slot_index.at("mixer.ch.0.muted");
    for (PageRef ref : {PageRef{false, 0}, PageRef{true, 0}})
        rig.hub->surface_broadcast.send(BroadcastChanges{gen, ref, 5, values_of({{mute, true}})});
    rig.hub->surface_broadcast.send(BroadcastHash{gen, PageRef{false, 0}, 5, 1});
    auto next_op = link.next(150ms);
    EXPECT_EQ(co_await std::move(next_op), "");
    link.send(R"({"t":"resync"})");  // no page shown: nothing to send
    auto next_op2 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op2), "");
    auto end_session_op = end_session(link);
    co_await std::move(end_session_op);
}

asio::awaitable<void> resync_at_most_once_a_second() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    OutputRig rig;
    auto deck = strip_deck();
    rig.hub->deck_channel->publish(deck, nullptr);
    SessionLink link(ex);
    rig.start(link, ex);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"resync"})");  // not registered: ignored
    auto next_op = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");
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
    auto sleep_op = async_sleep(300ms);
    co_await std::move(sleep_op);
    link.send(R"({"t":"resync"})");
    auto next_op2 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op2), "");
    EXPECT_EQ(log.matching("resync requested").size(), 1u);
    // 1.2 s after the first: honoured.
    auto sleep_op2 = async_sleep(first + 1200ms - std::chrono::steady_clock::now());
    co_await std::move(sleep_op2);
    link.send(R"({"t":"resync"})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "snapshot");
    EXPECT_EQ(log.matching("resync requested").size(), 2u);
    auto end_session_op = end_session(link);
    co_await std::move(end_session_op);
}

// Three pages: A shows channel 0 (mute lamp, fader, meter), B and C channel 1.
std::string pages_deck(std::string_view a_extra = "") {
    return std::string(R"({"schema":2,"name":"D","open":"a","pages":[
      {"page_id":"a","name":"A","kind":"custom","tiles":[
        {"id":"mute","kind":"button","feedback":[{"when":"mixer.ch.0.muted","set":{"lit":true}}]},
        {"id":"vol","kind":"fader","value":{"read":"mixer.ch.0.volume",
           "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}},"meter":{"read":"mixer.ch.0.peak_db"}})") +
           std::string(a_extra) + R"(]},
      {"page_id":"b","name":"B","kind":"custom","tiles":[
        {"id":"mute1","kind":"button","feedback":[{"when":"mixer.ch.1.muted","set":{"lit":true}}]}]},
      {"page_id":"c","name":"C","kind":"custom","tiles":[
        {"id":"solo1","kind":"button","feedback":[{"when":"mixer.ch.1.soloed","set":{"lit":true}}]}]}]})";
}

// Publishes the deck's strip and served pages; gives the generation.
std::uint64_t publish_pages(IntegrationHub& hub, std::string_view text) {
    auto deck = deck_read(Json::parse(text));
    EXPECT_TRUE(deck);
    auto served = std::make_shared<const ServedPages>(serve_pages(*deck, PersonaSnapshot{}));
    return hub.deck_channel->publish(compile_deck(*deck), served);
}

std::shared_ptr<const CompiledPage> served_page(IntegrationHub& hub, std::string_view id) {
    DeckView view = hub.deck_channel->read();
    return view.served->pages[*page_index(*view.served, id)];
}

// A surface that shows pages: registered, with its pages document read.
asio::awaitable<void> register_pages(SessionLink& link) {
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"register","caps":{"pages":1}})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "registered");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "pages");
}

// Shows a page: its picture (when new to the surface) and its snapshot.
asio::awaitable<void> show(SessionLink& link, std::string_view id) {
    link.send(R"({"t":"view","page_id":")" + std::string(id) + R"("})");
    for (int i = 0; i < 2; ++i) {
        Json frame = Json::parse(co_await link.next());
        if (frame["t"] == "snapshot") {
            EXPECT_EQ(frame["page_id"], id);
            co_return;
        }
        EXPECT_EQ(frame["t"], "layout");
    }
    ADD_FAILURE() << "no snapshot for " << id;
}

std::string goto_frame_text(std::string_view id) {
    return R"({"c":null,"page_id":")" + std::string(id) + R"(","t":"goto","tile_id":null,"ts":null})";
}

asio::awaitable<void> pages_surface_takes_its_page_only() {
    auto ex = co_await asio::this_coro::executor;
    OutputRig rig;
    const std::uint64_t gen = publish_pages(*rig.hub, pages_deck());
    auto a = served_page(*rig.hub, "a");
    const PageRef ref_a{false, *page_index(*rig.hub->deck_channel->read().served, "a")};
    const PageRef ref_b{false, *page_index(*rig.hub->deck_channel->read().served, "b")};
    const std::uint16_t mute = a->slot_index.at("mixer.ch.0.muted");
    const std::uint16_t vol = a->slot_index.at("mixer.ch.0.volume");
    const std::uint16_t peak = a->slot_index.at("mixer.ch.0.peak_db");
    SessionLink one(ex), two(ex);
    rig.start(one, ex);
    rig.start(two, ex);
    auto register_pages_op = register_pages(one);
    co_await std::move(register_pages_op);
    auto register_pages_op2 = register_pages(two);
    co_await std::move(register_pages_op2);
    auto show_op = show(one, "a");
    co_await std::move(show_op);
    auto show_op2 = show(two, "b");
    co_await std::move(show_op2);

    auto& bcast = rig.hub->surface_broadcast;
    bcast.send(BroadcastChanges{gen, ref_b, 4, values_of({{0, true}})});  // only for "two"
    bcast.send(BroadcastChanges{gen, ref_a, 5, values_of({{mute, true}})});
    EXPECT_EQ(co_await one.next(), R"({"page_id":"a","seq":5,"t":"patch","v":{")" + std::to_string(mute) + R"(":true}})");
    EXPECT_EQ(Json::parse(co_await two.next())["seq"], 4);
    // Meters: a surface that shows pages counts its own frames from 0.
    bcast.send(BroadcastMeters{gen, ref_a, 40, values_of({{peak, -20}})});
    bcast.send(BroadcastMeters{gen, ref_a, 41, values_of({{peak, -21}})});
    EXPECT_EQ(co_await one.next(), R"({"m":{")" + std::to_string(peak) + R"(":-20},"page_id":"a","t":"meters","ts":0})");
    EXPECT_EQ(Json::parse(co_await one.next())["ts"], 1);
    bcast.send(BroadcastHash{gen, ref_a, 5, 0xdeadbeefu});
    EXPECT_EQ(co_await one.next(), R"({"hash":"deadbeef","page_id":"a","seq":5,"t":"keyframe"})");

    // A finger on the fader: its echoed values are left out, of patches
    // and meters alike; a message with nothing else writes nothing.
    one.send(R"({"t":"touch","c":"vol"})");
    // The session has taken the touch before the tick's values come.
    const auto touched = [&] {
        return rig.hub->session_table.with([](auto& table) {
            for (const auto& [id, entry] : table)
                if (entry.fader_touched && entry.fader_touched->load()) return true;
            return false;
        });
    };
    for (int i = 0; i < 400 && !touched(); ++i) {
        auto nap = async_sleep(5ms);
        co_await std::move(nap);
    }
    EXPECT_TRUE(touched());
    bcast.send(BroadcastChanges{gen, ref_a, 6, values_of({{vol, 0.25}})});
    bcast.send(BroadcastChanges{gen, ref_a, 7, values_of({{vol, 0.3}, {mute, false}})});
    EXPECT_EQ(co_await one.next(), R"({"page_id":"a","seq":7,"t":"patch","v":{")" + std::to_string(mute) + R"(":false}})");
    // A long patch comes as its text alone when no fader of the page is in
    // it: nothing to leave out, so it is written as it is.
    auto text_only = std::make_shared<const std::string>(R"({"page_id":"a","seq":8,"t":"patch","v":{")" +
                                                         std::to_string(mute) + R"(":true}})");
    bcast.send(BroadcastChanges{gen, ref_a, 8, nullptr, text_only});
    EXPECT_EQ(co_await one.next(), *text_only);
    bcast.send(BroadcastMeters{gen, ref_a, 42, values_of({{vol, 0.3}})});
    auto next_op = one.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");
    // Released: the mark lingers 200 ms, then the fader's values come again.
    one.send(R"({"t":"release","c":"vol"})");
    bcast.send(BroadcastChanges{gen, ref_a, 8, values_of({{vol, 0.35}})});
    auto next_op2 = one.next(100ms);
    EXPECT_EQ(co_await std::move(next_op2), "");
    auto sleep_op = async_sleep(250ms);
    co_await std::move(sleep_op);
    for (;;) {  // the fresh picture
        auto next_op = one.next(50ms);
        if ((co_await std::move(next_op)).empty()) break;
    }
    bcast.send(BroadcastChanges{gen, ref_a, 9, values_of({{vol, 0.4}})});
    EXPECT_EQ(Json::parse(co_await one.next())["seq"], 9);
    // The meters counter went on only for frames written.
    bcast.send(BroadcastMeters{gen, ref_a, 43, values_of({{peak, -22}})});
    EXPECT_EQ(Json::parse(co_await one.next())["ts"], 2);
    auto next_op3 = two.next(50ms);
    EXPECT_EQ(co_await std::move(next_op3), "");
    auto end_session_op = end_session(one);
    co_await std::move(end_session_op);
    auto end_session_op2 = end_session(two);
    co_await std::move(end_session_op2);
}

asio::awaitable<void> page_moves_go_back_to_the_first_page() {
    auto ex = co_await asio::this_coro::executor;
    OutputRig rig;
    publish_pages(*rig.hub, pages_deck());
    SessionLink link(ex);
    rig.start(link, ex);
    auto register_pages_op = register_pages(link);
    co_await std::move(register_pages_op);
    auto& bcast = rig.hub->surface_broadcast;
    auto move = [](std::uint64_t n, std::string id) {
        return FollowPage{n, std::make_shared<const std::string>(std::move(id))};
    };
    // No page shown yet: a move asks nothing of the surface.
    bcast.send(move(1, "b"));
    auto next_op = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");
    auto show_op = show(link, "a");
    co_await std::move(show_op);
    // A -> B -> C, then the app leaves: back to A, not to B.
    bcast.send(move(2, "b"));
    EXPECT_EQ(co_await link.next(), goto_frame_text("b"));
    auto show_op2 = show(link, "b");
    co_await std::move(show_op2);
    bcast.send(move(2, "c"));  // an old number: dropped
    bcast.send(move(3, "nowhere"));  // not a served page: nothing, but seen
    bcast.send(move(3, "c"));
    auto next_op2 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op2), "");
    bcast.send(move(4, "c"));
    EXPECT_EQ(co_await link.next(), goto_frame_text("c"));
    auto show_op3 = show(link, "c");
    co_await std::move(show_op3);
    bcast.send(FollowLeave{3, true});  // not the move in progress
    auto next_op3 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op3), "");
    bcast.send(FollowLeave{4, true});
    EXPECT_EQ(co_await link.next(), goto_frame_text("a"));
    auto show_op4 = show(link, "a");
    co_await std::move(show_op4);
    bcast.send(FollowLeave{4, true});  // consumed
    auto next_op4 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op4), "");

    // While the surface holds a button a move is dropped for good.
    auto entry = rig.hub->session_table.copy().begin()->second;
    entry.press_book->with([](PressBook& b) { b.entries["mute"] = PressEntry{1}; });
    bcast.send(move(5, "b"));
    auto next_op5 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op5), "");
    entry.press_book->with([](PressBook& b) { b.entries.clear(); });
    auto next_op6 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op6), "");
    bcast.send(move(6, "b"));
    EXPECT_EQ(co_await link.next(), goto_frame_text("b"));
    auto show_op5 = show(link, "b");
    co_await std::move(show_op5);
    // The app leaves while a fader is touched: nothing, but the move stays
    // recorded, so a later end of the same move goes back.
    entry.fader_touched->store(true);
    bcast.send(FollowLeave{6, true});
    auto next_op7 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op7), "");
    entry.fader_touched->store(false);
    bcast.send(FollowLeave{6, true});
    EXPECT_EQ(co_await link.next(), goto_frame_text("a"));
    // An app whose page says "stay": the record goes, nothing is written.
    auto show_op6 = show(link, "a");
    co_await std::move(show_op6);
    bcast.send(move(7, "c"));
    EXPECT_EQ(co_await link.next(), goto_frame_text("c"));
    auto show_op7 = show(link, "c");
    co_await std::move(show_op7);
    bcast.send(FollowLeave{7, false});
    bcast.send(FollowLeave{7, true});
    auto next_op8 = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op8), "");
    auto end_session_op = end_session(link);
    co_await std::move(end_session_op);
}

asio::awaitable<void> deck_change_for_a_pages_surface() {
    auto ex = co_await asio::this_coro::executor;
    OutputRig rig;
    publish_pages(*rig.hub, pages_deck());
    SessionLink link(ex);
    rig.start(link, ex);
    auto register_pages_op = register_pages(link);
    co_await std::move(register_pages_op);
    auto show_op = show(link, "a");
    co_await std::move(show_op);
    // The same page, same rev: the pages document and its snapshot only.
    publish_pages(*rig.hub, pages_deck());
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "pages");
    Json snapshot = Json::parse(co_await link.next());
    EXPECT_EQ(snapshot["t"], "snapshot");
    EXPECT_EQ(snapshot["page_id"], "a");
    // A new rev: the picture comes in between.
    publish_pages(*rig.hub, pages_deck(R"(,{"id":"extra","kind":"button"})"));
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "pages");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "layout");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "snapshot");
    // The page is gone: the pages document only, and the tick's messages
    // for the old position are not taken.
    const std::uint64_t gen = publish_pages(*rig.hub, R"({"schema":2,"name":"D","pages":[
      {"page_id":"b","name":"B","kind":"custom","tiles":[]}]})");
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "pages");
    rig.hub->surface_broadcast.send(BroadcastChanges{gen, PageRef{false, 0}, 9, values_of({{0, true}})});
    rig.hub->surface_broadcast.send(BroadcastHash{gen, PageRef{false, 0}, 9, 1});
    auto next_op = link.next(150ms);
    EXPECT_EQ(co_await std::move(next_op), "");
    auto end_session_op = end_session(link);
    co_await std::move(end_session_op);
}


// Sessions of one page share the patch text; one that touches a fader gets
// its own, without the fader.
asio::awaitable<void> touched_and_untouched_sessions_of_one_page() {
    auto ex = co_await asio::this_coro::executor;
    OutputRig rig;
    const std::uint64_t gen = publish_pages(*rig.hub, pages_deck());
    auto a = served_page(*rig.hub, "a");
    const PageRef ref_a{false, *page_index(*rig.hub->deck_channel->read().served, "a")};
    const std::string mute = std::to_string(a->slot_index.at("mixer.ch.0.muted"));
    const std::string vol = std::to_string(a->slot_index.at("mixer.ch.0.volume"));
    SessionLink held(ex), free(ex), other(ex);
    for (SessionLink* link : {&held, &free, &other}) {
        rig.start(*link, ex);
        auto register_pages_op = register_pages(*link);
        co_await std::move(register_pages_op);
        std::string page = link == &other ? "b" : "a";
        auto show_op = show(*link, page);
        co_await std::move(show_op);
    }
    held.send(R"({"t":"touch","c":"vol"})");
    auto sleep_op = async_sleep(50ms);
    co_await std::move(sleep_op);
    for (int i = 0; i < 6; ++i) {
        const bool on = i % 2 == 0;
        rig.hub->surface_broadcast.send(BroadcastChanges{
            gen, ref_a, 10u + i, values_of({{a->slot_index.at("mixer.ch.0.volume"), 0.5}, {a->slot_index.at("mixer.ch.0.muted"), on}})});
        const std::string seq = std::to_string(10 + i), lamp = on ? "true" : "false";
        EXPECT_EQ(co_await held.next(), R"({"page_id":"a","seq":)" + seq + R"(,"t":"patch","v":{")" + mute + R"(":)" + lamp + "}}");
        Json both = Json::parse(co_await free.next());
        EXPECT_EQ(both["v"].size(), 2u);
        EXPECT_EQ(both["v"][vol], 0.5);
        EXPECT_EQ(both["seq"], 10 + i);
    }
    auto next_op = other.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");
    for (SessionLink* link : {&held, &free, &other}) {
        auto end_op = end_session(*link);
        co_await std::move(end_op);
    }
}

}  // namespace

TEST(SessionOutput, StripSurfaceTakesItsTickMessagesAndNewDecks) { run_async(strip_surface_takes_its_tick_messages()); }
TEST(SessionOutput, PagesSurfaceWithoutAPageTakesNothing) { run_async(pages_surface_without_a_page_takes_nothing()); }
TEST(SessionOutput, ResyncAtMostOnceASecond) { run_async(resync_at_most_once_a_second()); }
TEST(SessionOutput, PagesSurfaceTakesItsPageStampedWithoutTouchedFaders) { run_async(pages_surface_takes_its_page_only()); }
TEST(SessionOutput, PageMovesGoBackToThePageTheFirstMoveLeft) { run_async(page_moves_go_back_to_the_first_page()); }
TEST(SessionOutput, DeckChangeSendsAPictureOnlyForANewRev) { run_async(deck_change_for_a_pages_surface()); }
TEST(SessionOutput, SessionsOfOnePageShareThePatchUnlessTheyTouchAFader) {
    run_async(touched_and_untouched_sessions_of_one_page());
}
