// TeamSpeak against a fake ClientQuery line server on 127.0.0.1: escaping
// and variable reading, the poll's texts and keys, the "ts.mute" verb, the
// limits on silent and endless peers, and the settings with their key.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/vault.hpp"
#include "integrations/teamspeak/client.hpp"
#include "integrations/teamspeak/clientquery.hpp"
#include "integrations/teamspeak/keys.hpp"
#include "integrations/teamspeak/settings.hpp"
#include "integrations/teamspeak/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_teamspeak.hpp"
#include "support/run_async.hpp"
#include "support/state_probe.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// Reads one published key as Json, so a test can tell false from null. "ts.mic_muted" is null when
// the mic's state is not known, which is not the same as unmuted.
Json teamspeak_key(TeamspeakHandle& h, std::string_view k) { return state_value(h.state, k); }

// Each test gets its own fake server and its own handle with an empty state. The constructor
// stores no settings, so until point_at runs the handle counts as not set up, and some tests check
// that stage first.
class TeamspeakTest : public testing::Test {
protected:
    TeamspeakTest() : h(teamspeak_new(state_handle_new())) {}
    // Stores the record directly instead of going through teamspeak_app_set, so a test can hold a
    // key that is empty or has blanks around it.
    void point_at(uint16_t port, std::string teamspeak_key = "KEY") {
        h->settings.put_for_tests(teamspeak::Settings{"127.0.0.1", port, std::move(teamspeak_key)});
    }
    // Runs exactly one poll to its end on an io_context of its own, so the status and keys can be
    // read as soon as this returns. The strand keeps the poll's handlers from running at the same
    // time.
    void poll() {
        boost::asio::io_context ioc;
        auto strand = boost::asio::make_strand(ioc);
        run_async(ioc, boost::asio::co_spawn(strand, teamspeak_poll_once(h), boost::asio::use_awaitable));
    }
    // Drives the verb's coroutine to its result. A failure comes back as an error whose display()
    // text the tests compare.
    VerbResult run(Json settings) { return run_for_result(teamspeak_run_verb(h, std::move(settings))); }
    // Declared before h, so it is destroyed after it: the fake outlives the fixture's hold on the
    // handle.
    FakeTeamspeak ts;
    std::shared_ptr<TeamspeakHandle> h;
};

}  // namespace

TEST(TeamspeakQuery, EscapingAndPairs) {
    EXPECT_EQ(teamspeak_escape("a b|c\\d/e\tf"), "a\\sb\\pc\\\\d\\/e\\tf");
    // The input ends in a single backslash with nothing after it to escape; it is dropped.
    EXPECT_EQ(teamspeak_unescape("a\\sb\\pc\\\\d\\"), "a b|c\\d");
    EXPECT_EQ(teamspeak_unescape("\\t\\/\\n"), "t/\n");
    EXPECT_EQ(teamspeak_unescape(teamspeak_escape("x y|z\\/")), "x y|z\\/");
    // The word without "=" yields no pair, which leaves three of the four. Only the first "="
    // splits, so the value of name keeps its own "==", and it is unescaped after the split.
    auto pairs = teamspeak_parse_pairs("clid=5 cid=1 flag name=a\\sb==c");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"name", "a b==c"}));
    // A clid is one to ten digits: ten pass, eleven do not. Empty text, a blank or a sign also
    // fail.
    for (auto [clid, ok] : std::vector<std::pair<std::string, bool>>{
             {"5", true}, {"1234567890", true}, {"12345678901", false}, {"", false}, {"5 x", false}, {"-1", false}})
        EXPECT_EQ(teamspeak_clid_ok(clid), ok) << clid;
}

