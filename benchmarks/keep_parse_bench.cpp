// What the connections' keep reader costs on a message whose bulk it drops:
// Meld's property update and signal carrying a 16 MiB member its keep does
// not name (one long text, or a dense array of numbers or objects), read as
// the WebSocket reader reads it (mended in place, then parsed keeping what
// Meld's client reads), beside the plain parse of the same text and one pass
// that only checks its UTF-8 (the floor for any reader of it).
//
//   keep_parse_bench --benchmark_counters_tabular=true
//
// Counter `MBps`: megabytes of message read a second.
#include <benchmark/benchmark.h>

#include <string>

#include "core/text.hpp"
#include "integrations/meld/client.hpp"
#include "net/json_keep.hpp"

using namespace morvik;

namespace {

constexpr std::size_t kMember = std::size_t(16) << 20;

std::string dense(const std::string& item) {
    std::string s = "[";
    s.reserve(kMember + item.size() + 2);
    while (s.size() + item.size() + 2 <= kMember) {
        if (s.size() > 1) s += ',';
        s += item;
    }
    s += ']';
    return s;
}

// The dropped member's text for shape `shape` (0 text, 1 numbers, 2 objects).
std::string member(int shape) {
    switch (shape) {
    case 1: return dense("12.5");
    case 2: return dense(R"({"a":0})");
    default: return "\"" + std::string(kMember, 'x') + "\"";
    }
}

std::string meld_message(int shape, bool update) {
    const std::string note = "\"note\":" + member(shape);
    if (update) return R"({"type":2,"data":[{"object":"meld","properties":{"1":{"items":{},)" + note + "}}}]}";
    return R"({"type":1,"object":"meld","signal":9,"args":["track",0.5,false,{)" + note + "}]}";
}

void count(benchmark::State& st, const std::string& text) {
    st.counters["MBps"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                             benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MeldKeep(benchmark::State& st) {
    const std::string text = meld_message(static_cast<int>(st.range(0)), st.range(1) != 0);
    for (auto _ : st) {
        std::string copy = text;
        std::optional<Json> v = json_take_keeping(copy, *meld_keep());
        if (!v || v->is_null()) st.SkipWithError("the message was not kept");
        benchmark::DoNotOptimize(v);
    }
    count(st, text);
}
BENCHMARK(BM_MeldKeep)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_WholeParse(benchmark::State& st) {
    const std::string text = meld_message(static_cast<int>(st.range(0)), true);
    for (auto _ : st) {
        std::optional<Json> v = json_try_parse(text);
        benchmark::DoNotOptimize(v);
    }
    count(st, text);
}
BENCHMARK(BM_WholeParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Utf8Check(benchmark::State& st) {
    const std::string text = meld_message(static_cast<int>(st.range(0)), true);
    for (auto _ : st) benchmark::DoNotOptimize(utf8_valid(text));
    count(st, text);
}
BENCHMARK(BM_Utf8Check)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
