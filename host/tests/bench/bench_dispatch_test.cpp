// The dispatcher's envelope, its argument readers and the read-only requests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "bench/dispatch.hpp"
#include "bench/state_requests.hpp"
#include "core/blocking.hpp"
#include "core/memory.hpp"
#include "hub/hub.hpp"
#include "pc/system.hpp"
#include "support/hub_rig.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "surface/session.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

// Ends the error for an unknown type, which the tests compare word for word. It names 14 types
// while the table holds 52, so it can't stand in for the table.
const std::string kList =
    " (this host speaks: ping, state_get, act, press, deck_get, deck_put, bench_library, show_set, show_send, "
    "bench_try, pair_begin, pair_decide, pair_list, pair_waiting)";

// Runs the asynchronous dispatcher to its end and hands back the reply, so a test can read the
// hub's state right after the call.
Json dispatch(HubHandle hub, Json request) { return run_for_result(request_dispatch(std::move(hub), std::move(request))); }

// The data folder is left empty, so a test that saves a deck has to set the store's folder itself.
HubHandle plain_hub() { return hub_with_tables(state_handle_new(), EngineContext{}, {}, false); }

}  // namespace

TEST(BenchDispatch, UnknownTypesShowTheTypeInItsDebugForm) {
    auto hub = plain_hub();
    // The type is shown with quotes, backslashes and line breaks escaped, which makes the trailing
    // space in "state_get " visible. A missing type, a number as type and a request that isn't an
    // object all show as None. "Ping" is unknown because case counts.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"t", "nope"}}, R"(Some("nope"))"},
        {Json{{"t", "Ping"}}, R"(Some("Ping"))"},
        {Json{{"t", "state_get "}}, R"(Some("state_get "))"},
        {Json{{"t", "a\"b\\c\nd"}}, R"(Some("a\"b\\c\nd"))"},
        {Json{{"x", 1}}, "None"},
        {Json{{"t", 5}}, "None"},
        {Json::array(), "None"},
    };
    for (const auto& [request, shown] : cases) {
        Json reply = dispatch(hub, request);
        EXPECT_EQ(reply, (Json{{"t", "error"}, {"error", "unknown message type " + shown + kList}})) << request;
    }
}

TEST(BenchDispatch, EveryTypeIsNamedAndBuiltAndOthersAnswerAsUnknown) {
    auto types = bench_request_types();
    // A new request type changes this count, and its name belongs in the long list below, which
    // holds 52 names as well.
    ASSERT_EQ(types.size(), 52u);
    EXPECT_EQ(types.front(), "ping");
    // The session refuses phones exactly the types of this table but "ping".
    for (std::string_view t : types) EXPECT_EQ(is_pc_only_request(t), t != "ping") << t;
    auto hub = plain_hub();
    // Every type of the table is built now; one outside it answers as unknown.
    for (std::string_view t : {"nope"}) {
        // The lookup gives null for a name outside the table, and the dispatcher turns that into
        // the error with the type in it.
        EXPECT_EQ(bench_branch_find(t), nullptr) << t;
        Json reply = dispatch(hub, Json{{"t", t}});
        EXPECT_EQ(reply["error"], "unknown message type Some(\"" + std::string(t) + "\")" + kList);
    }
    for (std::string_view t : {"ping", "state_get", "deck_get", "deck_put", "show_set", "show_send", "bench_try",
                               "act", "press", "live_get", "bench_log", "apps_recent", "page_preview", "pair_begin",
                               "pair_decide", "pair_remove", "pair_list", "pair_waiting", "phone_info", "bench_library", "deck_export",
                               "deck_export_show", "deck_read", "integrations_get",
                               "integrations_set", "app_get", "app_set", "obs_get", "obs_set", "soundboard_get",
                               "soundboard_set", "sound_add", "sound_remove", "web_try", "calendar_get",
                               "calendar_add", "calendar_remove", "calendar_open", "twitch_get", "twitch_begin",
                               "twitch_sign_out", "twitch_open",
                               "lights_get", "lights_add", "lights_remove", "lights_scan",
                               "midi_get", "midi_set", "mackie_get", "mackie_set", "osc_in_get", "osc_in_set"})
        EXPECT_NE(bench_branch_find(t), nullptr) << t;
}

