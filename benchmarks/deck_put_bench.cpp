// The Bench's deck_put of big decks: read, compile, serve and save, over a
// real deck store in a temporary folder. Each round is handed its own parsed
// request, as the dispatcher hands over the one it parsed (the copy is made
// outside the timing). Counters: the deck's text in MB, the process's peak
// resident memory, and the peak the puts added over the memory held before
// them (the request included), also as a multiple of the text. Run one size
// per process (an exact --benchmark_filter such as 'Tiles/1000$').
#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/deck_requests.hpp"
#include "hub/hub.hpp"
#include "pages/compile.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "support/big_deck.hpp"
#include "support/memory_probe.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

Json deck_with(int tiles, size_t label_bytes = 0) { return test::big_deck(tiles, label_bytes); }

double peak_rss_mb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void held_x_text(benchmark::State& st, const Json& doc, double text_mb);

using test::peak_reset;
using test::status_mb;

void put_rounds(benchmark::State& st, Json deck) {
    TempDir tmp;
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    hub->saved_deck.store_set(tmp.path());
    const double text_mb = static_cast<double>(deck.dump().size()) / 1e6;
    Json request = {{"t", "deck_put"}, {"deck", std::move(deck)}};
    peak_reset();
    const double held_mb = status_mb("VmRSS");
    for (auto _ : st) {
        st.PauseTiming();
        Json round = request;
        st.ResumeTiming();
        // Each round saves over the last one, as the Bench does.
        Json reply = deck_put(*hub, std::move(round));
        if (reply.value("t", "") != "deck_saved") {
            st.SkipWithError(reply.dump().c_str());
            break;
        }
        request["base_rev"] = reply["rev"];
    }
    const double added_mb = status_mb("VmHWM") - held_mb;
    st.counters["deck_mb"] = text_mb;
    st.counters["peak_rss_mb"] = peak_rss_mb();
    st.counters["put_peak_mb"] = added_mb;
    st.counters["put_peak_x_text"] = added_mb / text_mb;
    held_x_text(st, request["deck"], text_mb);
}

// What each form of the deck holds on the heap, as a multiple of its text:
// the parsed request, the read deck, the deck strip and the served pages.
void held_x_text(benchmark::State& st, const Json& doc, double text_mb) {
    auto heap_mb = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;  // long texts are mapped blocks
    };
    const double start = heap_mb();
    Json copy = doc;
    const double dom = heap_mb() - start;
    auto deck = deck_read(std::move(copy));
    if (!deck) return;
    copy = Json();
    const double read = heap_mb() - start;
    auto strip = compile_deck(*deck);
    const double compiled = heap_mb() - start - read;
    auto served = serve_pages(*deck, PersonaSnapshot{});
    const double pages = heap_mb() - start - read - compiled;
    st.counters["dom_x_text"] = dom / text_mb;
    st.counters["deck_x_text"] = read / text_mb;
    st.counters["strip_x_text"] = compiled / text_mb;
    st.counters["served_x_text"] = pages / text_mb;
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
