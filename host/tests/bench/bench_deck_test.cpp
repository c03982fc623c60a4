// Saving and reading the Bench's deck, held changes, and the tick's deck
// services, over a real deck store in a temporary data folder.
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bench/deck_requests.hpp"
#include "bench/dispatch.hpp"
#include "bench/tick_services.hpp"
#include "core/fsutil.hpp"
#include "deck/deck_store.hpp"
#include "hub/hub.hpp"
#include "support/pinned_file.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "surface/press_book.hpp"
#include "surface/session_table.hpp"

using namespace morvik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Json deck_doc(std::string name, std::optional<Json> hw = std::nullopt) {
    Json d = {{"schema", 2}, {"name", name}, {"deck_id", "dk_test"},
              {"pages", Json::array({Json{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"},
                                          {"tiles", Json::array({Json{{"id", "b1"}, {"kind", "button"}}})}}})}};
    if (hw) d["hw_outputs"] = *hw;
    return d;
}

Json put(IntegrationHub& hub, Json deck, std::optional<Json> base = std::nullopt) {
    Json r = {{"t", "deck_put"}, {"deck", std::move(deck)}};
    if (base) r["base_rev"] = *base;
    return deck_put(hub, r);
}

struct DeckRig {
    TempDir tmp;
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    DeckRig() { hub->saved_deck.store_set(tmp.path()); }

