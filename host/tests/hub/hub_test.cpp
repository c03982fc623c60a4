/*
 * Builds integration hubs with and without a deck and checks what their parts hold: the live and
 * saved deck slots, the state tree, the deck channel and the cache of mention answers. Small
 * helpers make a one-tile deck from JSON text, a hub around it, and a copy of one state key. The
 * first tests look at a fresh hub, the next ones change the saved deck or publish to the channel
 * and watch which answers move. The last ones cover the surface broadcast and a coroutine that
 * sleeps until the deck channel publishes.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/json_sink.hpp"
#include "deck/deck_store.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "pages/compile.hpp"
#include "support/run_async.hpp"

using namespace morvik;

namespace {

// The extra members are pasted raw between "name" and "pages", so the text must start and end with
// a comma; a lone "," adds nothing. A deck that does not read is recorded as a failure and an
// empty Deck is returned, so the caller still has a value.
Deck deck_with(std::string_view extra_members, std::string_view label = "Mic") {
    Json doc = Json::parse(fmt::format(
        R"({{"schema":2,"deck_id":"d","name":"D"{}"pages":[{{"page_id":"p","name":"P","tiles":[
            {{"id":"t","kind":"button","label":"{}","triggers":{{"down":[{{"action":"obs.scene"}}]}}}}]}}]}})",
        extra_members, label));
    auto d = deck_read(std::move(doc));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : Deck{};
}

HubHandle hub_of(std::optional<Deck> deck) {
    auto hub = integration_hub_new(state_handle_new(), EngineContext{}, std::move(deck), "/tmp/none", false);
    EXPECT_TRUE(hub.has_value());
    return *hub;
}

// The value is copied inside the callback, so no pointer into the tree leaves `with`. A missing
// key comes back as the text "<absent>", which keeps it apart from a key that holds null.
Json key(IntegrationHub& hub, std::string_view k) {
    return hub.state->with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("<absent>");
    });
}

TEST(Hub, StartsWithoutADeck) {
    auto hub = hub_of(std::nullopt);
    EXPECT_FALSE(hub->live_deck.copy());
    EXPECT_FALSE(hub->saved_deck.copy());
    EXPECT_FALSE(hub->next_deck.copy().deck);
    DeckView view = hub->deck_channel->read();
    EXPECT_EQ(view.deck_generation, 0u);
    EXPECT_EQ(view.compiled, nullptr);
    EXPECT_EQ(view.served, nullptr);
    EXPECT_EQ(key(*hub, "mixer.hw_count"), Json("<absent>"));
    EXPECT_FALSE(deck_snapshot(*hub));
    EXPECT_FALSE(deck_mentions(*hub, "obs."));
    // The call just above has already filled the entry for "obs.": the generation it was answered
    // for, 0, and the answer, false.
    EXPECT_TRUE(hub->mentions_cache.with([](auto& m) { return m.at("obs.") == std::pair<uint64_t, bool>{0, false}; }));
    EXPECT_TRUE(integrations_set_up(*hub).empty());
    EXPECT_EQ(hub->data_folder, "/tmp/none");
}

TEST(Hub, DeckStagesAndHardwareOutputs) {
    struct Case {
        std::string member;
        uint32_t outputs;
    };
    // The whole numbers 1, 4 and 6 are taken as written. 0, 7, -2, a fraction, a number written as
    // text and a missing member all give 3.
    for (const Case& c : std::vector<Case>{{R"(,"hw_outputs":1,)", 1},
                                           {R"(,"hw_outputs":4,)", 4},
                                           {R"(,"hw_outputs":6,)", 6},
                                           {R"(,"hw_outputs":0,)", 3},
                                           {R"(,"hw_outputs":7,)", 3},
                                           {R"(,"hw_outputs":-2,)", 3},
                                           {R"(,"hw_outputs":2.5,)", 3},
                                           {R"(,"hw_outputs":"4",)", 3},
                                           {",", 3}}) {
        Deck deck = deck_with(c.member);
        auto hub = hub_of(deck);
        EXPECT_EQ(hub->state->with([](StateTree& t) { return t.deck_hw_outputs; }), c.outputs) << c.member;
        EXPECT_TRUE(state_value_equal(key(*hub, "mixer.hw_count"), Json(uint64_t(c.outputs)))) << c.member;
        ASSERT_TRUE(hub->live_deck.copy());
        EXPECT_EQ(*hub->live_deck.copy(), deck);
        auto bench = hub->saved_deck.copy();
        ASSERT_TRUE(bench);
        EXPECT_EQ(*bench->deck, deck);
        // One deck, shared by the Bench's and the live stage.
        EXPECT_EQ(bench->deck, hub->live_deck.copy());
        EXPECT_EQ(bench->rev, deck_digest(deck));
        DeckView view = hub->deck_channel->read();
        // The first deck is compiled and served while the generation is still 0, so a reader can't
        // take generation 0 to mean that there is no deck.
        EXPECT_EQ(view.deck_generation, 0u);
        EXPECT_NE(view.compiled, nullptr);
        ASSERT_NE(view.served, nullptr);
        EXPECT_TRUE(page_index(*view.served, "p").has_value());
    }
}

TEST(Hub, SnapshotAndMentionsFollowTheNewestDeck) {
    Deck live = deck_with(",", "{media.title}");
    auto hub = hub_of(live);
    // A label that reads a media key mentions "media." although no verb does.
    EXPECT_TRUE(deck_mentions(*hub, "media."));
    EXPECT_FALSE(deck_mentions(*hub, "cal."));

    // The Bench saves a deck while changes are held: it is the newest deck,
    // but the answers are renewed only when the devices get a new deck.
    Deck saved = deck_with(",", "{cal.next.title} Mic");
    hub->saved_deck.set(SavedDeck{std::make_shared<const Deck>(saved), "x"});
    EXPECT_EQ(*deck_snapshot(*hub), saved);
    EXPECT_EQ(*live_deck_snapshot(*hub), live);
    EXPECT_TRUE(deck_mentions(*hub, "media."));
    EXPECT_FALSE(deck_mentions(*hub, "cal."));
    // The publish moves the generation on, so the cached answers no longer match and are worked
    // out again. They come from the saved deck, which deck_snapshot prefers; live_deck still holds
    // the old one.
    hub->deck_channel->publish(compile_deck(saved), nullptr);
    EXPECT_FALSE(deck_mentions(*hub, "media."));
    EXPECT_TRUE(deck_mentions(*hub, "cal."));

    hub->saved_deck.set(std::nullopt);
    EXPECT_EQ(*deck_snapshot(*hub), live);
}

TEST(Hub, MentionsAreFoundAcrossThePiecesOfABigDeck) {
    // The deck's text is searched piece by piece: a name cut by the end of
    // a piece is still found, wherever in the long label it stands.
    const std::string name = "cal.next.title";
    // The name has 14 characters, so the 19 starting points run from kJsonPiece - 16 to kJsonPiece
    // + 2, one character apart. The run of y after it is a whole piece long, so the text goes on
    // well past the name.
    for (std::size_t before = kJsonPiece - name.size() - 2; before <= kJsonPiece + 2; ++before) {
        auto hub = hub_of(deck_with(",", std::string(before, 'x') + name + std::string(kJsonPiece, 'y')));
        EXPECT_TRUE(deck_mentions(*hub, name)) << before;
        EXPECT_FALSE(deck_mentions(*hub, "cal.next.titles")) << before;
    }
}

TEST(Hub, BroadcastReachesEverySubscriber) {
    auto hub = hub_of(std::nullopt);
    auto a = hub->surface_broadcast.subscribe();
    auto b = hub->surface_broadcast.subscribe();
    hub->surface_broadcast.send(FollowLeave{7, false});
    for (auto* r : {&a, &b}) {
        auto got = r->try_receive();
        ASSERT_EQ(got.status, BroadcastStatus::value);
        EXPECT_EQ(std::get<FollowLeave>(*got.value).follow, 7u);
    }
    // Receiver a has read the one message sent so far, so all 300 are new to it. 256 of them are
    // still held, and the other 300 - 256 = 44 are reported as missed.
    for (int i = 0; i < 300; ++i) hub->surface_broadcast.send(FollowLeave{uint64_t(i), true});
    auto lagged = a.try_receive();
    EXPECT_EQ(lagged.status, BroadcastStatus::lagged);
    EXPECT_EQ(lagged.missed, 44u);
}

// A reader whose keys the deck does not name sleeps until a new deck: a
// publish from another thread wakes it, and a generation already past ends
// the wait at once.
asio::awaitable<void> wait_for_deck(HubHandle hub, uint64_t seen, std::atomic<bool>* woke) {
    auto wait_op = deck_generation_wait(*hub, seen);
    co_await std::move(wait_op);
    // Set only once the wait has returned, so the publishing thread can tell from it whether the
    // reader went on too early.
    woke->store(true);
}

TEST(Hub, DeckGenerationWaitWakesOnAPublish) {
    auto hub = hub_of(std::nullopt);
    const uint64_t first = hub->deck_channel->read().deck_generation;
    std::atomic<bool> past{false};
    // The current generation is `first` and the reader claims to have seen `first + 1`. The two
    // differ, so the wait ends without a publish.
    run_async(wait_for_deck(hub, first + 1, &past));
    EXPECT_TRUE(past.load());

    std::atomic<bool> woke{false};
    std::thread publisher([&] {
        // The pause gives the reader time to fall asleep, so that the publish has to wake it; the
        // check after it shows that the reader did not return by itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(woke.load());
        hub->deck_channel->publish(nullptr, nullptr);
    });
    run_async(wait_for_deck(hub, first, &woke));  // a lost wake would never return
    // The thread uses `hub` and `woke` by reference and must end before they do; destroying a
    // thread that was not joined also ends the process.
    publisher.join();
    EXPECT_TRUE(woke.load());
}

}  // namespace
