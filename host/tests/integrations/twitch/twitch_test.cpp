// Twitch: the tokens file and the handle, device-code sign-in, Helix
// requests and their refresh, sign-out, the status poll and the verbs,
// against a fake Twitch on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/vault.hpp"
#include "integrations/twitch/client.hpp"
#include "integrations/twitch/keys.hpp"
#include "integrations/twitch/settings.hpp"
#include "integrations/twitch/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/race_points.hpp"
#include "support/tempdir.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::wait_until;
using twitch::Tokens;

// The defaults match the fake: it accepts the access token "at1", and the tests' request paths
// name user 1234. A test that wants a stale token passes another access value, such as "old-at".
// The scopes start empty, which counts as not yet known.
Tokens tokens(std::string access = "at1", std::string refresh = "rt1") {
    return Tokens{std::move(access), std::move(refresh), "1234", "streamer", {}};
}

// Members are destroyed in reverse order, so the handle reference goes first and the io threads
// next, while the fake, the folder and the log capture are still there for work that is finishing.
struct Rig {
    LogCapture log;
    TempDir dir;
    test::FakeTwitch fake;
    test::IoThreads io;
    std::filesystem::path file = dir.path() / "twitch.json";
    TwitchRef h;

    // Sets the executor and the tokens file by hand, so a test can run a single step without
    // twitch_start and its background tasks. With no EventSub address given, it points at a closed
    // local port, where nothing answers.
    explicit Rig(std::string eventsub = {}) {
        if (eventsub.empty()) eventsub = "ws://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/ws";
        h = twitch_new_at(state_handle_new(), {fake.base(), fake.base(), std::move(eventsub)}, "test-client");
        h->executor.set(io.io().get_executor());
        // The mutex guards the tokens_file path, so it is held even here, before a test has
        // started any work.
        std::lock_guard lk(h->tokens_file_mu);
        h->tokens_file = file;
    }
    // Puts the same tokens in memory and on disk, as after a finished sign-in. A failed ASSERT in
    // this helper ends only the helper, not the test that called it.
    void signed_in(Tokens t = tokens()) {
        h->tokens.set(t);
        ASSERT_TRUE(vault_save(file, twitch::tokens_text(t)));
    }
    Json key(std::string_view k) { return test::key_value(*h->state, k); }
    // Blocks the calling thread until the coroutine has ended. Tests that must act during a
    // request therefore call it from a thread of their own.
    TwitchAnswer helix(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
        return io.run(twitch_helix(h, std::move(method), std::move(path), std::move(body)));
    }
    // Reads the file afresh rather than the handle's copy. A failed load and a text the rules
    // refuse both give nullopt, so tests that care whether the file is there ask the file system
    // instead.
    std::optional<Tokens> on_disk() {
        auto text = vault_load_or_migrate(file);
        if (!text) return std::nullopt;
        auto read = twitch::tokens_parse(*text);
        if (!read) return std::nullopt;
        return *read;
    }
};

// Gives a coroutine without a result a value to hand back through io.run. The awaitable is taken
// by value so that it lives in this coroutine's frame until it has been awaited.
boost::asio::awaitable<bool> done(boost::asio::awaitable<void> a) {
    co_await std::move(a);
    co_return true;
}

// ---- the tokens file, the handle and the view ----

TEST(TwitchTokens, FileRulesAndItsWrittenForm) {
    struct Case {
        std::string_view text;
        std::string problem;  // empty: it loads
    };
    // Each refused row breaks one rule, and the message must match exactly. In the row with
    // trailing text the object closes at column 54 and a space follows, so the stray x is at
    // column 56, counted from 1. The row with the byte 0xff isn't valid UTF-8 and gets the vault's
    // damage message instead of a JSON one.
    const Case cases[] = {
        {R"({"access":"a","refresh":"r","user_id":"1","login":"l","scopes":["x"]})", ""},
        {R"({"access":"a","refresh":"r","user_id":"1","login":"l"})", ""},  // scopes may be absent
        {R"({"access":"a","refresh":"r","user_id":"1"})", R"(can't be used: "login" must be text)"},
        {R"({"access":"a","refresh":"r","user_id":1,"login":"l"})", R"(can't be used: "user_id" must be text)"},
        {R"({"access":"a","refresh":"r","user_id":"1","login":"l","scopes":[1]})",
         R"(can't be used: "scopes" must be a list of texts)"},
        {R"({"access":"a","refresh":"r","user_id":"1","login":"l","scopes":"x"})",
         R"(can't be used: "scopes" must be a list of texts)"},
        {R"({"access":"a","access":"b","refresh":"r","user_id":"1","login":"l"})",
         "can't be used: a member is given twice"},
        {R"({"access":"a","refresh":"r","user_id":"1","login":"l"} x)", "is not valid JSON at line 1, column 56"},
        {"{\"access\":\"\xff\",\"refresh\":\"r\",\"user_id\":\"1\",\"login\":\"l\"}",
         std::string(kVaultDamagedProblem)},
        {"[]", "can't be used: it must be a JSON object ({ ... })"},
    };
    for (const Case& c : cases) {
        auto t = twitch::tokens_parse(c.text);
        // A text that loads is compared as an empty message, so one comparison covers both
        // outcomes and a failure prints the actual reason.
        EXPECT_EQ(t ? std::string() : t.error().message(), c.problem) << c.text;
    }
    Tokens t{"a", "r", "1", "l", {"s1", "s2"}};
    const std::string text = twitch::tokens_text(t);
    // Pins the written form byte for byte: the member order, two-space indents and no newline at
    // the end.
    EXPECT_EQ(text, "{\n  \"access\": \"a\",\n  \"refresh\": \"r\",\n  \"user_id\": \"1\",\n  \"login\": \"l\",\n"
                    "  \"scopes\": [\n    \"s1\",\n    \"s2\"\n  ]\n}");
    EXPECT_EQ(twitch::tokens_parse(text), t);
    // This is the length of the scope text that sign-in sends. A change to the scope list that
    // alters the length has to be matched here.
    EXPECT_EQ(twitch_scopes().size(), 349u);
}