// One handle goes through every stage in order, so each poll must also replace what the poll
// before it left behind.
TEST_F(TeamspeakTest, PollTextsAndKeys) {
    LogCapture log;
    poll();
    EXPECT_EQ(h->status.get(), "TeamSpeak is not set up.");
    EXPECT_EQ(teamspeak_key(*h, "ts.connected"), false);
    point_at(ts.port(), "");
    poll();
    EXPECT_EQ(h->status.get(), "Paste ClientQuery's API key from TeamSpeak.");
    EXPECT_EQ(ts.connections(), 0u);  // no connection without a key

    // The fake's refusal gets a text of its own that tells the user where to find the key, rather
    // than a general connection error.
    point_at(ts.port(), "WRONG");
    poll();
    EXPECT_EQ(h->status.get(), "TeamSpeak refused the API key. Copy it again from TeamSpeak: Tools, Options, "
                               "Addons, ClientQuery, Settings.");

    point_at(ts.port(), "  KEY  ");  // sent trimmed
    ts.script({.mic = true, .away = true, .notify = true});
    poll();
    EXPECT_EQ(h->status.get(), "Connected to TeamSpeak.");
    EXPECT_EQ(teamspeak_key(*h, "ts.connected"), true);
    EXPECT_EQ(teamspeak_key(*h, "ts.mic_muted"), true);
    EXPECT_EQ(teamspeak_key(*h, "ts.speakers_muted"), false);
    EXPECT_EQ(teamspeak_key(*h, "ts.away"), true);
    auto cmds = ts.commands();
    // The last four commands are one whole poll: the key, whoami, a single query for the three
    // flags of clid 5, then quit. The subtraction needs at least four recorded commands.
    std::vector<std::string> last(cmds.end() - 4, cmds.end());
    EXPECT_EQ(last, (std::vector<std::string>{"auth apikey=KEY", "whoami",
                                              "clientvariable clid=5 client_input_muted client_output_muted client_away",
                                              "quit"}));
    EXPECT_EQ(log.matching("[teamspeak] Connected to TeamSpeak.").size(), 1u);

    // Being connected to the client and the client being on a server are separate facts:
    // "ts.connected" stays true while the flags lose their values.
    ts.script({.on_server = false});
    poll();
    EXPECT_EQ(h->status.get(), "Connected to TeamSpeak, which isn't on a server now.");
    EXPECT_EQ(teamspeak_key(*h, "ts.connected"), true);
    // The poll before left true here. Null shows that the old value is cleared and not kept as if
    // it still held.
    EXPECT_EQ(teamspeak_key(*h, "ts.mic_muted"), nullptr);
    EXPECT_EQ(teamspeak_key(*h, "ts.away"), nullptr);
    // The verb fails on its own in this state, and the loop over every recorded command shows that
    // no update was sent before it gave up.
    EXPECT_EQ(run({{"what", "mic"}}).error().display(), "TeamSpeak isn't on a server now.");
    for (const std::string& c : ts.commands()) EXPECT_FALSE(c.starts_with("clientupdate")) << c;

    // A clid that is not digits never goes back to TeamSpeak.
    ts.script({.clid = "5|clientkick"});
    poll();
    EXPECT_EQ(h->status.get(), "no clid");
    // Without a usable clid the poll counts as failed, so "ts.connected" turns false although the
    // fake took the key.
    EXPECT_EQ(teamspeak_key(*h, "ts.connected"), false);
    EXPECT_EQ(teamspeak_key(*h, "ts.mic_muted"), nullptr);
    // The search is case-sensitive, so the words "API key" in the status texts do not match; only
    // the key itself would.
    for (const std::string& c : log.lines()) EXPECT_EQ(c.find("KEY"), std::string::npos) << c;
}