    std::string file_name() {
        auto text = read_file(tmp.path() / "decks" / "dk_test.json");
        if (!text) return "(none)";
        return json_try_parse(*text).value_or(Json())["name"].get<std::string>();
    }
    size_t backups() {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(tmp.path() / "backups", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    std::optional<std::string> next_name() {
        return hub->next_deck.with([](NextSlot& s) -> std::optional<std::string> {
            if (!s.deck) return std::nullopt;
            return s.deck->deck->name;
        });
    }
    std::optional<std::string> live_name() {
        DeckRef live = hub->live_deck.copy();
        if (!live) return std::nullopt;
        return live->name;
    }
    void engine_outputs(uint64_t n) {
        hub->state->with([&](StateTree& t) { t.engine_outputs = n; });
    }
};

}  // namespace

TEST(BenchDeck, FirstPutThenConflictsAndBackups) {
    DeckRig rig;
    Json first = put(*rig.hub, deck_doc("A"), Json("someone's rev"));
    EXPECT_EQ(first, (Json{{"t", "deck_conflict"}, {"rev", nullptr}}));
    Json saved = put(*rig.hub, deck_doc("A"));
    ASSERT_EQ(saved["t"], "deck_saved") << saved;
    const std::string rev = saved["rev"];
    EXPECT_EQ(rev.size(), 16u);
    EXPECT_EQ(saved["waiting"], false);
    EXPECT_FALSE(saved.contains("held"));
    EXPECT_EQ(rig.file_name(), "A");
    EXPECT_EQ(rig.backups(), 0u);
    // Answered once it is the deck presses use.
    EXPECT_EQ(rig.live_name(), "A");
    EXPECT_FALSE(rig.next_name());
    // The Bench's deck and the one the devices use are one deck.
    EXPECT_EQ(rig.hub->saved_deck.copy()->deck, rig.hub->live_deck.copy());

    Json b = put(*rig.hub, deck_doc("B"), Json(rev));
    ASSERT_EQ(b["t"], "deck_saved");
    EXPECT_EQ(rig.backups(), 1u);  // the file it replaced
    Json stale = put(*rig.hub, deck_doc("C"), Json(rev));
    EXPECT_EQ(stale, (Json{{"t", "deck_conflict"}, {"rev", b["rev"]}}));
    EXPECT_EQ(rig.file_name(), "B");
    EXPECT_EQ(rig.live_name(), "B");
    // The same content again gives the same revision.
    Json again = put(*rig.hub, deck_doc("B"), b["rev"]);
    EXPECT_EQ(again["rev"], b["rev"]);

    Json got = deck_get_reply(*rig.hub);
    EXPECT_EQ(got["t"], "deck_doc");
    EXPECT_EQ(got["rev"], b["rev"]);
    EXPECT_EQ(got["editable"], true);
    EXPECT_EQ(got["deck"]["name"], "B");
    EXPECT_TRUE(got["refused"].is_object());
}

// A deck written to its file that could not be made the open deck is told
// as that: the answer never says the deck was not saved, and names what
// stays as it was and why.
TEST(BenchDeck, ADeckWrittenButNotMadeTheOpenDeckIsToldAsThat) {
    DeckRig rig;
    Json first = put(*rig.hub, deck_doc("A"));
    ASSERT_EQ(first["t"], "deck_saved") << first;
    // "current" cannot be replaced while a folder with a file in it stands there.
    const fs::path current = rig.tmp.path() / "decks" / "current";
    fs::remove(current);
    fs::create_directories(current / "x");
    Json other = deck_doc("B");
    other["deck_id"] = "dk_other";
    Json put_b = put(*rig.hub, other, first["rev"]);
    EXPECT_EQ(put_b, (Json{{"t", "error"},
                           {"error", "The deck \"A\" (dk_test) stays open: the deck was written to " +
                                         (rig.tmp.path() / "decks" / "dk_other.json").string() +
                                         " but could not be made the open deck: cannot use " + current.string() +
                                         ": Is a directory (os error 21); it is left as it is"}}));
    EXPECT_EQ(rig.live_name(), "A");
}

TEST(BenchDeck, RefusedListNamesBrokenAutomations) {
    DeckRig rig;
    Json doc = deck_doc("A");
    doc["automations"] = Json::array({Json{{"id", "auto1"}, {"when", ""}, {"steps", Json::array()}}});
    Json saved = put(*rig.hub, doc);
    ASSERT_EQ(saved["t"], "deck_saved") << saved;
    EXPECT_TRUE(saved["refused"].contains("auto1")) << saved["refused"];
    EXPECT_EQ(deck_get_reply(*rig.hub)["refused"], saved["refused"]);
}

TEST(BenchDeck, RefusalsChangeNothing) {
    DeckRig rig;
    Json none = deck_get_reply(*rig.hub);
    EXPECT_EQ(none, (Json{{"t", "deck_doc"}, {"rev", nullptr}, {"editable", true}, {"deck", nullptr},
                          {"refused", Json::object()}}));
    for (Json bad : {Json("x"), Json::array(), Json(nullptr)})
        EXPECT_EQ(deck_put(*rig.hub, Json{{"t", "deck_put"}, {"deck", bad}})["error"], kDeckNeededText);
    EXPECT_EQ(deck_put(*rig.hub, Json{{"t", "deck_put"}})["error"], kDeckNeededText);
    Json unread = put(*rig.hub, Json{{"schema", 2}}, Json("stale"));  // read errors win over a stale rev
    EXPECT_EQ(unread["t"], "error");
    EXPECT_TRUE(unread["error"].get<std::string>().starts_with("That deck could not be read: ")) << unread;
    EXPECT_FALSE(rig.hub->saved_deck.copy());
    EXPECT_FALSE(rig.next_name());

    rig.hub->saved_deck.store_set(std::nullopt);  // started with --deck
    EXPECT_EQ(deck_put(*rig.hub, Json{{"t", "deck_put"}})["error"], kDeckFileOnlyText);
    EXPECT_EQ(deck_get_reply(*rig.hub)["editable"], false);
}

TEST(BenchDeck, ATakenRequestSavesWhatACopiedOneSaves) {
    // The dispatcher hands its request over and the deck is read out of it;
    // replies, files and the deck that waits for the tick are the same as
    // for a request that is only looked at.
    DeckRig looked, taken;
    Json rich = deck_doc("Rich");
    rich["pages"][0]["tiles"].push_back(Json{{"id", "b2"}, {"kind", "button"}, {"style", {{"label", "{obs.scene} x"}}},
                                             {"triggers", {{"down", Json::array({Json{{"action", "var.add"},
                                                                                      {"settings", {{"name", "n"}, {"by", 1}}}}})}}}});
    rich["pages"][0]["tiles"].push_back(Json{{"id", "BAD"}, {"kind", "button"}});
    const std::vector<Json> requests = {
        Json{{"t", "deck_put"}, {"deck", rich}},
        Json{{"t", "deck_put"}, {"deck", deck_doc("Stale")}, {"base_rev", "0000000000000000"}},
        Json{{"t", "deck_put"}, {"deck", Json{{"schema", 2}}}},
        Json{{"t", "deck_put"}, {"deck", "x"}},
    };
    for (const Json& request : requests) {
        Json a = deck_put(*looked.hub, request);
        Json b = run_for_result(request_dispatch(taken.hub, request));
        EXPECT_EQ(a, b) << request;
    }
    EXPECT_EQ(read_file(looked.tmp.path() / "decks" / "dk_test.json").value(),
              read_file(taken.tmp.path() / "decks" / "dk_test.json").value());
    EXPECT_EQ(*looked.hub->saved_deck.copy()->deck, *taken.hub->saved_deck.copy()->deck);
    EXPECT_EQ(taken.live_name(), std::optional<std::string>("Rich"));
}

TEST(BenchDeck, HardwareOutputsAgainstTheEngine) {
    DeckRig rig;
    // Unknown engine count: nothing is moved or refused.
    ASSERT_EQ(put(*rig.hub, deck_doc("A", 5))["t"], "deck_saved");
    rig.engine_outputs(8);  // two hardware outputs
    Json got = deck_get_reply(*rig.hub);
    EXPECT_EQ(got["editable"], false);
    EXPECT_EQ(got["read_only"], kMorvikOlderText);
    EXPECT_EQ(got["deck"]["hw_outputs"], 2);
    EXPECT_EQ(put(*rig.hub, deck_doc("B", 1), got["rev"])["error"], kMorvikOlderText);  // the saved deck is wider

    DeckRig other;
    other.engine_outputs(10);  // four
    Json saved = put(*other.hub, deck_doc("N", 2));
    ASSERT_EQ(saved["t"], "deck_saved");
    EXPECT_EQ(other.hub->saved_deck.copy()->deck->extra.at("hw_outputs"), 4);
    EXPECT_EQ(put(*other.hub, deck_doc("W", 5), saved["rev"])["error"], kMorvikOlderText);
    // Odd counts read as 3, below 4: moved up.
    for (Json odd : {Json(0), Json(7), Json("4"), Json(2.5), Json(-1)}) {
        Deck d;
        d.extra["hw_outputs"] = odd;
        EXPECT_EQ(deck_hw_outputs(d), 3u) << odd;
    }
}

TEST(BenchDeck, HeldChangesWaitAndAreSentOnce) {
    DeckRig rig;
    EXPECT_EQ(hold_changes_set(*rig.hub, true), (Json{{"t", "show"}, {"on", true}, {"waiting", false}}));
    Json a = put(*rig.hub, deck_doc("A"));
    EXPECT_EQ(a["held"], true);
    EXPECT_EQ(a["waiting"], false);
    Json b = put(*rig.hub, deck_doc("B"), a["rev"]);
    EXPECT_FALSE(rig.next_name());
    EXPECT_EQ(deck_get_reply(*rig.hub)["deck"]["name"], "B");
    EXPECT_EQ(hold_changes_reply(*rig.hub)["waiting"], true);
    const DeckRef saved_b = rig.hub->saved_deck.copy()->deck;
    EXPECT_EQ(rig.hub->hold_changes.copy().waiting, saved_b);
    // Sent: only the newer deck, holding stays on.
    EXPECT_EQ(hold_changes_send(*rig.hub), (Json{{"t", "show"}, {"on", true}, {"waiting", false}}));
    EXPECT_EQ(rig.next_name(), "B");
    EXPECT_EQ(rig.hub->next_deck.copy().deck->deck, saved_b);  // sent as it waited, not copied
    EXPECT_EQ(hold_changes_send(*rig.hub), (Json{{"t", "show"}, {"on", true}, {"waiting", false}}));

    Json c = put(*rig.hub, deck_doc("C"), b["rev"]);
    EXPECT_EQ(rig.next_name(), "B");
    EXPECT_EQ(hold_changes_set(*rig.hub, false), (Json{{"t", "show"}, {"on", false}, {"waiting", false}}));
    EXPECT_EQ(rig.next_name(), "C");
}

TEST(BenchDeck, AnOlderSaveNeverReplacesANewerOne) {
    DeckRig rig;
    // A control held down keeps both saves waiting.
    auto book = std::make_shared<Guarded<PressBook>>();
    session_add(*rig.hub, book, std::make_shared<std::atomic<bool>>(false));
    book->with([](PressBook& pb) { pb.entries["b1"] = PressEntry{}; });
    Json a = put(*rig.hub, deck_doc("A"));
    Json b = put(*rig.hub, deck_doc("B"), a["rev"]);
    ASSERT_EQ(rig.next_name(), "B");
    Deck older;
    older.name = "A";
    ASSERT_TRUE(deck_install_saved(*rig.hub, older, 1));  // save number 1 is A's
    EXPECT_EQ(rig.next_name(), "B");
    // Even once B was handed over, A does not follow it.
    book->with([](PressBook& pb) { pb.entries.clear(); });
    ASSERT_TRUE(hw_outputs_sync(*rig.hub));
    ASSERT_TRUE(deck_install_saved(*rig.hub, older, 1));
    EXPECT_FALSE(rig.next_name());
    // A deck derived from what is there (a new numbering) still goes.
    ASSERT_TRUE(deck_install(*rig.hub, older));
    EXPECT_EQ(rig.next_name(), "A");
}

TEST(BenchTick, HandOverWaitsForEveryFingerToLift) {
    DeckRig rig;
    auto book = std::make_shared<Guarded<PressBook>>();
    session_add(*rig.hub, book, std::make_shared<std::atomic<bool>>(false));
    book->with([](PressBook& b) { b.entries["b1"] = PressEntry{}; });
    Json a = put(*rig.hub, deck_doc("A", 2));
    EXPECT_EQ(a["waiting"], true);
    put(*rig.hub, deck_doc("B", 2), a["rev"]);
    EXPECT_FALSE(hw_outputs_sync(*rig.hub));
    EXPECT_FALSE(rig.hub->live_deck.copy());
    const uint64_t before = rig.hub->deck_channel->read().deck_generation;

    book->with([](PressBook& b) { b.entries.clear(); });
    EXPECT_TRUE(hw_outputs_sync(*rig.hub));
    EXPECT_EQ(rig.hub->live_deck.copy()->name, "B");  // only the second
    EXPECT_EQ(rig.hub->deck_channel->read().deck_generation, before + 1);
    EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return *state_get(t, "mixer.hw_count"); }), 2);
    EXPECT_FALSE(hw_outputs_sync(*rig.hub));  // nothing left
}

