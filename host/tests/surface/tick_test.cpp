#include "surface/tick.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "deck/label.hpp"
#include "ir/signature.hpp"
#include "hub/hub.hpp"
#include "pages/compile.hpp"
#include "surface/patch.hpp"
#include "surface/press_book.hpp"
#include "surface/session_table.hpp"
#include "support/eventually.hpp"

namespace morvik {
namespace {

using Page = std::shared_ptr<CompiledPage>;

Page page_watching(std::string id, std::vector<std::string> keys) {
    auto p = std::make_shared<CompiledPage>();
    p->page_id = std::move(id);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        p->slot_index.emplace(keys[i], static_cast<std::uint16_t>(i));
        p->state_slots.emplace_back(static_cast<std::uint16_t>(i), keys[i]);
    }
    return p;
}

void add_label(CompiledPage& p, std::string tile, std::string_view text) {
    auto pieces = label_parse(text);
    ASSERT_TRUE(pieces.has_value());
    ASSERT_TRUE(pieces->has_value());
    p.labels.emplace_back(std::move(tile), std::move(**pieces));
}

struct TickFixture : ::testing::Test {
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    BroadcastReceiver<StateBroadcast> rx = hub->surface_broadcast.subscribe();

    void publish(Page strip, std::vector<Page> served) {
        auto sp = std::make_shared<ServedPages>();
        for (auto& p : served) sp->pages.push_back(p);
        hub->deck_channel->publish(strip, sp);
    }
    void set(std::string_view key, Json v) { hub->state->with([&](StateTree& t) { state_set(t, key, std::move(v)); }); }
    void set_meter(std::string_view key, Json v) {
        hub->state->with([&](StateTree& t) { state_set_meter(t, key, std::move(v)); });
    }
    std::vector<StateBroadcast> drain() {
        std::vector<StateBroadcast> got;
        for (auto r = rx.try_receive(); r.status == BroadcastStatus::value; r = rx.try_receive())
            got.push_back(std::move(*r.value));
        return got;
    }
    // Sets "var.name" to `first`, and to `last` as soon as the tick has taken
    // the first change, while it renders; then beats once more.
    void rename_during_beat(StateTicker& ticker, const std::string& first, const std::string& last) {
        set("var.name", first);
        std::thread renamer([&] {
            // The tick has taken the changed keys once the set is empty again.
            while (!hub->state->with([](StateTree& t) { return t.changed.empty(); })) std::this_thread::yield();
            set("var.name", last);
        });
        ticker.beat();
        renamer.join();
        ticker.beat();
    }
    template <class T>
    static std::vector<T> of(const std::vector<StateBroadcast>& msgs) {
        std::vector<T> out;
        for (auto& m : msgs)
            if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
        return out;
    }
};

TEST_F(TickFixture, ChangesGoToWatchingPagesWithOneNumberPerTick) {
    Page strip = page_watching("strip", {"var.a"});
    Page one = page_watching("one", {"var.b", "var.a"});
    Page two = page_watching("two", {"var.b"});
    publish(strip, {one, two});
    StateTicker ticker(hub);

    set("var.a", 5);
    ticker.beat();
    auto changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].page_ref, (PageRef{true, 0}));
    EXPECT_EQ(changes[1].page_ref, (PageRef{false, 0}));
    EXPECT_EQ(changes[0].seq, 1u);
    EXPECT_EQ(changes[1].seq, 1u);
    EXPECT_EQ(*changes[1].values, (SlotValueList{{1, Json(5)}}));
    EXPECT_EQ(two->seq.load(), 0u);

    ticker.beat();  // nothing changed: nothing sent
    EXPECT_TRUE(drain().empty());

    set("var.b", true);
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].seq, 2u);
    EXPECT_EQ(changes[1].page_ref, (PageRef{false, 1}));
    EXPECT_EQ(strip->seq.load(), 1u);  // no watched change: keeps its number
    EXPECT_EQ(hub->patch_seq.load(), 2u);
}

TEST_F(TickFixture, ChangesWaitForTheFirstTickWithPages) {
    StateTicker ticker(hub);
    set("var.a", 1);
    set("var.a", 2);
    ticker.beat();
    EXPECT_TRUE(drain().empty());
    publish(page_watching("strip", {"var.a"}), {});
    ticker.beat();
    auto changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json(2)}}));
    EXPECT_EQ(changes[0].deck_generation, hub->deck_channel->read().deck_generation);
}