TEST_F(TeamspeakTest, ForeignSilentEndlessAndClosed) {
    point_at(ts.port());
    ts.script({.foreign = true});
    poll();
    EXPECT_EQ(h->status.get(), "something else answers there, not TeamSpeak's ClientQuery");

    // The peer keeps sending without ending its answer. The poll stops at 1024 * 1024 = 1,048,576
    // bytes, so such a peer cannot make it read on forever.
    ts.script({.endless = true});
    poll();
    EXPECT_EQ(h->status.get(),
              "TeamSpeak sent an answer of more than the 1,048,576 bytes (1 MiB) Morvik Deck reads in one answer, so "
              "what it showed before stays as it was.");

    ts.script({.silent = true});
    // The lower bound shows that the poll really waited for its limit; the upper one leaves room
    // for a slow machine but still catches a poll that hangs.
    auto t0 = std::chrono::steady_clock::now();
    poll();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(h->status.get(), "TeamSpeak stopped answering");
    EXPECT_GE(took, 2000ms);  // its real 2-second line limit
    EXPECT_LT(took, 8000ms);

    // Nothing listens on this port. The test only rules out the silence text, because a refused
    // connection must not be reported as a peer that went quiet.
    point_at(closed_port());
    poll();
    EXPECT_NE(h->status.get(), "TeamSpeak stopped answering");
    EXPECT_EQ(teamspeak_key(*h, "ts.connected"), false);
}

TEST_F(TeamspeakTest, MuteVerb) {
    // mic and speakers are the states the fake reports before the verb runs; sent is the one
    // update expected from it.
    struct Case {
        Json settings;
        bool mic, speakers;
        std::string sent;
    };
    // Without "do" the verb toggles what the fake reports: a muted mic gets 0. "on" sends 1 even
    // though the mic is muted already, and "off" sends 0 in the same direct way. A "do" that is
    // not a string, here 5, counts as a toggle, so open speakers get 1.
    const Case cases[] = {
        {{{"what", "mic"}}, true, false, "clientupdate client_input_muted=0"},
        {{{"what", "mic"}, {"do", "on"}}, true, false, "clientupdate client_input_muted=1"},
        {{{"what", "speakers"}, {"do", 5}}, false, false, "clientupdate client_output_muted=1"},
        {{{"what", "away"}, {"do", "off"}}, false, false, "clientupdate client_away=0"},
    };
    // Runs before point_at on purpose, while the handle still has no settings.
    EXPECT_EQ(run({{"what", "mic"}}).error().display(), "TeamSpeak is not set up");
    point_at(ts.port());
    for (const Case& c : cases) {
        ts.script({.mic = c.mic, .speakers = c.speakers});
        ASSERT_TRUE(run(c.settings)) << c.settings.dump();
        auto cmds = ts.commands();
        // Keeps the index size() - 2 below from wrapping around when fewer than two commands were
        // recorded.
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[cmds.size() - 2], c.sent);
        EXPECT_EQ(cmds.back(), "quit");
    }
    // No poll runs in this test, so these keys were written by the verb itself.
    EXPECT_EQ(teamspeak_key(*h, "ts.away"), false);
    EXPECT_EQ(teamspeak_key(*h, "ts.connected"), true);
    ts.script({.refuse_update = true});
    EXPECT_EQ(run({{"what", "mic"}}).error().display(), "TeamSpeak refused it");
}

