// REAPER against a fake of its web interface on 127.0.0.1: the reply
// reader, the check's keys and prune, the verbs' checks and paths, the
// start check at its real pace, and polls of a REAPER at "localhost" beside
// peers whose names the name server never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "integrations/common/polled.hpp"
#include "integrations/reaper/client.hpp"
#include "integrations/reaper/keys.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/reaper/verbs.hpp"
#include "net/lanhttp.hpp"
#include "support/log_capture.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/run_async.hpp"
#include "support/state_probe.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// The key under which the fake files a request: method, a space, then the path. The same string
// sets the reply and counts the polls, so it must match the check's request exactly. One GET asks
// for transport, tracks and the state of 40364, which the reader turns into the metronome.
const std::string kPath = "GET /_/TRANSPORT;TRACK;GET/40364";

// Builds a reply body with the TRANSPORT line first, since a reply without one is dropped.
// `tracks` and `extra` are appended as they are, so each line in them must bring its own newline.
std::string reply(int play, std::string tracks = "", std::string extra = "") {
    return "TRANSPORT\t" + std::to_string(play) + "\t0.0\t0\t1.1.00\t1.1.00\n" + tracks + extra;
}

Json key(ReaperHandle& h, std::string_view k) { return state_value(h.state, k); }

// Each test gets a fresh handle with no settings, so checks and verbs report "not set up" until
// point_at() names a port.
class ReaperTest : public testing::Test {
protected:
    ReaperTest() : h(reaper_new(state_handle_new())) {}
    // Changes the settings only. What the last check found stays, so a handle that was connected
    // still counts as connected after it is pointed elsewhere; VerbRunsAndFails relies on that.
    void point_at(uint16_t port) { h->settings.put_for_tests(reaper::Settings{"127.0.0.1", port}); }
    // Blocks until one whole check is done, so keys, status and log can be read right after it.
    void check() { run_async(reaper_check(h)); }
    VerbResult run(std::string id, Json settings) {
        return run_for_result(reaper_run_verb(h, std::move(id), std::move(settings)));
    }
    FakeHttpApp app;
    std::shared_ptr<ReaperHandle> h;
};

// Runs one start check to its end and returns what it put in the answer slot. Both parameters are
// taken by value because the coroutine's frame must own them across its suspensions.
boost::asio::awaitable<Json> start_check(std::shared_ptr<ReaperHandle> h, std::string key) {
    auto [tx, rx] = make_answer_slot<Json>(co_await boost::asio::this_coro::executor);
    auto run = reaper_start_check(h, std::move(key), std::move(tx));
    co_await std::move(run);
    // This second begins only after the check has returned, so it takes nothing from the check's
    // own waiting time. If no answer came, the result is a null Json, which matches neither
    // expected answer.
    auto wait = rx.wait(std::chrono::seconds(1));
    auto got = co_await std::move(wait);
    co_return got.value.value_or(Json());
}

}  // namespace

TEST(ReaperParse, Transport) {
    struct Case {
        int play;
        bool playing, recording, paused;
    };
    // The play value reads as bits: 1 playing, 2 paused, 4 recording. So 5 = 4 + 1 is recording
    // while playing and 6 = 4 + 2 is recording while paused, but 4 alone counts as nothing at all.
    for (Case c : {Case{0, false, false, false}, Case{1, true, false, false}, Case{2, false, false, true},
                   Case{5, true, true, false}, Case{6, false, true, true}, Case{4, false, false, false}}) {
        // A new state for each case, so a key left by the case before can't pass for this one's.
        StateHandle s = state_handle_new();
        ReaperHandle h(s);
        reaper_publish(h, reaper_parse_reply(reply(c.play)));
        EXPECT_EQ(key(h, "reaper.playing"), c.playing) << c.play;
        EXPECT_EQ(key(h, "reaper.recording"), c.recording) << c.play;
        EXPECT_EQ(key(h, "reaper.paused"), c.paused) << c.play;
    }
}

