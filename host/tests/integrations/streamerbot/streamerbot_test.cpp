// Streamer.bot: the settings and the Bench's save, the actions, the verb's
// check, and the client and verb against a fake Streamer.bot on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "integrations/common/tool_link.hpp"
#include "integrations/common/ws_auth.hpp"
#include "integrations/common/ws_writer.hpp"
#include "integrations/streamerbot/client.hpp"
#include "integrations/streamerbot/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/tempdir.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::FakeStreamerbot;
using test::wait_until;

// The rows fix the exact text for a broken rule, or nullopt where the settings pass. Several sit
// on both sides of a limit, so a change from "at most" to "less than" in the check shows up here.
TEST(StreamerbotVerb, ChecksNameTheFirstBrokenRule) {
    Json seventeen = Json::object();
    // The keys run from a0 to a16, which is one argument over the limit of 16. Erasing a16 then
    // leaves exactly 16, the largest count that passes.
    for (int i = 0; i < 17; ++i) seventeen["a" + std::to_string(i)] = i;
    Json sixteen = seventeen;
    sixteen.erase("a16");
    struct Case {
        std::string_view id;
        Json settings;
        std::optional<std::string_view> error;
    };
    // An action id of 64 characters passes and one of 65 fails, while a name fails at 257. Blank
    // text and a value of the wrong type count as no choice made. Leaving "args" out is accepted,
    // as the 64-character row shows, but an explicit null is refused.
    const Case cases[] = {
        {"streamerbot.go", J(R"({"action":"x"})"), "'streamerbot.go' is not one of Streamer.bot's actions here"},
        {"streamerbot.run", J(R"({"action":"  ","name":""})"), "choose the Streamer.bot action"},
        {"streamerbot.run", J(R"({"action":7})"), "choose the Streamer.bot action"},
        {"streamerbot.run", Json{{"action", std::string(65, 'a')}}, "that Streamer.bot action's name is too long"},
        {"streamerbot.run", Json{{"action", std::string(64, 'a')}}, std::nullopt},
        {"streamerbot.run", Json{{"name", std::string(257, 'n')}}, "that Streamer.bot action's name is too long"},
        {"streamerbot.run", J(R"({"name":"Raid","args":null})"), "an action's arguments are names with values"},
        {"streamerbot.run", J(R"({"name":"Raid","args":[1]})"), "an action's arguments are names with values"},
        {"streamerbot.run", Json{{"name", "Raid"}, {"args", seventeen}}, "an action takes at most 16 arguments from a button"},
        {"streamerbot.run", Json{{"name", "Raid"}, {"args", sixteen}}, std::nullopt},
        {"streamerbot.run", J(R"({"name":"Raid","args":{"who":null}})"), "each argument has a name and a value"},
        {"streamerbot.run", J(R"({"name":"Raid","args":{"who":[]}})"), "each argument has a name and a value"},
        {"streamerbot.run", J(R"({"name":"Raid","args":{"":"x"}})"), "each argument has a name and a value"},
        {"streamerbot.run", J(R"({"name":"Raid","args":{"who":"me","n":2,"on":true}})"), std::nullopt},
    };
    // Many rows share one id, so the settings are printed to tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(streamerbot_verb_check(c.id, c.settings), c.error) << c.settings.dump();
}

// The requests are compared as text, so the order of the members counts as well as their values:
// "action", "args", "id", "request".
TEST(StreamerbotVerb, RequestCarriesTrimmedActionAndArgsAsTheyStand) {
    // The action's id loses its outer spaces, so " id1 " goes out as "id1".
    EXPECT_EQ(streamerbot_run_request(J(R"({"action":" id1 "})"), "deck:0"),
              R"({"action":{"id":"id1"},"id":"deck:0","request":"DoAction"})");
    // An empty "args" object is still sent as {}. With no "args" in the settings, as in the case
    // above, the member is left out.
    EXPECT_EQ(streamerbot_run_request(J(R"({"name":"Raid","args":{}})"), "deck:3"),
              R"({"action":{"name":"Raid"},"args":{},"id":"deck:3","request":"DoAction"})");
    // An action's name goes whole: "Raid " is another action than "Raid".
    EXPECT_EQ(streamerbot_run_request(J(R"({"name":"Raid "})"), "deck:5"),
              R"({"action":{"name":"Raid "},"id":"deck:5","request":"DoAction"})");
    // The builder doesn't repeat the verb check's refusals: "args" that is not an object is
    // dropped here without an error. When both an id and a name are given, both are sent.
    EXPECT_EQ(streamerbot_run_request(J(R"({"action":"a","name":"b","args":"x"})"), "deck:4"),
              R"({"action":{"id":"a","name":"b"},"id":"deck:4","request":"DoAction"})");
}

