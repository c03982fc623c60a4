// The costs behind MIDI, Mackie Control and OSC input: one "mcu-tick" round
// (copy the surface, 74 keys under one state lock), one OSC datagram decoded
// and published into a state tree holding the 500-path cap, and one MIDI
// controller message from a listened port turned into its key.
#include <benchmark/benchmark.h>

#include "integrations/mcu/client.hpp"
#include "integrations/mcu/keys.hpp"
#include "integrations/midi/keys.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/osc/codec.hpp"
#include "support/fake_midi_ports.hpp"

using namespace morvik;

static void BM_McuTickRound(benchmark::State& st) {
    auto h = mcu_new(state_handle_new(), std::make_shared<test::FakeMidiPorts>());
    h->surface.with([](McuSurface& s) {
        for (size_t i = 0; i < kMcuFaders; ++i) s.faders[i] = 0.5;
        s.online = true;
    });
    int n = 0;
    for (auto _ : st) {
        // A moving fader each round, so the round writes as a busy DAW makes it.
        h->surface.with([&](McuSurface& s) { s.faders[0] = (++n % 100) / 100.0; });
        mcu_tick(*h);
    }
}
BENCHMARK(BM_McuTickRound);

static void BM_OscDatagramAtTheCap(benchmark::State& st) {
    auto h = osc_new(state_handle_new());
    for (int i = 0; i < 600; ++i) osc_publish(*h, "/fill/" + std::to_string(i), {int32_t(i)});
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 64; ++i)
        packets.push_back(osc_encode("/track/" + std::to_string(i % 8) + "/volume", {float(i) / 64.0f}));
    size_t k = 0;
    for (auto _ : st) {
        const auto& p = packets[k++ % packets.size()];
        for (const OscMessage& m : osc_decode(p)) osc_publish(*h, m.address, m.args);
    }
    st.counters["heard"] = double(h->heard.copy().size());
}
BENCHMARK(BM_OscDatagramAtTheCap);

static void BM_MidiControllerToKey(benchmark::State& st) {
    auto state = state_handle_new();
    uint8_t v = 0;
    for (auto _ : st) {
        const uint8_t msg[3] = {0xB0, 7, static_cast<uint8_t>(v++ & 0x7F)};
        midi_input_publish(*state, msg);
    }
}
BENCHMARK(BM_MidiControllerToKey);

BENCHMARK_MAIN();
