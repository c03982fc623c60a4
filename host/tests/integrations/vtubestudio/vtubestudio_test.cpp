// VTube Studio: the settings, the token and the Bench's save, the readers
// and published keys, the verb checks and texts, and the client and verbs
// against a fake VTube Studio on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/vtubestudio/client.hpp"
#include "integrations/vtubestudio/keys.hpp"
#include "integrations/vtubestudio/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/race_points.hpp"
#include "support/tempdir.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::FakeVts;
using test::wait_until;

// Reads one published key from the handle's state. The tests expect the text "absent" for a key
// that was never published and null for one that was withdrawn, so the two cases can be told
// apart.
Json vts_value(VtsHandle& h, std::string_view k) { return test::key_value(*h.state, k); }

// Each row is one id with its settings and the exact text a person would see. The order of the
// checks counts, because only one text comes back.
TEST(VtsVerbs, ChecksNameTheFirstBrokenRule) {
    struct Case {
        std::string_view id;
        Json settings;
        // No value means the settings pass the check.
        std::optional<std::string> error;
    };
    // The rows mark the edges of each rule. A blank model counts as none chosen, and 64 characters
    // pass where 65 fail. The file must end in ".exp3.json" with its leading dot, so ".exp3.json"
    // alone passes and "exp3.json" does not, and either kind of slash is refused. "do" is compared
    // exactly, without trimming or case folding, but a value that isn't text, such as 3, raises no
    // error.
    const Case cases[] = {
        {"vts.hotkey", J("{}"), "choose the hotkey"},
        {"vts.hotkey", Json{{"hotkey", std::string(65, 'h')}}, "that isn't a VTube Studio hotkey"},
        {"vts.hotkey", Json{{"hotkey", std::string(64, 'h')}}, std::nullopt},
        {"vts.model", J(R"({"model":" "})"), "choose the model"},
        {"vts.model", Json{{"model", std::string(65, 'm')}}, "that isn't a VTube Studio model"},
        {"vts.expression", J("{}"), "choose the expression"},
        {"vts.expression", J(R"({"file":"a.exp3.json"})"), std::nullopt},
        {"vts.expression", J(R"({"file":".exp3.json"})"), std::nullopt},
        {"vts.expression", J(R"({"file":"exp3.json"})"), "'exp3.json' isn't an expression file"},
        {"vts.expression", J(R"({"file":"a\\b.exp3.json"})"), "'a\\b.exp3.json' isn't an expression file"},
        {"vts.expression", J(R"({"file":"a/b.exp3.json"})"), "'a/b.exp3.json' isn't an expression file"},
        {"vts.expression", J(R"({"file":"smile.json"})"), "'smile.json' isn't an expression file"},
        {"vts.expression", Json{{"file", std::string(119, 'x') + ".exp3.json"}}, "'" + std::string(119, 'x') + ".exp3.json' isn't an expression file"},
        {"vts.expression", J(R"({"file":"a.exp3.json","do":"On"})"), "'On' is not toggle, on or off"},
        {"vts.expression", J(R"({"file":"a.exp3.json","do":" on"})"), "' on' is not toggle, on or off"},
        {"vts.expression", J(R"({"file":"a.exp3.json","do":3})"), std::nullopt},
        {"vts.wave", J("{}"), "'vts.wave' is not one of VTube Studio's actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(vts_verb_check(c.id, c.settings), c.error) << c.id << c.settings.dump();
    // The longest file name that passes: 118 letters and the 10 characters of ".exp3.json" make
    // 128. The row with 119 letters makes 129 and fails.
    EXPECT_EQ(vts_verb_check("vts.expression", Json{{"file", std::string(118, 'x') + ".exp3.json"}}), std::nullopt);
}

TEST(VtsRequests, FramesAreCompactWithMembersInNameOrder) {
    // The whole text is compared, so a space or a changed member order would fail here. An empty
    // object must stay in the frame as "data":{}.
    EXPECT_EQ(vts_request("mk-models", "AvailableModelsRequest", Json::object()),
              R"({"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","data":{},"messageType":"AvailableModelsRequest","requestID":"mk-models"})");
    EXPECT_EQ(vts_expressions_request(),
              R"({"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","data":{"details":false},"messageType":"ExpressionStateRequest","requestID":"mk-expressions"})");
}

TEST(VtsLists, ReadersPublishersAndPrune) {
    auto h = vts_new(state_handle_new());
    // Four hotkeys go in and three are kept. The one with a blank ID is dropped, the empty name
    // falls back to the type, and " Wave " is trimmed.
    vts_read_hotkeys(*h, J(R"({"modelLoaded":false,"modelName":"X","availableHotkeys":[
        {"hotkeyID":"h1","name":"","type":"ToggleExpression"},{"hotkeyID":" ","name":"skip"},{"hotkeyID":"h2","name":" Wave "},
        {"hotkeyID":"h3","name":"\u0001\u001b","type":"TriggerAnimation"}]})"));
    auto lists = vts_lists(*h);
    ASSERT_EQ(lists.hotkeys.size(), 3u);
    EXPECT_EQ(lists.hotkeys[0].name, "ToggleExpression");
    EXPECT_EQ(lists.hotkeys[1].name, "Wave");
    // A name that shows nothing gets the default an empty one gets.
    EXPECT_EQ(lists.hotkeys[2].name, "TriggerAnimation");
    // The answer names a model "X" but says none is loaded, and the flag wins over the name.
    EXPECT_FALSE(lists.loaded_model);

    // The ID "M1" becomes "m1" in the key, while an entry with an empty ID gets neither a key nor
    // a place in the list.
    vts_publish_models(*h, J(R"({"availableModels":[{"modelID":"","modelName":"skip"},{"modelID":"M1","modelName":"Akari","modelLoaded":true}]})"));
    EXPECT_EQ(vts_value(*h, "vts.model.m1.name"), "Akari");
    EXPECT_EQ(vts_value(*h, "vts.model.m1.loaded"), true);
    EXPECT_EQ(vts_lists(*h).models.size(), 1u);

    // The answer holds 401 expressions: Smile, Blink and e1 to e399. Only the first 300 are kept,
    // which are Smile, Blink and e1 to e298, so e300 never gets a key.
    Json many = Json::array();
    many.push_back({{"file", "Smile.exp3.json"}, {"name", ""}, {"active", true}});
    many.push_back({{"file", "Blink.exp3.json"}, {"name", "\x07\x1b"}});
    for (int i = 1; i < 400; ++i) many.push_back({{"file", "e" + std::to_string(i) + ".exp3.json"}, {"name", "E"}});
    vts_publish_expressions(*h, Json{{"expressions", many}});
    // An empty name is replaced by the file name without ".exp3.json". In the key the file name is
    // in lower case and its dots are underscores.
    EXPECT_EQ(vts_value(*h, "vts.expression.smile_exp3_json.name"), "Smile");
    EXPECT_EQ(vts_value(*h, "vts.expression.smile_exp3_json.active"), true);
    EXPECT_EQ(vts_value(*h, "vts.expression.blink_exp3_json.name"), "Blink");
    EXPECT_EQ(vts_lists(*h).expressions.size(), 300u);
    EXPECT_EQ(vts_value(*h, "vts.expression.e300_exp3_json.name"), "absent");
    // Gone from the next answer: its keys null, for the tick to send.
    vts_publish_expressions(*h, J(R"({"expressions":[{"file":"e1.exp3.json","name":"E"}]})"));
    // A withdrawn key is null and not absent. An expression that is still in the new answer, such
    // as e1, keeps its value.
    EXPECT_TRUE(vts_value(*h, "vts.expression.smile_exp3_json.name").is_null());
    EXPECT_TRUE(vts_value(*h, "vts.expression.smile_exp3_json.active").is_null());
    EXPECT_EQ(vts_value(*h, "vts.expression.e1_exp3_json.name"), "E");
}

// A list is taken only as the answer to a request of it that waits (the
// connection's, or a verb's expressions): a replayed or made-up list
// changes nothing.
TEST(VtsLists, ListsNobodyAskedForAreIgnored) {
    auto h = vts_new(state_handle_new());
    // This context is never run. It only gives the channel its executor, and the requests that the
    // handler queues stay unread.
    boost::asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
    VtsLink link;
    // Hands a frame straight to the message handler, with no socket between. The handler's result
    // is dropped, since the tests judge by the published keys alone.
    auto feed = [&](std::string_view id, std::string_view type, std::string_view data) {
        (void)vts_handle_message(*h, J(FakeVts::frame(id, type, J(data))), tx, link);
    };
    // The ID and the name are the same word, so the keys show which of several answers was taken.
    auto models = [](std::string_view id) {
        return fmt::format(R"({{"availableModels":[{{"modelID":"{}","modelName":"{}"}}]}})", id, id);
    };
    auto expressions = [](std::string_view file) {
        return fmt::format(R"({{"expressions":[{{"file":"{}.exp3.json","name":"{}"}}]}})", file, file);
    };
    feed("mk-models", "AvailableModelsResponse", models("early"));  // before the authentication
    // Set by hand because no client has sent the authentication request here. The answer that
    // follows marks the link as accepted, and from then on the start-up's list requests are
    // waiting for their answers.
    link.auth_asked = true;
    feed("mk-auth", "AuthenticationResponse", R"({"authenticated":true})");
    ASSERT_TRUE(link.accepted);
    feed("mk-models", "AvailableModelsResponse", models("m1"));  // the start-up's request
    feed("mk-models", "AvailableModelsResponse", models("m2"));  // answered already
    EXPECT_EQ(vts_value(*h, "vts.model.early.name"), "absent");
    EXPECT_EQ(vts_value(*h, "vts.model.m1.name"), "m1");
    EXPECT_EQ(vts_value(*h, "vts.model.m2.name"), "absent");

    // The start-up asked for the expressions too, but once: e1 uses up that request and e2 finds
    // none waiting.
    feed("mk-expressions", "ExpressionStateResponse", expressions("e1"));
    feed("mk-expressions", "ExpressionStateResponse", expressions("e2"));
    EXPECT_EQ(vts_value(*h, "vts.expression.e1_exp3_json.name"), "e1");
    EXPECT_EQ(vts_value(*h, "vts.expression.e2_exp3_json.name"), "absent");
    // One verb now waits for the expressions. Its request lets exactly one more answer in, so e3
    // is taken and e4 is ignored.
    h->expressions_asked_by_verbs = 1;
    feed("mk-expressions", "ExpressionStateResponse", expressions("e3"));
    feed("mk-expressions", "ExpressionStateResponse", expressions("e4"));
    EXPECT_EQ(vts_value(*h, "vts.expression.e3_exp3_json.name"), "e3");
    EXPECT_EQ(vts_value(*h, "vts.expression.e4_exp3_json.name"), "absent");
    // An event asks again: its answer is taken.
    feed("", "ModelLoadedEvent", R"({"modelLoaded":true})");
    feed("mk-models", "AvailableModelsResponse", models("m5"));
    EXPECT_EQ(vts_value(*h, "vts.model.m5.name"), "m5");
}

// Runs the verb without a connection. The test holds the receiving end of the sender's channel and
// a second thread plays VTube Studio by answering the pending request.
TEST(VtsVerbs, AnExpressionWhoseKeyIsAbsentTurnsOnAndOnIsSentEvenWhenOn) {
    test::IoThreads io;
    auto h = vts_new(state_handle_new());
    auto [tx, rx] = make_unbounded_channel<std::string>(io.io().get_executor());
    h->sender.set(tx);
    // The list is filled by hand, as no connection has read one from VTube Studio.
    h->lists.with([](VtsLists& l) { l.expressions.push_back({"smile.exp3.json", "Smile"}); });
    // The replier has to be on its own thread, because the test's thread is busy running the verb
    // until the answer comes. It waits for one pending request and then tries the IDs from
    // mk-run-1 to mk-run-9, since the number goes up with each run and the four cases share one
    // handle.
    auto answer = [&] {
        return std::thread([&] {
            wait_until([&] { return h->pending.size() == 1; }, 2s);
            for (int n = 1; n < 10; ++n)
                if (auto w = h->pending.take("mk-run-" + std::to_string(n))) w->send(J(R"({"messageType":"ExpressionActivationResponse"})"));
        });
    };
    struct Case {
        std::string_view settings;
        Json key;  // "absent": no key
        bool active;
    };
    // The case without a key has to come first: the later cases publish the key on the same
    // handle, and it stays there. With the key true, "toggle" sends false, but "on" still sends
    // true. In the same way "off" is sent although the key already says false.
    const Case cases[] = {
        {R"({"file":"smile.exp3.json"})", "absent", true},
        {R"({"file":"smile.exp3.json","do":"toggle"})", true, false},
        {R"({"file":"smile.exp3.json","do":"on"})", true, true},
        {R"({"file":"smile.exp3.json","do":"off"})", false, false},
    };
    for (const Case& c : cases) {
        // The word "absent" is only a mark for this loop. Publishing it would create the key that
        // the first case needs to be without.
        if (c.key != "absent") state_publish_locked(*h->state, "vts.expression.smile_exp3_json.active", c.key);
        std::thread replier = answer();
        ASSERT_TRUE(io.run(vts_run_verb(h, "vts.expression", J(c.settings)))) << c.settings;
        replier.join();
        std::optional<std::string> f;
        // Nothing is waited for here. The activation must already be in the channel when the
        // verb's run returns, followed by the new request for the expressions.
        ASSERT_EQ(rx.try_receive(f), TryReceive::value);
        EXPECT_EQ(J(*f)["data"]["active"], c.active) << c.settings;
        ASSERT_EQ(rx.try_receive(f), TryReceive::value);  // the expressions are read again at once
        EXPECT_EQ(*f, vts_expressions_request());
    }
}

// A handle with a settings file but no client. The handle saves through data.path(), where block()
// makes writes fail, while the tests read the result through data.real(). The members depend on
// their order: the folder wraps dir, and file is derived from the folder.
struct SetupRig {
    TempDir dir;
    test::BlockableFolder data{dir.path()};
    std::shared_ptr<VtsHandle> h = vts_new(state_handle_new());
    std::filesystem::path file = data.real() / "vtubestudio.json";
    // The file does not exist yet, so every test with this rig starts without a setup.
    SetupRig() { vts_load(*h, data.path() / "vtubestudio.json"); }
    // Gives nothing both when the file can't be read and when its content isn't valid settings.
    std::optional<vtubestudio::Settings> on_disk() {
        auto doc = settings_file_json(file);
        if (!doc) return std::nullopt;
        auto read = vtubestudio::settings_read(*doc);
        if (!read) return std::nullopt;
        return *read;
    }
};

TEST(VtsSetup, SaveKeepsTheTokenAndOnlyASuccessfulSaveClearsTheRefusal) {
    SetupRig s;
    // With no address given and nothing saved before, the default address is used and the token is
    // empty.
    ASSERT_TRUE(vts_app_set(*s.h, std::nullopt, false));
    EXPECT_EQ(s.on_disk(), (vtubestudio::Settings{"ws://127.0.0.1:8001", ""}));
    EXPECT_EQ(vts_app_info(*s.h)["has_password"], false);
    vts_keep_token(*s.h, "tok");
    // The bare host is completed with the scheme and port 8001. The token kept before must survive
    // a change of address.
    ASSERT_TRUE(vts_app_set(*s.h, "10.0.0.5", false));
    EXPECT_EQ(s.on_disk(), (vtubestudio::Settings{"ws://10.0.0.5:8001", "tok"}));
    EXPECT_EQ(vts_app_set(*s.h, "ftp://x", false).error().message(), "VTube Studio's address looks like ws://127.0.0.1:8001");

    // The refusal is set by hand, as if VTube Studio had said no. With the folder blocked the save
    // fails, and then the refusal, the revision and the address must all stay as they were.
    s.h->denied = true;
    const uint64_t rev = s.h->revision;
    s.data.block();
    EXPECT_FALSE(vts_app_set(*s.h, "127.0.0.1:8002", false));
    EXPECT_TRUE(s.h->denied);
    EXPECT_EQ(s.h->revision, rev);
    EXPECT_EQ(s.h->settings.copy()->url, "ws://10.0.0.5:8001");
    // A granted token whose save fails serves this run; the log names the
    // write's error and never the token.
    LogCapture log;
    // The write fails, but the new token is used from memory.
    vts_keep_token(*s.h, "fresh-secret");
    EXPECT_EQ(s.h->settings.copy()->token, "fresh-secret");
    auto lines = log.matching("[vtubestudio] couldn't save the token: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("fresh-secret"), std::string::npos);
    s.data.unblock();
    // The file still holds the token from the last write that succeeded, so memory and disk differ
    // at this point.
    EXPECT_EQ(s.on_disk()->token, "tok");

    // The first save that succeeds clears the refusal and raises the revision by exactly one.
    // Neither the failed save nor the token kept in between has moved it.
    ASSERT_TRUE(vts_app_set(*s.h, "127.0.0.1:8002", false));
    EXPECT_FALSE(s.h->denied);
    EXPECT_EQ(s.h->revision, rev + 1);
    // The Bench's information is checked as whole text, so the token can't appear under any
    // member.
    EXPECT_EQ(vts_app_info(*s.h).dump().find("fresh-secret"), std::string::npos);

    std::filesystem::remove(s.file);
    // A folder with something in it takes the file's place, so the file system refuses to remove
    // it. The removal reports its failure, yet the setup is gone from memory and the address shown
    // is the default again.
    std::filesystem::create_directories(s.file / "x");
    EXPECT_FALSE(vts_app_set(*s.h, std::nullopt, true));
    EXPECT_FALSE(vts_set_up(*s.h));
    EXPECT_EQ(vts_app_info(*s.h)["url"], "ws://127.0.0.1:8001");
    // Without settings a token is not kept.
    vts_keep_token(*s.h, "x");
    EXPECT_FALSE(vts_set_up(*s.h));
}

// A token answer that brings the token already saved writes nothing; a new
// one is written (and here, with the folder blocked, fails and says so).
TEST(VtsSetup, OnlyAChangedTokenIsWritten) {
    SetupRig s;
    // Settings must exist first, because a token is not kept without them.
    ASSERT_TRUE(vts_app_set(*s.h, std::nullopt, false));
    vts_keep_token(*s.h, "tok");
    EXPECT_EQ(s.on_disk()->token, "tok");
    // With the folder blocked, an attempt to write shows as a log line. No line after "tok" comes
    // again therefore means that no write was tried.
    s.data.block();
    LogCapture log;
    vts_keep_token(*s.h, "tok");
    EXPECT_TRUE(log.matching("couldn't save the token").empty());
    vts_keep_token(*s.h, "new");
    EXPECT_EQ(log.matching("couldn't save the token").size(), 1u);
    s.data.unblock();
}

// A real client against the fake server. Members are destroyed in reverse order, so the io threads
// go before the fake and the folder, and the log capture, declared first, is there from the
// beginning to the end.
struct VtsRig {
    LogCapture log;
    TempDir dir;
    FakeVts fake;
    test::IoThreads io;
    std::shared_ptr<VtsHandle> h = vts_new(state_handle_new());
    std::filesystem::path file = dir.path() / "vtubestudio.json";
    // The file is written before the client starts, since the client takes the fake's address and
    // the token from it. An empty token makes it ask for one. A test must set up the fake's
    // answers before this call, as the client connects on its own afterwards.
    void start(std::string token) {
        vault_save(file, vtubestudio::settings_text({fake.url(), std::move(token)}));
        vts_start(h, file, io.io().get_executor());
    }
    // Before the key is published the comparison is simply false, so this can be polled from the
    // start.
    bool connected() { return vts_value(*h, "vts.connected") == true; }
    std::optional<vtubestudio::Settings> on_disk() {
        auto doc = settings_file_json(file);
        if (!doc) return std::nullopt;
        auto read = vtubestudio::settings_read(*doc);
        if (!read) return std::nullopt;
        return *read;
    }
};

TEST(VtsClient, WithoutATokenItAsksThenSavesAndUsesTheGrantedOne) {
    VtsRig r;
    r.fake.set_hotkeys(J(R"([{"hotkeyID":"hk1","name":"Wave"}])"));
    r.fake.set_expressions(J(R"([{"file":"smile.exp3.json","name":"Smile","active":false}])"));
    r.fake.set_models(J(R"([{"modelID":"m1","modelName":"Akari","modelLoaded":true}])"));
    r.start("");
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    // The first two frames have a fixed order: the request for a token, then the authentication
    // with the token just granted.
    auto raw = r.fake.raw();
    EXPECT_EQ(raw[0], R"({"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","data":{"pluginDeveloper":"Morvik","pluginName":"Morvik Deck"},"messageType":"AuthenticationTokenRequest","requestID":"mk-token"})");
    EXPECT_EQ(J(raw[1])["data"]["authenticationToken"], "granted-token");
    EXPECT_EQ(r.log.matching("[vtubestudio] VTube Studio is asking whether Morvik Deck may control it. Click Allow there.").size(), 1u);
    EXPECT_EQ(r.on_disk()->token, "granted-token");
    // Every captured line is searched, since the token must not reach the log in any message.
    for (const auto& l : r.log.lines()) EXPECT_EQ(l.find("granted-token"), std::string::npos) << l;
    ASSERT_TRUE(wait_until([&] { return vts_value(*r.h, "vts.expression.smile_exp3_json.active") == false; }));
    // The lists are asked for one after another without waiting: the
    // expressions' answer can be read before the fake has read "mk-models".
    ASSERT_TRUE(wait_until([&] { return r.fake.frames().size() >= 7; }));
    std::vector<std::string> ids;
    for (const Json& f : r.fake.frames()) ids.push_back(f["requestID"]);
    // This has to stop the test when there are too few frames, because the ranges below run up to
    // the seventh.
    ASSERT_GE(ids.size(), 7u);
    // Frames 0 and 1 are the token and the authentication, so frames 2 to 6 are the start-up: two
    // subscriptions and then the three lists.
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.begin() + 7),
              (std::vector<std::string>{"mk-sub-ModelLoadedEvent", "mk-sub-HotkeyTriggeredEvent", "mk-hotkeys",
                                        "mk-expressions", "mk-models"}));

    // "vts.expression" without "do": its key says off, so it turns on.
    ASSERT_TRUE(wait_until([&] { return vts_lists(*r.h).hotkeys.size() == 1; }));
    ASSERT_TRUE(r.io.run(vts_run_verb(r.h, "vts.expression", J(R"({"file":"smile.exp3.json"})"))));
    // The verbs number their requests from 1, so the first run is mk-run-1 and the hotkey after it
    // is mk-run-2.
    auto sent = r.fake.wait_frame([](const Json& f) { return f["requestID"] == "mk-run-1"; });
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["data"], J(R"({"active":true,"expressionFile":"smile.exp3.json"})"));
    // A hotkey named by its name goes out with that name.
    ASSERT_TRUE(r.io.run(vts_run_verb(r.h, "vts.hotkey", J(R"({"hotkey":"Wave"})"))));
    sent = r.fake.wait_frame([](const Json& f) { return f["requestID"] == "mk-run-2"; });
    EXPECT_EQ((*sent)["data"], J(R"({"hotkeyID":"Wave"})"));

    struct Case {
        FakeVts::Verb mode;
        std::string_view text;
    };
    const Case cases[] = {
        {FakeVts::Verb::Refuse, "VTube Studio refused ModelLoadRequest: Hotkey not found"},
        {FakeVts::Verb::RefuseNoMessage, "VTube Studio refused ModelLoadRequest: no reason given"},
        {FakeVts::Verb::Never, "VTube Studio did not answer"},
    };
    // The model "m1" is in the list, so the request really goes out and the text depends on the
    // fake's answer alone. In the last case it comes from the verb's own time limit.
    for (const Case& c : cases) {
        r.fake.set_verb(c.mode);
        auto failed = r.io.run(vts_run_verb(r.h, "vts.model", J(R"({"model":"m1"})")));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.text);
    }
    // The fake is still set never to answer verbs, so these texts can't come from a reply: the
    // check against the lists stops the verb first. The text uses the saved name when there is
    // one, here "Old model", and otherwise the hotkey's own value, "Jump".
    auto stale = r.io.run(vts_run_verb(r.h, "vts.model", J(R"({"model":"m9","name":"Old model"})")));
    EXPECT_EQ(stale.error().display(), "Old model isn't in VTube Studio now. Pick another in Morvik Deck on your PC.");
    stale = r.io.run(vts_run_verb(r.h, "vts.hotkey", J(R"({"hotkey":"Jump"})")));
    EXPECT_EQ(stale.error().display(),
              "Jump isn't on the model loaded in VTube Studio. Load its model, or pick another in Morvik Deck on your PC.");
}