// An empty want means the settings are accepted. "what" is required and case-sensitive, so "Mic"
// fails. A "do" given as a string must be one of the known words, while the number 5 passes, in
// line with the toggle it causes in MuteVerb.
TEST(TeamspeakVerb, Checks) {
    struct Case {
        const char* id;
        Json settings;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"ts.talk", Json::object(), "'ts.talk' is not one of TeamSpeak's actions here"},
        {"ts.mute", {{"what", "Mic"}}, "choose the mic, the speakers or away"},
        {"ts.mute", Json::object(), "choose the mic, the speakers or away"},
        {"ts.mute", {{"what", "mic"}, {"do", "yes"}}, "it turns on, off, or toggles"},
        {"ts.mute", {{"what", "away"}, {"do", 5}}, std::nullopt},
        {"ts.mute", {{"what", "speakers"}, {"do", "toggle"}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(teamspeak_verb_check(c.id, c.settings), c.want) << c.settings.dump();
}

TEST_F(TeamspeakTest, KeyIsSentEscaped) {
    point_at(ts.port(), "a|b\\c");
    // The fake is given the key in its escaped form: the bar becomes \p and the backslash is
    // doubled. The poll connects only if it escapes the stored plain key the same way.
    ts.script({.api_key = "a\\pb\\\\c"});
    poll();
    EXPECT_EQ(h->status.get(), "Connected to TeamSpeak.");
    EXPECT_EQ(ts.commands().front(), "auth apikey=a\\pb\\\\c");
}

TEST(TeamspeakSettings, SaveViewAndClear) {
    TempDir dir;
    auto h = teamspeak_new(state_handle_new());
    h->settings.start_once_text(dir.path() / "teamspeak.json", teamspeak_settings_parse);
    // url and password are what the user submits, and nullopt means the field was not given. host,
    // port and key are what must be stored after the row, whether it was accepted or refused.
    struct Case {
        std::optional<std::string> url, password;
        std::optional<std::string> error;
        std::string host;
        uint16_t port;
        std::string key;
    };
    const std::string bad_key = "that doesn't look like ClientQuery's API key";
    // The rows share one handle, so a refused row must leave the record of the row before. Blanks
    // around a key are trimmed first: 66 characters with 64 left pass, 65 do not. When both fields
    // are wrong the address is reported. In the last row a blank key keeps the stored one while
    // the address changes.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 25639, ""},
        {"http://1.2.3.4:25639", "K", "TeamSpeak's address looks like 127.0.0.1:25639", "127.0.0.1", 25639, ""},
        {"host:99999", "K", "TeamSpeak's port is a number, like 25639", "127.0.0.1", 25639, ""},
        {"ts.local:1", " " + std::string(64, 'k') + " ", std::nullopt, "ts.local", 1, std::string(64, 'k')},
        {"", std::string(65, 'k'), bad_key, "ts.local", 1, std::string(64, 'k')},
        {"", "a b", bad_key, "ts.local", 1, std::string(64, 'k')},
        {"http://x:1", "a b", "TeamSpeak's address looks like 127.0.0.1:25639", "ts.local", 1, std::string(64, 'k')},
        {"other:2", "  ", std::nullopt, "other", 2, std::string(64, 'k')},
    };
    for (const Case& c : cases) {
        Status r = teamspeak_app_set(*h, c.url, c.password, false);
        if (c.error) EXPECT_EQ(r.error().message(), *c.error);
        else EXPECT_TRUE(r);
        auto s = h->settings.copy();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->host, c.host);
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(s->password, c.key);
    }
    Json info = teamspeak_app_info(*h);
    EXPECT_EQ(info["has_password"], true);
    EXPECT_EQ(info["url"], "other:2");
    EXPECT_EQ(info.dump().find("kkkk"), std::string::npos);  // the key is never shown

    // The file reads back as the record.
    auto bytes = vault_load_or_migrate(dir.path() / "teamspeak.json");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "{\n  \"host\": \"other\",\n  \"port\": 2,\n  \"password\": \"" + std::string(64, 'k') + "\"\n}");
    EXPECT_EQ(teamspeak_settings_parse(*bytes)->password, std::string(64, 'k'));
    // The password may be missing and unknown members are ignored, but a missing port or a
    // password that is not a string refuses the whole text. An array is read too, in the order
    // host, port, password.
    EXPECT_EQ(teamspeak_settings_parse(R"({"host":"h","port":1,"extra":0})")->password, "");
    EXPECT_FALSE(teamspeak_settings_parse(R"({"host":"h"})"));
    EXPECT_FALSE(teamspeak_settings_parse(R"({"host":"h","port":1,"password":5})"));
    EXPECT_EQ(teamspeak_settings_parse(R"(["h",1,"k"])")->password, "k");

    // The last argument clears the settings and wins over the address passed with it: record and
    // file both go, and the info falls back to the default address.
    EXPECT_TRUE(teamspeak_app_set(*h, "ignored:1", std::nullopt, true));
    EXPECT_FALSE(h->settings.present());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "teamspeak.json"));
    info = teamspeak_app_info(*h);
    EXPECT_EQ(info["set_up"], false);
    EXPECT_EQ(info["has_password"], false);
    EXPECT_EQ(info["url"], "127.0.0.1:25639");
}