TEST(BenchTick, NumberingMigrationSavesOnceAndRespectsHolding) {
    DeckRig rig;
    Json a = put(*rig.hub, deck_doc("A", 2));
    ASSERT_EQ(rig.live_name(), "A");
    deck_numbering_migrate(*rig.hub);  // engine count unknown: nothing
    EXPECT_EQ(rig.backups(), 0u);

    hold_changes_set(*rig.hub, true);
    rig.engine_outputs(9);  // three
    deck_numbering_migrate(*rig.hub);
    EXPECT_EQ(rig.backups(), 1u);
    EXPECT_EQ(deck_hw_outputs(*rig.hub->saved_deck.copy()->deck), 3u);
    EXPECT_EQ(hold_changes_reply(*rig.hub)["waiting"], true);
    // The live deck still goes to the surfaces in the engine's numbering.
    EXPECT_EQ(deck_hw_outputs(*rig.hub->next_deck.copy().deck->deck), 3u);
    deck_numbering_migrate(*rig.hub);
    EXPECT_EQ(rig.backups(), 1u);  // saved once

    // A wider saved deck keeps its file; the deck on its way is moved down.
    DeckRig wide;
    put(*wide.hub, deck_doc("W", 5));
    ASSERT_EQ(wide.live_name(), "W");
    wide.engine_outputs(9);
    deck_numbering_migrate(*wide.hub);
    EXPECT_EQ(wide.backups(), 0u);
    EXPECT_EQ(wide.hub->saved_deck.copy()->deck->extra.at("hw_outputs"), 5);
    EXPECT_EQ(deck_hw_outputs(*wide.hub->next_deck.copy().deck->deck), 3u);
}

