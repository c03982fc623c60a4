// The Bench's Twitch requests through the dispatcher, against a fake Twitch
// on 127.0.0.1.
#include <gtest/gtest.h>

#include "bench/dispatch.hpp"
#include "hub/hub.hpp"
#include "integrations/twitch/client.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
namespace fs = std::filesystem;

namespace {

// Runs one request through the dispatcher to its end, so requests in a test never overlap and each
// sees the state the one before it left.
Json ask(const HubHandle& hub, Json request) { return run_for_result(request_dispatch(hub, std::move(request))); }
Json error(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }

struct BenchRig {
    TempDir dir;
    FakeTwitch fake;
    IoThreads io;
    // Members go in reverse order: the hub handle is released before the threads whose executor
    // its Twitch client holds, and before the fake it talks to.
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    fs::path file = dir.path() / "twitch.json";
    BenchRig() {
        hub->twitch = twitch_new_at(hub->state, {fake.base(), fake.base(), "ws://127.0.0.1:1/ws"}, "test-client");
        hub->twitch->executor.set(io.io().get_executor());
        // The path is guarded by its own mutex, so even the rig takes it. Only the path is set; no
        // file exists yet.
        std::lock_guard lk(hub->twitch->tokens_file_mu);
        hub->twitch->tokens_file = file;
    }
};

TEST(BenchTwitch, BeginShowsTheCodeAndOpenNeedsIt) {
    BenchRig r;
    EXPECT_EQ(ask(r.hub, {{"t", "twitch_open"}}), error("Click Sign in with Twitch first."));
    EXPECT_EQ(ask(r.hub, {{"t", "twitch_get"}})["signed_in"], false);

    // The 500 ends up in the error text and the body's message does not. Answering the same route
    // with 200 afterwards lets the second begin succeed.
    r.fake.on("POST /oauth2/device", 500, R"({"message":"down"})");
    EXPECT_EQ(ask(r.hub, {{"t", "twitch_begin"}}), error("Twitch didn't give a code (500)"));
    r.fake.on("POST /oauth2/device", 200,
              R"({"device_code":"dc","user_code":"WXYZ-1234","verification_uri":"https://www.twitch.tv/activate?public=true"})");
    Json view = ask(r.hub, {{"t", "twitch_begin"}});
    EXPECT_EQ(view["t"], "twitch");
    EXPECT_EQ(view["code"], "WXYZ-1234");
    EXPECT_EQ(view["uri"], "https://www.twitch.tv/activate?public=true");
    // The status shows the address without scheme and query, while "uri" keeps it whole.
    EXPECT_EQ(view["status"], "Enter the code at www.twitch.tv/activate.");
    EXPECT_EQ(ask(r.hub, {{"t", "twitch_get"}}), view);
    // With a code but no desktop to open a browser on, the opener's error.
    EXPECT_EQ(ask(r.hub, {{"t", "twitch_open"}}), error("could not open your browser: no browser on this PC"));
}

TEST(BenchTwitch, SignOutAndRemovalForgetTheTokens) {
    BenchRig r;
    // Tokens are put in directly, so no sign-in has to run first.
    r.hub->twitch->tokens.set(twitch::Tokens{"at1", "rt1", "1234", "streamer", {}});
    Json view = ask(r.hub, {{"t", "twitch_sign_out"}});
    EXPECT_EQ(view["signed_in"], false);
    EXPECT_EQ(view["status"], "Twitch is not signed in.");
    ASSERT_TRUE(r.fake.wait_requests("POST /oauth2/revoke", 1));

    // A file that cannot be deleted is the answer's error; the sign-out happened.
    r.hub->twitch->tokens.set(twitch::Tokens{"at2", "rt2", "1234", "streamer", {}});
    // Makes twitch.json a directory with something in it, which a plain file delete cannot remove.
    fs::create_directories(r.file / "inside");
    Json failed = ask(r.hub, {{"t", "twitch_sign_out"}});
    EXPECT_EQ(failed["t"], "error");
    EXPECT_FALSE(twitch_signed_in(*r.hub->twitch));

    // Clears that directory away so the next deletion can succeed. Taking the integration off the
    // list must then sign out as well.
    fs::remove_all(r.file);
    r.hub->twitch->tokens.set(twitch::Tokens{"at3", "rt3", "1234", "streamer", {}});
    Json list = ask(r.hub, {{"t", "integrations_set"}, {"id", "twitch"}, {"added", false}});
    EXPECT_NE(list["t"], "error") << list;
    EXPECT_FALSE(twitch_signed_in(*r.hub->twitch));
}

}  // namespace
