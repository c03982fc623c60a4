// The engine road's hot paths: a "levels" frame (34 meters) and a
// "state_changed" frame applied to the tree, and a fader verb turned into its
// command text.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/engine_mirror.hpp"
#include "engine/engine_protocol.hpp"
#include "state/state.hpp"
#include "engine/verbs.hpp"

using namespace morvik;

namespace {

// Two frames that differ in every meter, so each apply really stores.
std::string levels_frame(double base) {
    Json m{{"type", "levels"}, {"hw_latency_ms", base + 10.5}};
    Json in = Json::array(), out = Json::array(), clips = Json::array();
    for (int i = 0; i < 7; ++i) in.push_back(base - i);
    for (int i = 0; i < 12; ++i) out.push_back(base - 2.0 * i);
    for (int i = 0; i < 7; ++i) clips.push_back(base > -10.0 ? (i % 2 == 0) : (i % 2 == 1));
    m["input_peak_db"] = in;
    m["output_peak_db"] = out;
    m["input_clips"] = clips;
    m["persona_live"] = base > -10.0 ? Json{0, 2, 4} : Json{1, 3, 5};
    return json_dump(m);
}

// A tree as a running host holds it: a full mixer snapshot applied (every
// channel, output and route key), so lookups meet their real neighbours.
StateHandle full_tree() {
    auto handle = state_handle_new();
    Json snap{{"type", "state_snapshot"}};
    snap["channels"] = Json::array();
    snap["outputs"] = Json::array();
    for (int i = 0; i < 7; ++i) snap["channels"].push_back(Json{{"volume", 0.5}, {"muted", false}});
    for (int i = 0; i < 12; ++i) snap["outputs"].push_back(Json{{"volume", 0.5}, {"muted", false}});
    auto t = handle->lock();
    engine_apply_snapshot(*t, snap);
    t->changed.clear();
    return handle;
}

void BM_LevelsApply(benchmark::State& st) {
    auto handle = st.range(0) ? full_tree() : state_handle_new();
    Json frames[2] = {*json_try_parse(levels_frame(-6.0)), *json_try_parse(levels_frame(-18.0))};
    size_t i = 0;
    for (auto _ : st) {
        auto t = handle->lock();  // held for the apply only
        engine_apply_levels(*t, frames[i++ & 1]);
        t->changed_meters.clear();  // as the tick takes them
    }
}
BENCHMARK(BM_LevelsApply)->Arg(0)->Arg(1);

// What the link does per frame: parse outside the lock, apply under it.
void BM_LevelsParseAndApply(benchmark::State& st) {
    auto handle = full_tree();
    std::string frames[2] = {levels_frame(-6.0), levels_frame(-18.0)};
    size_t i = 0;
    for (auto _ : st) {
        auto ev = engine_event_parse(frames[i++ & 1]);
        auto t = handle->lock();
        engine_apply_levels(*t, ev->message);
        t->changed_meters.clear();
    }
}
BENCHMARK(BM_LevelsParseAndApply);

void BM_StateChangedParseAndApply(benchmark::State& st) {
    auto handle = full_tree();
    std::string frames[2] = {
        R"({"type":"state_changed","change":{"type":"set_volume","channel":3,"value":0.5}})",
        R"({"type":"state_changed","change":{"type":"set_volume","channel":3,"value":0.25}})"};
    size_t i = 0;
    for (auto _ : st) {
        auto ev = engine_event_parse(frames[i++ & 1]);
        auto t = handle->lock();
        // A mixer change of the usual shape is read straight from its text.
        if (ev->mixer) engine_apply_mixer_change(*t, *ev->mixer);
        else engine_apply_change(*t, ev->message["change"]);
        t->changed.clear();
    }
}
BENCHMARK(BM_StateChangedParseAndApply);

void BM_FaderVerbToCommandText(benchmark::State& st) {
    auto handle = full_tree();
    Json settings{{"ch", 2}, {"pos", 0.5}};
    double pos = 0.0;
    for (auto _ : st) {
        settings["pos"] = pos;
        pos = pos > 1.0 ? 0.0 : pos + 0.001;
        Result<EngineVerbPlan> plan = handle->with([&](StateTree& t) { return run_engine_verb("mixer.set_volume", settings, t); });
        std::string text = engine_command_text(plan->command);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FaderVerbToCommandText);

}  // namespace

BENCHMARK_MAIN();