// A save from the Bench that falls between the client's reading of the
// settings and of their revision: the client ends up on the new address,
// never on the old one for the whole connection.
TEST(VtsClient, ASaveBetweenTheSettingsAndTheirRevisionIsFollowed) {
    MORVIK_NEED_RACE_POINTS();
    VtsRig r;
    test::RacePointsReleased released;  // before the rig goes: no thread stays held
    auto& points = test::RacePoints::get();
    FakeVts moved;
    // The hold must be in place before the client starts, or its first reading of the settings
    // would go past it.
    points.hold("vtubestudio.settings_read", 1);
    r.start("");
    ASSERT_TRUE(points.wait_held("vtubestudio.settings_read"));
    // The client is held with the old settings in hand while this save raises the revision, which
    // is exactly the gap the test is about.
    ASSERT_TRUE(vts_app_set(*r.h, moved.url(), false));
    points.release("vtubestudio.settings_read");
    // Being connected is not enough, as the old fake would grant a token too. A connection at the
    // new address must be there as well. The client may visit the old address first, hence the
    // long limit.
    ASSERT_TRUE(wait_until([&] { return moved.connections() >= 1 && r.connected(); }, 10s))
        << "connections at the old address: " << r.fake.connections();
}

TEST(VtsClient, ARefusalParksTheClientUntilTheSetupIsSavedAgain) {
    VtsRig r;
    r.fake.set_token(FakeVts::Token::Refuse);
    r.start("");
    ASSERT_TRUE(wait_until([&] {
        return r.h->status.get() == "VTube Studio said no. Click Ask again here, then Allow in VTube Studio.";
    }));
    // VTube Studio's own words are logged, escaped.
    EXPECT_EQ(r.log.matching("[vtubestudio] User has denied API access for your plugin.").size(), 1u);
    EXPECT_TRUE(vts_app_info(*r.h)["denied"]);
    // Long enough for a client that retried by itself to show a second connection.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(r.fake.connections(), 1u);
    r.fake.set_token(FakeVts::Token::Grant);
    // The address is not changed. The save alone clears the refusal and sets the client going,
    // which makes exactly one more connection.
    ASSERT_TRUE(vts_app_set(*r.h, std::nullopt, false));
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    EXPECT_EQ(r.fake.connections(), 2u);
}