// The migration reads the deck on its way and the save number it carries;
// a newer deck may be placed in between. The live deck's lock holds the
// migration at that point while held changes are let go: the newer deck
// that waited must stay the one on its way.
TEST(BenchTick, NumberingMigrationNeverPutsBackAnOlderDeck) {
    DeckRig rig;
    Json a = put(*rig.hub, deck_doc("A", 2));
    ASSERT_EQ(rig.live_name(), "A");  // nothing on its way
    hold_changes_set(*rig.hub, true);
    rig.engine_outputs(9);  // three: the live A is moved up, the saved B is not
    ASSERT_EQ(put(*rig.hub, deck_doc("B", 3), a["rev"])["held"], true);

    std::mutex m;
    std::condition_variable cv;
    bool migrating = false, release = false;
    std::thread holder([&] {
        rig.hub->live_deck.with([&](DeckRef&) {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return release; });
        });
    });
    std::this_thread::sleep_for(50ms);  // the holder has the live deck's lock
    std::thread migration([&] {
        {
            std::lock_guard lk(m);
            migrating = true;
        }
        cv.notify_all();
        deck_numbering_migrate(*rig.hub);
    });
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return migrating; });
    }
    std::this_thread::sleep_for(100ms);  // the migration waits for the live deck
    std::atomic<bool> sent{false};
    std::thread newer([&] {
        hold_changes_set(*rig.hub, false);  // B, of the later save, goes out
        sent = true;
    });
    for (int i = 0; i < 40 && !sent; ++i) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    migration.join();
    newer.join();
    EXPECT_EQ(rig.next_name(), "B");
}

