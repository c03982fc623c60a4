// The stream tools' list refreshes: a Streamlabs refresh of 300 scenes and
// 300 audio sources, and a VTube Studio answer of 300 expressions, each from
// parsed answer to state keys and lists, the prune of gone items included.
// Aim: under 1 ms of CPU per refresh.
#include <benchmark/benchmark.h>

#include <string>

#include "integrations/streamlabs/keys.hpp"
#include "integrations/vtubestudio/keys.hpp"

using namespace morvik;

namespace {

Json scenes(int n, int shift) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i)
        a.push_back({{"id", "scene_" + std::to_string(i + shift)}, {"name", "Scene number " + std::to_string(i)}});
    return a;
}

Json sources(int n, int shift, bool muted) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i)
        a.push_back({{"sourceId", "wasapi_input_capture_" + std::to_string(i + shift)},
                     {"name", "Mic " + std::to_string(i)},
                     {"muted", muted && i % 3 == 0}});
    return a;
}

// Each round alternates two answers that differ by ten items, so every
// refresh writes changed keys and prunes ten gone items.
void BM_StreamlabsRefresh300(benchmark::State& st) {
    auto h = streamlabs_new(state_handle_new());
    const Json sc[2] = {scenes(300, 0), scenes(300, 10)};
    const Json so[2] = {sources(300, 0, true), sources(300, 10, false)};
    int round = 0;
    for (auto _ : st) {
        streamlabs_publish_sources(*h, so[round & 1]);
        streamlabs_publish_scenes(*h, sc[round & 1]);
        ++round;
    }
}
BENCHMARK(BM_StreamlabsRefresh300)->Unit(benchmark::kMicrosecond);

// The steady case: the same answer again, nothing changes.
void BM_StreamlabsRefresh300Unchanged(benchmark::State& st) {
    auto h = streamlabs_new(state_handle_new());
    const Json sc = scenes(300, 0);
    const Json so = sources(300, 0, true);
    for (auto _ : st) {
        streamlabs_publish_sources(*h, so);
        streamlabs_publish_scenes(*h, sc);
    }
}
BENCHMARK(BM_StreamlabsRefresh300Unchanged)->Unit(benchmark::kMicrosecond);

void BM_VtsExpressions300(benchmark::State& st) {
    auto h = vts_new(state_handle_new());
    Json answers[2];
    for (int k = 0; k < 2; ++k) {
        Json a = Json::array();
        for (int i = 0; i < 300; ++i)
            a.push_back({{"file", "expression_" + std::to_string(i + 10 * k) + ".exp3.json"},
                         {"name", "Expression " + std::to_string(i)},
                         {"active", (i + k) % 2 == 0}});
        answers[k] = Json{{"modelLoaded", true}, {"expressions", std::move(a)}};
    }
    int round = 0;
    for (auto _ : st) vts_publish_expressions(*h, answers[round++ & 1]);
}
BENCHMARK(BM_VtsExpressions300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