TEST(BenchDispatch, PingEchoesItsStampWhateverItIs) {
    auto hub = plain_hub();
    EXPECT_EQ(dispatch(hub, Json{{"t", "ping"}}), (Json{{"t", "pong"}}));
    // A null stamp comes back as null, while the ping without one gets a pong without "ts". The
    // dispatcher therefore has to look at whether the key is there, not at its value.
    for (Json ts : {Json(nullptr), Json("x"), Json(1.5), Json{{"a", 1}}})
        EXPECT_EQ(dispatch(hub, Json{{"t", "ping"}, {"ts", ts}}), (Json{{"t", "pong"}, {"ts", ts}}));
}

// A trim that takes as long as the test wants: on a fragmented heap one took
// tens of milliseconds, and a deck save's reply waited for it.
struct HeldTrim {
    // The state is static because trim is handed over as a bare function with no object to hold
    // it. Nothing sets released back to false, so trims after the first release return at once.
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool released = false;
    static inline int calls = 0;
    // Counts the call and wakes the test before it waits, so the test can see that a trim has
    // begun while it is still held. Waiting gives up the mutex, which lets the test read calls and
    // lets release() in.
    static void trim() {
        std::unique_lock lk(mu);
        ++calls;
        cv.notify_all();
        cv.wait(lk, [] { return released; });
    }
    static void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
};

TEST(BenchDispatch, ADeckSaveIsAnsweredWhileItsTrimIsStillRunning) {
    TempDir tmp;
    auto hub = plain_hub();
    hub->saved_deck.store_set(tmp.path());
    auto pool = blocking_pool_new(2);
    // The hub reaches the pool through its PcRuntime; the test keeps its own handle to shut the
    // pool down at the end.
    hub->pc = std::make_shared<const PcRuntime>(PcRuntime{std::make_shared<PcDeps>(), pool, {}});
    memory_trim_replace(&HeldTrim::trim);
    Json deck = {{"schema", 2}, {"name", "Held"}, {"deck_id", "dk_held"},
                 {"pages", Json::array({Json{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"},
                                             {"tiles", Json::array()}}})}};
    // The save runs on a thread of its own. If the reply did wait for the trim, this thread would
    // still be free to notice after ten seconds and let the trim go.
    auto reply = std::async(std::launch::async, [&] { return dispatch(hub, Json{{"t", "deck_put"}, {"deck", deck}}); });
    // Taken while the trim is still held, so a reply that is ready here can't have waited for it.
    const bool answered = reply.wait_for(10s) == std::future_status::ready;
    bool trimmed = false;
    {
        std::unique_lock lk(HeldTrim::mu);
        // The condition is checked before the first wait, so a trim that started before this point
        // is counted too.
        trimmed = HeldTrim::cv.wait_for(lk, 10s, [] { return HeldTrim::calls > 0; });
    }
    // Has to come before reply.get(): a reply stuck behind the trim would otherwise block the test
    // for good. The checks after it are EXPECTs, so a failure still reaches the lines that take
    // the trim out and stop the pool.
    HeldTrim::release();
    EXPECT_TRUE(answered) << "the reply waited for the trim";
    EXPECT_EQ(reply.get()["t"], "deck_saved");
    EXPECT_TRUE(trimmed) << "the save's freed memory was never given back";
    // Takes the held trim out again, so later tests in this process don't run it.
    memory_trim_replace(nullptr);
    pool->shutdown();
}

