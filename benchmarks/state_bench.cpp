// The state tree's hot paths: the key schema on every publish, equal and
// changed writes, and the ordered range lookups on a large tree.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "state/state.hpp"
#include "state/state_keys.hpp"

using namespace morvik;

namespace {

const std::vector<std::string>& key_mix() {
    // Built on the first call and shared after that. Positions matter: BM_KeyKindOne picks a key
    // by index, with 0 to 11 the known keys and 12 to 17 the unknown ones.
    static const std::vector<std::string> keys = {
        "obs.streaming",          "mixer.ch.3.volume",         "mixer.route.6.11.gain",
        "persona.ch.2.voice.robot_voice.on", "tile.mute_mic.text", "twitch.last.follower",
        "elite.night_vision",     "goxlr.volume.micmonitor",  "webcam.front_cam.white_balance.auto",
        "osc.num.a.b.c.d",        "midi.ch.16.note.127",       "acc.flag.orange",
        // unknown
        "obs.nosuchkey",          "mixer.ch.7.volume",         "nosuch.prefix.key",
        "var.Count",              "tile.x.avail.more",         "mcu.ch.10.fader",
    };
    return keys;
}

void BM_KeyKind(benchmark::State& st) {
    const auto& keys = key_mix();
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(key_kind(keys[i]));
        // Each iteration looks up one key, so the reported time is an average over the mix.
        // Wrapping by comparison keeps a division out of the timed loop.
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_KeyKind);

void BM_KeyKindOne(benchmark::State& st) {
    const std::string& key = key_mix()[static_cast<size_t>(st.range(0))];
    st.SetLabel(key);
    for (auto _ : st) benchmark::DoNotOptimize(key_kind(key));
}
// DenseRange includes both ends, so 0 to 17 covers the 18 keys; a key added to or removed from
// key_mix needs this bound changed, as the index is not checked.
BENCHMARK(BM_KeyKindOne)->DenseRange(0, 17);

// A tree shaped like a busy host: mixer, persona, tiles and integration keys.
StateTree big_tree(size_t n) {
    StateTree t = state_new();
    // Each output gets 2 keys of its own and 2 for each of 7 channels: 12 * (2 + 14) = 192 mixer
    // keys, written whatever `n` is.
    for (int o = 0; o < 12; ++o) {
        state_set(t, fmt::format("mixer.out.{}.volume", o), 0.5);
        state_set(t, fmt::format("mixer.out.{}.name", o), "Output");
        for (int c = 0; c < 7; ++c) {
            state_set(t, fmt::format("mixer.route.{}.{}.on", c, o), true);
            state_set(t, fmt::format("mixer.route.{}.{}.gain", c, o), 0.78);
        }
    }
    // The size is checked once per round of three keys, so the tree can end up to two keys above
    // `n`. The index in each name makes every round add new keys, which is what ends the loop.
    for (size_t i = 0; t.values.size() < n; ++i) {
        state_set(t, fmt::format("tile.tile_{}.text", i), fmt::format("Tile {}", i));
        state_set(t, fmt::format("obs.input.input_{}.muted", i), false);
        state_set(t, fmt::format("var.v{}", i), Json(i));
    }
    // As after a tick: the changes have been taken.
    t.changed.clear();
    return t;
}

void BM_StateSetEqual(benchmark::State& st) {
    StateTree t = big_tree(static_cast<size_t>(st.range(0)));
    // big_tree does not write this key, so without this first write the first timed one would
    // count as a change and fail the check below.
    state_set(t, "mixer.ch.3.volume", 0.5);
    const uint64_t before = t.change_count;
    for (auto _ : st) state_set(t, "mixer.ch.3.volume", 0.5);
    if (t.change_count != before) st.SkipWithError("an equal value was counted as a change");
}
BENCHMARK(BM_StateSetEqual)->Arg(200)->Arg(20000);

void BM_StateSetChanged(benchmark::State& st) {
    StateTree t = big_tree(static_cast<size_t>(st.range(0)));
    double v = 0;
    for (auto _ : st) {
        state_set(t, "mixer.ch.3.volume", v);
        // The value rises on every pass (0, 1, 2 and so on), so no write equals the one before it.
        v += 1;
    }
}
BENCHMARK(BM_StateSetChanged)->Arg(200)->Arg(20000);

void BM_StatePublishEqual(benchmark::State& st) {
    StateTree t = big_tree(20000);
    // Publishes the value once beforehand, so that the timed calls find it already there.
    state_publish(t, "obs.scene.main.live", true);
    for (auto _ : st) benchmark::DoNotOptimize(state_publish(t, "obs.scene.main.live", true));
}
BENCHMARK(BM_StatePublishEqual);

void BM_KeysWithPrefix(benchmark::State& st) {
    StateTree t = big_tree(20000);
    // The closing dot keeps outputs 10 and 11 out: of big_tree's keys only mixer.out.1.volume and
    // mixer.out.1.name match.
    for (auto _ : st) benchmark::DoNotOptimize(state_keys_with_prefix(t, "mixer.out.1."));
}
BENCHMARK(BM_KeysWithPrefix);

// Going from 6 to 2 hardware outputs on a 20,000-key tree: the outputs 8 to
// 11 and their routes are nulled by range. The refill is not timed.
void BM_HwCountNulling(benchmark::State& st) {
    StateTree t = big_tree(20000);
    for (auto _ : st) {
        st.PauseTiming();
        // The previous iteration left the count at 2, so it goes back to 6 before the upper
        // outputs are refilled.
        t.deck_hw_outputs = 6;
        state_set_hw_count(t);
        // Puts back 4 * (1 + 7) = 32 keys. The names and gains that big_tree wrote for these
        // outputs are not rewritten, so later iterations start with less than the first.
        for (int o = 8; o < 12; ++o) {
            state_set(t, fmt::format("mixer.out.{}.volume", o), 0.5);
            for (int c = 0; c < 7; ++c) state_set(t, fmt::format("mixer.route.{}.{}.on", c, o), true);
        }
        st.ResumeTiming();
        t.deck_hw_outputs = 2;
        state_set_hw_count(t);
    }
}
BENCHMARK(BM_HwCountNulling);

}  // namespace

BENCHMARK_MAIN();