TEST(ReaperParse, TracksMetronomeAndBrokenLines) {
    // Track 0 without a name is the master, a name of blanks only gets "Track 3", and " Bass "
    // loses its blanks. The "\r\n" ending, the unknown OTHER line and the CMDSTATE of another
    // command do no harm.
    auto st = reaper_parse_reply(reply(0, "TRACK\t0\t\t0\nTRACK\t3\t  \t88\nTRACK\t4\t Bass \t2\r\n",
                                       "CMDSTATE\t40364\t1\nCMDSTATE\t1007\t0\nOTHER\tx\n"));
    ASSERT_TRUE(st);
    ASSERT_EQ(st->tracks.size(), 3u);
    EXPECT_EQ(st->tracks[0].name, "MASTER");
    // 88 = 64 + 16 + 8 sets all three flags, 64 being the armed one; the 2 on the next track sets
    // none.
    EXPECT_EQ(st->tracks[1], (ReaperTrack{"Track 3", 3, true, true, true}));
    EXPECT_EQ(st->tracks[2], (ReaperTrack{"Bass", 4, false, false, false}));
    EXPECT_EQ(st->metronome, true);
    // A name that shows nothing (control characters, blanks between them)
    // gets the default an empty one gets.
    auto unnamed = reaper_parse_reply(reply(0, "TRACK\t0\t\x01\x1b\t0\nTRACK\t7\t\x7f \xc2\x85\t0\nTRACK\t8\t\x01Keys\t0\n"));
    ASSERT_TRUE(unnamed);
    ASSERT_EQ(unnamed->tracks.size(), 3u);
    EXPECT_EQ(unnamed->tracks[0].name, "MASTER");
    // This name is DEL, a blank and U+0085, a control character that takes two bytes in UTF-8 (C2
    // 85), so looking for control characters byte by byte below 0x20 would miss it.
    EXPECT_EQ(unnamed->tracks[1].name, "Track 7");
    EXPECT_EQ(unnamed->tracks[2].name, "Keys");
    // Any value but a missing one settles the metronome, and -1 means off. With no value it stays
    // nullopt, "not told", which is different from off: publishing then leaves the key alone.
    EXPECT_EQ(reaper_parse_reply(reply(0, "", "CMDSTATE\t40364\t-1\n"))->metronome, false);
    EXPECT_EQ(reaper_parse_reply(reply(0, "", "CMDSTATE\t40364\n"))->metronome, std::nullopt);

    // One broken line drops the whole reply.
    for (std::string broken : {"TRACK\t1\tname\n", "TRACK\t1\tname\tx\n", "TRACK\n", "TRACK\t-1\ta\t0\n"})
        EXPECT_FALSE(reaper_parse_reply(reply(1, broken))) << broken;
    EXPECT_FALSE(reaper_parse_reply("TRACK\t1\ta\t0\n"));  // no TRANSPORT
    EXPECT_FALSE(reaper_parse_reply("TRANSPORT\tx\n"));
    EXPECT_FALSE(reaper_parse_reply("TRANSPORT\n"));

    // Both limits at once: of 300 tracks the first 256 are kept, so the last is number 255, and
    // each name of 81 characters is cut to 64. Too much is cut short here, where a broken line
    // would drop the reply.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "TRACK\t" + std::to_string(i) + "\tT" + std::string(80, 'n') + "\t0\n";
    auto big = reaper_parse_reply(reply(0, many));
    ASSERT_TRUE(big);
    ASSERT_EQ(big->tracks.size(), 256u);
    EXPECT_EQ(big->tracks.back().number, 255u);
    EXPECT_EQ(big->tracks[0].name.size(), 64u);
}

