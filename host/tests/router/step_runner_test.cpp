#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "router/step_runner.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::vector<deck::Action> runner_steps(std::string_view text) {
    auto r = actions_deserialize(Json::parse(text));
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : std::vector<deck::Action>{};
}

// A hub whose engine link the test drains, and a clock that only records
// the waits asked of it and runs what the test wants done meanwhile.
struct Rig {
    explicit Rig(asio::any_io_executor ex) {
        auto [tx, rx] = make_channel<EngineCommand>(ex, kEngineCommandCapacity);
        EngineContext ctx;
        ctx.state = state_handle_new();
        ctx.commands = std::move(tx);
        ctx.pending = std::make_shared<RequestMap<AnswerSender<Json>>>();
        queue = std::move(rx);
        StateHandle state = ctx.state;
        hub = hub_with_tables(state, std::move(ctx), {}, false);
        hub->state->with([](StateTree& t) { state_set(t, "engine.connected", true); });
    }
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        std::optional<EngineCommand> c;
        while (queue.try_receive(c) == TryReceive::value) out.push_back(json_dump(*c));
        return out;
    }
    // A plain function, not a coroutine lambda: GCC 12 mishandles captures there.
    static asio::awaitable<void> fake_sleep(Rig* rig, std::chrono::milliseconds d) {
        rig->waits.push_back(d.count());
        if (rig->during_wait) rig->during_wait();
        co_return;
    }
    StepSleep clock() {
        return [this](std::chrono::milliseconds d) { return fake_sleep(this, d); };
    }
    asio::awaitable<void> run(std::string owner, std::string_view list, uint64_t wait_ms) {
        auto step_runner_task_op = step_runner_task(steps_cursor_new(std::move(owner), runner_steps(list)), hub, wait_ms, clock());
        co_await std::move(step_runner_task_op);
    }

    HubHandle hub;
    ChannelReceiver<EngineCommand> queue;
    std::vector<long> waits;
    std::function<void()> during_wait;
};

constexpr std::string_view kMute = R"({"action":"morvik.mixer.set_mute","settings":{"ch":0,"on":true}})";
constexpr std::string_view kMuteSent = R"({"channel":0,"muted":true,"type":"set_mute"})";

TEST(StepRunner, RunsTheRestAfterEachWait) {
    run_async([]() -> asio::awaitable<void> {
        Rig rig(co_await asio::this_coro::executor);
        std::vector<size_t> sent_at_wait;
        rig.during_wait = [&] { sent_at_wait.push_back(rig.sent().size()); };
        // Named: the run reads the list while it waits.
        std::string list = fmt::format(R"([{},{{"action":"deck.wait","settings":{{"ms":300}}}},{}])", kMute, kMute);
        auto run_op = rig.run("btn", list, 500);
        co_await std::move(run_op);
        EXPECT_EQ(rig.waits, (std::vector<long>{500, 300}));
        // Nothing ran during the first wait; the first mute ran before the second.
        EXPECT_EQ(sent_at_wait, (std::vector<size_t>{0, 1}));
        EXPECT_EQ(rig.sent(), (std::vector<std::string>{std::string(kMuteSent)}));
    }());
}

TEST(StepRunner, StopDuringTheWaitEndsTheRun) {
    LogCapture log;
    run_async([]() -> asio::awaitable<void> {
        Rig rig(co_await asio::this_coro::executor);
        // Another button's "logic.stop" naming this one, pressed during the wait.
        rig.during_wait = [&] {
            StepCursor other = steps_cursor_new("other", runner_steps(R"([{"action":"logic.stop","settings":{"button":"btn"}}])"));
            EXPECT_TRUE(std::holds_alternative<StepEnd>(steps_walk(other, *rig.hub)));
        };
        // Named: the run reads the list while it waits.
        std::string list = fmt::format("[{}]", kMute);
        auto run_op = rig.run("btn", list, 500);
        co_await std::move(run_op);
        EXPECT_TRUE(rig.sent().empty());
        // A stop inside the run takes effect at the next check: the walk that
        // ran it goes on to the next action, which runs; nothing after it does.
        rig.during_wait = nullptr;
        // Named: the run reads the list while it waits.
        std::string list2 = fmt::format(R"([{{"action":"logic.stop"}},{},{}])", kMute, kMute);
        auto run_op2 = rig.run("b2", list2, 0);
        co_await std::move(run_op2);
        EXPECT_EQ(rig.sent().size(), 1u);
    }());
    EXPECT_EQ(log.matching("[surface] btn: stopped").size(), 1u);
    EXPECT_EQ(log.matching("[surface] b2: stopped").size(), 1u);
}

