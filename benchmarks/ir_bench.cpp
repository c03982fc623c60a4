// Compiling a typical condition, and running its bytecode, as the step runner
// and the automation loop do on every evaluation.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/bytecode.hpp"
#include "ir/expr.hpp"

namespace {

using namespace morvik;

// Sorts keys by their ending, which is enough for kCondition: stats.cpu and var.count are numbers,
// obs.connected and mixer.ch.3.muted are bools.
class BenchResolver : public FeedbackKeyResolver {
public:
    // A key's position here is its slot number in the bytecode.
    std::vector<std::string> keys;
    FeedbackKeyKind key_kind(std::string_view key) const override {
        return key.ends_with("cpu") || key.ends_with("count") ? FeedbackKeyKind::Number
                                                               : FeedbackKeyKind::Bool;
    }
    std::optional<std::uint16_t> key_slot(std::string_view key) override {
        return slot_list_intern(keys, key);
    }
};

// Thirteen instructions: 4 loads, 2 pushes, 2 comparisons, NOT, AND x2, OR, END.
constexpr const char* kCondition =
    "(stats.cpu > 80 and var.count < 5) or (obs.connected and not mixer.ch.3.muted)";

void BM_expr_compile(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh resolver each round makes every compile start with an empty key list.
        BenchResolver r;
        auto bytes = expr_compile(kCondition, r);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_expr_compile);

void BM_expr_vm(benchmark::State& state) {
    BenchResolver r;
    const auto bytes = *expr_compile(kCondition, r);
    // Listed in slot order, the order in which kCondition first names its keys. 42 > 80 fails the
    // left side, while connected and not muted makes the right side true, so the whole condition
    // is true.
    const FeedbackValue values[] = {FeedbackValue::of_number(42), FeedbackValue::of_number(3),
                                    FeedbackValue::of_bool(true), FeedbackValue::of_bool(false)};
    auto load = [&](std::uint16_t slot) {
        // A slot past the four values reads as missing, never beyond the array.
        return slot < 4 ? values[slot] : FeedbackValue::missing();
    };
    for (auto _ : state) {
        auto result = expr_vm(bytes, load);
        benchmark::DoNotOptimize(result);
    }
    state.counters["instructions"] = static_cast<double>(expr_bytecode_check(bytes)->size());
}
BENCHMARK(BM_expr_vm);

void BM_expr_bytecode_check(benchmark::State& state) {
    BenchResolver r;
    const auto bytes = *expr_compile(kCondition, r);
    for (auto _ : state) {
        // Passes the number of interned keys, four here, along with the bytecode.
        auto ops = expr_bytecode_check(bytes, r.keys.size());
        benchmark::DoNotOptimize(ops);
    }
}
BENCHMARK(BM_expr_bytecode_check);

}  // namespace

BENCHMARK_MAIN();