TEST_F(ReaperTest, CheckKeysAndPrune) {
    LogCapture log;
    check();
    EXPECT_EQ(h->status.get(), "REAPER is not set up.");
    point_at(app.port());
    app.on(kPath, 200, reply(5, "TRACK\t0\t\t0\nTRACK\t2\tGtr\t64\nTRACK\t3\t\x02\x03\t0\n", "CMDSTATE\t40364\t1\n"));
    check();
    // The second check finds the same as the first and must not log the connection again.
    check();
    EXPECT_EQ(h->status.get(), "Connected to REAPER.");
    EXPECT_EQ(log.matching("[reaper] Connected to REAPER.").size(), 1u);
    EXPECT_EQ(key(*h, "reaper.connected"), true);
    EXPECT_EQ(key(*h, "reaper.track.0.name"), "MASTER");
    EXPECT_EQ(key(*h, "reaper.track.2.armed"), true);
    EXPECT_EQ(key(*h, "reaper.track.3.name"), "Track 3");
    EXPECT_EQ(key(*h, "reaper.metronome"), true);
    EXPECT_EQ(reaper_lists(*h).size(), 3u);

    // Track 2 is gone from this reply and so is the CMDSTATE line: the track's keys must clear,
    // while the metronome keeps its value.
    app.on(kPath, 200, reply(0, "TRACK\t0\t\t0\n"));
    check();
    EXPECT_EQ(key(*h, "reaper.track.2.name"), nullptr);
    EXPECT_EQ(key(*h, "reaper.track.2.armed"), nullptr);
    EXPECT_EQ(key(*h, "reaper.metronome"), true);  // not told: left as it was

    // The web interface answers 200, but the track line has no flags, so the whole reply is
    // dropped. That counts as not answering, just as a failed request would.
    app.on(kPath, 200, reply(0, "TRACK\t1\tx\n"));
    check();
    EXPECT_EQ(key(*h, "reaper.connected"), false);
    EXPECT_EQ(h->status.get(),
              "REAPER is not answering. Open it, and add its web interface in Preferences, Control/OSC/web.");
    EXPECT_FALSE(reaper_is_connected(*h));
}

