// Twitch on the real host: a "twitch.json" in the data folder signs in at
// start (sealed in place), the status poll publishes the channel's keys, and
// a verb reaches the fake Helix with the bearer token. Twitch's addresses
// point at the fakes through the test-only variable.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both tests run the real host process against fakes whose answers are registered before it
// starts. The first begins from a saved token file, uses the command-line client to poll state and
// send one chat verb, then checks the request the fake recorded. The second starts with no saved
// sign-in and talks to the host as a connected surface, matching replies to requests by number.
// Each also searches the host's log for the secrets it planted.
constexpr const char* kWelcome =
    R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S1","keepalive_timeout_seconds":30}}})";

TEST(TwitchE2e, SavedTokensSignInAndAVerbCarriesThem) {
    TempDir tmp;
    FakeEngine engine;
    FakeTwitch twitch("test-client", "at1");
    twitch.on("GET /helix/streams?user_id=1234", 200, R"({"data":[{"viewer_count":42}]})");
    twitch.on("POST /helix/chat/messages", 200, R"({"data":[{"is_sent":true}]})");
    twitch.on("POST /helix/eventsub/subscriptions", 202, "{}");
    // The script's one step sends the welcome; the host's subscribe requests then go to the POST
    // route registered above.
    WsTestServer eventsub(WsScript{{WsStep::text(kWelcome)}});

    fs::create_directories(tmp.path() / "data");
    const fs::path file = tmp.path() / "data" / "twitch.json";
    // The access token must equal the one the fake was built with. The unnamed stream closes at
    // the end of this statement, so the file is complete before the host starts.
    std::ofstream(file) << R"({"access":"at1","refresh":"rt1","user_id":"1234","login":"streamer","scopes":["user:write:chat"]})";
    // Three addresses separated by spaces: the same HTTP fake twice, then the events socket.
    const std::string addresses = twitch.base() + " " + twitch.base() + " ws://" + eventsub.address() + "/ws";
    auto h = host_start(tmp.path(), engine.url(), "",
                        {"MORVIK_DECK_TEST_TWITCH=" + addresses, "MORVIK_TWITCH_CLIENT_ID=test-client"});
    ASSERT_NE(h.port, 0) << h.process->err();
    ASSERT_TRUE(h.process->wait_for_err("[twitch] Signed in to Twitch as streamer.")) << h.process->err();
    // Nothing waits here, so the file must already be sealed when the host logs the sign-in.
    EXPECT_TRUE(is_sealed(read_file(file).value_or("")));

    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(h.port)});
        return run_process(args);
    };
    bool live = false;
    // The count may arrive after the sign-in line, so state is asked again every 200 ms for up to
    // 10 s. The newline in the match keeps 42 from matching 420.
    for (auto end = std::chrono::steady_clock::now() + 10s; !live && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        live = cli({"state", "twitch."}).out.find("twitch.viewers = 42\n") != std::string::npos;
    EXPECT_TRUE(live) << cli({"state", "twitch."}).out;
    EXPECT_NE(cli({"state", "twitch."}).out.find("twitch.connected = true\n"), std::string::npos);

    auto sent = cli({"act", "twitch.chat", "message=hi"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    auto calls = twitch.requests("POST /helix/chat/messages");
    // A message sent twice fails here, and stopping on an empty list protects the indexing below.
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

// The Bench signs in over the PC window's session: "twitch_begin" answers
// the view with the fake's code, and "twitch_open" needs a code first.
TEST(TwitchE2e, BenchBeginsASignIn) {
    TempDir tmp;
    FakeEngine engine;
    engine.set_snapshot(Json::parse(R"({"channels":[],"outputs":[]})"));
    FakeTwitch twitch("test-client");
    twitch.on("POST /oauth2/device", 200,
              R"({"device_code":"device-secret-7","user_code":"BENCH-CODE","verification_uri":"https://www.twitch.tv/activate","interval":30})");
    const std::string addresses = twitch.base() + " " + twitch.base() + " ws://127.0.0.1:" +
                                  std::to_string(closed_local_port()) + "/ws";
    // Port 0 lets the system pick a free port, so the real one has to be read from the log.
    RunningProcess host({surface_bin(), "run", "--engine", engine.url(), "--listen", "127.0.0.1:0", "--window",
                         "127.0.0.1:0", "--data-dir", (tmp.path() / "data").string(), "--window-dir",
                         (tmp.path() / "window").string()},
                        {"XDG_STATE_HOME=" + (tmp.path() / "state").string(), "MORVIK_DECK_TEST_TWITCH=" + addresses,
                         "MORVIK_TWITCH_CLIENT_ID=test-client"});
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://127.0.0.1:")) << host.err();
    std::smatch m;
    // The match keeps iterators into this string, so it needs a named copy that outlives them.
    std::string err = host.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
    SurfaceClient client(static_cast<std::uint16_t>(std::stoi(m[1])));
    ASSERT_TRUE(client.next());  // hello
    uint64_t qids = 0;
    // Frames that don't answer this request are skipped: the first request gets qid 1 and waits
    // for "re" 1. The 10 s limit applies to each frame, and running out yields a plain string
    // instead of an object.
    auto ask = [&](Json request) {
        const uint64_t qid = ++qids;
        request["qid"] = qid;
        client.send(json_dump(request));
        for (;;) {
            auto f = client.next(10s);
            if (!f) return Json("(no reply)");
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.contains("re") && reply["re"] == qid) {
                // Without the request's number, answers to two different requests can be compared
                // whole, as the last "twitch_get" check does.
                reply.erase("re");
                return reply;
            }
        }
    };
    // This has to come before "twitch_begin", while no code exists yet.
    EXPECT_EQ(ask({{"t", "twitch_open"}}), (Json{{"t", "error"}, {"error", "Click Sign in with Twitch first."}}));
    Json view = ask({{"t", "twitch_begin"}});
    EXPECT_EQ(view["t"], "twitch") << view;
    EXPECT_EQ(view["code"], "BENCH-CODE");
    EXPECT_EQ(view["uri"], "https://www.twitch.tv/activate");
    EXPECT_EQ(view["signed_in"], false);
    EXPECT_TRUE(host.wait_for_err("[twitch] Enter the code at www.twitch.tv/activate.")) << host.err();
    EXPECT_EQ(ask({{"t", "twitch_get"}}), view);
    EXPECT_EQ(host.err().find("device-secret-7"), std::string::npos);  // never logged
}

}  // namespace