TEST(BenchTick, PagesRefreshOnlyWhenTheyChangedAndTilesFollow) {
    DeckRig rig;
    EXPECT_FALSE(pages_refresh_if_changed(*rig.hub));  // no deck
    put(*rig.hub, deck_doc("A"));
    ASSERT_EQ(rig.live_name(), "A");
    rig.hub->state->with([](StateTree& t) { state_set_tile_avail(t, "b1", "stale", "old reason"); });
    EXPECT_FALSE(pages_refresh_if_changed(*rig.hub));
    EXPECT_FALSE(rig.next_name());
    auto avail = rig.hub->state->with([](StateTree& t) { return *state_get(t, "tile.b1.avail"); });
    EXPECT_EQ(avail, "ready");
    rig.hub->state->with([](StateTree& t) { state_set_tile_avail(t, "b1", "starting", ""); });
    EXPECT_FALSE(pages_refresh_if_changed(*rig.hub));
    avail = rig.hub->state->with([](StateTree& t) { return *state_get(t, "tile.b1.avail"); });
    EXPECT_EQ(avail, "starting");
}

TEST(BenchTick, PagesServedAgainOnlyWhenWhatTheyAreServedFromMoved) {
    DeckRig rig;
    Json doc = deck_doc("A");
    doc["pages"].push_back(Json{{"page_id", "mix"}, {"name", "Mixer"}, {"kind", "mixer"}});
    put(*rig.hub, doc);
    ASSERT_EQ(rig.live_name(), "A");
    const auto served = rig.hub->deck_channel->read().served;
    // The install set the hardware count and moved the layout; the pages
    // were served against the same picture, so they stay as they are.
    EXPECT_FALSE(pages_refresh_if_changed(*rig.hub));
    EXPECT_FALSE(rig.next_name());
    EXPECT_EQ(rig.hub->deck_channel->read().served, served);
    // The engine reports six hardware outputs: the mixer page grows.
    rig.engine_outputs(12);
    EXPECT_TRUE(pages_refresh_if_changed(*rig.hub));
    ASSERT_EQ(rig.next_name(), "A");
    auto refreshed = rig.hub->next_deck.with([](NextSlot& s) { return s.deck->served; });
    EXPECT_NE(refreshed->doc, served->doc);
    // Served again while waiting: against the same picture, nothing to do.
    EXPECT_FALSE(pages_refresh_if_changed(*rig.hub));
    EXPECT_EQ(rig.hub->next_deck.with([](NextSlot& s) { return s.deck->served; }), refreshed);
}

