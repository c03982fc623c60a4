// The "get_states" reply of a big real home (support/peers/ha_home: 5,000
// entities, the cap the host keeps, in the mix and with the attributes a
// large installation has): its size as Home Assistant sends it, against the
// limit of a message the host asks for whole, and the time the connection's
// keep reader takes to read it (off every surface's context).
//
//   ha_home_bench --benchmark_counters_tabular=true
//
// Counters: `bytes` of the reply, `entities`, `of_limit` (the reply's share
// of kIntegrationWholeReplyLimit) and `kept` (the bytes of what is kept).
#include <benchmark/benchmark.h>

#include <string>

#include "integrations/common/ws_writer.hpp"
#include "net/json_keep.hpp"
#include "support/peers/ha_home.hpp"

using namespace morvik;

namespace {

void BM_HaHomeStates(benchmark::State& st) {
    const std::size_t n = static_cast<std::size_t>(st.range(0));
    const std::string text =
        json_dump(Json{{"id", 1}, {"type", "result"}, {"success", true}, {"result", test::ha_home_states(n)}});
    // What Home Assistant's client keeps of a state list.
    const auto keep = JsonKeep::from(Json::parse(R"({"type": true, "id": true, "success": true,
        "result": {"entity_id": true, "state": true, "attributes": {"friendly_name": true, "unit_of_measurement": true,
            "media_title": true, "media_artist": true, "current_temperature": true, "temperature": true,
            "min_temp": true, "max_temp": true, "target_temp_step": true}}})"));
    std::size_t kept = 0;
    for (auto _ : st) {
        std::optional<Json> v = json_parse_keeping(text, *keep);
        kept = v ? json_weight(*v) : 0;
        benchmark::DoNotOptimize(v);
    }
    st.counters["bytes"] = static_cast<double>(text.size());
    st.counters["entities"] = static_cast<double>(n);
    st.counters["of_limit"] = static_cast<double>(text.size()) / static_cast<double>(kIntegrationWholeReplyLimit);
    st.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_HaHomeStates)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
