// Streamlabs Desktop: the settings and the Bench's save, the readers and
// published keys, the verb checks and the verbs over a connection whose
// queue and replies the test plays itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/vault.hpp"
#include "deck/deck_names.hpp"
#include "hub/hub.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/streamlabs/keys.hpp"
#include "integrations/streamlabs/verbs.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/tempdir.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::IoThreads;

// Null means that the tree has no such key, which is different from a key that holds a JSON null.
// The pointer leads into the tree, so these tests just compare it with nullptr and don't read
// through it.
const Json* key(StreamlabsHandle& h, std::string_view k) {
    return h.state->with([&](StateTree& t) -> const Json* { return state_get(t, k); });
}
// Tells apart the two ways of being gone: a key that isn't in the tree reads as the text "absent",
// and one that has been cleared but not yet dropped reads as null.
Json value(StreamlabsHandle& h, std::string_view k) { return test::key_value(*h.state, k); }

TEST(StreamlabsVerbs, ChecksNameTheFirstBrokenRule) {
    struct Case {
        std::string_view id;
        std::string_view settings;
        std::optional<std::string_view> error;
    };
    // A missing "do" or one that isn't text passes, but a text must match a listed word exactly,
    // so "Start" fails. "save" belongs to the replay buffer alone. Quotes, brackets, backslashes
    // and control characters are refused in ids; a source's id is later placed between quotes in
    // AudioSource["..."], where they would break the name.
    const Case cases[] = {
        {"slobs.stream", "{}", std::nullopt},
        {"slobs.stream", R"({"do":"start"})", std::nullopt},
        {"slobs.stream", R"({"do":"pause"})", "'pause' is not one of toggle, start, stop"},
        {"slobs.record", R"({"do":"save"})", "'save' is not one of toggle, start, stop"},
        {"slobs.record", R"({"do":7})", std::nullopt},
        {"slobs.replay", R"({"do":"save"})", std::nullopt},
        {"slobs.replay", R"({"do":"Start"})", "'Start' is not one of toggle, start, stop, save"},
        {"slobs.mute", "{}", "choose the audio source"},
        {"slobs.mute", R"({"source":"  "})", "choose the audio source"},
        {"slobs.mute", R"({"source":"a[b"})", "that isn't a Streamlabs audio source"},
        {"slobs.mute", R"({"source":"a\"b"})", "that isn't a Streamlabs audio source"},
        {"slobs.mute", R"({"source":"a\u0085b"})", "that isn't a Streamlabs audio source"},
        {"slobs.mute", R"({"source":"mic","do":"off"})", "'off' is not one of toggle, mute, unmute"},
        {"slobs.mute", R"({"source":" mic ","do":"unmute"})", std::nullopt},
        {"slobs.scene", "{}", "choose the scene"},
        {"slobs.scene", R"({"scene":"a\\b"})", "that isn't a Streamlabs scene"},
        {"slobs.scene", R"({"scene":"scene_1"})", std::nullopt},
        {"slobs.pause", "{}", "'slobs.pause' is not one of Streamlabs' actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(streamlabs_verb_check(c.id, J(c.settings)), c.error) << c.id << " " << c.settings;
    // An id may have 128 characters. This one has 129 and fails; dropping its first character
    // below gives the longest that passes.
    std::string long_id(129, 'a');
    EXPECT_EQ(streamlabs_verb_check("slobs.scene", Json{{"scene", long_id}}), "that isn't a Streamlabs scene");
    EXPECT_EQ(streamlabs_verb_check("slobs.scene", Json{{"scene", long_id.substr(1)}}), std::nullopt);
}

TEST(StreamlabsRequests, FramesAreCompactWithMembersInNameOrder) {
    EXPECT_EQ(streamlabs_scenes_request(),
              R"({"id":2,"jsonrpc":"2.0","method":"getScenes","params":{"args":[],"resource":"ScenesService"}})");
    // The resource name holds quotes of its own, which have to be escaped again inside the JSON
    // text.
    EXPECT_EQ(streamlabs_rpc_request(101, "setMuted", "AudioSource[\"m\"]", Json::array({true})),
              R"({"id":101,"jsonrpc":"2.0","method":"setMuted","params":{"args":[true],"resource":"AudioSource[\"m\"]"}})");
}

TEST(StreamlabsLists, ReadersKeepWhatTheRulesAllow) {
    // With the long id added below there are seven entries, and three are kept: s1, s2 and s3. Ids
    // with a bracket or a quote, a missing id and one of 129 characters are dropped. Outer spaces
    // are trimmed from ids and names, and a name with nothing visible in it becomes "Scene".
    Json scenes = J(R"([
        {"id":"s1","name":"  "},
        {"id":"bad[id","name":"X"},
        {"id":"q\"x","name":"X"},
        {"name":"no id"},
        {"id":" s2 ","name":" Main "},
        {"id":"s3","name":"\u0007 \u001b"}
    ])");
    scenes.push_back({{"id", std::string(129, 'x')}, {"name", "long"}});
    auto h = streamlabs_new(state_handle_new());
    streamlabs_publish_scenes(*h, scenes);
    auto lists = streamlabs_lists(*h);
    ASSERT_EQ(lists.scenes.size(), 3u);
    EXPECT_EQ(lists.scenes[0].name, "Scene");
    EXPECT_EQ(lists.scenes[1].id, "s2");
    EXPECT_EQ(lists.scenes[2].name, "Scene");
    EXPECT_EQ(value(*h, "slobs.scene.s2.name"), "Main");

    Json many = Json::array();
    // The 301st entry is id300, so with room for 300 it is the one left out and must not get a
    // key. The names of 70 characters are cut to 64.
    for (int i = 0; i < 301; ++i) many.push_back({{"id", "id" + std::to_string(i)}, {"name", std::string(70, 'n')}});
    streamlabs_publish_scenes(*h, many);
    lists = streamlabs_lists(*h);
    ASSERT_EQ(lists.scenes.size(), 300u);
    EXPECT_EQ(lists.scenes[0].name.size(), 64u);
    EXPECT_EQ(key(*h, "slobs.scene.id300.name"), nullptr);

    streamlabs_publish_sources(*h, J(R"([{"sourceId":"m1","muted":true},{"sourceId":"m2","name":"Desk","muted":"yes"}])"));
    EXPECT_EQ(value(*h, "slobs.input.m1.name"), "");
    EXPECT_EQ(value(*h, "slobs.input.m1.muted"), true);
    EXPECT_EQ(value(*h, "slobs.input.m2.muted"), false);
}

