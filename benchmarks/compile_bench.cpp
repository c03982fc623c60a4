// Compiling decks for the surfaces at the size of a large real deck: 50 pages
// of 32 tiles with feedback conditions, labels and actions. A deck install
// compiles the strip and every served page; nothing of an earlier compile is
// reused, so recompiling after one tile changed costs a whole compile again.
// Also: one hostile tile whose feedback names 65,536 keys.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deck/deck.hpp"
#include "pages/compile.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "router/verb_table.hpp"

namespace morvik {
namespace {

std::string big_deck_text(int changed_tile = -1) {
    std::string pages;
    for (int p = 0; p < 50; ++p) {
        std::string tiles;
        for (int t = 0; t < 32; ++t) {
            const int ch = t % 7;
            tiles += fmt::format(
                R"({}{{"id":"t{}_{}","kind":"button","cells":{{"up":[{},{},1,1]}},)"
                R"("style":{{"label":"{} {{mixer.ch.{}.name}} / {{obs.scene}}","tint":"#3DE0A0","icon":"mic"}},)"
                R"("feedback":[{{"when":"mixer.ch.{}.muted and engine.connected","set":{{"lit":true}}}},)"
                R"({{"when":"obs.streaming or stats.cpu > 80","set":{{"blink":true}}}}],)"
                R"("triggers":{{"down":[{{"action":"morvik.mixer.toggle_mute","v":1,"settings":{{"ch":{}}}}},)"
                R"({{"action":"logic.if","settings":{{"when":"obs.streaming","then":)"
                R"([{{"action":"morvik.mixer.toggle_solo","settings":{{"ch":{}}}}}]}}}}],)"
                R"("hold":[{{"action":"system.hotkey","settings":{{"keys":"ctrl+f{}"}}}}]}}}})",
                t ? "," : "", p, t, t % 8, t / 8, (p * 32 + t == changed_tile) ? "Changed" : "Ch", ch, ch, ch,
                ch, t % 12 + 1);
        }
        pages += fmt::format(R"({}{{"page_id":"page_{}","name":"Page {}","kind":"custom","strip":true,)"
                             R"("tiles":[{}]}})",
                             p ? "," : "", p, p, tiles);
    }
    return fmt::format(R"({{"schema":2,"name":"Big","pages":[{}]}})", pages);
}

// The deck is shared, as an installed deck is: compiled pages share its
// trigger lists.
const std::shared_ptr<const Deck>& big_deck_shared(int changed_tile = -1) {
    static const auto plain = std::make_shared<const Deck>(*deck_read(Json::parse(big_deck_text())));
    static const auto changed = std::make_shared<const Deck>(*deck_read(Json::parse(big_deck_text(700))));
    return changed_tile < 0 ? plain : changed;
}

const Deck& big_deck(int changed_tile = -1) { return *big_deck_shared(changed_tile); }

// Every page of the deck as a served page, as a deck install compiles them:
// the tiles borrowed, their trigger lists shared with the deck, each
// feedback text compiled once for all the pages.
std::vector<std::shared_ptr<const CompiledPage>> compile_served(const Deck& deck) {
    const std::shared_ptr<const Deck>& owner = &deck == &big_deck() ? big_deck_shared() : big_deck_shared(700);
    PageCompileInput in;
    for (const Page& page : deck.pages) in.page_ids.insert(page.page_id);
    const RepeatedTiles repeated = find_repeated_tile_ids(deck.pages);
    std::vector<std::shared_ptr<const CompiledPage>> out;
    std::vector<TileRef> refs;
    FeedbackCompileCache feedback;
    in.feedback = &feedback;
    for (std::size_t p = 0; p < deck.pages.size(); ++p) {
        const Page& page = deck.pages[p];
        in.page_id = page.page_id;
        in.name = page.name;
        in.kind = page.kind;
        in.flow = "grid";
        in.served = true;
        refs.clear();
        for (const Control& tile : page.tiles)
            refs.push_back(TileRef{&tile, nullptr, std::shared_ptr<const Triggers>(owner, &tile.triggers)});
        auto it = repeated.find(p);
        in.repeated = it == repeated.end() ? std::set<std::size_t>{} : it->second;
        out.push_back(compile_page(in, refs));
    }
    return out;
}

// The deck strip (the first strip page, 32 tiles) with the deck-wide id
// scan, over the shared deck as an install compiles it.
void BM_CompileDeckStrip(benchmark::State& st) {
    const auto& deck = big_deck_shared();
    if (!compile_deck(deck)->why.empty()) st.SkipWithError("a strip tile of the benchmark deck did not compile");
    for (auto _ : st) benchmark::DoNotOptimize(compile_deck(deck));
}
BENCHMARK(BM_CompileDeckStrip)->Unit(benchmark::kMicrosecond);

// A whole install's page compiles: the strip and all 50 served pages.
void BM_CompileWholeDeck(benchmark::State& st) {
    const Deck& deck = big_deck();
    for (const auto& page : compile_served(deck))
        if (!page->why.empty()) st.SkipWithError("a tile of the benchmark deck did not compile");
    for (auto _ : st) {
        benchmark::DoNotOptimize(compile_deck(big_deck_shared()));
        benchmark::DoNotOptimize(compile_served(deck));
    }
    st.counters["tiles"] = 50 * 32;
}
BENCHMARK(BM_CompileWholeDeck)->Unit(benchmark::kMillisecond);

// After one tile's label changed: the same whole compile, on the changed deck.
void BM_RecompileAfterOneTileChanged(benchmark::State& st) {
    const Deck& deck = big_deck(700);
    for (auto _ : st) {
        benchmark::DoNotOptimize(compile_deck(big_deck_shared(700)));
        benchmark::DoNotOptimize(compile_served(deck));
    }
}
BENCHMARK(BM_RecompileAfterOneTileChanged)->Unit(benchmark::kMillisecond);

// What a deck install runs: the strip and every page served (looks, tints,
// icons and the compile), over the shared deck.
void BM_ServeWholeDeck(benchmark::State& st) {
    const auto& deck = big_deck_shared();
    const PersonaSnapshot none;
    for (auto _ : st) {
        benchmark::DoNotOptimize(compile_deck(deck));
        benchmark::DoNotOptimize(serve_pages(deck, none));
    }
}
BENCHMARK(BM_ServeWholeDeck)->Unit(benchmark::kMillisecond);

// One served page of 32 tiles, the unit a page build compiles.
void BM_CompileOnePage(benchmark::State& st) {
    const Deck& deck = big_deck();
    PageCompileInput in;
    for (const Page& page : deck.pages) in.page_ids.insert(page.page_id);
    in.page_id = deck.pages[0].page_id;
    in.kind = "custom";
    in.flow = "grid";
    in.served = true;
    in.tiles = deck.pages[0].tiles;
    for (auto _ : st) benchmark::DoNotOptimize(compile_page(in));
}
BENCHMARK(BM_CompileOnePage)->Unit(benchmark::kMicrosecond);

// A hostile tile whose feedback names 65,536 distinct keys: interning must
// stay near-linear so such a deck cannot stall the host.
void BM_TileNaming65536Keys(benchmark::State& st) {
    std::string expr;
    for (int i = 0; i < 65536; ++i) expr += (i ? " or var.v" : "var.v") + std::to_string(i);
    const Control tile = *control_deserialize(
        Json{{"id", "hostile"}, {"kind", "button"}, {"feedback", Json::array({Json{{"when", expr}, {"set", Json::object()}}})}});
    PageCompileInput in;
    in.page_id = "p";
    in.kind = "custom";
    in.flow = "grid";
    in.served = true;
    in.tiles = std::span<const Control>(&tile, 1);
    for (auto _ : st) {
        auto page = compile_page(in);
        if (!page->controls.contains("hostile")) st.SkipWithError("the tile did not compile");
        benchmark::DoNotOptimize(page);
    }
}
// Run long enough that the first touches of fresh memory do not dominate.
BENCHMARK(BM_TileNaming65536Keys)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace morvik

// Decks compile with the PC's verb checks, as in the host.
const bool kVerbTableInstalled = (morvik::verb_families_install(), true);

BENCHMARK_MAIN();