TEST(BenchTick, ServedPagesKnowThePictureTheyWereServedAgainst) {
    const Deck deck = deck_read(deck_doc("A")).value();
    const PersonaSnapshot base;
    const auto served = served_make(deck, base);
    EXPECT_TRUE(served_against(served, base));
    EXPECT_FALSE(served_against(std::make_shared<const ServedPages>(), base));  // made elsewhere
    EXPECT_FALSE(served_against(nullptr, base));
    const std::vector<std::function<void(PersonaSnapshot&)>> moves = {
        [](PersonaSnapshot& p) { p.channel_names[3] = "Guitar"; },
        [](PersonaSnapshot& p) { p.voice_ids[0] = "alto"; },
        [](PersonaSnapshot& p) { p.output_icons[2] = "speaker"; },
        [](PersonaSnapshot& p) { p.only_mic = 1; },
        [](PersonaSnapshot& p) { p.only_mic_name = "Mic"; },
        [](PersonaSnapshot& p) { p.first_mic = 0; },
        [](PersonaSnapshot& p) { p.first_visible = 2; },
        [](PersonaSnapshot& p) { p.hidden_channels.insert(4); },
        [](PersonaSnapshot& p) { p.hidden_outputs.insert(1); },
        [](PersonaSnapshot& p) { p.hw_output_count = 5; },
        [](PersonaSnapshot& p) { p.front_app = "kitty"; },
        [](PersonaSnapshot& p) { p.catalog = Json::array(); },
        [](PersonaSnapshot& p) { p.engine_pending = false; },
        [](PersonaSnapshot& p) { p.engine_seen = true; },
    };
    for (size_t i = 0; i < moves.size(); ++i) {
        PersonaSnapshot moved = base;
        moves[i](moved);
        EXPECT_FALSE(served_against(served, moved)) << i;
    }
    // The catalog compares as state values do: 1 is not 1.0.
    PersonaSnapshot one = base, one_float = base;
    one.catalog = Json(1);
    one_float.catalog = Json(1.0);
    EXPECT_TRUE(served_against(served_make(deck, one), one));
    EXPECT_FALSE(served_against(served_make(deck, one), one_float));
}

TEST(BenchSeenMarker, ReadAtStartWrittenOnceAfterTheSnapshot) {
    struct Case {
        std::optional<std::string> file;
        bool seen;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"{\"seen\": false}", false}, Case{"not json", false},
                          Case{"{\"seen\": 1}", false}, Case{"{\"seen\":true,\"x\":2}", true}}) {
        DeckRig rig;
        const fs::path marker = rig.tmp.path() / "morvik.json";
        EXPECT_FALSE(seen_marker_save(*rig.hub));  // no path yet
        if (c.file) std::ofstream(marker) << *c.file;
        EXPECT_EQ(seen_marker_load(*rig.hub, marker), c.seen);
        EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return t.engine_seen; }), c.seen);
        EXPECT_TRUE(seen_marker_save(*rig.hub));  // no snapshot yet: nothing written
        EXPECT_EQ(read_file(marker).value_or("(none)"), c.file.value_or("(none)"));
        rig.hub->state->with([](StateTree& t) { t.snapshot_seen = true; });
        EXPECT_TRUE(seen_marker_save(*rig.hub));
        EXPECT_EQ(read_file(marker).value_or(""), c.seen ? *c.file : std::string(kSeenMarkerText));
    }
    EXPECT_EQ(kSeenMarkerText.size(), 15u);
}

namespace {

// A marker past its cap holding what would read as "seen", once it is read whole.
void seen_marker_oversized(const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    out << "{\"seen\": true}";
    out << std::string(kSeenMarkerFileMax, ' ');
}

}  // namespace

// A marker past its cap that cannot be moved aside (immutable) is never
// read, and no write goes over it, even once it could be replaced.
TEST(BenchSeenMarker, AMarkerPastItsCapThatCannotMoveIsNeitherReadNorWrittenOver) {
    DeckRig rig;
    const fs::path marker = rig.tmp.path() / "morvik.json";
    seen_marker_oversized(marker);
    const auto size = fs::file_size(marker);
    {
        test::PinnedFile pin(marker);
        if (!pin.pinned()) GTEST_SKIP() << "this file system cannot pin a file";
        EXPECT_FALSE(seen_marker_load(*rig.hub, marker));
        EXPECT_FALSE(rig.hub->state->with([](StateTree& t) { return t.engine_seen; }));
    }
    rig.hub->state->with([](StateTree& t) { t.snapshot_seen = true; });
    EXPECT_TRUE(seen_marker_save(*rig.hub));
    EXPECT_EQ(fs::file_size(marker), size);
    // Once it is gone, the marker is written.
    fs::remove(marker);
    EXPECT_TRUE(seen_marker_save(*rig.hub));
    EXPECT_EQ(read_file(marker).value_or(""), std::string(kSeenMarkerText));
}