TEST(TwitchHandle, ClientIdFromTheEnvironment) {
    const char* was = std::getenv("MORVIK_TWITCH_CLIENT_ID");
    // The value is copied before the first setenv, because changing the variable may invalidate
    // the pointer getenv returned.
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    setenv("MORVIK_TWITCH_CLIENT_ID", "", 1);
    EXPECT_EQ(twitch_client_id(), kTwitchBuiltInClientId);
    // The value is taken as it stands, spaces included. An empty value and one that isn't valid
    // UTF-8 both fall back to the built-in id.
    setenv("MORVIK_TWITCH_CLIENT_ID", " mine ", 1);
    EXPECT_EQ(twitch_client_id(), " mine ");
    setenv("MORVIK_TWITCH_CLIENT_ID", "\xff", 1);
    EXPECT_EQ(twitch_client_id(), kTwitchBuiltInClientId);
    // The environment belongs to the whole process, so the old value is put back for later tests.
    // The checks above are EXPECTs, which don't return early, so a failed one can't skip this.
    if (saved) setenv("MORVIK_TWITCH_CLIENT_ID", saved->c_str(), 1);
    else unsetenv("MORVIK_TWITCH_CLIENT_ID");
}

TEST(TwitchHandle, TestAddressesAreLoopbackOnly) {
    // The text holds three addresses parted by spaces, in the order identity, API, EventSub. The
    // slash that ends the first is dropped, so that paths can be appended to it, while the
    // EventSub address keeps its "/ws".
    auto ok = twitch_endpoints_for_tests("http://127.0.0.1:5/ http://[::1]:6 ws://localhost:7/ws");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->identity, "http://127.0.0.1:5");
    EXPECT_EQ(ok->api, "http://[::1]:6");
    EXPECT_EQ(ok->eventsub, "ws://localhost:7/ws");
    for (std::string_view bad : {"http://127.0.0.1:5 http://127.0.0.1:6", "https://id.twitch.tv http://127.0.0.1:6 ws://127.0.0.1:7",
                                 "http://127.0.0.1.evil:5 http://127.0.0.1:6 ws://127.0.0.1:7",
                                 "http://x@127.0.0.1:5 http://127.0.0.1:6 ws://127.0.0.1:7",
                                 "ftp://127.0.0.1:5 http://127.0.0.1:6 ws://127.0.0.1:7", ""})
        EXPECT_FALSE(twitch_endpoints_for_tests(bad)) << bad;
}