// A retired key leaves the tree only once a tick has taken its null, so a
// surface showing it gets the null first; with no page it leaves at once.
TEST_F(TickFixture, ARetiredKeySendsItsNullThenLeavesTheTree) {
    auto present = [&](std::string_view k) {
        return hub->state->with([&](StateTree& t) { return state_get(t, k) != nullptr; });
    };
    StateTicker ticker(hub);
    set("obs.scene.a.live", true);
    hub->state->with([](StateTree& t) { state_retire(t, "obs.scene.a.live"); });
    ticker.beat();  // no pages
    EXPECT_FALSE(present("obs.scene.a.live"));

    // A peer naming ever new items while no page is served: the keys
    // waiting for the first page are only those still in the tree.
    set("obs.scene.kept.live", true);
    for (int round = 0; round < 50; ++round) {
        hub->state->with([&](StateTree& t) {
            for (int i = 0; i < 200; ++i) {
                const std::string key = "obs.scene.n" + std::to_string(round * 200 + i) + ".live";
                state_publish(t, key, true);
                state_retire(t, key);
            }
        });
        ticker.beat();
    }
    const size_t waiting = hub->state->with([](StateTree& t) { return t.changed.size(); });
    EXPECT_LE(waiting, 2000u);
    EXPECT_TRUE(hub->state->with([](StateTree& t) { return t.changed.contains("obs.scene.kept.live"); }));

    publish(page_watching("strip", {"obs.scene.b.live"}), {});
    set("obs.scene.b.live", true);
    ticker.beat();
    drain();
    hub->state->with([](StateTree& t) { state_retire(t, "obs.scene.b.live"); });
    EXPECT_TRUE(present("obs.scene.b.live"));
    ticker.beat();
    auto changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json()}}));
    EXPECT_FALSE(present("obs.scene.b.live"));
}

// The tick keeps a table of which page watches which key; a new set of pages
// (a deck install, the same key at another slot, a page added) must replace it.
TEST_F(TickFixture, ChangesFollowTheServedPagesWhenTheyChange) {
    publish(nullptr, {page_watching("one", {"var.a", "var.b"})});
    StateTicker ticker(hub);
    set("var.b", 1);
    ticker.beat();
    auto changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{1, Json(1)}}));

    // Same key, new slot, and a second page that watches it too.
    publish(nullptr, {page_watching("one", {"var.b"}), page_watching("two", {"var.c", "var.b"})});
    set("var.b", 2);
    set("var.c", 3);
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].page_ref, (PageRef{false, 0}));
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json(2)}}));
    EXPECT_EQ(changes[1].page_ref, (PageRef{false, 1}));
    SlotValueList two = *changes[1].values;
    std::sort(two.begin(), two.end());
    EXPECT_EQ(two, (SlotValueList{{0, Json(3)}, {1, Json(2)}}));

    // A page that no longer watches the key gets nothing for it.
    publish(nullptr, {page_watching("one", {"var.a"})});
    set("var.b", 4);
    ticker.beat();
    EXPECT_TRUE(of<BroadcastChanges>(drain()).empty());
    set("var.a", 5);
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json(5)}}));
}

// A key the tick took and that changed again while the labels rendered is
// taken a second time: its newest value goes out, once.
TEST_F(TickFixture, AKeyTakenTwiceInATickSendsItsNewestValue) {
    Page p = page_watching("strip", {"var.name"});
    for (int i = 0; i < 3000; ++i) add_label(*p, "t" + std::to_string(i), "{var.name}");
    publish(p, {});
    StateTicker ticker(hub);
    ticker.beat();
    drain();
    for (int round = 0; round < 10; ++round) {
        const std::string last = "n" + std::to_string(round);
        rename_during_beat(ticker, "a" + std::to_string(round), last);
        std::optional<Json> sent;
        for (const auto& c : of<BroadcastChanges>(drain())) {
            int times = 0;
            for (const auto& [slot, value] : *c.values)
                if (slot == 0) {
                    sent = value;
                    ++times;
                }
            EXPECT_LE(times, 1) << "round " << round;
        }
        EXPECT_EQ(sent, Json(last)) << "round " << round;
    }
}

