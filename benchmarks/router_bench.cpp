// The router's hot paths: one engine verb taken from its action record
// through the steps engine and the split to its command text, and a 20-step
// list of variables and conditions walked to its end.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "engine/engine_protocol.hpp"
#include "engine/verbs.hpp"
#include "router/logic.hpp"
#include "deck/verb_ids.hpp"

using namespace morvik;

namespace {

HubHandle bench_hub() {
    auto hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    hub->state->with([](StateTree& t) {
        state_set(t, "engine.connected", true);
        for (int ch = 0; ch < 7; ++ch) state_set(t, "mixer.ch." + std::to_string(ch) + ".muted", false);
    });
    return hub;
}

std::vector<deck::Action> read_steps(std::string_view text) { return *actions_deserialize(Json::parse(text)); }

void BM_EngineVerbFromActionToCommandText(benchmark::State& st) {
    auto hub = bench_hub();
    StepProgram list = steps_program(read_steps(R"([{"action":"morvik.mixer.set_mute","settings":{"ch":2,"on":true}}])"));
    for (auto _ : st) {
        StepCursor c = steps_cursor_new("btn", list);
        StepOutcome out = steps_walk(c, *hub);
        auto& step = std::get<deck::Action>(out);
        std::optional<std::string_view> fam;
        if (step_route(step.action, fam, true) != StepRoute::Engine) st.SkipWithError("not routed to the engine");
        Result<EngineVerbPlan> plan =
            hub->state->with([&](StateTree& t) { return run_engine_verb(*fam, step.settings, t); });
        std::string text = engine_command_text(plan->command);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EngineVerbFromActionToCommandText);

// Ten variable steps and ten conditions (each "logic.if" with one step in
// the list it takes): 20 steps at the top, 30 run.
std::string twenty_steps() {
    std::string list = "[";
    for (int i = 0; i < 10; ++i) {
        list += fmt::format(R"({{"action":"var.add","settings":{{"name":"v{}","by":1.5}}}},)", i);
        list += fmt::format(
            R"({{"action":"logic.if","settings":{{"when":"var.v{} > 3 and not var.v{}","then":[{{"action":"var.toggle","settings":{{"name":"f{}"}}}}],"else":[{{"action":"var.set","settings":{{"name":"g{}","value":{}}}}}]}}}}{})",
            i, (i + 1) % 10, i, i, i, i == 9 ? "" : ",");
    }
    return list + "]";
}

// The list read once (as a deck's lists are), walked by each run.
void BM_LogicList20Steps(benchmark::State& st) {
    auto hub = bench_hub();
    StepProgram list = steps_program(read_steps(twenty_steps()));
    for (auto _ : st) {
        StepCursor c = steps_cursor_new("btn", list);
        StepOutcome out = steps_walk(c, *hub);
        if (!std::holds_alternative<StepEnd>(out)) st.SkipWithError("the list did not run to its end");
    }
}
BENCHMARK(BM_LogicList20Steps);

// The same with the list read (every branch list too) at each run.
void BM_LogicList20StepsReadEachRun(benchmark::State& st) {
    auto hub = bench_hub();
    auto list = read_steps(twenty_steps());
    for (auto _ : st) {
        StepCursor c = steps_cursor_new("btn", list);
        StepOutcome out = steps_walk(c, *hub);
        if (!std::holds_alternative<StepEnd>(out)) st.SkipWithError("the list did not run to its end");
    }
}
BENCHMARK(BM_LogicList20StepsReadEachRun);

}  // namespace

BENCHMARK_MAIN();
