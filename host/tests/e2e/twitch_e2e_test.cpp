// Twitch on the real host: a "twitch.json" in the data folder signs in at
// start (sealed in place), the status poll publishes the channel's keys, and
// a verb reaches the fake Helix with the bearer token. Twitch's addresses
// point at the fakes through the test-only variable.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWelcome =
    R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S1","keepalive_timeout_seconds":30}}})";

TEST(TwitchE2e, SavedTokensSignInAndAVerbCarriesThem) {
    TempDir tmp;
    FakeEngine engine;
    FakeTwitch twitch("test-client", "at1");
    twitch.on("GET /helix/streams?user_id=1234", 200, R"({"data":[{"viewer_count":42}]})");
    twitch.on("POST /helix/chat/messages", 200, R"({"data":[{"is_sent":true}]})");
    twitch.on("POST /helix/eventsub/subscriptions", 202, "{}");
    WsTestServer eventsub(WsScript{{WsStep::text(kWelcome)}});

    fs::create_directories(tmp.path() / "data");
    const fs::path file = tmp.path() / "data" / "twitch.json";
    std::ofstream(file) << R"({"access":"at1","refresh":"rt1","user_id":"1234","login":"streamer","scopes":["user:write:chat"]})";
    const std::string addresses = twitch.base() + " " + twitch.base() + " ws://" + eventsub.address() + "/ws";
    auto h = host_start(tmp.path(), engine.url(), "",
                        {"MORVIK_DECK_TEST_TWITCH=" + addresses, "MORVIK_TWITCH_CLIENT_ID=test-client"});
    ASSERT_NE(h.port, 0) << h.process->err();
    ASSERT_TRUE(h.process->wait_for_err("[twitch] Signed in to Twitch as streamer.")) << h.process->err();
    EXPECT_TRUE(is_sealed(read_file(file).value_or("")));

    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(h.port)});
        return run_process(args);
    };
    bool live = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !live && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        live = cli({"state", "twitch."}).out.find("twitch.viewers = 42\n") != std::string::npos;
    EXPECT_TRUE(live) << cli({"state", "twitch."}).out;
    EXPECT_NE(cli({"state", "twitch."}).out.find("twitch.connected = true\n"), std::string::npos);

    auto sent = cli({"act", "twitch.chat", "message=hi"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    auto calls = twitch.requests("POST /helix/chat/messages");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(header_of(calls[0].head, "Authorization"), "Bearer at1");
    EXPECT_EQ(header_of(calls[0].head, "Client-Id"), "test-client");
    EXPECT_EQ(Json::parse(calls[0].body), (Json{{"broadcaster_id", "1234"}, {"sender_id", "1234"}, {"message", "hi"}}));

    // The events session subscribed once the welcome came.
    EXPECT_TRUE(h.process->wait_for_err("[twitch] events: listening for channel.follow")) << h.process->err();
    // No token reaches the log.
    const std::string log = h.process->err();
    EXPECT_EQ(log.find("at1"), std::string::npos);
    EXPECT_EQ(log.find("rt1"), std::string::npos);
}

}  // namespace