TEST_F(TickFixture, LabelTextsAreRenderedAndSentInTheSameTickOnlyWhenTheyChange) {
    Page p = page_watching("strip", {"tile.t1.text"});
    add_label(*p, "t1", "Vol {var.x}");
    publish(p, {});
    StateTicker ticker(hub);

    ticker.beat();
    auto changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json("Vol 0")}}));

    set("var.y", 1);  // not in the template
    ticker.beat();
    EXPECT_TRUE(drain().empty());

    set("var.x", 7);
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json("Vol 7")}}));

    // A write over the label's own key is put right by the next tick.
    hub->state->with([](StateTree& t) { set_user_key(t, "tile.t1.text", Json("other")); });
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json("Vol 7")}}));
}

// A long patch (a long text value; a rendered label is never this long)
// goes out as its text alone unless a fader of the page is in it: a session
// touching that fader needs the values to leave it out. Short patches keep
// both.
TEST_F(TickFixture, ALongPatchKeepsItsValuesOnlyWhenAFaderOfThePageIsInIt) {
    Page p = page_watching("strip", {"var.t", "var.f"});
    p->controls["f"].value = CompiledValue{"var.f", deck::Action{}};
    publish(p, {});
    StateTicker ticker(hub);

    const std::string long_text(kPatchTextOnlyBytes, 'L');
    set("var.t", long_text);
    ticker.beat();
    auto changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].values);
    ASSERT_TRUE(changes[0].text);
    EXPECT_EQ(*changes[0].text, patch_text_direct(changes[0].seq, SlotValueList{{0, Json(long_text)}}, nullptr));

    set("var.t", long_text + "2");
    set("var.f", 0.5);
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_TRUE(changes[0].values);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json(long_text + "2")}, {1, Json(0.5)}}));

    set("var.t", "short");
    ticker.beat();
    changes = of<BroadcastChanges>(drain());
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_TRUE(changes[0].values);
    EXPECT_EQ(*changes[0].values, (SlotValueList{{0, Json("short")}}));
}

// A rename that lands while the tick renders its labels (after it took the
// changed keys, before it stores the texts) is drawn by the next tick: what
// the labels show always comes to the state's value.
TEST_F(TickFixture, LabelsConvergeWhenAKeyChangesWhileTheyRender) {
    Page p = page_watching("strip", {});
    for (int i = 0; i < 3000; ++i) add_label(*p, "t" + std::to_string(i), "{var.name}");
    publish(p, {});
    StateTicker ticker(hub);
    ticker.beat();
    auto texts_wrong = [&](const std::string& want) {
        return hub->state->with([&](StateTree& t) {
            int wrong = 0;
            for (int i = 0; i < 3000; ++i) {
                const Json* v = state_get(t, "tile.t" + std::to_string(i) + ".text");
                if (!v || *v != Json(want)) ++wrong;
            }
            return wrong;
        });
    };
    for (int round = 0; round < 10; ++round) {
        const std::string last = "n" + std::to_string(round);
        rename_during_beat(ticker, "a" + std::to_string(round), last);
        EXPECT_EQ(texts_wrong(last), 0) << "round " << round;
    }
}

TEST_F(TickFixture, MetersGoOutEveryThirdTickWithTheirOwnCounter) {
    publish(page_watching("strip", {"mixer.ch.1.level"}), {});
    StateTicker ticker(hub);
    std::vector<std::pair<int, std::uint64_t>> sent;  // (tick, meter_seq)
    for (int tick = 1; tick <= 9; ++tick) {
        set_meter("mixer.ch.1.level", tick * 0.1);
        ticker.beat();
        for (auto& m : of<BroadcastMeters>(drain())) {
            sent.emplace_back(tick, m.meter_seq);
            EXPECT_EQ(*m.values, (SlotValueList{{0, Json(tick * 0.1)}}));
        }
    }
    EXPECT_EQ(sent, (std::vector<std::pair<int, std::uint64_t>>{{3, 0}, {6, 1}, {9, 2}}));
    // A meter tick with nothing to send leaves the counter alone.
    for (int tick = 10; tick <= 12; ++tick) ticker.beat();
    EXPECT_EQ(ticker.meter_seq(), 3u);
}

