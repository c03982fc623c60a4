// What a peer's flood leaves in the real host once the peer has stopped: a
// Hue bridge that renumbers a thousand lights and rooms at every read, then
// lists 16,000 rooms and scenes, and a burst of Twitch redemptions of ever
// new rewards. The state keeps only what the bridge listed last, and the
// memory the flood freed goes back to the system: the host's resident
// memory comes back within 10 MB of where it started within 30 seconds.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_hue.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kBackWithinKb = 10 * 1024;
constexpr auto kBackWithin = 30s;

class PeerMemoryE2e : public HostE2eTest {
protected:
    // The resident memory once the host has settled: the lowest of a few
    // readings, so a moment's work does not count as where it started.
    long settled_kb() {
        std::this_thread::sleep_for(2500ms);
        long low = rss_kb(host->pid());
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(100ms);
            low = std::min(low, rss_kb(host->pid()));
        }
        return low;
    }
    // Waits until the host is back within kBackWithinKb of `start_kb`, the
    // peer having stopped just now.
    void expect_back(const char* peer, long start_kb) {
        const auto stopped = Clock::now();
        long now = rss_kb(host->pid());
        for (auto end = stopped + kBackWithin; now > start_kb + kBackWithinKb && Clock::now() < end;
             std::this_thread::sleep_for(100ms))
            now = rss_kb(host->pid());
        EXPECT_LE(now, start_kb + kBackWithinKb) << peer << ": started at " << start_kb << " kB";
        std::cerr << fmt::format("[ memory ] {}: started at {} kB, {} kB after {} ms\n", peer, start_kb, now,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count());
    }
    // The number of keys `state {prefix}` prints.
    std::size_t key_count(const std::string& prefix) {
        const std::string out = cli({"state", prefix}).out;
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
};

TEST_F(PeerMemoryE2e, AHueBridgesFloodLeavesNoKeysOrMemoryBehind) {
    auto bridge = std::make_unique<FakeHttpApp>();
    bridge->on("GET /api/k/lights", 200, R"({"1":{"name":"Desk","state":{"on":true,"bri":254}}})");
    bridge->on("GET /api/k/groups", 200, "{}");
    bridge->on("GET /api/k/scenes", 200, "{}");
    write_data_file("lights.json", hue_bridge_settings(bridge->port()));
    start();
    ASSERT_TRUE(state_has("light.", "light.hue1_l1.name = \"Desk\""));
    const long start_kb = settled_kb();

    // A thousand lights and a thousand rooms under new numbers at each read.
    hue_renumbered(*bridge, 1000, 1);
    for (int round = 2; round <= 4; ++round) {
        const std::size_t reads = bridge->requests("GET /api/k/scenes").size();
        ASSERT_TRUE(bridge->wait_requests("GET /api/k/scenes", reads + 1, 30s));
        hue_renumbered(*bridge, 1000, round);
    }
    ASSERT_TRUE(state_has("light.", "light.hue1_l400999.name = \"Light 999\""));
    // Once the tick has taken the nulls of the former numbers, only what the
    // bridge lists now is left: three keys of 2,000 entries.
    std::size_t keys = 0;
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(200ms))
        if ((keys = key_count("light.")) == 6000) break;
    EXPECT_EQ(keys, 6000u);

    // 16,000 rooms and scenes, read at least once in full.
    std::string rooms = "{", scenes = "{";
    for (int g = 1; g <= 16000; ++g) {
        rooms += fmt::format(R"({}"{}":{{"name":"Room {}","type":"Room","state":{{"any_on":true}},"action":{{"bri":200}}}})",
                             g == 1 ? "" : ",", g, g);
        scenes += fmt::format(R"({}"s{}":{{"name":"Scene {}","group":"{}"}})", g == 1 ? "" : ",", g, g, g);
    }
    bridge->on("GET /api/k/lights", 200, R"({"1":{"name":"Desk","state":{"on":true,"bri":254}}})");
    bridge->on("GET /api/k/groups", 200, rooms + "}");
    bridge->on("GET /api/k/scenes", 200, scenes + "}");
    const std::size_t reads = bridge->requests("GET /api/k/scenes").size();
    ASSERT_TRUE(bridge->wait_requests("GET /api/k/scenes", reads + 2, 40s));
    ASSERT_TRUE(state_has("light.", "light.hue1_g1000.name = \"Room 1000\""));

    // The bridge goes away.
    bridge.reset();
    expect_back("Hue", start_kb);
    // The entries it listed last show it gone; the former ones are gone.
    EXPECT_TRUE(state_has("light.", "light.hue1_g1000.name = null"));
    EXPECT_LE(key_count("light."), 3u * 1001);
}

TEST_F(PeerMemoryE2e, ATwitchRedemptionFloodLeavesNoMemoryBehind) {
    constexpr int kRedemptions = 40000;
    FakeTwitch twitch("test-client", "at1");
    twitch.on("POST /helix/eventsub/subscriptions", 202, "{}");
    WsSteps steps;
    steps.push_back(WsStep::text(
        R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S","keepalive_timeout_seconds":600}}})"));
    // The subscriptions, then the memory before.
    steps.push_back(WsStep::wait(8000ms));
    for (int i = 0; i < kRedemptions; ++i)
        steps.push_back(WsStep::text(
            Json{{"metadata", {{"message_type", "notification"}}},
                 {"payload",
                  {{"subscription", {{"type", "channel.channel_points_custom_reward_redemption.add"}}},
                   {"event", {{"user_name", "viewer"}, {"reward", {{"id", fmt::format("reward-{}", i)}, {"title", "Hydrate"}}}}}}}}
                .dump()));
    steps.push_back(WsStep::text(
        R"({"metadata":{"message_type":"notification"},"payload":{"subscription":{"type":"stream.online"},"event":{}}})"));
    auto eventsub = std::make_unique<WsTestServer>(WsScript{steps});
    write_data_file("twitch.json", R"({"access":"at1","refresh":"rt1","user_id":"1","login":"s","scopes":["x"]})");
    const std::string addresses = twitch.base() + " " + twitch.base() + " ws://" + eventsub->address() + "/ws";
    start("", {"MORVIK_DECK_TEST_TWITCH=" + addresses, "MORVIK_TWITCH_CLIENT_ID=test-client"});
    ASSERT_TRUE(host->wait_for_err("[twitch] events: listening for", 20s)) << host->err();
    const long start_kb = settled_kb();

    // The last event says the burst has been read.
    ASSERT_TRUE(state_has("twitch.live", "twitch.live = true", 120s));
    eventsub.reset();
    expect_back("Twitch", start_kb);
}

}  // namespace
