// The "meld." verbs: every settings check and its text, the call each verb
// makes (or skips) for the state it finds, gone items, a Meld Studio too
// old for a method, and the three ways a call can fail.
#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/verb_error.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/verbs.hpp"
#include "integrations/meld/webchannel.hpp"
#include "support/run_async.hpp"

namespace morvik {
namespace {

namespace asio = boost::asio;

// Checks the settings alone, with no handle and no connection, so an id that is well formed passes
// whether or not such an item exists.
TEST(MeldVerbCheck, EveryRuleAndText) {
    struct Case {
        std::string verb;
        Json settings;
        // Empty means the settings are accepted; otherwise it is the exact text the check has to
        // return.
        std::optional<std::string> broken;
    };
    // One character over the longest id allowed, which is 64.
    const std::string id65(65, 'a');
    // The rows fix how lenient each field is. Ids are trimmed first, so " Mic-1 " gets as far as
    // the "do" check, but "do" is not trimmed and " mute" is refused. A "do" that is no string
    // counts as not given, while an empty string is refused. Verbs without a choice, such as
    // "meld.gain" and "meld.staged", ignore "do".
    const std::vector<Case> cases = {
        {"meld.mute", {{"track", "Mic-1"}}, std::nullopt},
        {"meld.mute", {{"track", "  "}}, "choose the audio track"},
        {"meld.mute", Json::object(), "choose the audio track"},
        {"meld.mute", {{"track", 5}}, "choose the audio track"},
        {"meld.mute", {{"track", id65}}, "that isn't a Meld Studio audio track"},
        {"meld.mute", {{"track", "mic 1"}}, "that isn't a Meld Studio audio track"},
        {"meld.mute", {{"track", " Mic-1 "}, {"do", "loud"}}, "'loud' is not one of toggle, mute, unmute"},
        {"meld.mute", {{"track", "m"}, {"do", " mute"}}, "' mute' is not one of toggle, mute, unmute"},
        {"meld.mute", {{"track", "m"}, {"do", 3}}, std::nullopt},
        {"meld.gain", {{"track", "m"}, {"do", "x"}}, std::nullopt},
        {"meld.gain", {{"track", ""}}, "choose the audio track"},
        {"meld.monitor", {{"track", "m"}, {"do", "mute"}}, "'mute' is not one of toggle, on, off"},
        {"meld.monitor", Json::object(), "choose the audio track"},
        {"meld.clip", Json::object(), std::nullopt},
        {"meld.clip", {{"seconds", nullptr}}, std::nullopt},
        {"meld.clip", {{"seconds", 0}}, std::nullopt},
        {"meld.clip", {{"seconds", 90}}, std::nullopt},
        {"meld.clip", {{"seconds", " 30 "}}, std::nullopt},
        {"meld.clip", {{"seconds", 91}}, "a clip is 0 to 90 seconds (0 is as long as Meld has)"},
        {"meld.clip", {{"seconds", -1}}, "a clip is 0 to 90 seconds (0 is as long as Meld has)"},
        {"meld.clip", {{"seconds", "half"}}, "a clip is 0 to 90 seconds (0 is as long as Meld has)"},
        {"meld.clip", {{"seconds", "nan"}}, "a clip is 0 to 90 seconds (0 is as long as Meld has)"},
        {"meld.clip", {{"seconds", true}}, "a clip is 0 to 90 seconds (0 is as long as Meld has)"},
        {"meld.scene", {{"scene", "s"}, {"do", "stage"}}, std::nullopt},
        {"meld.scene", Json::object(), "choose the scene"},
        {"meld.scene", {{"scene", "s!"}}, "that isn't a Meld Studio scene"},
        {"meld.scene", {{"scene", "s"}, {"do", "toggle"}}, "'toggle' is not one of show, stage"},
        {"meld.layer", Json::object(), "choose the layer"},
        {"meld.layer", {{"layer", "a/b"}}, "that isn't a Meld Studio layer"},
        {"meld.layer", {{"layer", "l"}, {"do", "on"}}, "'on' is not one of toggle, show, hide"},
        {"meld.effect", Json::object(), "choose the effect"},
        {"meld.effect", {{"effect", id65}}, "that isn't a Meld Studio effect"},
        {"meld.effect", {{"effect", "e"}, {"do", "show"}}, "'show' is not one of toggle, on, off"},
        {"meld.stream", {{"do", "go"}}, "'go' is not one of toggle, start, stop"},
        {"meld.record", {{"do", ""}}, "'' is not one of toggle, start, stop"},
        {"meld.record", {{"do", "stop"}}, std::nullopt},
        {"meld.replay", {{"do", "hide"}}, "'hide' is not one of show, dismiss"},
        {"meld.screenshot", {{"do", "square"}}, "'square' is not one of landscape, vertical"},
        {"meld.screenshot", Json::object(), std::nullopt},
        {"meld.staged", {{"do", "anything"}}, std::nullopt},
        {"meld.camera", Json(nullptr), std::nullopt},
        {"meld.fly", Json::object(), "'meld.fly' is not one of Meld Studio's actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(meld_verb_check(c.verb, c.settings), c.broken) << c.verb << " " << c.settings;
}

// The curve is 10^(3 * (position - 1)): position 1 gives 1.0 and 0.5 gives 10^-1.5, about 0.0316.
// Positions above 1 count as 1.
TEST(MeldVerbCheck, GainFromPosition) {
    EXPECT_DOUBLE_EQ(meld_gain_of(1), 1.0);
    EXPECT_DOUBLE_EQ(meld_gain_of(1.5), 1.0);
    EXPECT_DOUBLE_EQ(meld_gain_of(0.5), std::pow(10.0, -1.5));
    // Just above zero the curve still gives about 0.001. Exactly 0 is a case of its own that gives
    // true silence, so the gain jumps there.
    EXPECT_NEAR(meld_gain_of(1e-9), 0.001, 1e-6);
    EXPECT_EQ(meld_gain_of(0), 0.0);
    EXPECT_EQ(meld_gain_of(-1), 0.0);
    // Text is not converted, even when it spells a number, and counts as position 0.
    EXPECT_EQ(meld_gain_of("1"), 0.0);
}

// The methods a rig announces unless a test names fewer. Removing one from this list sends the
// verbs down their fallback or "too old" paths.
const std::vector<std::string> kAllMethods = {
    "showScene", "setStagedScene", "showStagedScene", "toggleLayer", "toggleEffect", "toggleMute", "setMuted",
    "toggleMonitor", "setGain", "toggleStream", "toggleRecord", "sendCommand", "sendCommandWithArgs"};

// "E2" hangs on a layer the model does not have, so the effect itself is listed but no scene can
// be found for it. The failure test relies on that.
Json verbs_model() {
    return Json{{"items",
                 {{"Scene-1", {{"type", "scene"}, {"name", "Intro"}}},
                  {"L1", {{"type", "layer"}, {"parent", "Scene-1"}}},
                  {"E1", {{"type", "effect"}, {"parent", "L1"}}},
                  {"E2", {{"type", "effect"}, {"parent", "L-gone"}}},
                  {"Mic-1", {{"type", "track"}, {"name", "Mic"}}}}}};
}

// A handle that looks connected: the verbs' messages land in a channel that
// an answering task reads, records and (unless told not to) answers by id
// through the connection's own message handling.
struct VerbsRig {
    // Shared with the verb and, in one test, with a timer coroutine, which keep it alive by their
    // own copies of the pointer.
    MeldHandlePtr h = meld_new(state_handle_new());
    // Each message is kept whole and in the order sent, before it is decided whether to answer it.
    std::vector<Json> calls;
    // When false, calls are still recorded but stay pending, which the time-out and lost
    // connection tests need.
    bool answer = true;
    // When false, no sender is put in the handle, and that is what a verb takes as not being
    // connected.
    bool connected = true;

    // Does by hand what the start-up exchange would do: it applies a model and records the
    // announced method names. Without the names, every verb that needs a method would fail as too
    // old.
    explicit VerbsRig(std::vector<std::string> methods = kAllMethods) {
        meld_model_apply(*h, verbs_model());
        h->method_names.set(std::set<std::string>(methods.begin(), methods.end()));
    }
    // Sets a key after the constructor has applied the model, so it replaces the false the model
    // wrote for it.
    void set(std::string_view key, Json v) {
        h->state->with([&](StateTree& t) { state_publish(t, key, std::move(v)); });
    }
    Json key(std::string_view k) {
        return h->state->with([&](StateTree& t) {
            const Json* v = state_get(t, k);
            return v ? *v : Json("absent");
        });
    }
    // Blocks until the verb has its result, so calls and the state can be read right after it
    // without locking.
    VerbResult run(std::string verb, Json settings) {
        return run_for_result(run_async_verb(this, std::move(verb), std::move(settings)));
    }

    // Works on the rig through a plain pointer, so the rig must outlive it. The receiver is taken
    // by value and lives in the coroutine's own frame.
    static asio::awaitable<void> answerer(VerbsRig* rig, ChannelReceiver<std::string> rx) {
        MeldOutgoing none;
        MeldObjectInfo info;
        MeldObservers observed;
        for (;;) {
            auto next = rx.receive();
            std::optional<std::string> text = co_await std::move(next);
            // An empty result means the channel is closed, which ends this task once the last
            // sender is gone.
            if (!text) co_return;
            Json msg = Json::parse(*text);
            rig->calls.push_back(msg);
            if (!rig->answer) continue;
            // Carries the id of the call it answers, because the handle finds the waiting verb by
            // that id. Type 10 is the kind used for responses.
            Json reply{{"type", 10}, {"id", msg["id"]}, {"data", nullptr}};
            meld_handle_message(*rig->h, reply.dump(), none, info, observed);
        }
    }
    static asio::awaitable<VerbResult> run_async_verb(VerbsRig* rig, std::string verb, Json settings) {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_unbounded_channel<std::string>(ex);
        // The handle gets the only sender, so resetting it later is enough to close the channel.
        // If not connected, tx stays here unused and closes the channel when this frame ends.
        if (rig->connected) rig->h->sender.set(std::move(tx));
        // Started before the verb, on the same executor, so that a reader exists by the time the
        // verb waits for its answer.
        asio::co_spawn(ex, answerer(rig, std::move(rx)), asio::detached);
        auto op = meld_run_verb(rig->h, std::move(verb), std::move(settings));
        VerbResult r = co_await std::move(op);
        // Drops the sender, which lets the answering task's loop end instead of waiting for
        // another message.
        rig->h->sender.set(std::nullopt);
        co_return r;
    }
    // The calls made, as [method, args].
    std::vector<Json> made() const {
        // Leaves out the message id, which depends on a running counter, and checks the parts
        // common to every call on the way.
        std::vector<Json> out;
        for (const Json& c : calls) {
            EXPECT_EQ(c["object"], "meld");
            EXPECT_EQ(c["type"], 6);
            out.push_back(Json::array({c["method"], c["args"]}));
        }
        return out;
    }
};

// Builds an expected call in the form made() returns, so that whole lists can be compared with ==.
Json call(std::string method, Json args = Json::array()) { return Json::array({std::move(method), std::move(args)}); }

// A successful verb does not always send something: where the state already is as asked, the
// expected list is empty and the result is still a success.
TEST(MeldVerbRun, CallsForTheStateFound) {
    struct Case {
        std::string name;
        std::string verb;
        Json settings;
        // Keys set before the verb runs. Those left out keep what the model wrote, so a layer
        // without an entry is hidden and a track is unmuted.
        std::vector<std::pair<std::string, Json>> state;
        std::vector<Json> calls;
        std::vector<std::string> methods = kAllMethods;
    };
    // Announces toggleMute without setMuted, which makes the verb depend on the state it finds
    // instead of sending the value wanted.
    const std::vector<std::string> no_set_muted = {"toggleMute"};
    // With setMuted the wanted value is sent even if the track is already muted; with only
    // toggleMute a call goes out just when the state differs. Layer and effect calls carry the ids
    // above them too, so toggling "E1" sends "Scene-1", "L1", "E1". A clip of "30" becomes the
    // number 30.0 in an inner array, while 0 seconds, or no sendCommandWithArgs, gives the plain
    // command without a length.
    const std::vector<Case> cases = {
        {"layer shown already", "meld.layer", {{"layer", "L1"}, {"do", "show"}}, {{"meld.layer.l1.visible", true}}, {}},
        {"layer toggled", "meld.layer", {{"layer", " L1 "}, {"do", "toggle"}}, {{"meld.layer.l1.visible", true}},
         {call("toggleLayer", {"Scene-1", "L1"})}},
        {"layer hidden", "meld.layer", {{"layer", "L1"}, {"do", "hide"}}, {{"meld.layer.l1.visible", true}},
         {call("toggleLayer", {"Scene-1", "L1"})}},
        {"layer hidden already", "meld.layer", {{"layer", "L1"}, {"do", "hide"}}, {}, {}},
        {"effect on already", "meld.effect", {{"effect", "E1"}, {"do", "on"}}, {{"meld.effect.e1.on", true}}, {}},
        {"effect toggled", "meld.effect", {{"effect", "E1"}}, {}, {call("toggleEffect", {"Scene-1", "L1", "E1"})}},
        {"mute while muted, set call", "meld.mute", {{"track", "Mic-1"}, {"do", "mute"}},
         {{"meld.track.mic_1.muted", true}}, {call("setMuted", Json::array({"Mic-1", true}))}},
        {"toggle mute, set call", "meld.mute", {{"track", "Mic-1"}}, {{"meld.track.mic_1.muted", true}},
         {call("setMuted", Json::array({"Mic-1", false}))}},
        {"mute while muted, no set call", "meld.mute", {{"track", "Mic-1"}, {"do", "mute"}},
         {{"meld.track.mic_1.muted", true}}, {}, no_set_muted},
        {"unmute while muted, no set call", "meld.mute", {{"track", "Mic-1"}, {"do", "unmute"}},
         {{"meld.track.mic_1.muted", true}}, {call("toggleMute", {"Mic-1"})}, no_set_muted},
        {"monitor on already", "meld.monitor", {{"track", "Mic-1"}, {"do", "on"}},
         {{"meld.track.mic_1.monitoring", true}}, {}},
        {"monitor off", "meld.monitor", {{"track", "Mic-1"}, {"do", "off"}}, {{"meld.track.mic_1.monitoring", true}},
         {call("toggleMonitor", {"Mic-1"})}},
        {"stop while not streaming", "meld.stream", {{"do", "stop"}}, {}, {}},
        {"start streaming", "meld.stream", {{"do", "start"}}, {}, {call("toggleStream")}},
        {"stop recording", "meld.record", {{"do", "stop"}}, {{"meld.recording", true}}, {call("toggleRecord")}},
        {"start while recording", "meld.record", {{"do", "start"}}, {{"meld.recording", true}}, {}},
        {"toggle recording", "meld.record", Json::object(), {{"meld.recording", true}}, {call("toggleRecord")}},
        {"clip of 0", "meld.clip", {{"seconds", 0}}, {}, {call("sendCommand", {"meld.recordClip"})}},
        {"clip of '30'", "meld.clip", {{"seconds", "30"}}, {},
         {call("sendCommandWithArgs", Json::array({"meld.recordClip", Json::array({30.0})}))}},
        {"clip without the args method", "meld.clip", {{"seconds", 30}}, {},
         {call("sendCommand", {"meld.recordClip"})}, {"sendCommand"}},
        {"scene shown", "meld.scene", {{"scene", "Scene-1"}}, {}, {call("showScene", {"Scene-1"})}},
        {"scene staged", "meld.scene", {{"scene", "Scene-1"}, {"do", "stage"}}, {},
         {call("setStagedScene", {"Scene-1"})}},
        {"staged shown", "meld.staged", Json::object(), {}, {call("showStagedScene")}},
        {"replay", "meld.replay", Json::object(), {}, {call("sendCommand", {"meld.replay.show"})}},
        {"replay dismissed", "meld.replay", {{"do", "dismiss"}}, {}, {call("sendCommand", {"meld.replay.dismiss"})}},
        {"screenshot", "meld.screenshot", Json::object(), {}, {call("sendCommand", {"meld.screenshot"})}},
        {"vertical screenshot", "meld.screenshot", {{"do", "vertical"}}, {},
         {call("sendCommand", {"meld.screenshot.vertical"})}},
        {"camera", "meld.camera", Json::object(), {}, {call("sendCommand", {"meld.toggleVirtualCameraAction"})}},
    };
    for (const Case& c : cases) {
        // A new rig for each row, so neither state nor recorded calls carry over to the next.
        VerbsRig rig(c.methods);
        for (const auto& [k, v] : c.state) rig.set(k, v);
        VerbResult r = rig.run(c.verb, c.settings);
        EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().display());
        EXPECT_EQ(rig.made(), c.calls) << c.name;
    }
}

// The call carries the gain, while the level key holds the position, limited to 0 to 1. The two
// differ between the ends: position 0.5 sends about 0.0316 and shows 0.5.
TEST(MeldVerbRun, GainSendsAndShowsTheLevel) {
    struct Case {
        Json pos;
        double gain;
        double level;
    };
    for (const Case& c : std::vector<Case>{{1, 1.0, 1.0}, {0, 0.0, 0.0}, {1.5, 1.0, 1.0}, {0.5, std::pow(10.0, -1.5), 0.5},
                                           {"x", 0.0, 0.0}}) {
        VerbsRig rig;
        ASSERT_TRUE(rig.run("meld.gain", {{"track", "Mic-1"}, {"pos", c.pos}})) << c.pos;
        ASSERT_EQ(rig.made().size(), 1u);
        EXPECT_EQ(rig.made()[0], call("setGain", Json::array({"Mic-1", c.gain}))) << c.pos;
        // The comparison above treats 1 and 1.0 as equal, so the type is checked separately: even
        // a whole position has to go out as a floating-point number.
        EXPECT_TRUE(rig.calls[0]["args"][1].is_number_float());
        // The answering task sends only a plain response and no gain signal, so this level can
        // only have been written by the verb itself.
        EXPECT_EQ(rig.key("meld.track.mic_1.level"), c.level) << c.pos;
    }
}

// Each of these fails before anything is sent, which the empty call list at the end of the loop
// confirms.
TEST(MeldVerbRun, Failures) {
    struct Case {
        std::string name;
        std::string verb;
        Json settings;
        std::string text;
        std::vector<std::string> methods = kAllMethods;
        bool connected = true;
    };
    // Comes after the item's name or, when no usable name was given, after its id.
    const std::string stale_tail = " isn't in Meld Studio now. Pick another in Morvik Deck on your PC.";
    // Several rows break two things at once to fix the order of the checks. A bad "do" is reported
    // even when not connected, so settings come first; a gone scene is reported even when no
    // method is announced, so the item comes before the method. Names are cleaned for display: a
    // blank one gives way to the id, the control character in "Guitar\x01" is removed, and 70
    // letters are cut to 60. "E2" is listed, but counts as gone because its layer is.
    const std::vector<Case> cases = {
        {"gone scene with its name", "meld.scene", {{"scene", "Old"}, {"name", "Intro"}}, "Intro" + stale_tail},
        {"gone scene without a name", "meld.scene", {{"scene", "Old"}, {"name", " "}}, "Old" + stale_tail},
        {"gone layer", "meld.layer", {{"layer", "Old"}}, "Old" + stale_tail},
        {"effect of a gone layer", "meld.effect", {{"effect", "E2"}}, "E2" + stale_tail},
        {"gone track", "meld.gain", {{"track", "Old"}, {"name", "Guitar\x01"}}, "Guitar" + stale_tail},
        {"long name cut", "meld.mute", {{"track", "Old"}, {"name", std::string(70, 'n')}},
         std::string(60, 'n') + stale_tail},
        {"camera without sendCommand", "meld.camera", Json::object(), std::string(kMeldTooOldText), {"setGain"}},
        {"nothing announced", "meld.staged", Json::object(), std::string(kMeldTooOldText), {}},
        {"not connected", "meld.stream", Json::object(), "Meld Studio is not connected", kAllMethods, false},
        {"broken setting first", "meld.stream", {{"do", "go"}}, "'go' is not one of toggle, start, stop", kAllMethods,
         false},
        {"gone item before an old Meld", "meld.scene", {{"scene", "Old"}}, "Old" + stale_tail, {}},
    };
    for (const Case& c : cases) {
        VerbsRig rig(c.methods);
        rig.connected = c.connected;
        VerbResult r = rig.run(c.verb, c.settings);
        // ASSERT is needed here because error() may only be read from a result that holds no
        // value.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
        EXPECT_TRUE(rig.calls.empty()) << c.name;
    }
}

// Runs in real time, so it takes about three seconds.
TEST(MeldVerbRun, NoAnswerWithinThreeSeconds) {
    VerbsRig rig;
    rig.answer = false;
    auto started = std::chrono::steady_clock::now();
    VerbResult r = rig.run("meld.scene", {{"scene", "Scene-1"}});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Meld Studio did not answer showScene");
    // The bounds leave room for timer rounding below the three seconds and for a busy machine
    // above them.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_EQ(rig.h->pending.size(), 0u);  // a late answer finds no one
}

// Takes the shared pointer by value, so the handle stays alive until the timer has fired, whatever
// the caller does meanwhile.
asio::awaitable<void> clear_later(MeldHandlePtr h) {
    // Long enough for the verb to have sent its call and be waiting, and far below the three
    // seconds after which it would give up on its own.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    auto op = t.async_wait(asio::use_awaitable);
    co_await std::move(op);
    // Drops the waiting side of every call, which is how a waiting verb learns that its connection
    // has ended.
    h->pending.clear();
}

asio::awaitable<VerbResult> run_while_going_away(VerbsRig* rig) {
    // Put on the same executor as the verb, so the timer can fire while the verb is suspended. It
    // has to be started first, since the verb does not return until then.
    asio::co_spawn(co_await asio::this_coro::executor, clear_later(rig->h), asio::detached);
    auto op = VerbsRig::run_async_verb(rig, "meld.record", Json::object());
    VerbResult r = co_await std::move(op);
    co_return r;
}

TEST(MeldVerbRun, ConnectionEndingWhileWaiting) {
    VerbsRig rig;
    rig.answer = false;
    VerbResult r = run_for_result(run_while_going_away(&rig));
    ASSERT_FALSE(r.has_value());
    // A different text from the time-out's, so the two ways of getting no answer stay apart for
    // the user.
    EXPECT_EQ(r.error().display(), "Meld Studio went away");
}

}  // namespace
}  // namespace morvik