TEST_F(TickFixture, EveryPageSendsItsHashOnThe312thTickWithPages) {
    Page strip = page_watching("strip", {"var.a", "var.gone"});
    Page other = page_watching("other", {});
    StateTicker ticker(hub);
    ticker.beat();  // without pages: does not count
    publish(strip, {other});
    set("var.a", true);
    std::vector<int> hash_ticks;
    std::vector<BroadcastHash> hashes;
    for (int tick = 1; tick <= 624; ++tick) {
        ticker.beat();
        auto got = of<BroadcastHash>(drain());
        if (!got.empty()) hash_ticks.push_back(tick);
        if (tick == 312) hashes = got;
    }
    EXPECT_EQ(hash_ticks, (std::vector<int>{312, 624}));
    ASSERT_EQ(hashes.size(), 2u);
    std::vector<SignatureEntry> entries{{0, Json(true)}};
    EXPECT_EQ(hashes[0].slot_hash, value_signature(entries));
    EXPECT_EQ(hashes[0].seq, 1u);
    EXPECT_EQ(hashes[1].slot_hash, 0x811c9dc5u);
    EXPECT_EQ(hashes[1].page_ref, (PageRef{false, 0}));
}

TEST_F(TickFixture, ChoresRunOnTheBeat) {
    publish(page_watching("strip", {}), {});
    int saves = 0, syncs = 0;
    bool can_save = false;
    std::vector<std::string> layout_calls;
    TickChores chores;
    chores.seen_marker_save = [&] {
        ++saves;
        return can_save;
    };
    chores.hw_outputs_sync = [&] { ++syncs; };
    chores.deck_numbering_migrate = [&] { layout_calls.push_back("migrate"); };
    chores.pages_refresh_if_changed = [&] { layout_calls.push_back("refresh"); };
    int busy = 0;
    chores.busy = [&] { ++busy; };
    StateTicker ticker(hub, chores);

    ticker.beat();
    EXPECT_EQ(saves, 0);  // nothing changed yet
    set("var.a", 1);
    ticker.beat();
    ticker.beat();  // no marker to write: asked again
    EXPECT_EQ(saves, 2);
    can_save = true;
    ticker.beat();
    ticker.beat();
    EXPECT_EQ(saves, 3);
    EXPECT_EQ(syncs, 5);
    EXPECT_EQ(busy, 1);  // only the beat that found the change

    EXPECT_TRUE(layout_calls.empty());
    hub->state->with([](StateTree& t) { ++t.layout_rev; });
    ticker.beat();
    ticker.beat();
    EXPECT_EQ(layout_calls, (std::vector<std::string>{"migrate", "refresh"}));
}

TEST_F(TickFixture, TheLayoutCheckRunsWithNoPageServed) {
    // A stored deck moves to the engine's numbering before any deck is live.
    std::vector<std::string> layout_calls;
    TickChores chores;
    chores.deck_numbering_migrate = [&] { layout_calls.push_back("migrate"); };
    chores.pages_refresh_if_changed = [&] { layout_calls.push_back("refresh"); };
    int busy = 0;
    chores.busy = [&] { ++busy; };
    StateTicker ticker(hub, chores);
    ticker.beat();
    layout_calls.clear();
    hub->state->with([](StateTree& t) { ++t.layout_rev; });
    ticker.beat();
    ticker.beat();
    EXPECT_EQ(layout_calls, (std::vector<std::string>{"migrate", "refresh"}));
}

// Waits, up to `limit`, for a change carrying `value` for slot 0; false when
// none came.
bool change_comes(BroadcastReceiver<StateBroadcast>& rx, const Json& value,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto r = rx.try_receive();
        if (r.status != BroadcastStatus::value) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (auto* c = std::get_if<BroadcastChanges>(&*r.value); c && c->values && (*c->values)[0].second == value)
            return true;
    }
    return false;
}

// At the real pace: a change reaches the channel with the next tick, and the
// ticks are never less than 16 ms apart. How long one change waits depends
// on how busy the machine is, so the typical change is held to a tick or
// two, not the slowest one.
TEST_F(TickFixture, RealPaceDeliversEachChangeWithinATick) {
    publish(page_watching("strip", {"var.n"}), {});
    // A surface listens: the tick keeps its pace.
    session_add(*hub, std::make_shared<Guarded<PressBook>>(), std::make_shared<std::atomic<bool>>(false));
    boost::asio::io_context io;
    boost::asio::co_spawn(io, state_tick(hub), boost::asio::detached);
    std::thread runner([&] { io.run(); });

    constexpr int kRounds = 20;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<clock::duration> waited;
    for (int i = 1; i <= kRounds; ++i) {
        const auto sent = clock::now();
        set("var.n", i);
        ASSERT_TRUE(change_comes(rx, Json(i))) << "change " << i;
        waited.push_back(clock::now() - sent);
    }
    const auto total = clock::now() - start;
    io.stop();
    runner.join();
    // Each round waits for the next beat: at least a tick each after the first.
    EXPECT_GE(total, (kRounds - 1) * std::chrono::milliseconds(16) * 9 / 10);
    std::sort(waited.begin(), waited.end());
    EXPECT_LT(waited[kRounds / 2], std::chrono::milliseconds(16) * 3);
}