TEST(BenchDispatch, ArgumentReaders) {
    Json r = {{"s", "x "}, {"n", 5}, {"yes", true}, {"one", 1}, {"word", "true"}, {"nul", nullptr}};
    EXPECT_EQ(bench::json_str(r, "s"), "x ");  // not trimmed
    EXPECT_EQ(bench::json_str(r, "n"), "");
    EXPECT_EQ(bench::json_str(r, "gone"), "");
    // Unlike json_str, which gives an empty string for a number and for a missing key, this reader
    // gives nullopt when the value isn't a text.
    EXPECT_EQ(bench::json_str_opt(r, "s"), std::optional<std::string>("x "));
    EXPECT_EQ(bench::json_str_opt(r, "n"), std::nullopt);
    EXPECT_TRUE(bench::json_flag(r, "yes"));
    // Just the JSON value true counts as a set flag; 1, "true", null and a missing key don't.
    for (const char* k : {"one", "word", "nul", "gone", "s"}) EXPECT_FALSE(bench::json_flag(r, k)) << k;
}

TEST(BenchStateRequests, StateGetCarriesShowTryAndTheSeenFlag) {
    auto hub = plain_hub();
    hub->state->with([](StateTree& t) {
        state_set(t, "obs.connected", true);
        t.engine_seen = true;
    });
    Json reply = dispatch(hub, Json{{"t", "state_get"}});
    EXPECT_EQ(reply["t"], "state");
    EXPECT_EQ(reply["show"], (Json{{"t", "show"}, {"on", false}, {"waiting", false}}));
    EXPECT_EQ(reply["try"], nullptr);
    EXPECT_EQ(reply["morvik_here"], true);
    // Reading a missing key of a changeable Json adds it as null, so is_null() alone would pass
    // without the key. Asking contains() first proves that the reply carries it.
    EXPECT_TRUE(reply.contains("keys_say") && reply["keys_say"].is_null());
    EXPECT_EQ(reply["v"]["obs.connected"], true);
    // The count is read after the reply and still matches, so answering a state_get must not count
    // as a change itself.
    EXPECT_EQ(reply["seq"], hub->state->with([](StateTree& t) { return t.change_count; }));
    EXPECT_EQ(reply["snapshotted"], false);
}

TEST(BenchStateRequests, StateGetKeepsOnlyTheKeysOfATextPrefix) {
    auto hub = plain_hub();
    hub->state->with([](StateTree& t) {
        for (const char* k : {"obs.connected", "obs.scene", "obsx", "twitch.live", "twitch.reward.a.count"})
            state_set(t, k, true);
    });
    const Json all = dispatch(hub, Json{{"t", "state_get"}})["v"];
    // Five keys set above and two engine keys make seven.
    ASSERT_EQ(all.size(), 7u);  // the two engine keys of a fresh tree too
    struct Case {
        Json prefix;
        std::vector<std::string> keys;
    };
    // The prefix is compared as plain text, not by dotted parts: "obs" also takes "obsx", and
    // "twitch.live" takes the key of that very name, which "twitch.live." misses. An empty list of
    // keys has two meanings here, no match or the whole tree, and the loop below tells them apart
    // by the prefix.
    const std::vector<Case> cases = {
        {"obs.", {"obs.connected", "obs.scene"}},
        {"obs", {"obs.connected", "obs.scene", "obsx"}},
        {"twitch.live", {"twitch.live"}},
        {"twitch.live.", {}},
        {"zzz", {}},
        {"Obs.", {}},
        {"", {}},    // every key
        {7, {}},     // not a text: every key
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix.dump());
        Json reply = dispatch(hub, Json{{"t", "state_get"}, {"prefix", c.prefix}});
        EXPECT_EQ(reply["t"], "state");
        EXPECT_EQ(reply["snapshotted"], false);
        std::vector<std::string> keys;
        for (const auto& [k, v] : reply["v"].items()) keys.push_back(k);
        // Keys are compared in order, so the lists above are sorted: "obs.scene" comes before
        // "obsx" because a dot sorts before letters.
        if (c.prefix.is_string() && !c.prefix.get<std::string>().empty())
            EXPECT_EQ(keys, c.keys);
        else
            EXPECT_EQ(reply["v"], all);
    }
}