TEST(TwitchHandle, StartLoadsTheFileOnceAndKeepsABadOne) {
    Rig r;
    // This file has no "scopes" member. It still loads, and leaves the scope list empty.
    ASSERT_TRUE(vault_save(r.file, R"({"access":"a","refresh":"r","user_id":"1","login":"streamer"})"));
    twitch_start(r.h, r.file, r.io.io().get_executor());
    EXPECT_TRUE(twitch_signed_in(*r.h));
    EXPECT_EQ(r.h->status.get(), "Signed in to Twitch as streamer.");
    EXPECT_TRUE(r.h->tokens.copy()->scopes.empty());
    // A second start changes nothing (the file is not read again).
    ASSERT_TRUE(vault_save(r.file, R"({"access":"b","refresh":"r","user_id":"1","login":"other"})"));
    twitch_start(r.h, r.file, r.io.io().get_executor());
    EXPECT_EQ(r.h->tokens.copy()->login, "streamer");

    // One its rules refuse is kept aside, and the status says why.
    Rig bad;
    ASSERT_TRUE(vault_save(bad.file, R"({"access":"a","refresh":"r","user_id":"1"})"));
    twitch_start(bad.h, bad.file, bad.io.io().get_executor());
    EXPECT_FALSE(twitch_signed_in(*bad.h));
    EXPECT_FALSE(std::filesystem::exists(bad.file));
    // The name of the kept file continues after this prefix in a way the test doesn't predict, so
    // the folder is searched. Exactly one match is required before aside[0] is used below.
    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(bad.file.parent_path()))
        if (e.path().filename().string().starts_with("twitch.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(bad.h->status.get(), R"(Twitch is not signed in. Its settings file can't be used: "login" must be text; )"
                                   "it is kept as " + aside[0].filename().string() + ".");
}

TEST(TwitchView, AgainAndTheActivatePage) {
    Rig r;
    Json v = twitch_view(*r.h);
    // The whole object is compared, so a member added to the view must be added here too. What
    // isn't known is null rather than left out.
    EXPECT_EQ(v, J(R"({"t":"twitch","registered":true,"signed_in":false,"again":false,"login":null,"code":null,
                      "uri":null,"status":"Twitch is not signed in."})"));
    EXPECT_EQ(twitch_activate_url(*r.h), std::nullopt);
    struct Case {
        std::vector<std::string> scopes;
        bool again;
    };
    std::vector<std::string> all(kTwitchScopeList.begin(), kTwitchScopeList.end());
    std::vector<std::string> more = all;
    more.push_back("extra");
    // "again" asks for a new sign-in when the known scopes lack one from the list: "clips:edit"
    // alone does. The full list plus an extra one doesn't, and neither does an empty list, since
    // that means the scopes haven't been learned yet.
    for (const Case& c : {Case{{"clips:edit"}, true}, Case{more, false}, Case{{}, false}}) {
        Tokens t = tokens();
        t.scopes = c.scopes;
        r.h->tokens.set(t);
        EXPECT_EQ(twitch_view(*r.h)["again"], c.again) << c.scopes.size();
    }
    DeviceSignIn d;
    d.user_code = "CODE";
    d.verification_uri = "https://evil.example/activate";
    r.h->device_sign_in.set(d);
    EXPECT_EQ(twitch_activate_url(*r.h), "https://www.twitch.tv/activate");
    EXPECT_EQ(twitch_view(*r.h)["uri"], "https://evil.example/activate");
    d.verification_uri = "https://www.twitch.tv.evil.example/x";
    r.h->device_sign_in.set(d);
    EXPECT_EQ(twitch_activate_url(*r.h), "https://www.twitch.tv/activate");
    d.verification_uri = "https://www.twitch.tv/activate?device-code=X";
    r.h->device_sign_in.set(d);
    EXPECT_EQ(twitch_activate_url(*r.h), "https://www.twitch.tv/activate?device-code=X");
}

// ---- device-code sign-in ----

TEST(TwitchSignIn, BeginReadsTheCodeAndItsLimits) {
    Rig r;
    // Every value but the device code is beyond its limit: the 20-letter user code is cut to 16,
    // the address that isn't text becomes the standard page, 3600 seconds become 1800 and the
    // interval of 90 becomes 30.
    r.fake.on("POST /oauth2/device", 200,
              R"({"device_code":"dc","user_code":"ABCDEFGHIJKLMNOPQRST","verification_uri":5,"expires_in":3600,"interval":90})");
    auto view = r.io.run(twitch_begin(r.h));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ((*view)["code"], "ABCDEFGHIJKLMNOP");
    EXPECT_EQ((*view)["uri"], "https://www.twitch.tv/activate");
    EXPECT_EQ((*view)["status"], "Enter the code at www.twitch.tv/activate.");
    auto pending = r.h->device_sign_in.copy();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->interval, 30s);
    EXPECT_LE(pending->expires_at - std::chrono::steady_clock::now(), 1800s);
    // The time left shrinks while the test runs, so it is checked as a range: at most 1800
    // seconds, with 10 seconds allowed for a slow run.
    EXPECT_GT(pending->expires_at - std::chrono::steady_clock::now(), 1790s);
    auto sent = r.fake.requests("POST /oauth2/device");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "client_id=test-client&scopes=" + url_encode(twitch_scopes()));

    struct Case {
        std::string_view interval;
        std::chrono::seconds want;
    };
    // Whole numbers from 0 up are brought into the range of 1 to 30 seconds, so 0 gives 1 and 45
    // gives 30. A fraction, a negative number and null aren't usable and give the default of 5.
    for (const Case& c : {Case{"0", 1s}, Case{"45", 30s}, Case{"2.5", 5s}, Case{"-1", 5s}, Case{"null", 5s}}) {
        // The interval is spliced in without quotes, so that 2.5 and null arrive as JSON values
        // and not as text.
        r.fake.on("POST /oauth2/device", 200,
                  R"({"device_code":"dc","user_code":"U","interval":)" + std::string(c.interval) + "}");
        ASSERT_TRUE(r.io.run(twitch_begin(r.h)));
        EXPECT_EQ(r.h->device_sign_in.copy()->interval, c.want) << c.interval;
    }

    // A refusal changes nothing.
    r.fake.on("POST /oauth2/device", 400, R"({"message":"invalid client"})");
    auto refused = r.io.run(twitch_begin(r.h));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Twitch didn't give a code (400)");
    // "U" is the code from the last pass of the loop above. The refused request must leave it
    // pending.
    EXPECT_EQ(r.h->device_sign_in.copy()->user_code, "U");

    // An empty client id stands for an unregistered app. Sign-in then ends with its own message,
    // and the view reports it as not registered.
    auto unregistered = twitch_new_at(state_handle_new(), {r.fake.base(), r.fake.base(), "ws://127.0.0.1:1/ws"}, "");
    auto no_id = r.io.run(twitch_begin(unregistered));
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message(), kTwitchUnregistered);
    EXPECT_EQ(twitch_view(*unregistered)["registered"], false);
}