TEST(StreamlabsLists, GoneItemsAreClearedOnceAndActiveSceneFollows) {
    auto h = streamlabs_new(state_handle_new());
    // The ids "A" and "a" both reduce to the segment "a". Without a rule for this the two scenes
    // would overwrite each other's keys.
    streamlabs_publish_scenes(*h, J(R"([{"id":"A","name":"Intro"},{"id":"a","name":"Lower"},{"id":"b","name":"Game"}])"));
    // Two ids, one slug: the id that is its own slug keeps it, the other
    // gets a tagged one.
    const std::string upper_a = "slobs.scene." + key_segment("A", true);
    EXPECT_EQ(value(*h, "slobs.scene.a.name"), "Lower");
    EXPECT_EQ(value(*h, upper_a + ".name"), "Intro");
    // Making one scene active also publishes false for the other listed ones, so exactly one of
    // the three is live.
    streamlabs_set_active_scene(*h, "A");
    EXPECT_EQ(value(*h, upper_a + ".live"), true);
    EXPECT_EQ(value(*h, "slobs.scene.a.live"), false);
    EXPECT_EQ(value(*h, "slobs.scene.b.live"), false);
    // An active id that isn't in the list still gets a live key, with its name reduced to
    // "not_listed", and the scene that was live before is turned off.
    streamlabs_set_active_scene(*h, "Not Listed");
    EXPECT_EQ(value(*h, "slobs.scene.not_listed.live"), true);
    EXPECT_EQ(value(*h, upper_a + ".live"), false);
    // Switching among ids never listed keeps one such key live, not one each.
    for (int i = 0; i < 100; ++i) streamlabs_set_active_scene(*h, "new" + std::to_string(i));
    // Cleared keys stay in the tree as nulls until this call drops them. The test has no tick
    // running, so it makes the call itself.
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    EXPECT_EQ(value(*h, "slobs.scene.new99.live"), true);
    EXPECT_EQ(key(*h, "slobs.scene.new98.live"), nullptr);
    EXPECT_EQ(key(*h, "slobs.scene.not_listed.live"), nullptr);
    // Three listed scenes with a name and a live key each make six, and new99's live key is the
    // seventh. Without the clean-up the hundred switches would have left a hundred keys.
    EXPECT_EQ(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "slobs.scene.").size(); }), 7u);
    // Going back to a listed scene retires the key of the unlisted one as well, so nothing is left
    // over from it.
    streamlabs_set_active_scene(*h, "b");
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    EXPECT_EQ(key(*h, "slobs.scene.new99.live"), nullptr);
    EXPECT_EQ(value(*h, "slobs.scene.b.live"), true);

    streamlabs_publish_scenes(*h, J(R"([{"id":"b","name":"Game"}])"));
    // The keys of a scene that has gone are first set to null instead of being removed, so that
    // whoever follows them is told.
    EXPECT_TRUE(value(*h, "slobs.scene.a.name").is_null());
    EXPECT_TRUE(value(*h, "slobs.scene.a.live").is_null());
    // Once the tick has sent the nulls, the gone scene's keys leave.
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    // Publishing the same list again must not bring the dropped keys back as new nulls; a gone
    // scene is cleared once.
    streamlabs_publish_scenes(*h, J(R"([{"id":"b","name":"Game"}])"));
    EXPECT_TRUE(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "slobs.scene.a.").empty(); }));
    // An answer that is not a list empties the list and clears every key.
    streamlabs_publish_scenes(*h, J(R"({"oops":1})"));
    EXPECT_TRUE(value(*h, "slobs.scene.b.name").is_null());
    EXPECT_TRUE(streamlabs_lists(*h).scenes.empty());
}