// While no surface listens and nothing changes the tick does not beat; a
// change, a deck waiting to be installed or a surface coming wakes it at
// once, and while a surface listens it beats at its pace. Every wait here is
// for the event itself: on a busy machine the beats come late, never early.
TEST_F(TickFixture, SleepsWhileNoSurfaceListensAndNothingChanges) {
    publish(page_watching("strip", {"var.n"}), {});
    std::atomic<int> beats{0};
    TickChores chores;
    chores.hw_outputs_sync = [&beats] { beats.fetch_add(1); };
    boost::asio::io_context io;
    boost::asio::co_spawn(io, state_tick(hub, chores), boost::asio::detached);
    std::thread runner([&] { io.run(); });
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    auto beats_over = [&](std::chrono::milliseconds d) {
        const int before = beats.load();
        std::this_thread::sleep_for(d);
        return beats.load() - before;
    };
    // Asleep: the beat count stays put over a window (one beat may land in
    // it late, from what came before).
    auto asleep = [&] {
        EXPECT_TRUE(test::eventually([&] { return beats_over(100ms) == 0; }));
        EXPECT_LE(beats_over(300ms), 1);
    };

    ASSERT_TRUE(test::eventually([&] { return beats.load() > 0; }));  // the first beats take the page in
    asleep();

    // A change wakes it and is delivered, then the tick sleeps again.
    set("var.n", 7);
    EXPECT_TRUE(change_comes(rx, Json(7)));
    asleep();

    // A surface: beats at the tick's pace until it goes; never faster.
    const std::uint64_t n =
        session_add(*hub, std::make_shared<Guarded<PressBook>>(), std::make_shared<std::atomic<bool>>(false));
    const int at_join = beats.load();
    const auto joined = clock::now();
    ASSERT_TRUE(test::eventually([&] { return beats.load() - at_join >= 10; }));
    EXPECT_GE(clock::now() - joined, 16ms * 9 * 9 / 10);
    session_remove(*hub, n);
    asleep();

    // Changes that keep coming (an application's events) are taken at the
    // tick's pace, not with a beat each: 300 of them, 1 ms apart or more.
    const int streamed = beats.load();
    const auto stream_start = clock::now();
    for (int i = 0; i < 300; ++i) {
        set("var.n", 100 + i);
        std::this_thread::sleep_for(1ms);
    }
    const auto streamed_for = clock::now() - stream_start;
    EXPECT_LE(beats.load() - streamed, static_cast<int>(streamed_for / 16ms) + 2);
    EXPECT_TRUE(change_comes(rx, Json(399)));
    asleep();

    // A deck placed for installing wakes it too, and it keeps beating while
    // the deck waits.
    const int before = beats.load();
    hub->next_deck.with([](NextSlot& slot) { slot.deck = NextDeck{std::make_shared<const Deck>()}; });
    hub->tick_wake->notify();
    EXPECT_TRUE(test::eventually([&] { return beats.load() - before >= 3; }));
    io.stop();
    runner.join();
}

TEST(Patch, FramesLeaveOutTouchedSlots) {
    SlotValueList values{{0, Json(1)}, {5, Json::array({1, Json::object({{"a", 2}})})}, {65535, Json("x")}};
    auto patch = build_patch(9, values, {});
    ASSERT_TRUE(patch);
    EXPECT_EQ(json_dump(*patch), R"({"seq":9,"t":"patch","v":{"0":1,"5":[1,{"a":2}],"65535":"x"}})");
    auto meters = build_meters(4, values, {5, 0});
    ASSERT_TRUE(meters);
    EXPECT_EQ(json_dump(*meters), R"({"m":{"65535":"x"},"t":"meters","ts":4})");
    EXPECT_FALSE(build_patch(1, {{3, Json(1)}}, {3}));
    EXPECT_FALSE(build_meters(1, {}, {}));
}