TEST(TwitchSignIn, TheTaskWaitsThenCompletesValidatesAndSaves) {
    Rig r;
    r.fake.on("POST /oauth2/device", 200, R"({"device_code":"dc","user_code":"CODE","interval":0})");
    // The replies are given in turn: the first keeps the code pending, the second ends the wait.
    // The second also carries status 400, to show that tokens in the body decide the outcome and
    // not the HTTP status.
    r.fake.on_each("POST /oauth2/token",
                   {FakeReply{400, R"({"status":400,"message":"authorization_pending"})"},
                    FakeReply{400, R"({"access_token":"new-at","refresh_token":"new-rt"})"}});
    r.fake.on("GET /oauth2/validate", 200,
              R"({"login":"streamer","user_id":"1234","scopes":["clips:edit","user:write:chat"]})");
    r.fake.on("GET /helix/streams?user_id=1234", 200, R"({"data":[{"viewer_count":7}]})");
    ASSERT_TRUE(r.io.run(twitch_begin(r.h)));
    // Read after the code was issued and before the task runs, so the rise by one checked below
    // belongs to the completed sign-in.
    const uint64_t generation = r.h->session_generation.load();
    twitch_start(r.h, r.file, r.io.io().get_executor());

    ASSERT_TRUE(wait_until([&] { return twitch_signed_in(*r.h); }, 10s));
    // The viewer count comes from a status poll, so this also shows that signing in leads to a
    // poll, well before a 30-second wait would be over.
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.viewers") == 7; }));
    auto polls = r.fake.requests("POST /oauth2/token");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].body, "client_id=test-client&scopes=" + url_encode(twitch_scopes()) +
                                 "&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    // "interval" 0 polls every second (plus the pass's pause).
    EXPECT_GE(polls[1].at - polls[0].at, 1000ms);
    // The validation request uses the "OAuth" scheme, whereas Helix requests send the same kind of
    // token as "Bearer".
    EXPECT_EQ(test::header_of(r.fake.requests("GET /oauth2/validate")[0].head, "Authorization"), "OAuth new-at");
    EXPECT_EQ(r.h->session_generation.load(), generation + 1);
    EXPECT_EQ(r.on_disk(), (Tokens{"new-at", "new-rt", "1234", "streamer", {"clips:edit", "user:write:chat"}}));
    EXPECT_EQ(r.key("twitch.connected"), true);
    EXPECT_EQ(r.h->device_sign_in.copy(), std::nullopt);
    EXPECT_EQ(r.log.matching("[twitch] Signed in to Twitch as streamer.").size(), 1u);
    // The log may name the login but no line of it may hold either token.
    for (const std::string& line : r.log.lines()) {
        EXPECT_EQ(line.find("new-at"), std::string::npos) << line;
        EXPECT_EQ(line.find("new-rt"), std::string::npos) << line;
    }
}

TEST(TwitchSignIn, ExpiryAndRefusalEndThePendingCode) {
    struct Case {
        std::string device;
        FakeReply token;
        std::string_view status;
    };
    // The first code has run out before its first poll, so the token endpoint isn't asked at all.
    // The other two are asked once: a refusal other than "authorization_pending" ends the code,
    // and so does a body that can't be read.
    const Case cases[] = {
        {R"({"device_code":"dc","user_code":"C","expires_in":0,"interval":1})", FakeReply{200, "{}"}, kTwitchCodeRanOut},
        {R"({"device_code":"dc","user_code":"C","interval":1})", FakeReply{400, R"({"message":"access_denied"})"},
         kTwitchDidNotSignIn},
        {R"({"device_code":"dc","user_code":"C","interval":1})", FakeReply{400, "not json"}, kTwitchDidNotSignIn},
    };
    for (const Case& c : cases) {
        Rig r;
        r.fake.on("POST /oauth2/device", 200, c.device);
        r.fake.on("POST /oauth2/token", c.token);
        ASSERT_TRUE(r.io.run(twitch_begin(r.h)));
        std::this_thread::sleep_for(5ms);  // past an expiry of 0 seconds
        // One call covers the wait for the interval and a single poll, which is why the cases
        // below count at most one token request.
        r.io.run(done(twitch_device_step(r.h)));
        EXPECT_EQ(r.h->status.get(), c.status);
        EXPECT_EQ(r.h->device_sign_in.copy(), std::nullopt);
        EXPECT_FALSE(twitch_signed_in(*r.h));
        EXPECT_EQ(r.fake.requests("POST /oauth2/token").size(), c.status == kTwitchCodeRanOut ? 0u : 1u);
    }
}