// ---- the Bench's save ----

struct Saved {
    TempDir dir;
    std::shared_ptr<StreamlabsHandle> h = streamlabs_new(state_handle_new());
    std::filesystem::path file = dir.path() / "streamlabs.json";
    Saved() { h->settings.start_once(file, streamlabs::settings_read); }
    // Reads the file afresh instead of trusting memory. A missing file and one that can't be read
    // both give nullopt, which compares directly with what settings.copy() returns.
    std::optional<streamlabs::Settings> on_disk() {
        auto doc = settings_file_json(file);
        if (!doc) return std::nullopt;
        auto read = streamlabs::settings_read(*doc);
        if (!read) return std::nullopt;
        return *read;
    }
};

// Only answers to the connection's own list requests are applied, one per
// request: a peer replaying or making up lists changes nothing.
TEST(StreamlabsLists, ListsNobodyAskedForAreIgnored) {
    auto h = streamlabs_new(state_handle_new());
    boost::asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
    // The link holds what belongs to one connection: whether the token was accepted and which
    // lists are still owed. The handle outlives it.
    StreamlabsLink link;
    auto feed = [&](std::string_view text) { (void)streamlabs_handle_message(*h, J(text), tx, link); };
    // The answers carry the ids of the requests they belong to, 2 for scenes and 5 for sources.
    // The doubled braces are fmt's way of writing a single one.
    auto scenes = [](std::string_view id) {
        return fmt::format(R"({{"id":2,"jsonrpc":"2.0","result":[{{"id":"{}","name":"{}"}}]}})", id, id);
    };
    auto sources = [](std::string_view id) {
        return fmt::format(R"({{"id":5,"jsonrpc":"2.0","result":[{{"sourceId":"{}","name":"{}"}}]}})", id, id);
    };
    feed(scenes("early"));  // before the token is accepted
    // Accepting the token starts the first reads, so from here one answer to each of them is owed.
    // That is why s1 and i1 are taken and s2 and i2 are not.
    feed(R"({"id":1,"jsonrpc":"2.0","result":true})");
    ASSERT_TRUE(link.authed);
    feed(scenes("s1"));  // the start-up's request
    feed(scenes("s2"));  // answered already
    EXPECT_EQ(value(*h, "slobs.scene.early.name"), "absent");
    EXPECT_EQ(value(*h, "slobs.scene.s1.name"), "s1");
    EXPECT_EQ(value(*h, "slobs.scene.s2.name"), "absent");

    feed(sources("i1"));
    feed(sources("i2"));
    EXPECT_EQ(value(*h, "slobs.input.i1.name"), "i1");
    EXPECT_EQ(value(*h, "slobs.input.i2.name"), "absent");
    // A mute verb's own getSources is answered too, once.
    h->sources_asked_by_verbs = 1;
    // A verb is given the handle and not the link, so its requests are counted on the handle. The
    // count is 1: i3 uses it up, and i4 finds nothing owed.
    feed(sources("i3"));
    feed(sources("i4"));
    EXPECT_EQ(value(*h, "slobs.input.i3.name"), "i3");
    EXPECT_EQ(value(*h, "slobs.input.i4.name"), "absent");
    // Two requests of the same list, two answers.
    streamlabs_ask(link, tx, kSlobsScenesId);
    // What is owed is counted, not just flagged. With a flag, s5 would settle both requests and s6
    // would be lost.
    streamlabs_ask(link, tx, kSlobsScenesId);
    feed(scenes("s5"));
    EXPECT_EQ(value(*h, "slobs.scene.s5.name"), "s5");
    feed(scenes("s6"));
    EXPECT_EQ(value(*h, "slobs.scene.s6.name"), "s6");
    feed(scenes("s7"));
    EXPECT_EQ(value(*h, "slobs.scene.s7.name"), "absent");
}

