/*
 * Checks how an action id is sorted to the code that runs it, and which text comes back when it
 * cannot run. The plain tests call the sorting and wording functions directly, while the
 * asynchronous ones hand a coroutine to run_async and await a router verb, an OBS confirmation or
 * a request and reply inside it. Such a wait can end by an answer, by the sending side being
 * dropped or by a time limit, and each ending has its own expectation. The request tests also
 * check that the table of pending replies is empty afterward.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "router/action_text.hpp"
#include "router/router.hpp"
#include "deck/verb_ids.hpp"
#include "support/run_async.hpp"
#include "support/json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The engine context is default-made, with no command channel put on it, so this hub suits ids
// that are refused or worded without reaching the engine.
HubHandle new_hub() { return hub_with_tables(state_handle_new(), EngineContext{}, {}, false); }

// Each id is sorted twice, with the last argument of step_route true and then false. Of these ids,
// "system.hold_keys" alone changes its route with that flag: HoldKeys when true, System when
// false.
TEST(ActionSplit, EachIdGoesWhereItBelongs) {
    struct Case {
        std::string_view id;
        StepRoute press_road;  // holds keys
        StepRoute other;
        // Holds the id step_route reports back, which is the whole verb and not just the part
        // before the dot. "morvik.mixer.toggle_mute" comes back as "mixer.toggle_mute", and an
        // Unknown route reports nothing.
        std::optional<std::string_view> family;
    };
    using R = StepRoute;
    // The prefix matters both ways: "mixer.toggle_mute" is Unknown without "morvik.", and
    // "morvik.obs.scene" is Unknown with it. Case matters too, so "Obs.scene" is Unknown. A known
    // first part with an unlisted second one, such as "obs.nope" or "deck.other", is not Unknown
    // but goes to the Engine.
    const std::vector<Case> cases = {
        {"morvik.mixer.toggle_mute", R::Engine, R::Engine, "mixer.toggle_mute"},
        {"morvik.persona.set_voice", R::Engine, R::Engine, "persona.set_voice"},
        {"mixer.toggle_mute", R::Unknown, R::Unknown, std::nullopt},
        {"morvik.obs.scene", R::Unknown, R::Unknown, std::nullopt},
        {"Obs.scene", R::Unknown, R::Unknown, std::nullopt},
        {"soundboard.play", R::Router, R::Router, "soundboard.play"},
        {"sound.volume", R::Router, R::Router, "sound.volume"},
        {"mac.shortcut", R::Router, R::Router, "mac.shortcut"},
        {"timer.reset", R::Router, R::Router, "timer.reset"},
        {"system.keys", R::System, R::System, "system.keys"},
        {"deck.wait", R::System, R::System, "deck.wait"},
        {"system.hold_keys", R::HoldKeys, R::System, "system.hold_keys"},
        {"deck.go_page", R::PageMove, R::PageMove, "deck.go_page"},
        {"logic.run_flow", R::Engine, R::Engine, "logic.run_flow"},
        {"deck.other", R::Engine, R::Engine, "deck.other"},
        {"obs.nope", R::Engine, R::Engine, "obs.nope"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> fam;
        EXPECT_EQ(step_route(c.id, fam, true), c.press_road) << c.id;
        // Checked between the two calls because the second call is handed the same variable.
        EXPECT_EQ(fam, c.family) << c.id;
        EXPECT_EQ(step_route(c.id, fam, false), c.other) << c.id;
    }
}

// An id claimed by both the router and the system side would have two possible runners, so every
// id in the list must belong to the first, not the second, and also have a family.
TEST(ActionSplit, RouterAndSystemIdsAreDisjointAndFamiliesAreKnown) {
    std::vector<std::string_view> router_ids = {
        "obs.scene", "obs.screenshot", "ha.call", "osc.send", "vts.model", "ha.service", "vts.hotkey",
        "vts.expression", "streamerbot.run", "slobs.replay", "midi.send", "light.color", "vmix.function",
        "reaper.action", "twitch.shoutout", "meld.camera", "firebot.variable", "mixitup.counter", "goxlr.profile",
        "nvb.effect", "mcu.button", "ts.mute", "webcam.adjust", "cal.join", "elite.press", "xp.press", "ir.pit",
        "sound.app_mute", "soundboard.stop_all", "media.shuffle", "timer.pomodoro", "photoshop.action",
        "mac.keyboard_maestro"};
    for (auto id : router_ids) {
        EXPECT_TRUE(is_router_verb(id)) << id;
        EXPECT_FALSE(is_system_verb(id)) << id;
        EXPECT_TRUE(verb_family(id).has_value()) << id;
    }
    // Near misses show that the whole id is matched. "media.play" and "timer.start" share their
    // first part with the listed "media.shuffle" and "timer.pomodoro", and "obs.Scene" differs
    // from "obs.scene" by one capital, yet none of them is a router verb.
    for (auto id : {"media.play", "obs.Scene", "timer.start", "ir.other", "system.hotkey", "logic.if"})
        EXPECT_FALSE(is_router_verb(id)) << id;
}

TEST(Router, RefusesWhatItCannotRunWithItsOwnTexts) {
    auto hub = new_hub();
    struct Case {
        std::string id;
        std::string text;
    };
    // The settings passed with every case hold just an unrelated key, so the last three ids get
    // past the lookup and stop at their own family's check for a missing choice. The ones before
    // them are refused by id, whatever the settings say.
    const std::vector<Case> cases = {
        {"mac.shortcut", "Apple Shortcuts and Keyboard Maestro run on a Mac"},
        {"mac.keyboard_maestro", "Apple Shortcuts and Keyboard Maestro run on a Mac"},
        {"nope.x", "action 'nope.x' is not one this PC can run"},
        {"OBS.scene", "action 'OBS.scene' is not one this PC can run"},
        // A family in this build answers with its own check's text.
        {"elite.press", "choose what it presses in Elite"},
        {"vmix.function", "choose what vMix does"},
        {"sound.volume", "choose speakers or microphone"},
    };
    // The lambda captures by reference and its closure is a temporary that lives until this full
    // statement ends. The coroutine must therefore finish inside the run_async call; if it were
    // kept for later, hub and cases would be reached through a dead closure.
    run_async([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            auto run_integration_verb_op = run_integration_verb(hub, c.id, J(R"({"any":1})"));
            VerbResult r = co_await std::move(run_integration_verb_op);
            EXPECT_FALSE(r.has_value()) << c.id;
            // EXPECT_FALSE records a failure but does not leave the loop, so this guard keeps
            // error() from being read on a result that holds a value.
            if (!r) {
                EXPECT_EQ(r.error().display(), c.text);
                EXPECT_EQ(r.error().cause(), VerbError::Cause::Message);
                // A message is shown as it is.
                EXPECT_EQ(action_error_text(*hub, c.id, r.error()), c.text);
            }
        }
    }());
}

TEST(Router, ObsConfirmation) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {  // closes at once: fails without waiting the limit
            // Moving the sender into the inner block destroys it there with nothing sent, which is
            // how the waiting side learns that no answer can come.
            auto [tx, rx] = make_answer_slot<Json>(ex);
            { auto gone = std::move(tx); }
            auto t0 = std::chrono::steady_clock::now();
            auto obs_confirmation_wait_op = obs_confirmation_wait(std::move(rx));
            VerbResult r = co_await std::move(obs_confirmation_wait_op);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
            EXPECT_EQ(r.error().display(), "OBS didn't say whether that worked. Check OBS.");
        }
        // An empty text means the confirmation counts as success; otherwise it is the error text
        // expected.
        struct Case {
            std::string value;
            std::optional<std::string> text;
        };
        // The "ok" member has to be a real boolean. The number 1 is not taken as true, and a reply
        // without "ok" is no answer either, so both end in the general text. A false "ok" passes
        // on the reply's own text.
        for (const Case& c : std::vector<Case>{{R"({"ok":true})", std::nullopt},
                                               {R"({"ok":false,"text":"Scene gone"})", "Scene gone"},
                                               {R"({"ok":1})", "OBS didn't say whether that worked. Check OBS."},
                                               {R"({"text":5})", "OBS didn't say whether that worked. Check OBS."}}) {
            auto [tx, rx] = make_answer_slot<Json>(ex);
            // The answer is sent before the wait starts, so the slot has to keep it until the
            // receiver is awaited.
            tx.send(J(c.value));
            auto obs_confirmation_wait_op = obs_confirmation_wait(std::move(rx));
            VerbResult r = co_await std::move(obs_confirmation_wait_op);
            EXPECT_EQ(r.has_value(), !c.text) << c.value;
            if (!r && c.text) {
                EXPECT_EQ(r.error().display(), *c.text);
            }
        }
        // Here tx stays alive through the wait with nothing sent, so the 50 ms limit is what ends
        // it, unlike the dropped sender in the first block.
        auto [tx, rx] = make_answer_slot<Json>(ex);
        auto obs_confirmation_wait_op = obs_confirmation_wait(std::move(rx), 50ms);
        VerbResult r = co_await std::move(obs_confirmation_wait_op);
        EXPECT_EQ(r.error().display(), "OBS didn't say whether that worked. Check OBS.");
    }());
}

// A request over a connection whose "client task" is the test.
TEST(Router, ReplyExchangeAnswersAndForgetsAbandonedRequests) {
    // The three texts go by position: the request could not be sent, the connection ended while
    // waiting, and no reply came in time.
    ReplyTexts texts{"Streamlabs is not connected", "Streamlabs went away", "Streamlabs did not answer"};
    run_async([&]() -> asio::awaitable<void> {
        PendingReplies<uint64_t> pending;
        std::vector<std::string> sent;
        // Returning true tells the exchange that the request was handed over; the list keeps the
        // order for the check at the end.
        auto send = [&](std::string t) {
            sent.push_back(std::move(t));
            return true;
        };

        // No reply within the limit: the did-not-answer text, and the entry is gone.
        auto reply_exchange_op = reply_exchange<uint64_t>(pending, 1, "one", send, texts, 30ms);
        auto r = co_await std::move(reply_exchange_op);
        EXPECT_EQ(r.error().display(), "Streamlabs did not answer");
        EXPECT_EQ(pending.size(), 0u);

        // The writer has ended: not sent, not-connected text, no entry left.
        auto reply_exchange_op2 = reply_exchange<uint64_t>(pending, 2, "two", [](std::string) { return false; }, texts, 1s);
        r = co_await std::move(reply_exchange_op2);
        EXPECT_EQ(r.error().display(), "Streamlabs is not connected");
        EXPECT_EQ(pending.size(), 0u);

        // The client task answers from another thread; then the connection ends for the next one.
        std::vector<std::thread> helpers;
        // The helper thread starts before the request is registered, so it tries take(id) up to
        // 200 times, 1 ms apart, until the entry appears. It copies id and v because this lambda
        // returns while the thread still runs. PendingReplies is used from two threads at once
        // here.
        auto answer = [&pending, &helpers](uint64_t id, Json v) {
            helpers.emplace_back([&pending, id, v] {
                for (int i = 0; i < 200; ++i) {
                    // take hands the slot over to this thread. Returning on a null value destroys
                    // the slot unsent, and the exchange reports that as the connection having gone
                    // away.
                    if (auto slot = pending.take(id)) {
                        if (v.is_null()) return;  // dropped: the connection ended
                        slot->send(v);
                        return;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
        };
        answer(3, J(R"({"id":3,"result":"ok"})"));
        auto reply_exchange_op3 = reply_exchange<uint64_t>(pending, 3, "three", send, texts, 3s);
        r = co_await std::move(reply_exchange_op3);
        EXPECT_EQ(r.value()["result"], "ok");
        answer(4, nullptr);
        auto reply_exchange_op4 = reply_exchange<uint64_t>(pending, 4, "four", send, texts, 3s);
        r = co_await std::move(reply_exchange_op4);
        EXPECT_EQ(r.error().display(), "Streamlabs went away");
        // Joining comes before the vector leaves scope, since destroying a std::thread that is
        // still joinable ends the program. It also makes sure no helper touches pending after this
        // point.
        for (auto& h : helpers) h.join();
        // "two" is absent because that request was given its own refusing sender instead of the
        // recording one.
        EXPECT_EQ(sent, (std::vector<std::string>{"one", "three", "four"}));
        EXPECT_EQ(pending.size(), 0u);
    }());
}

// A run abandoned while it waits (its coroutine destroyed) leaves no entry.
TEST(Router, AbandonedExchangeLeavesNoEntry) {
    ReplyTexts texts{"VTube Studio is not connected", "VTube Studio went away", "VTube Studio did not answer"};
    // Declared outside the block so that it outlives the io_context: the entry is removed while
    // the suspended coroutine is being destroyed.
    PendingReplies<std::string> pending;
    {
        // Destroying the io_context at the end of the block destroys the coroutine suspended on
        // it, long before the 10 s limit, so the cleanup cannot depend on the code after the wait
        // being resumed.
        asio::io_context ioc;
        asio::co_spawn(ioc,
                       reply_exchange<std::string>(pending, "req-1", "x", [](std::string) { return true; }, texts, 10s),
                       asio::detached);
        ioc.poll();  // runs until it waits for the reply
        EXPECT_TRUE(pending.contains(std::string("req-1")));
    }
    EXPECT_EQ(pending.size(), 0u);
}

TEST(ActionText, NotesFallbacksAndChecks) {
    EXPECT_EQ(action_try_note("obs.record"),
              "Try puts your mixer back afterward and can't put OBS back, so an OBS button is tried from your device.");
    EXPECT_EQ(action_try_note("light.power"),
              "Try puts your mixer back afterward and can't put your lights back, so a light's button is tried from "
              "your device.");
    // An unknown id gets the OBS note as its fallback rather than an empty text.
    EXPECT_EQ(action_try_note("nope.x"), action_try_note("obs.scene"));
    auto hub = new_hub();
    // A system error keeps its technical words for log_text, which joins them with ": ". The text
    // for a person is chosen by the action id instead, so the same error reads differently for
    // OBS, vMix and a light.
    auto sys = VerbError::system("connection reset", {"os error 104"});
    EXPECT_EQ(action_error_text(*hub, "obs.scene", sys),
              "OBS isn't connected. Open OBS on your PC, or check OBS in Morvik Deck on your PC.");
    EXPECT_EQ(action_error_text(*hub, "vmix.function", sys), "vMix isn't connected. Check it in Morvik Deck on your PC.");
    // An error made from a text is shown unchanged, although the same id replaces a system error
    // with its own wording.
    EXPECT_EQ(action_error_text(*hub, "vmix.function", error_from_text("vMix answered 500: no")),
              "vMix answered 500: no");
    EXPECT_EQ(action_error_text(*hub, "light.power", sys),
              "That light couldn't be reached. Check it's on and on this network.");
    EXPECT_EQ(action_error_text(*hub, "meld.scene", VerbError::meld_too_old()),
              "This Meld Studio can't do that yet. Update Meld Studio on your PC.");
    EXPECT_EQ(sys.log_text(), "connection reset: os error 104");

    // The line break is dropped before the name is cut to 60 characters. That leaves 69, of which
    // 30 a's and 30 b's remain; cutting first would have left 29 b's.
    std::string name = std::string(30, 'a') + "\n" + std::string(39, 'b');  // 70 characters
    EXPECT_EQ(action_error_text(*hub, "light.power", VerbError::stale(StaleKind::Light, name)),
              std::string(30, 'a') + std::string(30, 'b') +
                  " isn't one of your lights now. Pick another in Morvik Deck on your PC.");
    EXPECT_EQ(VerbError::stale(StaleKind::Vts, "Wave", true).display(),
              "Wave isn't on the model loaded in VTube Studio. Load its model, or pick another in Morvik Deck on your "
              "PC.");
    EXPECT_EQ(VerbError::stale(StaleKind::MidiPort, "Port 1").display(),
              "Port 1 isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC.");

    EXPECT_EQ(check_action_settings("nope.x", Json::object()), "action 'nope.x' is not one this PC can run");
    EXPECT_EQ(check_action_settings("mac.shortcut", Json::object()),
              "Apple Shortcuts and Keyboard Maestro run on a Mac");
    // Being a level verb goes by the whole id, not by its last word: "sound.volume" is one, while
    // "obs.volume" below is not.
    for (auto id : {"meld.gain", "mcu.fader", "light.level", "sound.volume", "goxlr.volume", "sound.app_volume"})
        EXPECT_TRUE(is_level_verb(id)) << id;
    for (auto id : {"sound.app_mute", "meld.mute", "obs.volume"}) EXPECT_FALSE(is_level_verb(id)) << id;
    // "name" wins over the given key and is trimmed. A blank "name" falls back to that key, also
    // trimmed, and a value that is not a string gives an empty result.
    EXPECT_EQ(verb_arg_name(J(R"({"name":"  Cam ","scene":"x"})"), "scene"), "Cam");
    EXPECT_EQ(verb_arg_name(J(R"({"name":" ","scene":" Main "})"), "scene"), "Main");
    EXPECT_EQ(verb_arg_name(J(R"({"scene":5})"), "scene"), "");
}

}  // namespace
