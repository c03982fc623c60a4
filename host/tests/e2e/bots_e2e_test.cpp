// Firebot and Mix It Up on the real host: settings files written plainly into
// a temporary data folder, fakes of both APIs on 127.0.0.1, the status lines,
// the keys a one-shot `state` shows, and buttons pressed through `press`.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The same ID that script_mixitup lists in upper case. The tiles and the expected request paths
// use this lower-case form, so the tests also cover matching without regard to case.
constexpr const char* kCmd = "0a1b2c3d-0000-4000-8000-00000000000a";

// Each tile's first argument is the name the tests hand to `press`. The ids inside the tiles must
// agree with the scripted replies: "t1" and "q1" are listed by script_firebot, and kCmd and
// "Deaths" by script_mixitup.
std::string bots_deck_text() {
    Json tiles = Json::array();
    tiles.push_back(tile("fb_timer", 0, "firebot.timer", {{"timer", "t1"}, {"do", "toggle"}}));
    tiles.push_back(tile("fb_spaced", 1, "firebot.timer", {{"timer", "my timer"}, {"do", "toggle"}}));
    tiles.push_back(tile("fb_queue", 2, "firebot.queue", {{"queue", "q1"}, {"do", "pause"}}));
    tiles.push_back(tile("mx_off", 3, "mixitup.state", {{"command", kCmd}, {"do", "off"}}));
    tiles.push_back(tile("mx_set", 4, "mixitup.counter", {{"counter", "Deaths"}, {"do", "set"}, {"value", 5}}));
    tiles.push_back(tile("mx_run", 5, "mixitup.run", {{"command", kCmd}}));
    return Json{{"schema", 2},
                {"name", "Bots"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

// A healthy Firebot with one entry or more for each kind the tests read. The timer id "my timer"
// holds a space on purpose: it has to become "my%20timer" in a request path and "my_timer" in a
// state key.
void script_firebot(FakeHttpApp& fb) {
    fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":false}})");
    fb.on("GET /api/v1/timers", 200,
          R"([{"id":"t1","name":"Hydrate","active":true},{"id":"my timer","name":"Spaced","active":false}])");
    fb.on("GET /api/v1/counters", 200, R"([{"id":"c1","name":"Deaths","value":2}])");
    fb.on("GET /api/v1/queues", 200, R"([{"id":"q1","name":"Songs","active":true,"length":1}])");
    fb.on("GET /api/v1/effects/preset", 200, "[]");
    fb.on("GET /api/v1/custom-variables", 200, "{}");
}

// Called once before the host starts and again mid-test to change what the next refresh reads.
// Just the enabled flag of "alpha" and the Deaths amount vary; the other commands carry no
// "IsEnabled" at all.
void script_mixitup(FakeHttpApp& mx, bool enabled, double deaths) {
    mx.on("GET /api/v2/status/version", 200, R"("1.0")");
    Json commands = Json::array();
    commands.push_back({{"ID", "0a1b2c3d-0000-4000-8000-00000000000b"}, {"Name", "Zed"}, {"Type", "Chat"}});
    commands.push_back({{"ID", "0A1B2C3D-0000-4000-8000-00000000000A"}, {"Name", "alpha"}, {"Type", "Chat"},
                        {"IsEnabled", enabled}});
    commands.push_back({{"ID", "0a1b2c3d-0000-4000-8000-00000000000c"}, {"Name", "Beta"}, {"Type", "action"}});
    mx.on("GET /api/v2/commands?skip=0&pageSize=500", 200, Json{{"Commands", commands}}.dump());
    mx.on("GET /api/v2/counters", 200, Json{{"Counters", {{{"Name", "Deaths"}, {"Amount", deaths}}}}}.dump());
}

class BotsE2e : public HostE2eTest {
protected:
    // Hides the base class's start, so the call inside has to be qualified. Settings files are
    // written before this runs, so that the host finds them when it comes up.
    void start() {
        fs::create_directories(tmp.path() / "data");
        HostE2eTest::start(bots_deck_text());
    }
    // The port comes from the fake's own port(), so the fake must be constructed first.
    void write_settings(const std::string& file, uint16_t p) {
        write_data_file(file, "{\"host\": \"127.0.0.1\", \"port\": " + std::to_string(p) + "}");
    }
    // "key = value" lines of `state <prefix>`.
    std::string state(const std::string& prefix) { return cli({"state", prefix}).out; }
    // Runs the command line afresh about every 200 ms until the line shows up or the limit passes.
    // The added newline pins the end of the value: "waiting = 1" would not match "waiting = 10".
    // The limit is checked between tries, so a slow run can overshoot it.
    bool state_has(const std::string& prefix, const std::string& line, std::chrono::milliseconds limit = 6s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms))
            if (state(prefix).find(line + "\n") != std::string::npos) return true;
        return false;
    }
};

// No settings file is written, so both bots refuse a press with their own message and Firebot's
// connected key reads false.
TEST_F(BotsE2e, NothingSetUp) {
    start();
    EXPECT_TRUE(state_has("firebot.", "firebot.connected = false")) << state("firebot.");
    auto pressed = cli({"press", "fb_timer"});
    EXPECT_EQ(pressed.status, 1);
    EXPECT_NE(pressed.err.find("Firebot is not set up\n"), std::string::npos) << pressed.err;
    auto mx = cli({"press", "mx_off"});
    EXPECT_NE(mx.err.find("Mix It Up is not set up\n"), std::string::npos) << mx.err;
    EXPECT_EQ(host->err().find("[firebot]"), std::string::npos);  // the first status is no change
}