TEST(StreamlabsSetup, AddressesAndTokensAreStoredAsTheRulesSay) {
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> token;
        std::string want_url;  // empty: refused
        std::string error = {};
    };
    const Case cases[] = {
        {"127.0.0.1:59650", "tok", "ws://127.0.0.1:59650/api/websocket"},
        {"ws://127.0.0.1:59650/", "tok", "ws://127.0.0.1:59650/api/websocket"},
        {"ws://10.0.0.2:59650/other/path", "tok", "ws://10.0.0.2:59650/other/path"},
        {"  ", "tok", "ws://127.0.0.1:59650/api/websocket"},
        {"ws://127.0.0.1:596 50", "tok", "", "Streamlabs' address looks like 127.0.0.1:59650"},
        {"http://127.0.0.1:59650", "tok", "", "Streamlabs' address looks like 127.0.0.1:59650"},
        {"127.0.0.1", std::string(513, 't'), "", "that token is too long"},
    };
    for (const Case& c : cases) {
        Saved s;
        Status r = streamlabs_app_set(*s.h, c.url, c.token, false);
        if (c.want_url.empty()) {
            ASSERT_FALSE(r) << c.want_url;
            EXPECT_EQ(r.error().message(), c.error);
            // A refused save must leave no trace, neither in memory nor as a file; a half-saved
            // address would look like a working setup.
            EXPECT_FALSE(s.h->settings.present());
            EXPECT_FALSE(std::filesystem::exists(s.file));
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(s.h->settings.copy()->url, c.want_url);
            EXPECT_EQ(s.on_disk(), s.h->settings.copy());
        }
    }
    // From here three saves go to the same store, so each one builds on what the one before it
    // left. The first gives no address and gets the default, with a token of the longest length
    // allowed.
    Saved s;
    ASSERT_TRUE(streamlabs_app_set(*s.h, std::nullopt, std::string(512, 't'), false));
    EXPECT_EQ(s.h->settings.copy()->url, "ws://127.0.0.1:59650/api/websocket");
    ASSERT_TRUE(streamlabs_app_set(*s.h, "ws://10.1.1.1:1/x", std::nullopt, false));
    EXPECT_EQ(s.h->settings.copy()->password, std::string(512, 't'));  // kept
    // The token is trimmed when it is saved, so spaces picked up while copying it don't matter.
    ASSERT_TRUE(streamlabs_app_set(*s.h, std::nullopt, " new ", false));
    EXPECT_EQ(s.h->settings.copy()->url, "ws://10.1.1.1:1/x");  // kept
    EXPECT_EQ(s.h->settings.copy()->password, "new");
    Json view = streamlabs_app_info(*s.h);
    // No client runs here, so the status is still the one the handle started with although the
    // settings are in place. The whole text is compared, which also shows that the token isn't in
    // it.
    EXPECT_EQ(view.dump(), R"({"connected":false,"has_password":true,"id":"streamlabs","set_up":true,"status":"Streamlabs is not set up.","t":"app","url":"ws://10.1.1.1:1/x"})");
    EXPECT_EQ(std::filesystem::file_size(s.file) > 0, true);
    // The three saves moved the revision by one each. A running client compares it to notice a new
    // setup, so it must move for every save that succeeds.
    EXPECT_EQ(s.h->settings.revision(), 3u);
}