// A sign-in whose code was approved only after the user signed out again
// must not sign back in.
TEST(TwitchSignIn, ACompletionAfterASignOutIsDropped) {
    Rig r;
    r.fake.on("POST /oauth2/device", 200, R"({"device_code":"dc","user_code":"C","interval":1})");
    // The delay keeps the approved answer on its way for 600 ms, which leaves room for the
    // sign-out to come between the request and its reply.
    r.fake.on("POST /oauth2/token", FakeReply{200, R"({"access_token":"late","refresh_token":"late-rt"})", 600ms});
    r.fake.on("GET /oauth2/validate", 200, R"({"login":"late","user_id":"9"})");
    ASSERT_TRUE(r.io.run(twitch_begin(r.h)));
    // io.run blocks until the step ends, so it gets its own thread and the test can sign out
    // meanwhile. Waiting for the token request first makes sure the poll is already under way.
    std::thread step([&] { r.io.run(done(twitch_device_step(r.h))); });
    ASSERT_TRUE(r.fake.wait_requests("POST /oauth2/token", 1));
    ASSERT_TRUE(twitch_sign_out(*r.h));
    step.join();
    EXPECT_FALSE(twitch_signed_in(*r.h));
    EXPECT_FALSE(std::filesystem::exists(r.file));
    EXPECT_EQ(r.h->status.get(), kTwitchNotSignedIn);
}

TEST(TwitchSignIn, SignOutWhilePendingStopsThePolling) {
    Rig r;
    r.fake.on("POST /oauth2/device", 200, R"({"device_code":"dc","user_code":"C","interval":1})");
    ASSERT_TRUE(r.io.run(twitch_begin(r.h)));
    std::thread step([&] { r.io.run(done(twitch_device_step(r.h))); });
    // The interval is 1 second, so after 100 ms the step is still waiting to poll. The sign-out
    // falls into that wait, and no token request may follow.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(twitch_sign_out(*r.h));
    step.join();
    EXPECT_TRUE(r.fake.requests("POST /oauth2/token").empty());
    Json v = twitch_view(*r.h);
    EXPECT_EQ(v["code"], nullptr);
    EXPECT_EQ(v["uri"], nullptr);
}

// The sign-in starts while neither waiting task is asleep yet, and the
// EventSub supervisor goes to sleep first: the wake meant for the sign-in
// task must still reach it, so its first poll comes at the code's pace
// rather than at the next 30-second status poll.
TEST(TwitchSignIn, TheSupervisorNeverTakesTheSignInTasksWake) {
    MORVIK_NEED_RACE_POINTS();
    Rig r;
    test::RacePointsReleased released;  // before the rig goes: no thread stays held
    auto& points = test::RacePoints::get();
    r.fake.on("POST /oauth2/device", 200, R"({"device_code":"dc","user_code":"C","interval":1})");
    r.fake.on("POST /oauth2/token", 400, R"({"status":400,"message":"authorization_pending"})");
    // Both tasks are stopped after they have looked for work and before they go to sleep.
    // twitch_begin below runs inside that gap, where a wake can be lost if it only reaches tasks
    // already asleep.
    points.hold("twitch.sign_in_task.checked", 1);
    points.hold("twitch.supervisor.checked", 1);
    twitch_start(r.h, r.file, r.io.io().get_executor());
    EXPECT_TRUE(points.wait_held("twitch.sign_in_task.checked"));
    EXPECT_TRUE(points.wait_held("twitch.supervisor.checked"));
    test::IoThreads other;  // both of the rig's threads stand at the points
    EXPECT_TRUE(other.run(twitch_begin(r.h)));
    // Counted while the supervisor is still held, so one more arrival can only be its next check
    // after the release.
    const int checks = points.arrivals("twitch.supervisor.checked");
    points.release("twitch.supervisor.checked");
    // It wakes for the sign-in at once and, still signed out, checks again
    // (well before its 5-second idle wait would have ended).
    EXPECT_TRUE(points.wait_arrivals("twitch.supervisor.checked", checks + 1, 3s));
    points.release("twitch.sign_in_task.checked");
    // The limit of 5 seconds leaves room for the code's 1-second interval but is far below the
    // 30-second status poll, so a lost wake makes this fail.
    EXPECT_TRUE(r.fake.wait_requests("POST /oauth2/token", 1, 5s));
}

// ---- Helix and the refresh ----

TEST(TwitchHelix, CredentialsAndStatusesOtherThan401ComeBackAsTheyAre) {
    Rig r;
    auto none = r.helix("GET", "/streams?user_id=1234");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "not signed in");
    EXPECT_TRUE(r.fake.requests().empty());

    r.signed_in();
    // Each of these comes back as an answer with its status, not as an error, and leaves it to the
    // caller to judge. 204 is sent with an empty body, which must not count as a failure either.
    for (int status : {403, 404, 429, 500, 204}) {
        r.fake.on("POST /helix/clips?broadcaster_id=1234", status, status == 204 ? "" : R"({"message":"m"})");
        auto got = r.helix("POST", "/clips?broadcaster_id=1234");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, status);
    }
    auto sent = r.fake.requests("POST /helix/clips?broadcaster_id=1234");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(test::header_of(sent[0].head, "Authorization"), "Bearer at1");
    EXPECT_EQ(test::header_of(sent[0].head, "Client-Id"), "test-client");
    EXPECT_TRUE(r.fake.requests("POST /oauth2/token").empty());

    // A missing scope is not a stale token: no refresh.
    r.fake.on("POST /helix/clips?broadcaster_id=1234", 401, R"({"message":"Missing SCOPE clips:edit"})");
    auto scope = r.helix("POST", "/clips?broadcaster_id=1234");
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->status, 401);
    EXPECT_TRUE(r.fake.requests("POST /oauth2/token").empty());
}

