// The soundboard's costs: mixing 16 voices of 48 kHz stereo into a 48 kHz
// stereo output (with the allocations made inside the callback counted),
// the first decode of a three-minute MP3 and a play from the cache, and one
// read and publish of the PC's sound picture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/fsutil.hpp"
#include "integrations/sound/client.hpp"
#include "integrations/soundboard/player.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// One second of 48 kHz stereo per iteration, in 10 ms buffers as a server
// asks for them; the counter reports the share of one core per second of audio.
void BM_Mix16Voices(benchmark::State& st) {
    auto clip = std::make_shared<Clip>();
    clip->channels = 2;
    clip->rate = 48000;
    clip->samples.resize(48000 * 2 * 10);
    for (size_t i = 0; i < clip->samples.size(); ++i) clip->samples[i] = static_cast<float>((i % 200) / 200.0 - 0.5);
    VoiceList voices;
    voices.voices.reserve(64);
    for (int v = 0; v < 16; ++v) voices.voices.push_back(Voice{"v.wav", clip, v * 100.0, 0.5f, true});
    std::vector<float> buffer(480 * 2);
    soundboard_out_f32(voices, buffer, 2, 48000);  // warm-up
    long before = allocations.load();
    for (auto _ : st) {
        for (int b = 0; b < 100; ++b) soundboard_out_f32(voices, buffer, 2, 48000);
        benchmark::DoNotOptimize(buffer.data());
    }
    st.counters["allocations_in_callback"] = static_cast<double>(allocations.load() - before);
    st.counters["core_share_per_audio_second"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Mix16Voices)->Unit(benchmark::kMillisecond);

void BM_FirstDecodeOfThreeMinuteMp3(benchmark::State& st) {
    TempDir dir;
    const auto mp3 = dir.path() / "long.mp3";
    morvik::test::run_process({"/usr/bin/bash", "-c",
                               "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 180 sine 440 vol 0.3 | lame --quiet -r "
                               "-s 48 --bitwidth 16 --signed --little-endian -b 192 --resample 48 - '" + mp3.string() + "'"},
                              std::chrono::minutes(2));
    std::string bytes = read_file(mp3).value_or("");
    for (auto _ : st) {
        auto clip = soundboard_decode("long.mp3", bytes);
        if (!clip) st.SkipWithError(clip.error().message().c_str());
        benchmark::DoNotOptimize(clip);
    }
}
BENCHMARK(BM_FirstDecodeOfThreeMinuteMp3)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlayFromCache(benchmark::State& st) {
    TempDir dir;
    auto h = soundboard_new(state_handle_new(), nullptr);
    std::filesystem::create_directories(dir.path() / "sounds");
    morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16",
                               (dir.path() / "sounds" / "a.wav").string(), "synth", "5", "sine", "440"});
    h->data_folder.set(dir.path());
    (void)soundboard_clip(*h, "a.wav");
    for (auto _ : st) benchmark::DoNotOptimize(soundboard_clip(*h, "a.wav"));
}
BENCHMARK(BM_PlayFromCache);

void BM_SoundPictureReadAndPublish(benchmark::State& st) {
    morvik::test::PulseServer server;
    if (!server.ready()) {
        st.SkipWithError("no PulseAudio server");
        return;
    }
    auto handle = sound_new(state_handle_new(), pulse_sound_endpoints());
    auto player = server.play_as("Player");
    for (auto _ : st) benchmark::DoNotOptimize(sound_refresh(*handle));
}
BENCHMARK(BM_SoundPictureReadAndPublish)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