TEST(StreamlabsSetup, AFailedWriteChangesNothingAndAFailedDeletionIsTheClearsError) {
    TempDir dir;
    test::BlockableFolder data(dir.path());
    auto h = streamlabs_new(state_handle_new());
    h->settings.start_once(data.path() / "streamlabs.json", streamlabs::settings_read);
    ASSERT_TRUE(streamlabs_app_set(*h, "127.0.0.1:1", "old", false));
    const auto before = h->settings.copy();
    // This is the file's place behind the folder that gets blocked, so it can be read while saving
    // through path() fails.
    const auto file = data.real() / "streamlabs.json";
    const auto disk = settings_file_json(file);
    data.block();
    Status r = streamlabs_app_set(*h, "127.0.0.1:2", "new", false);
    EXPECT_FALSE(r);
    EXPECT_EQ(h->settings.copy(), before);
    // A failed save must not move the revision, or a running client would drop a good connection
    // for settings that haven't changed.
    EXPECT_EQ(h->settings.revision(), 1u);
    EXPECT_EQ(settings_file_json(file), disk);

    // A file that cannot be deleted (a folder with something in it).
    data.unblock();
    std::filesystem::remove(file);
    // A folder that isn't empty takes the file's place, because removing one fails on any system,
    // whatever the user's rights.
    std::filesystem::create_directories(file / "inside");
    Status cleared = streamlabs_app_set(*h, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().message().find("cannot remove"), std::string::npos);
    // Memory is cleared even though the deletion failed. The token is out of use at once, and the
    // error tells the user that something is left on disk.
    EXPECT_FALSE(h->settings.present());
    EXPECT_EQ(streamlabs_app_info(*h)["url"], "ws://127.0.0.1:59650/api/websocket");
    EXPECT_EQ(streamlabs_app_info(*h).dump().find("old"), std::string::npos);
}

// ---- verbs over a connection the test plays ----

