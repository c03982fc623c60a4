/*
 * Runs verbs through send_engine_verb and checks the command returned, the command queued, the
 * state keys written and the error text. Most cases use a Rig that keeps the receiving end of the
 * command channel, so no engine is needed; the last one goes through a spawned link to a
 * FakeEngine. A persona request has two halves under one request_id, the filling end in pending
 * and the waiting end in answers, and a refusal, a closed channel or a cancel must leave neither
 * behind. The bodies are coroutines, which the TEST cases at the end hand to run_async.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/engine_runner.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "engine/verbs.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)   \
    do {                       \
        EXPECT_TRUE(cond);     \
        if (!(cond)) co_return; \
    } while (0)

namespace {

// The full text a user would see. Rig::run puts "ERR " in front of it, so the comparisons below
// add that prefix.
const std::string kNotResponding =
    "Morvik isn't responding, so that change wasn't applied. Open Morvik on your PC, or restart it if it's already "
    "open.";

// A runner context whose command channel the test drains itself.
struct Rig {
    // The flags pick the situation: connected writes the boolean the runner looks for, and leaving
    // it false keeps the key absent rather than storing false.
    explicit Rig(asio::any_io_executor ex, bool connected = true, bool dry_run = false) {
        auto [tx, rx] = make_channel<EngineCommand>(ex, kEngineCommandCapacity);
        ctx.state = state_handle_new();
        ctx.commands = std::move(tx);
        ctx.pending = std::make_shared<RequestMap<AnswerSender<Json>>>();
        ctx.dry_run = dry_run;
        queue = std::move(rx);
        if (connected) set("engine.connected", true);
    }
    void set(std::string_view key, Json v) {
        ctx.state->with([&](StateTree& t) { state_set(t, key, std::move(v)); });
    }
    // Returns a copy, because the pointer from state_get leads into the tree and must not be used
    // once the with call has ended.
    Json get(std::string_view key) {
        return ctx.state->with([&](StateTree& t) {
            const Json* v = state_get(t, key);
            return v ? *v : Json("<absent>");
        });
    }
    // Takes out everything waiting without blocking. The commands are consumed, so a second call
    // returns just what was sent since the first.
    std::vector<std::string> drained() {
        std::vector<std::string> out;
        std::optional<EngineCommand> c;
        while (queue.try_receive(c) == TryReceive::value) out.push_back(json_dump(*c));
        return out;
    }
    // Folds both outcomes into one string, either the command's JSON or "ERR " and the message, so
    // a test can compare one value whichever way the verb went.
    asio::awaitable<std::string> run(std::string verb, std::string settings) {
        auto send_engine_verb_op = send_engine_verb(ctx, std::move(verb), J(settings));
        Result<Json> r = co_await std::move(send_engine_verb_op);
        co_return r ? json_dump(*r) : "ERR " + r.error().message();
    }
    EngineContext ctx;
    // Holding this end keeps the channel open. The closed_channel test destroys it to make sends
    // fail.
    ChannelReceiver<EngineCommand> queue;
};

asio::awaitable<void> refused_while_away() {
    Rig rig(co_await asio::this_coro::executor, false);
    // The list mixes plain mixer and DSP commands with persona verbs, since the persona ones could
    // also leave a request entry or a restore record behind.
    for (auto [verb, settings] : std::initializer_list<std::pair<const char*, const char*>>{
             {"mixer.set_mute", R"({"ch":0,"on":true})"},
             {"persona.set_voice", R"({"ch":1,"voice":"robot"})"},
             {"persona.toggle", R"({"ch":1})"},
             {"dsp.set_bypass", R"({"ch":1,"node":3,"on":false})"}}) {
        auto run_op = rig.run(verb, settings);
        EXPECT_EQ(co_await std::move(run_op), "ERR " + kNotResponding) << verb;
    }
    // The verb's own refusal comes first and unchanged.
    auto run_op = rig.run("mixer.set_mute", R"({"ch":9,"on":true})");
    EXPECT_EQ(co_await std::move(run_op), "ERR channel 9 out of range (0..6)");
    // A refusal must have no side effects: nothing queued, no half of a request, no restore record
    // and no state key. A leftover record would let a later restore return to a setting that was
    // never sent.
    EXPECT_TRUE(rig.drained().empty());
    EXPECT_EQ(rig.ctx.pending->size(), 0u);  // the refused request left no entry
    EXPECT_EQ(rig.ctx.answers->size(), 0u);
    EXPECT_TRUE(rig.ctx.persona_restore_records->records.empty());
    EXPECT_EQ(rig.get("persona.ch.1.enabled"), Json("<absent>"));
    // "engine.connected" must hold the boolean true.
    rig.set("engine.connected", 1);
    auto run_op2 = rig.run("mixer.set_mute", R"({"ch":0,"on":true})");
    EXPECT_EQ(co_await std::move(run_op2), "ERR " + kNotResponding);
}

asio::awaitable<void> sends_and_registers() {
    Rig rig(co_await asio::this_coro::executor);
    auto run_op = rig.run("mixer.set_mute", R"({"ch":0,"on":true})");
    // The dumped JSON has its keys in alphabetical order, which makes an exact text comparison
    // possible here and in the later checks.
    EXPECT_EQ(co_await std::move(run_op), R"({"channel":0,"muted":true,"type":"set_mute"})");
    auto run_op2 = rig.run("persona.toggle", R"({"ch":2})");
    std::string toggled = co_await std::move(run_op2);
    Json cmd = J(toggled);
    std::string id = cmd.at("request_id");
    // What the caller gets back is the same text that was queued, including the request_id, so the
    // caller can use that id to find its answer.
    EXPECT_EQ(rig.drained(), (std::vector<std::string>{R"({"channel":0,"muted":true,"type":"set_mute"})", toggled}));
    EXPECT_TRUE(rig.ctx.pending->contains(id));
    EXPECT_TRUE(rig.ctx.answers->contains(id));

    // The link fills the slot; the press road takes the waiting end.
    auto slot = rig.ctx.pending->take(id);
    CO_ASSERT_TRUE(slot);
    // The answer is sent before anyone waits for it, and the wait below must still deliver it.
    EXPECT_TRUE(slot->send(Json{{"ok", true}}));
    auto waiter = rig.ctx.answers->take(id);
    CO_ASSERT_TRUE(waiter);
    auto wait_op = waiter->wait(1s);
    auto got = co_await std::move(wait_op);
    EXPECT_EQ(got.status, AnswerStatus::answer);
    EXPECT_EQ(got.value, (Json{{"ok", true}}));

    // A cancelled request leaves neither map holding it.
    auto run_op3 = rig.run("persona.toggle", R"({"ch":3})");
    Json second = J(co_await std::move(run_op3));
    std::string id2 = second.at("request_id");
    CO_ASSERT_TRUE(rig.ctx.answers->contains(id2));
    // Cancelling by id has to clear both maps. Clearing one alone would leave the other half with
    // no partner.
    pending_request_cancel(rig.ctx, id2);
    pending_request_cancel(rig.ctx, "deck-0");  // in neither map: no error
    EXPECT_FALSE(rig.ctx.pending->contains(id2));
    EXPECT_FALSE(rig.ctx.answers->contains(id2));

    // A waiter already taken out ends without an answer once its request is
    // cancelled: the filling end is dropped, not left to time out.
    auto run_op4 = rig.run("persona.toggle", R"({"ch":5})");
    Json third = J(co_await std::move(run_op4));
    std::string id3 = third.at("request_id");
    auto waiter3 = rig.ctx.answers->take(id3);
    CO_ASSERT_TRUE(waiter3);
    pending_request_cancel(rig.ctx, id3);
    EXPECT_FALSE(rig.ctx.pending->contains(id3));
    // The limit of five seconds is there to tell the outcomes apart: the status must be dropped,
    // which shows the wait ended because the sender went away and not because time ran out.
    auto wait_op2 = waiter3->wait(5s);
    auto ended = co_await std::move(wait_op2);
    EXPECT_EQ(ended.status, AnswerStatus::dropped);
    EXPECT_FALSE(ended.value);

    // Pitch and control values are written by the runner once sent.
    auto run_op5 = rig.run("persona.set_pitch", R"({"ch":4,"semitones":-2.5})");
    co_await std::move(run_op5);
    auto run_op6 = rig.run("persona.set_control", R"({"ch":4,"i":3,"v":7})");
    co_await std::move(run_op6);
    // The pitch is rounded to a whole number with halves going away from zero, so -2.5 becomes -3
    // and not -2. No engine echo is involved, as nothing reads the queue here.
    EXPECT_EQ(rig.get("persona.ch.4.pitch"), Json(-3.0));
    EXPECT_EQ(rig.get("persona.ch.4.control.3"), Json(7.0));
}

asio::awaitable<void> closed_channel() {
    // The tree still says connected, so the verbs pass that check and fail later, at the send
    // itself. That is why the message differs from the one for an absent engine.
    Rig rig(co_await asio::this_coro::executor);
    { auto gone = std::move(rig.queue); }  // the link task has ended
    auto run_op = rig.run("mixer.set_mute", R"({"ch":0,"on":true})");
    EXPECT_EQ(co_await std::move(run_op),
              "ERR The Morvik Deck host lost its connection to the Morvik engine. Restart the Morvik Deck host.");
    // A toggle also registers a request, so after the failed send both halves must be taken back,
    // as the two size checks confirm.
    auto run_op2 = rig.run("persona.toggle", R"({"ch":0})");
    EXPECT_EQ(co_await std::move(run_op2),
              "ERR The Morvik Deck host lost its connection to the Morvik engine. Restart the Morvik Deck host.");
    EXPECT_EQ(rig.ctx.pending->size(), 0u);
    EXPECT_EQ(rig.ctx.answers->size(), 0u);
}

asio::awaitable<void> dry_run_records() {
    LogCapture log;
    // Not connected but in dry-run mode: the connection check must not refuse these verbs, because
    // nothing is going to be sent.
    Rig rig(co_await asio::this_coro::executor, false, true);
    auto run_op = rig.run("persona.set_pitch", R"({"ch":1,"semitones":5})");
    EXPECT_EQ(co_await std::move(run_op),
              R"({"channel":1,"pitch":5,"type":"persona_set_pitch"})");
    auto run_op2 = rig.run("persona.set_voice", R"({"ch":1,"voice":"robot"})");
    EXPECT_EQ(co_await std::move(run_op2),
              R"({"channel":1,"dspMode":true,"dspVoiceId":"robot","type":"persona_enable"})");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               R"([dry-run] would send: {"channel":1,"pitch":5,"type":"persona_set_pitch"})",
                               R"([dry-run] would send: {"channel":1,"dspMode":true,"dspVoiceId":"robot","type":"persona_enable"})"}));
    // Nothing reaches the channel, yet the state keys and the restore record are updated as if the
    // commands had gone out.
    EXPECT_TRUE(rig.drained().empty());
    EXPECT_EQ(rig.get("persona.ch.1.pitch"), Json(5.0));
    EXPECT_EQ(rig.get("persona.ch.1.enabled"), Json(true));
    EXPECT_EQ(rig.get("persona.ch.1.voice_id"), Json("robot"));
    // The record moved from off to robot, so restore turns it off again.
    auto run_op3 = rig.run("persona.restore", R"({"ch":1})");
    EXPECT_EQ(co_await std::move(run_op3), R"({"channel":1,"type":"persona_disable"})");
    EXPECT_EQ(rig.get("persona.ch.1.enabled"), Json(false));
}

asio::awaitable<void> restore_swaps() {
    Rig rig(co_await asio::this_coro::executor);
    // A command without a dspVoiceId, such as persona_disable, reads as "<off>", so a restore that
    // wrongly turns the channel off fails with a clear value.
    auto voice_of = [](const std::string& cmd) { return J(cmd).value("dspVoiceId", std::string("<off>")); };
    // After setting a and then b, the record holds current b and previous a. Each restore swaps
    // the two, so three in a row give a, b, a.
    auto run_op = rig.run("persona.set_voice", R"({"ch":0,"voice":"a"})");
    co_await std::move(run_op);
    auto run_op2 = rig.run("persona.set_voice", R"({"ch":0,"voice":"b"})");
    co_await std::move(run_op2);
    auto run_op3 = rig.run("persona.restore", R"({"ch":0})");
    EXPECT_EQ(voice_of(co_await std::move(run_op3)), "a");
    auto run_op4 = rig.run("persona.restore", R"({"ch":0})");
    EXPECT_EQ(voice_of(co_await std::move(run_op4)), "b");
    auto run_op5 = rig.run("persona.restore", R"({"ch":0})");
    EXPECT_EQ(voice_of(co_await std::move(run_op5)), "a");

    // Disable a channel that is on with "a": restore turns "a" back on.
    auto run_op6 = rig.run("persona.disable", R"({"ch":0})");
    co_await std::move(run_op6);
    auto run_op7 = rig.run("persona.restore", R"({"ch":0})");
    EXPECT_EQ(voice_of(co_await std::move(run_op7)), "a");
    // Disabling a channel already recorded as off leaves the record alone.
    auto run_op8 = rig.run("persona.disable", R"({"ch":0})");
    co_await std::move(run_op8);
    // If this second disable were recorded, previous would become off as well and the way back to
    // "a" would be lost.
    auto run_op9 = rig.run("persona.disable", R"({"ch":0})");
    co_await std::move(run_op9);
    {
        // The mutex guards the records map. The enclosing braces release it before the next
        // co_await, so the lock is not held while the coroutine is suspended.
        std::lock_guard lk(rig.ctx.persona_restore_records->mu);
        auto& rec = rig.ctx.persona_restore_records->records.at(0);
        // A default PersonaSetting stands for a channel that is off.
        EXPECT_EQ(rec.current, PersonaSetting{});
        EXPECT_EQ(rec.previous, (PersonaSetting{true, "a"}));
    }

    // The voice the tree already shows: no earlier state.
    rig.set("persona.ch.5.enabled", true);
    rig.set("persona.ch.5.voice_id", "robot");
    auto run_op10 = rig.run("persona.set_voice", R"({"ch":5,"voice":"robot"})");
    co_await std::move(run_op10);
    // The {} is filled with the channel number. The text is a run-time string, so fmt::runtime is
    // needed to get past fmt's compile-time format check.
    const std::string none =
        "ERR persona.restore: no earlier state recorded for channel {} (restore only works after a set_voice or "
        "disable issued through this host)";
    auto run_op11 = rig.run("persona.restore", R"({"ch":5})");
    EXPECT_EQ(co_await std::move(run_op11), fmt::format(fmt::runtime(none), 5));
    auto run_op12 = rig.run("persona.restore", R"({"ch":6})");
    EXPECT_EQ(co_await std::move(run_op12), fmt::format(fmt::runtime(none), 6));
    // The channel must be a non-negative integer. A whole number written as 2.0 and digits in
    // quotes are refused with the same message as a missing field.
    for (auto bad : {R"({"ch":2.0})", R"({"ch":2.5})", R"({"ch":-1})", R"({"ch":"2"})", R"({})"}) {
        auto run_op = rig.run("persona.restore", bad);
        EXPECT_EQ(co_await std::move(run_op), "ERR missing or invalid 'ch'") << bad;
    }
}

// The whole road: runner, link and engine, with the engine's answer in the slot.
asio::awaitable<void> through_the_link(FakeEngine* engine) {
    auto ex = co_await asio::this_coro::executor;
    EngineContext ctx;
    ctx.state = state_handle_new();
    // The link supplies the sender and the pending map, so both ends share one map: the runner
    // registers a request there and the link fills it. The answers map stays the context's own.
    std::tie(ctx.commands, ctx.pending) =
        engine_link_spawn(ex, engine->url(), ctx.state, false, EngineLinkTimings{20ms, 160ms, 5s});
    // Connecting happens in the background, so the state is polled up to 500 times with pauses of
    // 2 ms, about a second in all, before the test gives up.
    for (int i = 0; i < 500 && !state_is_true(*ctx.state, "engine.connected"); ++i) {
        auto pause = async_sleep(2ms);
        co_await std::move(pause);
    }
    CO_ASSERT_TRUE(state_is_true(*ctx.state, "engine.connected"));

    auto send_engine_verb_op = send_engine_verb(ctx, "persona.toggle", J(R"({"ch":1,"voice":"robot"})"));
    Result<Json> sent = co_await std::move(send_engine_verb_op);
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    std::string id = sent->at("request_id");
    auto waiter = ctx.answers->take(id);
    EXPECT_TRUE(waiter);
    if (!waiter) co_return;
    auto wait_op = waiter->wait(3s);
    auto answer = co_await std::move(wait_op);
    EXPECT_EQ(answer.status, AnswerStatus::answer);
    if (answer.value) {
        // The reply is matched to its request by this id, so it has to come back unchanged.
        EXPECT_EQ(answer.value->at("request_id"), id);
        EXPECT_EQ(answer.value->at("ok"), true);
    }
    // Delivering the answer uses up the pending entry. One left here would mean the link had
    // copied the slot instead of taking it.
    EXPECT_FALSE(ctx.pending->contains(id));
    auto send_engine_verb_op2 = send_engine_verb(ctx, "mixer.set_mute", J(R"({"ch":2,"on":true})"));
    Result<Json> mute = co_await std::move(send_engine_verb_op2);
    EXPECT_TRUE(mute);
    // Waits until the engine has seen the snapshot request, the toggle and the mute. Dropping the
    // sender before that could end the link with the mute still unsent.
    for (int i = 0; i < 500 && engine->frames().size() < 3; ++i) {
        auto pause = async_sleep(2ms);
        co_await std::move(pause);
    }
    ctx.commands.reset();  // the link ends once its senders are gone
}

}  // namespace

TEST(EngineRunner, RefusesWhileTheEngineIsAway) { run_async(refused_while_away()); }
TEST(EngineRunner, SendsAndRegistersPersonaAnswers) { run_async(sends_and_registers()); }
TEST(EngineRunner, ClosedChannelMeansTheLinkIsGone) { run_async(closed_channel()); }
TEST(EngineRunner, DryRunPrintsAndStillRecords) { run_async(dry_run_records()); }
TEST(EngineRunner, RestoreSwapsTheLastTwoSettings) { run_async(restore_swaps()); }

TEST(EngineRunner, PersonaAnswerComesBackThroughTheLink) {
    FakeEngine engine;
    // No request_id is given here, yet the coroutine expects one in the reply, so the fake engine
    // has to add the id from the request it received.
    engine.set_persona_answer(Json{{"ok", true}, {"text", "Robot on"}});
    run_async(through_the_link(&engine));
    // ASSERT is allowed here because this body is an ordinary function. It also protects the
    // indexing below, which needs three frames.
    ASSERT_TRUE(engine.wait_frames(3));
    auto frames = engine.frames();
    // The link asks for a snapshot by itself when it connects, ahead of any command from the
    // runner.
    EXPECT_EQ(frames[0], R"({"type":"state_snapshot"})");
    // The rest of the id after "deck-" is not known in advance, so the frame is matched by its
    // beginning and its end.
    EXPECT_TRUE(frames[1].starts_with(R"({"channel":1,"request_id":"deck-)")) << frames[1];
    EXPECT_TRUE(frames[1].ends_with(R"(","type":"persona_request","voice_id":"robot"})")) << frames[1];
    EXPECT_EQ(frames[2], R"({"channel":2,"muted":true,"type":"set_mute"})");
}
