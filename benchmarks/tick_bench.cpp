// The cost of one state tick on a large deck: 20 custom pages of 40 labelled
// tiles plus the generated Mixer page, with engine level frames at 60 Hz (one
// per tick: every channel's and output's peak meter) and, in the second case,
// a channel volume that moves every tick, so that the 140 labels showing it
// are rendered again and their texts sent.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deck/deck.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "surface/tick.hpp"
#include "router/verb_table.hpp"

namespace morvik {
namespace {

Deck tick_deck() {
    std::string pages;
    for (int p = 0; p < 20; ++p) {
        std::string tiles;
        for (int t = 0; t < 40; ++t) {
            const int ch = t % 7;
            tiles += fmt::format(
                R"({}{{"id":"t{}_{}","kind":"button","cells":{{"up":[{},{},1,1]}},)"
                R"("style":{{"label":"Ch {} {{mixer.ch.{}.volume}}"}},)"
                R"("feedback":[{{"when":"mixer.ch.{}.muted","set":{{"on":true}}}}],)"
                R"("triggers":{{"down":[{{"action":"morvik.mixer.toggle_mute","settings":{{"ch":{}}}}}]}}}})",
                t ? "," : "", p, t, t % 8, t / 8, ch, ch, ch, ch);
        }
        pages += fmt::format(R"({{"page_id":"page_{}","name":"Page {}","kind":"custom",)"
                             R"("settings":{{"grid":[8,5]}},"tiles":[{}]}},)",
                             p, p, tiles);
    }
    std::string text = fmt::format(
        R"({{"schema":2,"deck_id":"dk_tick","name":"Tick","open":"page_0","pages":[{})"
        R"({{"page_id":"mixer","name":"Mixer","kind":"mixer","tiles":[]}}]}})",
        pages);
    return deck_read(json_parse(text).value()).value();
}

struct TickBench {
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    std::vector<BroadcastReceiver<StateBroadcast>> sessions;
    std::size_t labels = 0;
    std::size_t pages = 0;

    TickBench() {
        StateTree seed = state_new();
        seed.engine_outputs = 12;  // six hardware outputs
        seed.engine_seen = true;
        auto served = std::make_shared<ServedPages>(serve_pages(tick_deck(), persona_snapshot(seed)));
        for (const auto& p : served->pages) labels += p->labels.size();
        pages = served->pages.size();
        hub->deck_channel->publish(nullptr, served);
        for (int i = 0; i < 8; ++i) sessions.push_back(hub->surface_broadcast.subscribe());
    }

    // One engine levels frame: every channel's and output's peak.
    void levels(int n) {
        hub->state->with([n](StateTree& t) {
            for (int ch = 0; ch < 7; ++ch)
                state_set_meter(t, fmt::format("mixer.ch.{}.peak_db", ch), Json(-60.0 + (n + ch) % 60));
            for (int out = 0; out < 6; ++out)
                state_set_meter(t, fmt::format("mixer.out.{}.peak_db", out), Json(-50.0 + (n + out) % 50));
        });
    }
};

void BM_TickLevelsOnly(benchmark::State& st) {
    TickBench b;
    StateTicker ticker(b.hub);
    ticker.beat();  // first renders of every label
    int n = 0;
    for (auto _ : st) {
        b.levels(++n);
        ticker.beat();
    }
    st.counters["pages"] = static_cast<double>(b.pages);
    st.counters["labels"] = static_cast<double>(b.labels);
}
BENCHMARK(BM_TickLevelsOnly)->Unit(benchmark::kMicrosecond);

void BM_TickLevelsAndVolume(benchmark::State& st) {
    TickBench b;
    StateTicker ticker(b.hub);
    ticker.beat();
    int n = 0;
    for (auto _ : st) {
        b.levels(++n);
        b.hub->state->with([n](StateTree& t) { state_set(t, "mixer.ch.2.volume", Json((n % 100) / 100.0)); });
        ticker.beat();
    }
    st.counters["pages"] = static_cast<double>(b.pages);
    st.counters["labels"] = static_cast<double>(b.labels);
}
BENCHMARK(BM_TickLevelsAndVolume)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvik

// Decks compile with the PC's verb checks, as in the host.
const bool kVerbTableInstalled = (morvik::verb_families_install(), true);

BENCHMARK_MAIN();