struct Wire {
    IoThreads io;
    std::shared_ptr<StreamlabsHandle> h = streamlabs_new(state_handle_new());
    ChannelReceiver<std::string> frames;
    // Setting the sender is what makes the verbs see a connection. The scene and the source are
    // published because a verb refuses a target that isn't in the current lists.
    Wire() {
        auto [tx, rx] = make_unbounded_channel<std::string>(io.io().get_executor());
        h->sender.set(std::move(tx));
        frames = std::move(rx);
        streamlabs_publish_scenes(*h, J(R"([{"id":"scene_1","name":"Intro"}])"));
        streamlabs_publish_sources(*h, J(R"([{"sourceId":"mic_1","name":"Mic","muted":false}])"));
    }
    void set(std::string_view k, Json v) { state_publish_locked(*h->state, k, std::move(v)); }
    // Takes what is queued now without waiting, so it is called after the verb has returned. A
    // second call gives just the frames sent since the first.
    std::vector<Json> sent() {
        std::vector<Json> out;
        std::optional<std::string> f;
        while (frames.try_receive(f) == TryReceive::value) out.push_back(J(*f));
        return out;
    }
    // Runs a verb; `answer` (when given) replies to the request it sent.
    VerbResult run(std::string id, Json settings, std::optional<Json> answer = Json{{"result", true}}) {
        std::atomic<bool> done{false};
        std::thread replier;
        if (answer)
            replier = std::thread([this, answer, &done] {
                // Some verbs finish without sending anything. "done" then ends the wait early,
                // instead of holding the test up for the full two seconds.
                test::wait_until([&] { return done || h->pending.size() == 1; }, 2s);
                // The ids start at 100 and take() gives nothing for an id that isn't waiting, so
                // trying the range finds the request without knowing its number.
                for (uint64_t n = 100; n < 200; ++n)
                    if (auto w = h->pending.take(n)) w->send(*answer);
            });
        VerbResult r = io.run(streamlabs_run_verb(h, std::move(id), std::move(settings)));
        done = true;
        // The replier uses "done" from this stack frame, and destroying a thread that hasn't been
        // joined ends the program.
        if (replier.joinable()) replier.join();
        return r;
    }
};

TEST(StreamlabsVerbs, DoWordsAgainstStateKeys) {
    struct Case {
        std::string_view id;
        std::string_view settings;
        std::string_view key;
        Json key_value;
        std::optional<std::string_view> method;  // none: nothing sent
        Json args = Json::array();
    };
    // Start and stop send nothing when the state already fits. A state that isn't a boolean, such
    // as "yes", counts as not running, so "start" still sends. Stream and record have one toggle
    // method, while replay has separate ones to start and stop. An explicit mute or unmute is sent
    // even if the source is already that way; without "do" the current state is turned round, so
    // true sends false.
    const Case cases[] = {
        {"slobs.stream", R"({"do":"start"})", "slobs.streaming", true, std::nullopt},
        {"slobs.stream", R"({"do":"stop"})", "slobs.streaming", true, "toggleStreaming"},
        {"slobs.stream", R"({"do":"stop"})", "slobs.streaming", false, std::nullopt},
        {"slobs.stream", R"({})", "slobs.streaming", true, "toggleStreaming"},
        {"slobs.record", R"({"do":"start"})", "slobs.recording", "yes", "toggleRecording"},
        {"slobs.replay", R"({})", "slobs.replay", true, "stopReplayBuffer"},
        {"slobs.replay", R"({})", "slobs.replay", false, "startReplayBuffer"},
        {"slobs.replay", R"({"do":"save"})", "slobs.replay", false, "saveReplay"},
        {"slobs.replay", R"({"do":"start"})", "slobs.replay", true, std::nullopt},
        {"slobs.replay", R"({"do":"stop"})", "slobs.replay", true, "stopReplayBuffer"},
        {"slobs.mute", R"({"source":"mic_1","do":"mute"})", "slobs.input.mic_1.muted", true, "setMuted", Json::array({true})},
        {"slobs.mute", R"({"source":"mic_1"})", "slobs.input.mic_1.muted", true, "setMuted", Json::array({false})},
        {"slobs.mute", R"({"source":" mic_1 ","do":"unmute"})", "slobs.input.mic_1.muted", false, "setMuted", Json::array({false})},
        {"slobs.scene", R"({"scene":"scene_1"})", "x", nullptr, "makeSceneActive", Json::array({"scene_1"})},
    };
    for (const Case& c : cases) {
        // A new connection for each row starts the ids at 100 again and keeps frames from one row
        // out of the next.
        Wire w;
        w.set(c.key, c.key_value);
        VerbResult r = w.run(std::string(c.id), J(c.settings));
        ASSERT_TRUE(r) << c.id << c.settings << r.error().display();
        auto sent = w.sent();
        if (!c.method) {
            // The verb has reported success without a request, because there was nothing left to
            // change.
            EXPECT_TRUE(sent.empty()) << c.id << c.settings;
            continue;
        }
        ASSERT_FALSE(sent.empty()) << c.id << c.settings;
        EXPECT_EQ(sent[0]["id"], 100);
        EXPECT_EQ(sent[0]["method"], *c.method) << c.id << c.settings;
        EXPECT_EQ(sent[0]["params"]["args"], c.args) << c.id << c.settings;
        if (c.id == "slobs.mute") {
            // The row with spaces around the id ends up with the same resource, so the id is
            // trimmed before it is used in the name and in the state key.
            EXPECT_EQ(sent[0]["params"]["resource"], "AudioSource[\"mic_1\"]");
            ASSERT_EQ(sent.size(), 2u);  // getSources follows at once
            EXPECT_EQ(sent[1].dump(), J(streamlabs_sources_request()).dump());
        }
    }
}