TEST(StreamerbotActions, ReaderKeepsWhatTheRulesAllow) {
    auto h = streamerbot_new(state_handle_new());
    // Three of the five entries are kept. a3 has no name and the fourth has a number for its id,
    // so both are dropped. A wrong type in an optional member doesn't cost the entry: a5's group 7
    // reads as empty and its "no" as enabled. The group "None" on a1 also reads as no group.
    streamerbot_read_actions(*h, J(R"({"id":"list","actions":[
        {"id":"a1","name":"Raid","group":"None"},
        {"id":"a2","name":"Hype","group":"Alerts","enabled":false},
        {"id":"a3"},
        {"id":4,"name":"x"},
        {"id":"a5","name":"Five","group":7,"enabled":"no"}]})"));
    auto list = streamerbot_actions(*h);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (StreamerbotAction{"a1", "Raid", "", true}));
    EXPECT_EQ(list[1], (StreamerbotAction{"a2", "Hype", "Alerts", false}));
    EXPECT_EQ(list[2], (StreamerbotAction{"a5", "Five", "", true}));
    // An answer without "actions" counts as an empty list, so the three entries read above are
    // replaced and not kept.
    streamerbot_read_actions(*h, J(R"({"id":"list"})"));
    EXPECT_TRUE(streamerbot_actions(*h).empty());
}

// The action list is taken only as the answer to the host's own request,
// once, and kept to a cap with one log line.
TEST(StreamerbotActions, OnlyAskedListsAreTakenAndTheyAreCapped) {
    auto h = streamerbot_new(state_handle_new());
    boost::asio::io_context io;
    // The channel stands in for the connection's send queue. The test doesn't read what the
    // handler queues; it watches the effect on the handle.
    auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
    LogCapture log;
    Json many = Json::array();
    // The loop runs to the cap inclusive, so the list is one too long: with a cap of 1000 the ids
    // are a0 to a1000, and a999 is the last one kept.
    for (std::size_t i = 0; i <= kStreamerbotActionsMost; ++i) many.push_back({{"id", "a" + std::to_string(i)}, {"name", "A"}});
    const Json list{{"id", "list"}, {"actions", many}};
    // The handler returns false for the ignored lists and the accepted ones alike, so a return
    // value can't tell the caller that a list was dropped.
    auto feed = [&](const Json& msg) { EXPECT_FALSE(streamerbot_handle_message(*h, msg, tx, "")); };
    feed(list);  // before the host asked
    EXPECT_TRUE(streamerbot_actions(*h).empty());
    // An accepted authentication makes the handler ask for the actions, and that request is what
    // lets the next list in.
    feed(J(R"({"id":"auth","status":"ok"})"));
    feed(list);
    EXPECT_EQ(streamerbot_actions(*h).size(), kStreamerbotActionsMost);
    EXPECT_EQ(streamerbot_actions(*h).back().id, "a999");
    feed(J(R"({"id":"list","actions":[]})"));  // answered already
    // Had the empty list been taken, the size would be 0. The full list still standing shows that
    // one request admits one answer.
    EXPECT_EQ(streamerbot_actions(*h).size(), kStreamerbotActionsMost);
    // A new request lets one more list in. It is over the cap again, yet the log line below is
    // still counted once, so the notice is not repeated for a later long list.
    streamerbot_ask_list(*h, tx);
    feed(list);
    EXPECT_EQ(log.matching("[streamerbot] Streamer.bot listed more than the 1000 actions Morvik Deck keeps; the rest are "
                           "left out")
                  .size(),
              1u);
}