TEST(VtsClient, ARejectedTokenIsForgottenAndAskedForAgainOnTheSameConnection) {
    VtsRig r;
    // The fake accepts only "new-token", so the saved "revoked" is turned down and the client has
    // to ask for another.
    r.fake.set_accepted("new-token");
    r.fake.set_token(FakeVts::Token::Grant, "new-token");
    r.start("revoked");
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    EXPECT_EQ(r.fake.connections(), 1u);
    auto ids = r.fake.frames();
    // The saved token is tried first, then a new one is requested, then the new one is tried. A
    // single connection carries all three frames.
    EXPECT_EQ(ids[0]["requestID"], "mk-auth");
    EXPECT_EQ(ids[1]["requestID"], "mk-token");
    EXPECT_EQ(ids[2]["data"]["authenticationToken"], "new-token");
    EXPECT_EQ(r.on_disk()->token, "new-token");
}

// The granted token is taken without its surrounding white space: saved and
// sent as the token itself.
TEST(VtsClient, AGrantedTokenIsTakenTrimmed) {
    VtsRig r;
    // The fake accepts only the trimmed token, so getting connected proves what was sent, and the
    // file proves what was saved.
    r.fake.set_accepted("new-token");
    r.fake.set_token(FakeVts::Token::Grant, " \tnew-token \n");
    r.start("");
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    EXPECT_EQ(r.on_disk()->token, "new-token");
}