TEST(ReaperVerb, Checks) {
    struct Case {
        const char* id;
        Json settings;
        // nullopt means the settings pass; otherwise this is the text of the refusal.
        std::optional<std::string> want;
    };
    const std::string action = "type REAPER's action ID, like 1007";
    // Several cases sit on a limit: 128 characters after the underscore pass and 129 don't, track
    // 9999 passes and 10000 doesn't. A command may be text or a number, but a track must be a
    // whole number. A "do" that isn't text passes, while text other than the three words is
    // refused.
    const Case cases[] = {
        {"reaper.play", Json::object(), "'reaper.play' is not one of REAPER's actions here"},
        {"reaper.action", {{"command", "40364"}}, std::nullopt},
        {"reaper.action", {{"command", " +1007 "}}, std::nullopt},
        {"reaper.action", {{"command", 1007}}, std::nullopt},
        {"reaper.action", {{"command", "_" + std::string(128, 'a')}}, std::nullopt},
        {"reaper.action", {{"command", "_"}}, action},
        {"reaper.action", {{"command", "_" + std::string(129, 'a')}}, action},
        {"reaper.action", {{"command", 65536}}, action},
        {"reaper.action", {{"command", -5}}, action},
        {"reaper.action", {{"command", "_SWS ABC"}}, action},
        {"reaper.action", Json::object(), action},
        {"reaper.track", {{"track", 10000}}, "that isn't a track"},
        {"reaper.track", {{"track", "2"}}, "choose the track"},
        {"reaper.track", {{"track", 2.5}}, "choose the track"},
        {"reaper.track", {{"track", 2}, {"do", "Mute"}}, "'Mute' is not mute, solo or arm"},
        {"reaper.track", {{"track", 9999}, {"do", 3}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(reaper_verb_check(c.id, c.settings), c.want) << c.settings.dump();
}

TEST(ReaperVerb, Paths) {
    struct Case {
        const char* id;
        Json settings;
        const char* path;
    };
    // Both verbs get their path from the one function, which trims the blanks around a command. A
    // track verb without "do" means mute.
    const Case cases[] = {
        {"reaper.action", {{"command", 1007}}, "/_/1007"},
        {"reaper.action", {{"command", " _SWS_ABC "}}, "/_/_SWS_ABC"},
        {"reaper.track", {{"track", 2}, {"do", "arm"}}, "/_/SET/TRACK/2/RECARM/-1"},
        {"reaper.track", {{"track", 0}, {"do", "solo"}}, "/_/SET/TRACK/0/SOLO/-1"},
        {"reaper.track", {{"track", 7}}, "/_/SET/TRACK/7/MUTE/-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(reaper_track_command(c.id, c.settings), c.path) << c.settings.dump();
}

TEST(ReaperVerb, StartKey) {
    // The two flags are whether REAPER plays and whether it records now. The result is the key
    // that should turn true after the action, or nullopt when it already is or the action starts
    // nothing. So 1013 while playing still waits for recording, and a track numbered 1007 is not
    // mistaken for the action.
    EXPECT_EQ(reaper_start_key("reaper.action", {{"command", 1007}}, false, false), "reaper.playing");
    EXPECT_EQ(reaper_start_key("reaper.action", {{"command", " 1013"}}, true, false), "reaper.recording");
    EXPECT_EQ(reaper_start_key("reaper.action", {{"command", 1007}}, true, false), std::nullopt);
    EXPECT_EQ(reaper_start_key("reaper.action", {{"command", 1013}}, false, true), std::nullopt);
    EXPECT_EQ(reaper_start_key("reaper.action", {{"command", 40364}}, false, false), std::nullopt);
    EXPECT_EQ(reaper_start_key("reaper.track", {{"track", 1007}}, false, false), std::nullopt);
}

TEST_F(ReaperTest, VerbRunsAndFails) {
    EXPECT_EQ(run("reaper.action", {{"command", 1007}}).error().display(), "REAPER is not set up");
    point_at(app.port());
    // Settings alone are not enough: until a check has succeeded the verb refuses.
    EXPECT_EQ(run("reaper.action", {{"command", 1007}}).error().display(), "REAPER is not connected");
    app.on(kPath, 200, reply(0));
    check();
    app.on("GET /_/SET/TRACK/2/RECARM/-1", 200, "");
    // Forgets the check's own request, so that only what the verb sends is counted below.
    app.clear_requests();
    EXPECT_TRUE(run("reaper.track", {{"track", 2}, {"do", "arm"}}));
    auto seen = app.requests();
    // The verb sends its command first and then asks for the state again, so the keys show the
    // change without waiting for the next poll.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/_/SET/TRACK/2/RECARM/-1");
    EXPECT_EQ(seen[1].path, "/_/TRANSPORT;TRACK;GET/40364");
    // The fake has no reply for this path and answers 404, which the verb passes on by its number.
    EXPECT_EQ(run("reaper.action", {{"command", 40001}}).error().display(), "REAPER answered 404");

    // REAPER goes away after its last check: the request's own text reaches
    // the surface, not the general fallback.
    point_at(closed_port());
    VerbResult lost = run("reaper.action", {{"command", 1007}});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().cause(), VerbError::Cause::Message);
    // Only the start is compared, as the rest is the reason the failed connection gave.
    EXPECT_TRUE(lost.error().display().starts_with("could not reach 127.0.0.1: ")) << lost.error().display();
}

TEST_F(ReaperTest, StartCheckAtItsRealPace) {
    point_at(app.port());
    app.on(kPath, 200, reply(0));
    // Publishes "not playing" first, so the start check begins from a known state.
    check();
    // A transport that never starts: about 2 seconds of checks every 250 ms.
    app.clear_requests();
    auto t0 = std::chrono::steady_clock::now();
    Json r = run_for_result(start_check(h, "reaper.playing"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, (Json{{"ok", false},
                       {"text", "REAPER didn't start. Check its audio device (Preferences, Audio, Device)."}}));
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 6000ms);
    const auto checks = app.requests(kPath).size();
    // 2000 ms at one check every 250 ms gives about 8. The lower bound leaves room for a slow
    // machine; the upper one catches checks that come too fast.
    EXPECT_GE(checks, 4u);
    EXPECT_LE(checks, 9u);

    // Started on the first look: answered at once.
    app.on(kPath, 200, reply(1));
    // Publishes "playing" before the start check is asked, so its first look already finds the key
    // true.
    check();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_for_result(start_check(h, "reaper.playing")), (Json{{"ok", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

namespace {

// Tells the outer run from the inner one. The two tests below ask for the same name and each skips
// where the other does its work.
constexpr const char* kReaperInside = "MORVIK_REAPER_NAMESPACE";

// A peer at a name the name server never answers, asked at the poll pace
// until the test ends (as vMix or a calendar set to such a name would be).
boost::asio::awaitable<void> reaper_slow_peer_poll(std::string host, std::shared_ptr<std::atomic<bool>> over) {
    while (!over->load()) {
        // The outcome is dropped, as a failure is expected: the request is there to keep a name
        // lookup hanging.
        auto op = lan_request(LanRequest{"GET", host, 80, "/api", std::nullopt});
        co_await std::move(op);
        auto pause = async_sleep(kReaperPollPeriod);
        co_await std::move(pause);
    }
}

}  // namespace

TEST(ReaperBesideSlowNames, InANamespace) {
    if (test::net_namespace_inside(kReaperInside)) GTEST_SKIP() << "the inner run polls";
    TempDir tmp;
    // Runs the inner suite by this filter, so renaming that suite means changing the filter too.
    test::name_server_rerun_expect(kReaperInside, "ReaperSlowNamesInside.*", tmp.path(), 3);
}

// REAPER at "localhost" polled at its real pace for 7 seconds while eight
// peers at slow names are polled too: every poll reaches it, and it never
// shows as not answering.
TEST(ReaperSlowNamesInside, ALocalReaperStaysConnected) {
    if (!test::net_namespace_inside(kReaperInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    // Without a listening server the lookups could fail at once instead of hanging, and the polls
    // would then have nothing to compete with.
    ASSERT_TRUE(names.listening());
    FakeHttpApp app;
    app.on(kPath, 200, reply(1));
    auto h = reaper_new(state_handle_new());
    h->settings.put_for_tests(reaper::Settings{"localhost", app.port()});
    LogCapture log;
    // The handle comes in as a parameter and not as a capture: a coroutine's frame keeps its
    // parameters, while captures live in the lambda object.
    run_async([](std::shared_ptr<ReaperHandle> h) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Shared with the peers' loops, which look at it only between requests and may still hold
        // it after this coroutine has ended.
        auto over = std::make_shared<std::atomic<bool>>(false);
        for (int i = 0; i < 8; ++i)
            boost::asio::co_spawn(ex, reaper_slow_peer_poll(fmt::format("far{}.example", i), over), boost::asio::detached);
        // Lets the slow lookups get under way before REAPER's first poll, which needs a lookup
        // too, as "localhost" is a name.
        auto settle = async_sleep(200ms);
        co_await std::move(settle);
        poll_spawn(ex, [h] { return reaper_check(h); }, kReaperPollPeriod);
        auto watch = async_sleep(7s);
        co_await std::move(watch);
        over->store(true);
    }(h));
    // The status below shows only how the run ended; the log also catches a connection that was
    // lost for a moment and came back.
    EXPECT_EQ(log.matching("not answering").size(), 0u);
    EXPECT_EQ(h->status.get(), "Connected to REAPER.");
    // A poll every half second, each answered at once.
    EXPECT_GE(app.requests(kPath).size(), 12u);
}
