// The Bench's deck_put of big decks: read, compile, serve and save, over a
// real deck store in a temporary folder. Counters: the deck's text in MB and
// the process's peak resident memory so far (run one size per process,
// --benchmark_filter, for a peak of that size alone).
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/deck_requests.hpp"
#include "hub/hub.hpp"
#include "support/big_deck.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

Json deck_with(int tiles, size_t label_bytes = 0) { return test::big_deck(tiles, label_bytes); }

double peak_rss_mb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void put_rounds(benchmark::State& st, const Json& deck) {
    TempDir tmp;
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    hub->deck_store = tmp.path();
    Json request = {{"t", "deck_put"}, {"deck", deck}};
    const double text_mb = static_cast<double>(deck.dump().size()) / 1e6;
    for (auto _ : st) {
        // Each round saves over the last one, as the Bench does.
        Json reply = deck_put(*hub, request);
        if (reply.value("t", "") != "deck_saved") {
            st.SkipWithError(reply.dump().c_str());
            break;
        }
        request["base_rev"] = reply["rev"];
    }
    st.counters["deck_mb"] = text_mb;
    st.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_DeckPutTiles(benchmark::State& st) { put_rounds(st, deck_with(static_cast<int>(st.range(0)))); }
BENCHMARK(BM_DeckPutTiles)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeckPutTiles)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_DeckPutOneBigLabel(benchmark::State& st) {
    put_rounds(st, deck_with(1, static_cast<size_t>(st.range(0)) << 20));
}
BENCHMARK(BM_DeckPutOneBigLabel)->Arg(50)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvik

BENCHMARK_MAIN();