TEST(VtsClient, AnEmptyTokenEndsTheConnection) {
    VtsRig r;
    r.fake.set_token(FakeVts::Token::Empty);
    r.start("");
    ASSERT_TRUE(wait_until([&] { return r.h->status.get() == "VTube Studio sent no token."; }));
    // The status is told a moment before the connection is marked gone.
    EXPECT_TRUE(wait_until([&] { return !r.connected(); }, 2s));
}

TEST(VtsClient, ExpressionsArePolledEveryTwoSecondsAndEventsAreFollowed) {
    VtsRig r;
    r.fake.set_accepted("tok");
    r.start("tok");
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    // Counts the frames the fake has received so far with this request ID.
    auto count = [&](std::string_view id) {
        size_t n = 0;
        for (const Json& f : r.fake.frames()) n += f["requestID"] == id;
        return n;
    };
    auto t0 = std::chrono::steady_clock::now();
    // The first request belongs to the start-up, so the second one is the first poll. The clock
    // starts when the test notices the connection, a little after the client does, so the lower
    // bound is under two seconds.
    ASSERT_TRUE(wait_until([&] { return count("mk-expressions") >= 2; }, 4s));
    auto gap = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(gap, 1700ms);
    EXPECT_LE(gap, 2500ms);
    r.fake.push(FakeVts::frame("", "ModelLoadedEvent", J(R"({"modelLoaded":true})")));
    // Taken after the push, which still works because the fake sends pushed frames only after the
    // next poll.
    size_t models = count("mk-models");
    ASSERT_TRUE(wait_until([&] { return count("mk-models") > models; }, 4s));
}