TEST(TwitchHelix, AStaleTokenIsRenewedOnceStoredAndTheRequestRepeated) {
    Rig r;
    r.signed_in(tokens("old-at", "rt1"));  // the fake takes "at1" only
    // The first try with "old-at" gets 401, the refresh spends "rt1" and brings "at1", and the
    // repeated request gets the 202. The caller sees only that last answer.
    r.fake.on("POST /oauth2/token", 200, R"({"access_token":"at1","refresh_token":"rt2"})");
    r.fake.on("POST /helix/clips?broadcaster_id=1234", 202, R"({"data":[]})");
    auto got = r.helix("POST", "/clips?broadcaster_id=1234");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 202);
    auto refresh = r.fake.requests("POST /oauth2/token");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].body, "client_id=test-client&grant_type=refresh_token&refresh_token=rt1");
    EXPECT_EQ(r.h->tokens.copy(), tokens("at1", "rt2"));
    // The new refresh token must reach the disk as well, or a restart would go on with the "rt1"
    // that was already used. The user id and login are kept.
    EXPECT_EQ(r.on_disk(), tokens("at1", "rt2"));

    // Refused again after the refresh: handed back, no second refresh.
    r.fake.on("POST /oauth2/token", 200, R"({"access_token":"at3","refresh_token":"rt3"})");
    r.fake.on("POST /helix/clips?broadcaster_id=1234", 401, R"({"message":"Invalid OAuth token"})");
    auto again = r.helix("POST", "/clips?broadcaster_id=1234");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
    // Two in all: one from the first call and one from this call. A further refresh within the
    // same call would make it three.
    EXPECT_EQ(r.fake.requests("POST /oauth2/token").size(), 2u);
}

TEST(TwitchHelix, ARefusedRefreshSignsOutAndRevokes) {
    Rig r;
    r.signed_in(tokens("old-at", "rt1"));
    r.fake.on("POST /oauth2/token", 400, R"({"status":400,"message":"Invalid refresh token"})");
    // Twitch refuses the revoke too. That is only logged, and the local sign-out stands
    // regardless.
    r.fake.on("POST /oauth2/revoke", 400, "");
    const uint64_t generation = r.h->session_generation.load();
    auto got = r.helix("GET", "/streams?user_id=1234");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kTwitchSignedOutByTwitch);
    EXPECT_FALSE(twitch_signed_in(*r.h));
    EXPECT_FALSE(std::filesystem::exists(r.file));
    EXPECT_EQ(r.key("twitch.connected"), false);
    EXPECT_EQ(r.h->session_generation.load(), generation + 1);
    // The revoke is sent apart from the answer to the caller, so the test waits for it and then
    // for its log line. It names the old access token, which is already gone from the handle.
    ASSERT_TRUE(r.fake.wait_requests("POST /oauth2/revoke", 1));
    EXPECT_EQ(r.fake.requests("POST /oauth2/revoke")[0].body, "client_id=test-client&token=old-at");
    EXPECT_TRUE(wait_until([&] { return !r.log.matching("[twitch] signed out at Twitch too (400)").empty(); }));
}

TEST(TwitchHelix, CallsRefusedTogetherShareOneRefresh) {
    Rig r;
    r.signed_in(tokens("old-at", "rt1"));
    // The refresh takes 300 ms, long enough for the other calls to be refused while it is still
    // running. They must wait for its result instead of spending "rt1" again.
    r.fake.on("POST /oauth2/token", FakeReply{200, R"({"access_token":"at1","refresh_token":"rt2"})", 300ms});
    std::vector<std::thread> calls;
    // The slots exist before the threads start and each thread writes only its own, so no lock is
    // needed and nothing is moved while they run.
    std::vector<std::optional<TwitchAnswer>> got(3);
    for (int i = 0; i < 3; ++i)
        calls.emplace_back([&, i] { got[i] = r.helix("GET", "/streams?user_id=1234"); });
    for (auto& t : calls) t.join();
    for (auto& g : got) {
        ASSERT_TRUE(*g) << g->error();
        EXPECT_EQ((*g)->status, 200);
    }
    EXPECT_EQ(r.fake.requests("POST /oauth2/token").size(), 1u);
    EXPECT_EQ(r.h->tokens.copy(), tokens("at1", "rt2"));
}