// The tick writes the shared patch text itself; it must be the very text the
// JSON writer makes of the patch frame, member order and escapes included.
TEST(Patch, DirectTextIsTheWritersText) {
    const std::vector<SlotValueList> lists = {
        {{2, Json(1)}, {10, Json(-3)}, {1, Json(0.5)}, {100, Json(2.0)}, {0, Json(nullptr)}},
        {{7, Json("a\"b\\c\n\u00e9")}, {65535, Json::object({{"z", 1}, {"a", Json::array({true, false})}})}},
        {{3, Json(1)}, {12, Json("x")}, {3, Json("later")}},  // one slot twice: the later entry counts
        {{4, Json(std::string("\xff bad"))}, {40, Json(1e-5)}, {5, Json(18446744073709551615ull)}},
    };
    const std::string page_id = "main \"1\"";
    for (const SlotValueList& values : lists) {
        for (const std::string* id : {static_cast<const std::string*>(nullptr), &page_id}) {
            Json frame = *build_patch(77, values, {});
            if (id) frame["page_id"] = *id;
            EXPECT_EQ(patch_text_direct(77, values, id), json_dump(frame)) << json_dump(frame);
        }
    }
    EXPECT_EQ(patch_text_direct(1, {}, &page_id), "");
}

TEST(Patch, TickMessagesBecomeFramesOnlyForTheSessionsPicture) {
    auto values = std::make_shared<SlotValueList>(SlotValueList{{2, Json(1)}, {4, Json(false)}});
    const PageRef page1{false, 1};
    const TickTarget target{7, page1};
    std::uint64_t own = 0;
    struct Case {
        StateBroadcast message;
        TickTarget target;
        std::uint64_t* own_ts;
        const char* frame;  // nullptr: none
    } cases[] = {
        {BroadcastChanges{7, page1, 12, values}, target, nullptr, R"({"seq":12,"t":"patch","v":{"2":1}})"},
        {BroadcastChanges{6, page1, 12, values}, target, nullptr, nullptr},           // old deck
        {BroadcastChanges{7, PageRef{false, 0}, 12, values}, target, nullptr, nullptr},  // another page
        {BroadcastChanges{7, page1, 12, values}, TickTarget{7, std::nullopt}, nullptr, nullptr},
        {BroadcastMeters{7, page1, 40, values}, target, nullptr, R"({"m":{"2":1},"t":"meters","ts":40})"},
        {BroadcastMeters{7, page1, 41, values}, target, &own, R"({"m":{"2":1},"t":"meters","ts":0})"},
        {BroadcastMeters{7, page1, 42, values}, target, &own, R"({"m":{"2":1},"t":"meters","ts":1})"},
        {BroadcastHash{7, page1, 12, 0x33012f86u}, target, nullptr, R"({"hash":"33012f86","seq":12,"t":"keyframe"})"},
        {WindowText{std::make_shared<const std::string>("{}")}, target, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto frame = tick_message_frame(c.message, c.target, {4}, c.own_ts);
        if (!c.frame) {
            EXPECT_FALSE(frame) << json_dump(*frame);
        } else {
            ASSERT_TRUE(frame) << c.frame;
            EXPECT_EQ(json_dump(*frame), c.frame);
        }
    }
    EXPECT_EQ(own, 2u);
    // Every slot touched: no frame, and a page-showing surface's count stays.
    EXPECT_FALSE(tick_message_frame(BroadcastMeters{7, page1, 1, values}, target, {2, 4}, &own));
    EXPECT_EQ(own, 2u);
}

TEST(Patch, SlotHashFollowsSlotOrderAndSkipsAbsentKeys) {
    auto p = page_watching("p", {"var.a", "var.b", "var.missing", "var.c"});
    StateTree tree = state_new();
    state_set(tree, "var.a", true);
    state_set(tree, "var.b", 2.5);
    state_set(tree, "var.c", "ab");
    // Slots 0, 1 and 3: "0=b1;1=n2500000;3=s2:ab;".
    std::vector<SignatureEntry> expect{{0, Json(true)}, {1, Json(2.5)}, {3, Json("ab")}};
    EXPECT_EQ(slot_hash(*p, tree), value_signature(expect));
    EXPECT_EQ(slot_hash(*page_watching("q", {"var.none"}), tree), 0x811c9dc5u);
}

}  // namespace
}  // namespace morvik
