// Whole-deck read and write, and label rendering, at the size of a large
// real deck: 50 pages of 32 tiles with labels, feedback rules and actions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "deck/deck.hpp"
#include "deck/flows.hpp"
#include "deck/label.hpp"
#include "state/state.hpp"

namespace morvik {
namespace {

// Every literal brace is doubled because fmt::format reads single ones as fields, so a label comes
// out holding {mixer.ch.6.volume_db} for the renderer to fill. The leading field is a comma for
// all but the first tile or page, which keeps the arrays valid JSON. The ids and numbers come from
// the loop counters, so the text is the same on every run.
std::string big_deck_text() {
    std::string pages;
    for (int p = 0; p < 50; ++p) {
        std::string tiles;
        for (int t = 0; t < 32; ++t) {
            // Channels run from 1 to 8 and repeat in each row of the grid: tile 13 gets channel 6.
            int ch = t % 8 + 1;
            // The arguments follow the fields in order, so a new field needs its value at the same
            // place in the list. For p = 2 and t = 13 the id is t2_13, the rect is [5,1,1,1] and
            // the hotkey ends in f2. Column t % 8 and row t / 8 fill the 8 by 4 grid without
            // overlap.
            tiles += fmt::format(
                R"({}{{"id":"t{}_{}","kind":"button","rect":[{},{},1,1],)"
                R"("style":{{"label":"Ch {} {{mixer.ch.{}.volume_db}} / {{obs.scene}}","tint":"#3DE0A0","icon":"mic"}},)"
                R"("feedback":[{{"when":"mixer.ch.{}.mute","set":{{"lit":true,"color":"#EF4444"}}}},)"
                R"({{"when":"obs.streaming","set":{{"blink":true}}}}],)"
                R"("triggers":{{"down":[{{"action":"morvik.mixer.toggle_mute","v":1,"settings":{{"ch":{}}}}},)"
                R"({{"action":"obs.scene","settings":{{"scene":"Scene {}","transition":"fade"}}}}],)"
                R"("hold":[{{"action":"system.hotkey","settings":{{"keys":["ctrl","shift","f{}"]}}}}]}},)"
                R"("pinned":false}})",
                t ? "," : "", p, t, t % 8, t / 8, t, ch, ch, ch, t, t % 12 + 1);
        }
        pages += fmt::format(R"({}{{"page_id":"page_{}","name":"Page {}","kind":"custom","strip":true,)"
                             R"("settings":{{"grid":[8,4],"bg":"pools"}},"tiles":[{}]}})",
                             p ? "," : "", p, p, tiles);
    }
    return fmt::format(R"({{"schema":2,"deck_id":"dk_0123456789ab","name":"Big","open":"page_0",)"
                       R"("pages":[{}],"hw_outputs":3,"look":{{"theme":"holo"}}}})",
                       pages);
}

// The text is built on the first call and kept for the life of the process, so the benchmarks
// share the same input and later calls cost only a reference.
const std::string& deck_text() {
    static const std::string text = big_deck_text();
    return text;
}

// Baselines: the generic JSON parser and writer over the same text.
void BM_JsonParseBaseline(benchmark::State& st) {
    for (auto _ : st) {
        auto doc = json_parse(deck_text());
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_JsonParseBaseline)->Unit(benchmark::kMillisecond);

void BM_JsonDumpBaseline(benchmark::State& st) {
    // Parsed before the loop so that only the dump is timed.
    const Json doc = json_parse(deck_text()).value();
    for (auto _ : st) {
        auto text = json_dump(doc);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_JsonDumpBaseline)->Unit(benchmark::kMillisecond);

void BM_DeckParseAndRead(benchmark::State& st) {
    for (auto _ : st) {
        // The parsed document is a temporary and moves straight into the read, so no copy of it is
        // timed.
        auto deck = deck_read(json_parse(deck_text()).value());
        benchmark::DoNotOptimize(deck);
    }
    // Adds a bytes-per-second figure based on the size of the JSON text.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * deck_text().size()));
}
BENCHMARK(BM_DeckParseAndRead)->Unit(benchmark::kMillisecond);

void BM_DeckRead(benchmark::State& st) {
    const Json doc = json_parse(deck_text()).value();
    for (auto _ : st) {
        // The read is handed its document by move, so each round needs a fresh copy while doc
        // stays intact for the next. The clock stops for that copy only; the deck is freed at the
        // end of the loop body with the clock running.
        st.PauseTiming();
        Json copy = doc;
        st.ResumeTiming();
        auto deck = deck_read(std::move(copy));
        benchmark::DoNotOptimize(deck);
    }
}
BENCHMARK(BM_DeckRead)->Unit(benchmark::kMillisecond);

void BM_DeckToString(benchmark::State& st) {
    const Deck deck = deck_read(json_parse(deck_text()).value()).value();
    for (auto _ : st) {
        auto text = deck_to_string(deck);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DeckToString)->Unit(benchmark::kMillisecond);

void BM_DeckToPretty(benchmark::State& st) {
    const Deck deck = deck_read(json_parse(deck_text()).value()).value();
    for (auto _ : st) {
        auto text = deck_to_pretty(deck);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DeckToPretty)->Unit(benchmark::kMillisecond);

void BM_DeckReadAndWrite(benchmark::State& st) {
    const Json doc = json_parse(deck_text()).value();
    for (auto _ : st) {
        st.PauseTiming();
        Json copy = doc;
        st.ResumeTiming();
        // The deck lives only inside this expression, so the figure covers reading, writing and
        // freeing it.
        auto text = deck_to_string(deck_read(std::move(copy)).value());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DeckReadAndWrite)->Unit(benchmark::kMillisecond);

void BM_DeckToValue(benchmark::State& st) {
    const Deck deck = deck_read(json_parse(deck_text()).value()).value();
    for (auto _ : st) {
        auto v = deck_to_value(deck);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DeckToValue)->Unit(benchmark::kMillisecond);

// A deck with flows but no run-flow step passes through without a copy.
void BM_FlowsNormaliseNoRunFlow(benchmark::State& st) {
    Deck deck = deck_read(json_parse(deck_text()).value()).value();
    // The one step is an obs.scene action. A run-flow step here would make the benchmark measure
    // another path.
    deck.extra["flows"] = R"([{"id":"a","steps":[{"action":"obs.scene"}]}])"_json;
    auto shared = std::make_shared<const Deck>(std::move(deck));
    for (auto _ : st) {
        auto out = flows_normalise(shared);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FlowsNormaliseNoRunFlow)->Unit(benchmark::kMillisecond);

// Labels are parsed once up front, so the loop times rendering alone, and one iteration stands for
// all 500 labels with eight placeholders each.
void BM_LabelRender500x8(benchmark::State& st) {
    StateTree tree = state_new();
    for (int ch = 0; ch <= 6; ++ch) {
        state_set(tree, fmt::format("mixer.ch.{}.volume", ch), 0.1 * ch);
        state_set(tree, fmt::format("mixer.ch.{}.muted", ch), ch % 2 == 0);
    }
    // obs.preview and var.other are left unset, so each label also looks up keys this setup never
    // stores.
    state_set(tree, "obs.scene", "Intro");
    state_set(tree, "var.count", 12);
    std::vector<LabelPieces> labels;
    for (int t = 0; t < 500; ++t) {
        int ch = t % 7;  // channels 0 to 6
        // {0} is the label's own channel and {1} the next one, wrapping from 6 to 0, so both stay
        // within the channels set above.
        auto parsed = label_parse(fmt::format(
            "Ch {0}: {{mixer.ch.{0}.volume_db}} {{mixer.ch.{0}.volume}} {{mixer.ch.{0}.muted}} | {{obs.scene}} "
            "{{obs.preview}} {{var.count}} {{var.other}} {{mixer.ch.{1}.volume_db}}",
            ch, (ch + 1) % 7));
        // The result has two layers: an error, or a success that is empty when the text has no
        // placeholders. Either one ends the run before the loop, since the double dereference
        // below needs both layers filled.
        if (!parsed || !*parsed) {
            st.SkipWithError(parsed ? "plain text" : parsed.error().message().c_str());
            return;
        }
        labels.push_back(**parsed);
    }
    for (auto _ : st) {
        size_t total = 0;
        // Summing the sizes gives the loop one value that depends on every rendered label.
        for (const auto& l : labels) total += label_render(l, tree).size();
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_LabelRender500x8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvik

BENCHMARK_MAIN();
