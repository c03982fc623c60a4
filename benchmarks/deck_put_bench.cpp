// The Bench's deck_put of big decks: read, compile, serve and save, over a
// real deck store in a temporary folder. Counters: the deck's text in MB and
// the process's peak resident memory so far (run one size per process,
// --benchmark_filter, for a peak of that size alone).
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/deck_requests.hpp"
#include "hub/hub.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

// `tiles` buttons on pages of 32, each with a label of a state key, a
// feedback rule and two actions; or one tile whose label is `label_bytes` long.
Json deck_with(int tiles, size_t label_bytes = 0) {
    Json pages = Json::array();
    const int per_page = 32;
    for (int p = 0; p * per_page < tiles; ++p) {
        Json list = Json::array();
        for (int t = p * per_page; t < std::min(tiles, (p + 1) * per_page); ++t) {
            const int ch = t % 7;
            std::string label = label_bytes ? std::string(label_bytes, 'x')
                                            : fmt::format("Ch {} {{mixer.ch.{}.volume_db}}", ch, ch);
            list.push_back(Json{
                {"id", fmt::format("t{}", t)},
                {"kind", "button"},
                {"style", {{"label", std::move(label)}, {"tint", "#3DE0A0"}}},
                {"feedback", Json::array({Json{{"when", fmt::format("mixer.ch.{}.muted", ch)}, {"set", {{"lit", true}}}}})},
                {"triggers",
                 {{"down", Json::array({Json{{"action", "morvik.mixer.toggle_mute"}, {"settings", {{"ch", ch}}}},
                                        Json{{"action", "var.add"}, {"settings", {{"name", "n"}, {"by", 1}}}}})}}}});
        }
        pages.push_back(Json{{"page_id", fmt::format("page_{}", p)},
                             {"name", fmt::format("Page {}", p)},
                             {"kind", "custom"},
                             {"tiles", std::move(list)}});
    }
    return Json{{"schema", 2}, {"deck_id", "dk_bench"}, {"name", "Big"}, {"pages", std::move(pages)}};
}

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