TEST(BenchStateRequests, LiveGetKeepsMixerAndKnownKeysOnly) {
    auto hub = plain_hub();
    hub->state->with([](StateTree& t) {
        // Keys that start with "mixer." pass by their prefix, even the bare "mixer." with nothing
        // after it. Others have to be known by name, which "zzz.nothing" is not.
        state_set(t, "mixer.ch.0.volume", 0.5);
        state_set(t, "mixer.", 1);
        state_set(t, "obs.connected", true);
        state_set(t, "zzz.nothing", 1);
    });
    Json v = dispatch(hub, Json{{"t", "live_get"}})["v"];
    EXPECT_TRUE(v.contains("mixer.ch.0.volume"));
    EXPECT_TRUE(v.contains("mixer."));
    EXPECT_TRUE(v.contains("obs.connected"));
    EXPECT_FALSE(v.contains("zzz.nothing"));
}

TEST(BenchStateRequests, BenchLogTextAndLimiter) {
    EXPECT_EQ(bench_log_text(std::string(700, 'a')), std::string(600, 'a'));
    EXPECT_EQ(bench_log_text("a\tb\nc"), "a b c");
    EXPECT_EQ(bench_log_text("   "), "");
    // 601 characters are cut to 600, which leaves 599 spaces and the "x"; trimming then leaves
    // "x". Trimming first would have kept "xy".
    EXPECT_EQ(bench_log_text(std::string(599, ' ') + "xy"), "x");  // characters past 600 are cut before trimming

    BenchLogWindow w;
    // A made-up time, so the limiter is tested without waiting and without the real clock.
    auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // Thirty messages fill the window that opened at t0. The one at 59 seconds is the 31st and is
    // refused; at 60 seconds a new window opens with a count of 1. A sliding window would still
    // count the messages of seconds 1 to 29.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(w.allow(t0 + std::chrono::seconds(i))) << i;
    EXPECT_FALSE(w.allow(t0 + 59s));
    EXPECT_TRUE(w.allow(t0 + 60s));  // a new window
    EXPECT_EQ(w.count, 1u);

    auto hub = plain_hub();
    // A text that is really a number gets the same answer as a good one, not an error.
    EXPECT_EQ(dispatch(hub, Json{{"t", "bench_log"}, {"text", 5}}), (Json{{"t", "logged"}}));
}

TEST(BenchStateRequests, AppsRecentAlwaysCan) {
    auto hub = plain_hub();
    Json reply = dispatch(hub, Json{{"t", "apps_recent"}});
    EXPECT_EQ(reply["t"], "apps");
    EXPECT_EQ(reply["can"], true);
    EXPECT_TRUE(reply["recent"].is_array());
}

TEST(BenchStateRequests, PagePreviewOnlyForGeneratedPagesOfTheSavedDeck) {
    auto hub = plain_hub();
    const Json refusal = {{"t", "error"}, {"error", "That page is not one of Morvik's."}};
    // No deck is saved yet, so the same id that works further down is refused here.
    EXPECT_EQ(dispatch(hub, Json{{"t", "page_preview"}, {"page_id", "mix"}}), refusal);
    Deck deck;
    Page mixer;
    mixer.page_id = "mix";
    mixer.kind = "mixer";
    Page mine;
    mine.page_id = "main";
    // Both pages are in the deck, but "main" has no generated kind, so its refusal below comes
    // from the kind of page and not from a missing id.
    deck.pages = {mixer, mine};
    hub->saved_deck.set(SavedDeck{std::make_shared<const Deck>(deck), "r", 0});
    Json reply = dispatch(hub, Json{{"t", "page_preview"}, {"page_id", "mix"}});
    EXPECT_EQ(reply["t"], "page_preview");
    EXPECT_EQ(reply["page_id"], "mix");
    EXPECT_TRUE(reply["view"].is_object());
    for (const char* id : {"main", "", "nope"})
        EXPECT_EQ(dispatch(hub, Json{{"t", "page_preview"}, {"page_id", id}}), refusal) << id;
}