TEST(TwitchHelix, ARefreshEndingAfterASignOutStoresNothing) {
    Rig r;
    r.signed_in(tokens("old-at", "rt1"));
    // The refresh answer is held back for 600 ms so that the sign-out comes first. The new tokens
    // must then be dropped and the request not repeated, so the caller gets "not signed in".
    r.fake.on("POST /oauth2/token", FakeReply{200, R"({"access_token":"at1","refresh_token":"rt2"})", 600ms});
    std::optional<TwitchAnswer> got;
    std::thread call([&] { got = r.helix("GET", "/streams?user_id=1234"); });
    ASSERT_TRUE(r.fake.wait_requests("POST /oauth2/token", 1));
    ASSERT_TRUE(twitch_sign_out(*r.h));
    call.join();
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "not signed in");
    EXPECT_FALSE(twitch_signed_in(*r.h));
    EXPECT_FALSE(std::filesystem::exists(r.file));
}

TEST(TwitchSignOut, WhileSignedOutItStillPublishesAndSendsNothing) {
    Rig r;
    // The key is set to true by hand, so that finding false afterwards proves the sign-out
    // published it.
    r.h->state->with([](StateTree& t) { state_publish(t, "twitch.connected", true); });
    const uint64_t generation = r.h->session_generation.load();
    ASSERT_TRUE(twitch_sign_out(*r.h));
    EXPECT_EQ(r.key("twitch.connected"), false);
    EXPECT_EQ(r.h->session_generation.load(), generation + 1);
    // Gives a request sent in the background time to arrive before the test claims there was none.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(r.fake.requests().empty());
}

TEST(TwitchSignOut, AFileThatCannotBeDeletedIsAnError) {
    Rig r;
    r.h->tokens.set(tokens());
    // A folder with something in it can't be removed by a plain file delete, so the deletion fails
    // whatever rights the test runs with.
    std::filesystem::create_directories(r.file / "inside");  // a folder in the file's place
    Status out = twitch_sign_out(*r.h);
    ASSERT_FALSE(out);
    // The tokens in memory are dropped even though the file couldn't be deleted. The error reports
    // only what was left on disk.
    EXPECT_FALSE(twitch_signed_in(*r.h));
    EXPECT_EQ(r.log.matching("[twitch] couldn't forget the sign-in: ").size(), 1u);
}

// A save that copied the tokens just before a sign-out deleted the file
// must not write them back: after a restart the user would be signed in
// again. A save after the sign-out writes nothing.
TEST(TwitchSignOut, ASaveRacingASignOutWritesNothingBack) {
    MORVIK_NEED_RACE_POINTS();
    Rig r;
    test::RacePointsReleased released;  // before the rig goes: no thread stays held
    auto& points = test::RacePoints::get();
    r.signed_in();
    points.hold("twitch.tokens_copied", 1);
    std::thread save([&] { (void)twitch_tokens_save(*r.h); });
    EXPECT_TRUE(points.wait_held("twitch.tokens_copied"));
    // The sign-out runs on its own thread because it may have to wait for the held save, which
    // this thread still has to release.
    std::thread out([&] { (void)twitch_sign_out(*r.h); });
    // The tokens must be gone from memory before the save goes on. From then on the save holds an
    // outdated copy, and no order of the remaining steps may leave a file behind.
    EXPECT_TRUE(wait_until([&] { return !twitch_signed_in(*r.h); }));
    points.release("twitch.tokens_copied");
    save.join();
    out.join();
    EXPECT_FALSE(twitch_signed_in(*r.h));
    EXPECT_FALSE(std::filesystem::exists(r.file));
    // With nobody signed in, a save succeeds and does nothing: it neither fails nor creates the
    // file.
    EXPECT_TRUE(twitch_tokens_save(*r.h));
    EXPECT_FALSE(std::filesystem::exists(r.file));
}

// Over HTTPS the certificate must name the host asked for.
TEST(TwitchHelix, SecureRequestsCheckTheHostName) {
    test::TestTrust trust;
    struct Case {
        std::string name;
        bool answers;
    };
    // Both certificates come from the same trusted test authority, so the name is the only
    // difference. The second must fail although its issuer is accepted.
    for (const Case& c : {Case{"DNS:localhost", true}, Case{"DNS:elsewhere.test", false}}) {
        // substr(4) drops the "DNS:" prefix, so "DNS:localhost" is issued under the name
        // "twitch-localhost".
        test::FakeTwitch fake("test-client", "at1",
                              test::RawServerOptions::secure(trust.ca.issue("twitch-" + c.name.substr(4), {c.name})));
        test::IoThreads io;
        TwitchRef h = twitch_new_at(state_handle_new(), {fake.base(), fake.base(), "wss://localhost:1/ws"}, "test-client");
        h->tls = trust.source();
        h->tokens.set(tokens());
        TwitchAnswer got = io.run(twitch_helix(h, "GET", "/streams?user_id=1234", std::nullopt));
        EXPECT_EQ(got.has_value(), c.answers) << c.name << (got ? "" : " " + got.error());
        if (got) {
            EXPECT_EQ(got->status, 200);
        }
    }
}

// ---- the status poll and the lookup ----

