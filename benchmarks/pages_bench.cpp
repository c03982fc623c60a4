// Building the served pages of a deck the size of a large real one: 20
// custom pages of 24 tiles (labels, feedback, mixer actions and page moves,
// pinned tiles, one picture per page) plus the generated Mixer page at six
// hardware outputs and a Persona page over a catalogue of 60 voices.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deck/deck.hpp"
#include "pages/build.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "state/state.hpp"
#include "router/verb_table.hpp"

namespace morvik {
namespace {

Deck bench_deck() {
    std::string pages;
    for (int p = 0; p < 20; ++p) {
        std::string tiles;
        for (int t = 0; t < 24; ++t) {
            const int ch = t % 7;
            const bool pinned = p < 2 && t == 23;
            tiles += fmt::format(
                R"({}{{"id":"t{}_{}","kind":"button","cells":{{"up":[{},{},1,1]}},)"
                R"("style":{{"label":"Ch {} {{mixer.ch.{}.volume}}"{}}},)"
                R"("feedback":[{{"when":"mixer.ch.{}.muted","set":{{"on":true,"bg":"#EF4444"}}}},)"
                R"({{"when":"obs.streaming","set":{{"on":true}}}}],)"
                R"("triggers":{{"down":[{{"action":"morvik.mixer.toggle_mute","settings":{{"ch":{}}}}},)"
                R"({{"action":"deck.go_page","settings":{{"page":"page_{}"}}}}]}}{}}})",
                t ? "," : "", p, t, t % 5, t / 5, t, ch, t == 0 ? R"(,"picture":"data:image/png;base64,AAAA")" : "",
                ch, ch, (p + t) % 20, pinned ? R"(,"pinned":true)" : "");
        }
        pages += fmt::format(R"({{"page_id":"page_{}","name":"Page {}","kind":"custom",)"
                             R"("settings":{{"grid":[5,5],"bg":"#101820","look":{{"theme":"holo"}}}},"tiles":[{}]}},)",
                             p, p, tiles);
    }
    std::string text = fmt::format(
        R"({{"schema":2,"deck_id":"dk_bench","name":"Bench","open":"page_0","look":{{"theme":"neon"}},"pages":[{})"
        R"({{"page_id":"mixer","name":"Mixer","kind":"mixer","tiles":[]}},)"
        R"({{"page_id":"voices","name":"Voices","kind":"persona","settings":{{"favorites":["v3","v7"]}},"tiles":[]}}]}})",
        pages);
    return deck_read(json_parse(text).value()).value();
}

PersonaSnapshot bench_snapshot() {
    StateTree t = state_new();
    Json voices = Json::array();
    for (int v = 0; v < 60; ++v)
        voices.push_back(Json{{"id", fmt::format("v{}", v)}, {"name", fmt::format("Voice {}", v)},
                              {"category", fmt::format("cat{}", v % 6)}, {"hue", "#22D3EE"}});
    t.engine_topics["persona_catalog"] = Json{{"voices", voices}};
    t.engine_outputs = 12;  // six hardware outputs
    t.engine_seen = true;
    for (int n = 0; n < 7; ++n) state_set(t, fmt::format("mixer.ch.{}.name", n), fmt::format("Channel {}", n));
    return persona_snapshot(t);
}

void BM_ServePages(benchmark::State& st) {
    const Deck deck = bench_deck();
    const PersonaSnapshot snapshot = bench_snapshot();
    size_t tiles = 0;
    for (auto _ : st) {
        ServedPages served = serve_pages(deck, snapshot);
        tiles = 0;
        for (const auto& p : served.pages) tiles += p->controls.size();
        benchmark::DoNotOptimize(served);
    }
    st.counters["tiles"] = static_cast<double>(tiles);
}
BENCHMARK(BM_ServePages)->Unit(benchmark::kMillisecond);

// The share of the above that prepares the pages for their compile (looks,
// pinned copies, tints and pictures, generated tiles), without the compile.
void BM_PagePreparation(benchmark::State& st) {
    const Deck deck = bench_deck();
    const PersonaSnapshot snapshot = bench_snapshot();
    const std::set<std::size_t> none;
    const TileIdSet withheld;
    for (auto _ : st) {
        for (std::size_t p = 0; p < deck.pages.size(); ++p) {
            auto built = page_build_input(deck.pages[p], p, {}, none, snapshot, withheld, nullptr);
            benchmark::DoNotOptimize(built);
        }
    }
}
BENCHMARK(BM_PagePreparation)->Unit(benchmark::kMillisecond);

void BM_PersonaSnapshot(benchmark::State& st) {
    StateTree t = state_new();
    for (int n = 0; n < 7; ++n) state_set(t, fmt::format("mixer.ch.{}.name", n), fmt::format("Channel {}", n));
    t.engine_topics["persona_catalog"] = Json{{"voices", Json::array()}};
    for (auto _ : st) {
        auto s = persona_snapshot(t);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_PersonaSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvik

// Decks compile with the PC's verb checks, as in the host.
const bool kVerbTableInstalled = (morvik::verb_families_install(), true);

BENCHMARK_MAIN();