// A flood of events queues one request of each list at a time, and answers
// nobody asked for (a repeated authentication, a token never requested)
// neither redo the start-up nor touch the settings file.
TEST(VtsClient, AFloodOfEventsAndAnswersQueuesLittleAndWritesNothing) {
    VtsRig r;
    r.fake.set_accepted("tok");
    r.start("tok");
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    // The models are the last list of the start-up, so after this frame the start-up adds nothing
    // to the counts.
    ASSERT_TRUE(r.fake.wait_frame([](const Json& f) { return f["requestID"] == "mk-models"; }));
    // A save that puts a new file in place of the old one changes the inode even when the text is
    // the same, which comparing the content would not show. A file that is gone gives 0.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(r.file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t first = inode();
    auto count = [&](std::string_view id) {
        size_t n = 0;
        for (const Json& f : r.fake.frames()) n += f["requestID"] == id;
        return n;
    };
    const size_t expressions = count("mk-expressions");
    for (int i = 0; i < 300; ++i) r.fake.push(FakeVts::frame("", "HotkeyTriggeredEvent", J(R"({"hotkeyID":"h"})")));
    // These answers have the right IDs but no request waits for them. The second brings a
    // different token, "tok2", so taking it would show in the file.
    for (int i = 0; i < 20; ++i) {
        r.fake.push(FakeVts::frame("mk-auth", "AuthenticationResponse", J(R"({"authenticated":true})")));
        r.fake.push(FakeVts::frame("mk-token", "AuthenticationTokenResponse", J(R"({"authenticationToken":"tok2"})")));
    }
    r.fake.push(FakeVts::frame("", "ModelLoadedEvent", J(R"({"modelLoaded":true})")));
    const size_t models = count("mk-models");
    // The pushes go out in order after the next poll; the last one asks for the models.
    ASSERT_TRUE(wait_until([&] { return count("mk-models") > models; }, 5s));
    // The poll's, one for the flood, one more after its answer, perhaps the next poll's.
    EXPECT_LE(count("mk-expressions") - expressions, 4u);
    // One authentication and one subscription in all: the repeated answers did not start the
    // start-up again.
    EXPECT_EQ(count("mk-auth"), 1u);
    EXPECT_EQ(count("mk-sub-HotkeyTriggeredEvent"), 1u);
    EXPECT_EQ(r.on_disk()->token, "tok");
    EXPECT_EQ(inode(), first);
    EXPECT_TRUE(r.connected());
}

}  // namespace
}  // namespace morvik