TEST(StepRunner, FailuresAreLoggedAndEndTheRun) {
    LogCapture log;
    run_async([]() -> asio::awaitable<void> {
        Rig rig(co_await asio::this_coro::executor);
        // Named: the run reads the list while it waits.
        std::string list = fmt::format(R"([{{"action":"deck.next_page"}},{}])", kMute);
        auto run_op = rig.run("btn", list, 200);
        co_await std::move(run_op);
        auto run_op2 = rig.run("auto1", R"([{"action":"obs.scene"}])", 0);
        co_await std::move(run_op2);
        auto run_op3 = rig.run("auto2", R"([{"action":"nope.x"}])", 0);
        co_await std::move(run_op3);
        auto run_op4 = rig.run("auto3", R"([{"action":"system.hotkey","settings":{"keys":"ctrl+c"}}])", 0);
        co_await std::move(run_op4);
        auto run_op5 = rig.run("auto4", R"([{"action":"logic.run_flow","settings":{"flow":"gone"}}])", 0);
        co_await std::move(run_op5);
        EXPECT_TRUE(rig.sent().empty());
    }());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[surface] btn: 'deck.next_page' (after a wait) failed: a page move after a wait has no phone to move",
                  "[surface] auto1: 'obs.scene' (after a wait) failed: choose the scene",
                  "[surface] auto2: 'nope.x' (after a wait) failed: not an action this PC runs",
                  "[surface] auto3: 'system.hotkey' (after a wait) failed: action 'system.hotkey' is not one this PC "
                  "can run",
                  "[surface] auto4: 'logic.run_flow' (after a wait) failed: unknown verb 'logic.run_flow' (see "
                  "docs/PROTOCOL.md section 3.3)"}));
}

TEST(StepRunner, SystemVerbsGoToThePcAndEngineAnswersAreDropped) {
    LogCapture log;
    run_async([]() -> asio::awaitable<void> {
        Rig rig(co_await asio::this_coro::executor);
        std::vector<std::string> pc;
        rig.hub->system_verbs = [&pc](HubHandle, std::string verb, Json settings) -> asio::awaitable<Status> {
            pc.push_back(verb + " " + json_dump(settings));
            if (verb == "system.power") co_return fail(Error("couldn't", {"access denied"}));
            co_return Status{};
        };
        auto run_op = rig.run("btn",
                              R"([{"action":"system.hold_keys","settings":{"keys":"a"}},
                                  {"action":"morvik.persona.toggle","settings":{"ch":2}},
                                  {"action":"system.power","settings":{}},{"action":"system.keys"}])",
                              0);
        co_await std::move(run_op);
        EXPECT_EQ(pc, (std::vector<std::string>{R"(system.hold_keys {"keys":"a"})", "system.power {}"}));
        auto sent = rig.sent();
        EXPECT_EQ(sent.size(), 1u);
        // The persona request's answer is waited for by nobody.
        EXPECT_EQ(rig.hub->engine.pending->size(), 0u);
        EXPECT_EQ(rig.hub->engine.answers->size(), 0u);
    }());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[surface] btn: 'system.power' (after a wait) failed: couldn't: access denied"}));
}

TEST(StepRunner, SleepsOnTheRealClockByDefault) {
    run_async([]() -> asio::awaitable<void> {
        Rig rig(co_await asio::this_coro::executor);
        auto t0 = std::chrono::steady_clock::now();
        auto step_runner_task_op = step_runner_task(
            steps_cursor_new("btn", runner_steps(fmt::format(R"([{{"action":"deck.wait","settings":{{"ms":60}}}},{}])", kMute))),
            rig.hub, 40);
        co_await std::move(step_runner_task_op);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
        EXPECT_EQ(rig.sent().size(), 1u);
    }());
}

// At the host's stop the rest of a list after a wait ends at the gate: a run
// asleep in a long wait is woken as the gate closes, runs nothing more,
// names the tile and the step it stopped at, and gives its pass back at
// once, so the stop does not wait out its wait. A run that starts after the
// gate closed ends there too; one with nothing left after its wait ends
// without a word.
TEST(StepRunner, AtTheStopTheRestAfterAWaitEndsAtTheGateAndIsNamed) {
    LogCapture log;
    std::size_t still_out = 99;
    std::chrono::steady_clock::duration close_took{};
    HubHandle hub;
    run_async([&]() -> asio::awaitable<void> {
        Rig rig(co_await asio::this_coro::executor);
        hub = rig.hub;
        // Named: the run reads the list while it waits.
        std::string list = fmt::format(
            R"([{{"action":"var.add","settings":{{"name":"wb","by":1}}}},{},{{"action":"deck.wait","settings":{{"ms":100}}}}])",
            kMute);
        std::thread closer([&] {
            std::this_thread::sleep_for(150ms);
            const auto t0 = std::chrono::steady_clock::now();
            still_out = rig.hub->taking.close_and_drain(std::chrono::seconds(1));
            close_took = std::chrono::steady_clock::now() - t0;
        });
        auto asleep = step_runner_task(steps_cursor_new("wait_tile", runner_steps(list)), rig.hub, 60000);
        co_await std::move(asleep);
        closer.join();
        // Started once the gate is closed, in the middle of its list.
        StepCursor later = steps_cursor_new("auto_x", runner_steps(list));
        later.frames.back().next = 2;
        auto refused = step_runner_task(std::move(later), rig.hub, 0);
        co_await std::move(refused);
        auto nothing_left = step_runner_task(steps_cursor_new("done_tile", runner_steps("[]")), rig.hub, 10);
        co_await std::move(nothing_left);
        EXPECT_TRUE(rig.sent().empty());
    }());
    EXPECT_EQ(still_out, 0u);
    EXPECT_LT(close_took, 500ms) << "the stop waited out the run's wait";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[surface] wait_tile: the host stopped it before step 1 ('var.add'); that step and "
                               "the rest did not run",
                               "[surface] auto_x: the host stopped it before step 3 ('deck.wait'); that step and "
                               "the rest did not run"}));
    EXPECT_TRUE(hub->state->with([](StateTree& t) { return state_get(t, "var.wb") == nullptr; }));
}

}  // namespace
