// The production apps' polls from answer text to state keys: a vMix state of
// 200 inputs and a REAPER reply of 256 tracks, each read and published (the
// prune pass included), and the reading alone. Aim: reading under 1 ms each.
#include <benchmark/benchmark.h>

#include <string>

#include "integrations/reaper/client.hpp"
#include "integrations/reaper/keys.hpp"
#include "integrations/vmix/client.hpp"
#include "integrations/vmix/keys.hpp"

using namespace morvik;

namespace {

// Inputs are numbered from 1. Adding i to 100000000000 keeps the key's last group at twelve
// digits, so input 7 ends in 100000000007 and every key is distinct.
std::string vmix_doc(int n) {
    std::string s = "<vmix><version>27.0.0.49</version><edition>4K</edition><inputs>";
    // Every third input is muted: 3, 6 and so on up to 198, which is 66 of 200. The escaped
    // ampersand gives the reader an entity to handle in each title.
    for (int i = 1; i <= n; ++i)
        s += "<input key=\"5f1c0b2e-6a3d-4c55-9e1a-" + std::to_string(100000000000 + i) + "\" number=\"" +
             std::to_string(i) + "\" type=\"Capture\" title=\"Camera &amp; input " + std::to_string(i) +
             "\" state=\"Running\" position=\"0\" duration=\"0\" loop=\"False\" muted=\"" +
             (i % 3 ? "False" : "True") + "\" volume=\"100\" balance=\"0\" solo=\"False\">Camera " +
             std::to_string(i) + "</input>";
    // Preview 3 and active 2 name inputs that exist only when n is at least 3.
    s += "</inputs><overlays/><preview>3</preview><active>2</active><fadeToBlack>False</fadeToBlack>"
         "<recording>True</recording><external>False</external><streaming>False</streaming></vmix>";
    return s;
}

// Tracks count from 0, and the fourth field is i % 128, so 256 tracks run through 0 to 127 twice.
std::string reaper_reply(int n) {
    std::string s = "TRANSPORT\t1\t12.5\t0\t5.1.00\t5.1.00\n";
    for (int i = 0; i < n; ++i)
        s += "TRACK\t" + std::to_string(i) + "\tTrack name " + std::to_string(i) + "\t" + std::to_string(i % 128) +
             "\t-0.5\t0.0\t-1.2\t-1.5\t-1.2\t2\t1\n";
    s += "CMDSTATE\t40364\t1\n";
    return s;
}

void BM_VmixRead200(benchmark::State& st) {
    // Built before the loop, so the time covers the parse and not the string building.
    const std::string doc = vmix_doc(200);
    for (auto _ : st) benchmark::DoNotOptimize(vmix_parse_state(doc));
}
// The unit changes only the report: the 1 ms aim reads as 1000 here.
BENCHMARK(BM_VmixRead200)->Unit(benchmark::kMicrosecond);

void BM_ReaperRead256(benchmark::State& st) {
    const std::string reply = reaper_reply(256);
    for (auto _ : st) benchmark::DoNotOptimize(reaper_parse_reply(reply));
}
BENCHMARK(BM_ReaperRead256)->Unit(benchmark::kMicrosecond);

// One handle serves the whole loop, so passes after the first publish the same document over state
// already filled. The parse is timed too; subtract BM_VmixRead200 to estimate the publishing
// share.
void BM_VmixCheck200(benchmark::State& st) {
    auto h = vmix_new(state_handle_new());
    const std::string doc = vmix_doc(200);
    for (auto _ : st) vmix_publish(*h, vmix_parse_state(doc));
}
BENCHMARK(BM_VmixCheck200)->Unit(benchmark::kMicrosecond);

// As with vMix, the handle outlives each pass and the reply never changes, so this mostly measures
// repeated polls with nothing new.
void BM_ReaperCheck256(benchmark::State& st) {
    auto h = reaper_new(state_handle_new());
    const std::string reply = reaper_reply(256);
    for (auto _ : st) reaper_publish(*h, reaper_parse_reply(reply));
}
BENCHMARK(BM_ReaperCheck256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