TEST(TwitchPoll, PublishesTheChannelsState) {
    Rig r;
    r.signed_in();
    // A viewer count that isn't a whole number is published as 0, while the stream itself still
    // counts as live.
    r.fake.on("GET /helix/streams?user_id=1234", 200, R"({"data":[{"viewer_count":12.5}]})");
    r.fake.on("GET /helix/chat/settings?broadcaster_id=1234", 200,
              R"({"data":[{"follower_mode":true,"slow_mode":null,"subscriber_mode":false,"emote_mode":true,"unique_chat_mode":false}]})");
    r.fake.on("GET /helix/moderation/shield_mode?broadcaster_id=1234&moderator_id=1234", 200,
              R"({"data":[{"is_active":true}]})");
    r.fake.on("GET /helix/polls?broadcaster_id=1234&first=1", 200, R"({"data":[{"status":"ACTIVE"}]})");
    r.fake.on("GET /helix/predictions?broadcaster_id=1234&first=1", 200, R"({"data":[{"status":"LOCKED"}]})");
    r.fake.on("GET /oauth2/validate", 200, R"({"scopes":["clips:edit"]})");
    r.io.run(done(twitch_status_poll(r.h)));
    // A setting given as null reads as absent, not as false. A locked prediction counts as active
    // and locked at once, since it has ended only when it is resolved, as the second pass shows.
    const std::pair<std::string_view, Json> want[] = {
        {"twitch.connected", true},        {"twitch.live", true},           {"twitch.viewers", 0},
        {"twitch.chat.follower", true},    {"twitch.chat.slow", "absent"},  {"twitch.chat.subscriber", false},
        {"twitch.chat.emote", true},       {"twitch.chat.unique", false},   {"twitch.shield", true},
        {"twitch.poll.active", true},      {"twitch.prediction.active", true}, {"twitch.prediction.locked", true},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(r.key(k), v) << k;
    // The tokens started without scopes, so the poll asked the validation endpoint and stored the
    // answer in memory and on disk.
    EXPECT_EQ(r.h->tokens.copy()->scopes, std::vector<std::string>{"clips:edit"});
    EXPECT_EQ(r.on_disk()->scopes, std::vector<std::string>{"clips:edit"});
    // Scopes known: the next pass skips the validation.
    r.fake.on("GET /helix/streams?user_id=1234", 200, R"({"data":[]})");
    r.fake.on("GET /helix/predictions?broadcaster_id=1234&first=1", 200, R"({"data":[{"status":"RESOLVED"}]})");
    r.io.run(done(twitch_status_poll(r.h)));
    // The requests of both passes are counted together, so one means the second pass made none.
    EXPECT_EQ(r.fake.requests("GET /oauth2/validate").size(), 1u);
    EXPECT_EQ(r.key("twitch.live"), false);
    EXPECT_EQ(r.key("twitch.prediction.active"), false);
    EXPECT_EQ(r.key("twitch.prediction.locked"), false);

    ASSERT_TRUE(twitch_sign_out(*r.h));
    r.fake.clear_requests();
    // Set to true again by hand, so the poll itself has to publish false. While signed out it does
    // so without asking Twitch for the stream.
    r.h->state->with([](StateTree& t) { state_publish(t, "twitch.connected", true); });
    r.io.run(done(twitch_status_poll(r.h)));
    EXPECT_EQ(r.key("twitch.connected"), false);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.fake.requests("GET /helix/streams?user_id=1234").empty());
}

TEST(TwitchPoll, LookupEncodesTheLoginAndNamesItAsTyped) {
    Rig r;
    r.signed_in();
    // The space goes out as %20 in the request, but the error names the login the way the user
    // typed it.
    r.fake.on("GET /helix/users?login=a%20b", 400, R"({"message":"bad"})");
    auto bad = r.io.run(twitch_user_lookup(r.h, "a b"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Twitch didn't find a b (400)");
    // No reply was set up for "ghost". The lookup then reports that no such channel exists, which
    // is worded differently from a refused request.
    auto none = r.io.run(twitch_user_lookup(r.h, "ghost"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Twitch has no channel named ghost.");
    r.fake.on("GET /helix/users?login=friend", 200, R"({"data":[{"id":"77"}]})");
    EXPECT_EQ(r.io.run(twitch_user_lookup(r.h, "friend")), "77");
}

// The poll runs at start and then every 30 seconds, at its real pace.
TEST(TwitchPoll, RunsEveryThirtySeconds) {
    Rig r;
    r.signed_in();
    twitch_start(r.h, r.file, r.io.io().get_executor());
    ASSERT_TRUE(r.fake.wait_requests("GET /helix/streams?user_id=1234", 1));
    // The wait is longer than the 30-second pace so that a slow machine doesn't fail here. The
    // pace itself is checked below.
    ASSERT_TRUE(r.fake.wait_requests("GET /helix/streams?user_id=1234", 2, 45s));
    auto polls = r.fake.requests("GET /helix/streams?user_id=1234");
    const auto gap = polls[1].at - polls[0].at;
    // The times are taken when the requests reach the fake, so a slightly slower first request can
    // shorten the gap. 100 ms are allowed for that.
    EXPECT_GE(gap, 29900ms);
    EXPECT_LE(gap, 40s);
}

}  // namespace
}  // namespace morvik