TEST(StreamerbotSetup, AddressesAndPasswords) {
    TempDir dir;
    // The settings are saved through path() and the test reads the file through real(), so the
    // file can still be checked while path() is blocked.
    test::BlockableFolder data(dir.path());
    auto h = streamerbot_new(state_handle_new());
    auto file = data.real() / "streamerbot.json";
    // The store has to know its file and reader before the first save below.
    h->settings.start_once(data.path() / "streamerbot.json", streamerbot::settings_read);
    // A blank address stands for the default one, and a first save may leave the password out.
    ASSERT_TRUE(streamerbot_app_set(*h, "  ", std::nullopt, false));
    EXPECT_EQ(h->settings.copy()->url, "ws://127.0.0.1:8080/");
    ASSERT_TRUE(streamerbot_app_set(*h, "127.0.0.1:8080", " pass ", false));
    EXPECT_EQ(h->settings.copy(), (streamerbot::Settings{"ws://127.0.0.1:8080", " pass "}));
    // An empty password means "no change", so " pass " survives a save that changes just the
    // address. Removing the settings takes the last argument, used further down.
    ASSERT_TRUE(streamerbot_app_set(*h, "wss://bot.example:9443/x", "", false));
    EXPECT_EQ(h->settings.copy(), (streamerbot::Settings{"wss://bot.example:9443/x", " pass "}));
    auto r = streamerbot_app_set(*h, "http://127.0.0.1:8080", std::nullopt, false);
    EXPECT_EQ(r.error().message(), "Streamer.bot's address is like 127.0.0.1:8080, as its WebSocket Server shows it.");
    r = streamerbot_app_set(*h, std::nullopt, std::string(257, 'p'), false);
    EXPECT_EQ(r.error().message(), "a password is at most 256 characters");
    ASSERT_TRUE(streamerbot_app_set(*h, std::nullopt, std::string(256, 'p'), false));
    // The file holds "url" then "password", sealed or plain as the vault writes it.
    auto doc = settings_file_json(file);
    ASSERT_TRUE(doc);
    EXPECT_EQ(streamerbot::settings_read(*doc), h->settings.copy().value());
    Json view = streamerbot_app_info(*h);
    EXPECT_EQ(view["has_password"], true);
    // The saved password is 256 times "p", so finding "ppp" anywhere in the view would mean that
    // it leaks. The view tells just that there is one.
    EXPECT_EQ(view.dump().find("ppp"), std::string::npos);

    // A failed write changes nothing.
    data.block();
    const auto before = h->settings.copy();
    EXPECT_FALSE(streamerbot_app_set(*h, "127.0.0.1:9", std::nullopt, false));
    EXPECT_EQ(h->settings.copy(), before);
    // Memory and disk are both compared with the copy taken before the save. If memory took the
    // new address first, the two would disagree until the next restart.
    EXPECT_EQ(streamerbot::settings_read(*settings_file_json(file)), before.value());
    data.unblock();

    // True as the last argument clears the settings: the file goes, and the view shows the default
    // address again with "set_up" false.
    ASSERT_TRUE(streamerbot_app_set(*h, std::nullopt, std::nullopt, true));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(streamerbot_app_info(*h)["url"], "ws://127.0.0.1:8080/");
    EXPECT_EQ(streamerbot_app_info(*h)["set_up"], false);
    // Reading: no url means not set up; no password reads as empty.
    EXPECT_FALSE(streamerbot::settings_read(J(R"({"password":"x"})")));
    // A missing password is filled in as empty, but one of the wrong type makes the whole document
    // unreadable, as the next case shows.
    EXPECT_EQ(streamerbot::settings_read(J(R"({"url":"ws://a:1"})"))->password, "");
    EXPECT_FALSE(streamerbot::settings_read(J(R"({"url":"ws://a:1","password":5})")));
}

// A client under test with its fake peer. Members are destroyed in reverse order, so io goes
// before the fake and the log capture, which are therefore still there for work that io is
// finishing.
struct BotRig {
    LogCapture log;
    std::unique_ptr<FakeStreamerbot> fake;
    test::IoThreads io;
    std::shared_ptr<StreamerbotHandle> h = streamerbot_new(state_handle_new());
    // The pair is the salt and the challenge that the fake greets with; without it the greeting
    // asks for no password. server_pw is the password the fake accepts.
    explicit BotRig(std::optional<std::pair<std::string, std::string>> auth = std::nullopt, std::string server_pw = {})
        : fake(std::make_unique<FakeStreamerbot>(std::move(auth), std::move(server_pw))) {}
    ~BotRig() { h.reset(); }
    // Kept apart from the constructor so that a test can script the fake first. The settings go in
    // before the client is spawned, so its first attempt already has the fake's address.
    void start(std::string password = {}) {
        h->settings.put_for_tests(streamerbot::Settings{fake->url("/"), std::move(password)});
        boost::asio::co_spawn(io.io(), streamerbot_client(h), boost::asio::detached);
    }
    // Until the client has published the key it is absent, and that reads as not connected.
    bool connected() {
        return h->state->with([](StateTree& t) { return state_get_bool(t, "streamerbot.connected").value_or(false); });
    }
};

TEST(StreamerbotClient, AGreetingWithoutAuthenticationIsAnsweredByTheListRequest) {
    BotRig r;
    r.fake->set_actions(J(R"([{"id":"id1","name":"Raid"}])"));
    r.start();
    // Waiting for the list, and not just for the connection, means that the request has been sent
    // and answered, so raw()[0] exists below.
    ASSERT_TRUE(wait_until([&] { return streamerbot_actions(*r.h).size() == 1; }));
    EXPECT_TRUE(r.connected());
    EXPECT_EQ(r.fake->raw()[0], R"({"id":"list","request":"GetActions"})");
    EXPECT_EQ(r.log.matching("[streamerbot] Connected to Streamer.bot.").size(), 1u);

    auto ok = r.io.run(streamerbot_run_verb(r.h, "streamerbot.run", J(R"({"action":"id1"})")));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.fake->raw().back(), R"({"action":{"id":"id1"},"id":"deck:0","request":"DoAction"})");
    struct Case {
        FakeStreamerbot::Verb mode;
        std::string_view text;
    };
    const Case cases[] = {
        {FakeStreamerbot::Verb::Error, "Streamer.bot refused the action: Action is disabled"},
        {FakeStreamerbot::Verb::NoReason, "Streamer.bot refused the action: no reason given"},
    };
    for (const Case& c : cases) {
        r.fake->set_verb(c.mode);
        auto failed = r.io.run(streamerbot_run_verb(r.h, "streamerbot.run", J(R"({"name":"Raid"})")));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.text);
    }
    // The ids count up by one for each verb sent: deck:0 for the success, deck:1 and deck:2 for
    // the two refusals. A refused verb uses up its id too.
    EXPECT_EQ(J(r.fake->raw().back())["id"], "deck:2");
}

// An action named with an emoji cut in half (as a script's JSON writer
// leaves it) is read with U+FFFD in its place; the list is not lost.
TEST(StreamerbotClient, AnActionNameCutInsideAnEmojiKeepsTheList) {
    BotRig r;
    // PARTY marks where the broken escape goes; it is swapped in the outgoing text because half a
    // surrogate pair is not valid text to build the JSON from. The second entry has it in "note",
    // a member that the list doesn't keep, and must survive as well.
    r.fake->set_actions(J(R"([{"id":"id1","name":"Raid PARTY"},{"id":"id2","name":"Hype","note":"PARTY"}])"));
    r.fake->rewrite([](std::string t) {
        // The position isn't moved on after a replacement. The loop still ends, because the
        // inserted escape doesn't contain PARTY.
        for (std::size_t at = 0; (at = t.find("PARTY", at)) != std::string::npos;) t.replace(at, 5, R"(\ud83c)");
        return t;
    });
    r.start();
    ASSERT_TRUE(wait_until([&] { return streamerbot_actions(*r.h).size() == 2; }));
    // The three bytes are U+FFFD in UTF-8.
    EXPECT_EQ(streamerbot_actions(*r.h)[0].name, "Raid \xEF\xBF\xBD");
}

// A message longer than the host takes ends the connection with a status
// that says so once, with its size and the limit, and the next attempt waits
// the long back-off, not the doubled one; a settings save tries at once.
TEST(StreamerbotClient, AMessageTooBigIsToldOnceAndNotRetriedSoon) {
    BotRig r;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    const std::string head = R"({"id":"list","actions":[],"note":")";
    // The filler makes the message exactly one byte longer than the limit. The head is 34 bytes
    // and the closing quote and brace are 2, so 16,777,217 - 34 - 2 leaves 16,777,181 times "x".
    r.fake->push(head + std::string(kIntegrationMessageLimit + 1 - head.size() - 2, 'x') + R"("})");
    const std::string text = tool_too_big_text("Streamer.bot", WsOversize{kIntegrationMessageLimit + 1, false, kIntegrationMessageLimit});
    // The fake sends it after its answer to the next request (one every 10 s).
    ASSERT_TRUE(wait_until([&] { return r.h->status.get() == text; }, 20s)) << r.h->status.get();
    EXPECT_EQ(text, "Streamer.bot sent a message of 16,777,217 bytes (16.0 MiB), more than the 16,777,216 bytes (16 MiB) "
                    "Morvik Deck takes in one message, so it closed the connection. If Streamer.bot holds very many "
                    "items (entities, scenes, sources, actions), remove those you don't need there. Morvik Deck tries "
                    "again in 5 minutes, or at once when you save these settings.");
    // The status is told a moment before the connection is marked gone.
    EXPECT_TRUE(wait_until([&] { return !r.connected(); }, 2s));
    // The doubled back-off would have tried again after 2 s.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(r.fake->connections(), 1u);
    EXPECT_EQ(r.log.matching("[streamerbot] Streamer.bot sent a message of").size(), 1u);
    // The address is the one already in use, so it is the save itself, and not a changed value,
    // that ends the five-minute wait.
    ASSERT_TRUE(streamerbot_app_set(*r.h, r.fake->url("/"), std::nullopt, false));
    ASSERT_TRUE(wait_until([&] { return r.connected(); }, 3s));
    EXPECT_EQ(r.fake->connections(), 2u);
}

TEST(StreamerbotClient, AGreetingWithAuthenticationIsAnsweredWithTheProof) {
    BotRig r(std::make_pair(std::string("salt=="), std::string("challenge==")), "secret");
    r.start("secret");
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    Json first = J(r.fake->raw()[0]);
    // The password itself is not sent; the proof is worked out from it with the greeting's salt
    // and challenge.
    EXPECT_EQ(first, (Json{{"authentication", ws_auth_response("secret", "salt==", "challenge==")},
                           {"id", "auth"},
                           {"request", "Authenticate"}}));
    // The expected proof above comes from the same helper, so two empty strings would also match.
    // The length rules that out.
    EXPECT_EQ(first["authentication"].get<std::string>().size(), 44u);
    EXPECT_EQ(r.fake->raw()[1], R"({"id":"list","request":"GetActions"})");
    for (const auto& l : r.log.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(StreamerbotClient, PasswordMissingOrRefused) {
    {
        BotRig r(std::make_pair(std::string("s"), std::string("c")), "secret");
        r.start("");
        ASSERT_TRUE(wait_until([&] {
            return r.h->status.get() == "Streamer.bot asks for a password. Paste it in Morvik Deck, under Streamer.bot.";
        }));
        // Without a password the client sends nothing at all, not even a list request or an empty
        // proof.
        EXPECT_TRUE(r.fake->raw().empty());
    }
    {
        BotRig r(std::make_pair(std::string("s"), std::string("c")), "secret");
        r.start("wrong");
        ASSERT_TRUE(wait_until([&] {
            return r.h->status.get() ==
                   "Streamer.bot refused the password. Check it under Servers/Clients, WebSocket Server.";
        }));
        // The status is told a moment before the connection is marked gone.
        EXPECT_TRUE(wait_until([&] { return !r.connected(); }, 2s));
    }
}

TEST(StreamerbotClient, ActionsAreReadAgainEveryTenSeconds) {
    BotRig r;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    auto lists = [&] {
        size_t n = 0;
        for (const auto& m : r.fake->raw()) n += m == R"({"id":"list","request":"GetActions"})";
        return n;
    };
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return lists() >= 2; }, 12s));
    // The clock starts when the test notices the connection, slightly after the first request went
    // out, so the gap can come out a little under ten seconds.
    auto gap = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(gap, 9500ms);
    EXPECT_LE(gap, 10600ms);
}

TEST(StreamerbotClient, WhileNotSetUpConnectedIsFalseAndTheVerbIsNotConnected) {
    test::IoThreads io;
    LogCapture log;
    auto h = streamerbot_new(state_handle_new());
    boost::asio::co_spawn(io.io(), streamerbot_client(h), boost::asio::detached);
    // This waits for the key to exist, whatever its value. Before the client has run there is no
    // key, and a plain read as in BotRig could not tell that from false.
    ASSERT_TRUE(wait_until([&] {
        return h->state->with([](StateTree& t) { return state_get(t, "streamerbot.connected") != nullptr; });
    }));
    EXPECT_EQ(h->status.get(), "Streamer.bot is not set up.");
    auto r = io.run(streamerbot_run_verb(h, "streamerbot.run", J(R"({"action":"x"})")));
    EXPECT_EQ(r.error().display(), "Streamer.bot is not connected");
    EXPECT_TRUE(log.lines().empty());  // the initial status is not logged again
}

TEST(StreamerbotClient, NoAnswerAndGoneAway) {
    BotRig r;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    r.fake->set_verb(FakeStreamerbot::Verb::Never);
    auto t0 = std::chrono::steady_clock::now();
    auto silent = r.io.run(streamerbot_run_verb(r.h, "streamerbot.run", J(R"({"name":"x"})")));
    EXPECT_EQ(silent.error().display(), "Streamer.bot did not answer");
    // The wait for an answer is about three seconds; the bound is a little lower to allow for
    // timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
    // A verb that times out takes its own entry out of pending. Otherwise unanswered verbs would
    // pile up there for as long as the connection lasts.
    EXPECT_EQ(r.h->pending.size(), 0u);
}

}  // namespace
}  // namespace morvik