TEST(StreamlabsVerbs, FailuresAndTheirTexts) {
    {
        Wire w;
        // Ids are compared with their case, so SCENE_1 is not the listed scene_1. The message uses
        // the name saved with the button, since the list has none for it.
        auto r = w.run("slobs.scene", J(R"({"scene":"SCENE_1","name":"Intro scene"})"), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Intro scene isn't in Streamlabs now. Pick another in Morvik Deck on your PC.");
        EXPECT_TRUE(w.sent().empty());
        std::string long_name(100, 'n');
        // A name from the settings is cut to 60 characters in the message, so a long one can't
        // crowd out the rest of the text.
        r = w.run("slobs.mute", Json{{"source", "gone"}, {"name", long_name}}, std::nullopt);
        EXPECT_EQ(r.error().display(), std::string(60, 'n') + " isn't in Streamlabs now. Pick another in Morvik Deck on your PC.");
    }
    struct Case {
        Json answer;
        std::string_view text;
    };
    // An "error" member decides, even with a "result" beside it. Its message is used if there is
    // one; an empty object and a plain text both give "no reason given".
    const Case cases[] = {
        {J(R"({"error":{}})"), "Streamlabs refused makeSceneActive: no reason given"},
        {J(R"({"error":{"message":"Scene is busy"},"result":true})"), "Streamlabs refused makeSceneActive: Scene is busy"},
        {J(R"({"error":"plain"})"), "Streamlabs refused makeSceneActive: no reason given"},
    };
    for (const Case& c : cases) {
        Wire w;
        auto r = w.run("slobs.scene", J(R"({"scene":"scene_1"})"), c.answer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.text);
    }
    {
        Wire w;
        // Without a sender there is no connection, and the verb fails at once instead of waiting
        // for an answer.
        w.h->sender.set(std::nullopt);
        auto r = w.run("slobs.stream", J("{}"), std::nullopt);
        EXPECT_EQ(r.error().display(), "Streamlabs is not connected");
        // A check's text comes before anything else.
        r = w.run("slobs.scene", J("{}"), std::nullopt);
        EXPECT_EQ(r.error().display(), "choose the scene");
    }
    {
        Wire w;
        // Clearing the pending requests wakes the waiting verb. It has to be done from another
        // thread, as the verb holds this one until it ends.
        std::thread ender([&] {
            test::wait_until([&] { return w.h->pending.size() == 1; }, 2s);
            w.h->pending.clear();  // the connection ended
        });
        auto r = w.run("slobs.stream", J("{}"), std::nullopt);
        ender.join();
        EXPECT_EQ(r.error().display(), "Streamlabs went away");
    }
}

TEST(StreamlabsVerbs, NoAnswerWithinThreeSecondsAndIdsKeepGrowing) {
    Wire w;
    auto started = std::chrono::steady_clock::now();
    auto r = w.run("slobs.stream", J("{}"), std::nullopt);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.error().display(), "Streamlabs did not answer");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4500ms);
    // The timed-out request has been taken off the list, so an answer that comes later finds
    // nobody waiting.
    EXPECT_EQ(w.h->pending.size(), 0u);
    ASSERT_TRUE(w.run("slobs.stream", J("{}")));
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["id"], 100);
    // The id of the request that timed out is not used again. If it were, a late answer to the
    // first could be taken for the answer to the second.
    EXPECT_EQ(sent[1]["id"], 101);
}

}  // namespace
}  // namespace morvik