TEST_F(BotsE2e, Firebot) {
    FakeHttpApp fb;
    script_firebot(fb);
    fb.on("GET /api/v1/timers/my%20timer/toggle", 200, "");
    // The "message" text of this reply is expected back in the error that `press` prints.
    fb.on("POST /api/v1/queues/q1/pause", 404, R"({"message": "not found"})");
    write_settings("firebot.json", fb.port());
    start();
    ASSERT_TRUE(host->wait_for_err("[firebot] Connected to Firebot.")) << host->err();
    EXPECT_TRUE(state_has("firebot.", "firebot.timer.t1.name = \"Hydrate\"")) << state("firebot.");
    // With the first timer key known to be there, one read serves for the remaining lines. The
    // queue's "active":true shows as paused = false and its "length":1 as waiting = 1.
    std::string keys = state("firebot.");
    for (const char* line : {"firebot.connected = true", "firebot.timer.t1.on = true", "firebot.counter.c1.value = 2.0",
                             "firebot.queue.q1.paused = false", "firebot.queue.q1.waiting = 1"})
        EXPECT_NE(keys.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << keys;

    auto spaced = cli({"press", "fb_spaced"});
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    // Exactly one request: a toggle sent twice would undo itself.
    EXPECT_EQ(fb.requests("GET /api/v1/timers/my%20timer/toggle").size(), 1u);
    auto refused = cli({"press", "fb_queue"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Firebot answered 404: not found"), std::string::npos) << refused.err;

    // The timer goes: its keys leave the state at the next good refresh.
    fb.on("GET /api/v1/timers", 200, R"([{"id":"my timer","name":"Spaced","active":false}])");
    // This timer is in the old and the new list, so its key holds throughout; the loop below is
    // what waits for the refresh.
    EXPECT_TRUE(state_has("firebot.", "firebot.timer.my_timer.on = false")) << state("firebot.");
    bool gone = false;
    // state_has can only wait for a line to appear, so waiting for one to vanish needs its own
    // loop. The prefix ends in a dot and covers every key of t1.
    for (auto end = std::chrono::steady_clock::now() + 6s; !gone && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        gone = state("firebot.").find("firebot.timer.t1.") == std::string::npos;
    EXPECT_TRUE(gone) << state("firebot.");
    // The tile still names t1, which the last good list no longer holds, so the press is turned
    // down with advice to pick another.
    auto stale = cli({"press", "fb_timer"});
    EXPECT_NE(stale.err.find("t1 isn't in Firebot now. Pick another in Morvik Deck on your PC."), std::string::npos)
        << stale.err;

    // Firebot closes: only "firebot.connected" changes.
    fb.on("GET /api/v1/status", FakeReply{0, "", 0ms, true});
    EXPECT_TRUE(state_has("firebot.", "firebot.connected = false", 10s)) << state("firebot.");
    // Timer and counter values from the last good refresh stay readable while the connection is
    // down.
    keys = state("firebot.");
    EXPECT_NE(keys.find("firebot.timer.my_timer.name = \"Spaced\"\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("firebot.counter.c1.value = 2.0\n"), std::string::npos) << keys;
    EXPECT_TRUE(host->wait_for_err("[firebot] Firebot is not answering. Open Firebot on this PC."));
}

// The reply is valid JSON with status 200 but lacks the "connections" object of script_firebot's,
// so answering on the port is not enough to count as connected.
TEST_F(BotsE2e, FirebotForeignServer) {
    FakeHttpApp other;
    other.on("GET /api/v1/status", 200, R"({"ok":true})");
    write_settings("firebot.json", other.port());
    start();
    EXPECT_TRUE(host->wait_for_err(
        "[firebot] Something else answers at that address, not Firebot. Check the port: Firebot's is 7472."))
        << host->err();
    EXPECT_TRUE(state_has("firebot.", "firebot.connected = false"));
}

TEST_F(BotsE2e, MixItUp) {
    FakeHttpApp mx;
    script_mixitup(mx, true, 1);
    mx.on(std::string("PATCH /api/v2/commands/") + kCmd + "/state/0", 200, "");
    mx.on("POST /api/v2/counters/Deaths/set", 200, "");
    mx.on(std::string("POST /api/v2/commands/") + kCmd, 404, R"({"Detail": "Command not found"})");
    write_settings("mixitup.json", mx.port());
    start();
    ASSERT_TRUE(host->wait_for_err("[mixitup] Connected to Mix It Up.")) << host->err();
    // The command's ID as a key part: lower case, with each dash turned into an underscore.
    const std::string a = "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000a";
    EXPECT_TRUE(state_has("mixitup.", a + ".on = true")) << state("mixitup.");

    // Mix It Up's new values are in the keys before the press answers.
    script_mixitup(mx, false, 5);
    auto off = cli({"press", "mx_off"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(mx.requests(std::string("PATCH /api/v2/commands/") + kCmd + "/state/0").size(), 1u);
    // Read once, without polling: a press that returned before the refresh would still show on =
    // true and a count of 1.0.
    std::string keys = state("mixitup.");
    EXPECT_NE(keys.find(a + ".on = false\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("mixitup.counter.deaths.value = 5.0\n"), std::string::npos) << keys;

    auto set = cli({"press", "mx_set"});
    EXPECT_EQ(set.status, 0) << set.err;
    auto posted = mx.requests("POST /api/v2/counters/Deaths/set");
    ASSERT_EQ(posted.size(), 1u);
    // The tile's whole number 5 goes out as 5.0, and the body is compared as exact text.
    EXPECT_EQ(posted[0].body, R"({"Amount":5.0})");

    // Here the reason comes from the reply's "Detail" field, where Firebot's came from "message".
    auto refused = cli({"press", "mx_run"});
    EXPECT_NE(refused.err.find("Mix It Up answered 404: Command not found"), std::string::npos) << refused.err;
}

}  // namespace
