// Surfaces on the real `morvik-surface run`: the time one surface takes from
// its TCP connect through the greeting to its "registered" answer, and the
// host's resident memory for each idle registered surface, with 64 of them
// connected. The host has a one-page deck and no engine.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

namespace morvik {
namespace {

constexpr const char* kDeck = R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom",
  "tiles":[{"id":"b1","kind":"button","triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":0}}]}}]}]})";

struct Host {
    TempDir tmp;
    std::unique_ptr<test::RunningProcess> process;
    std::uint16_t port = 0;

    bool start() {
        auto started = test::host_start(tmp.path(), "ws://127.0.0.1:" + std::to_string(test::unused_local_port()),
                                        kDeck);
        process = std::move(started.process);
        port = started.port;
        return port != 0;
    }
    ~Host() {
        if (process) {
            process->signal(SIGINT);
            process->finish();
        }
    }
};

// Connect, greeting, register, "registered": one surface's whole set-up.
bool set_up(test::SurfaceClient& c, int n) {
    auto hello = c.next();
    if (!hello) return false;
    c.send(R"({"t":"register","surface":{"nickname":"s)" + std::to_string(n) + R"("}})");
    auto registered = c.next();
    return registered && registered->text.find(R"("t":"registered")") != std::string::npos;
}

void BM_SessionSetUp(benchmark::State& state) {
    Host host;
    if (!host.start()) {
        state.SkipWithError("the host did not start");
        return;
    }
    std::vector<std::unique_ptr<test::SurfaceClient>> kept;
    int n = 0;
    const double cpu_before = test::cpu_ms(host.process->pid());
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto c = std::make_unique<test::SurfaceClient>(host.port);
        bool ok = set_up(*c, n++);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("a surface was not registered");
            break;
        }
        // Up to 64 surfaces stay connected, so later set-ups meet a busy host.
        state.PauseTiming();
        if (kept.size() >= 64) kept.erase(kept.begin());
        kept.push_back(std::move(c));
        state.ResumeTiming();
    }
    // What the host itself spent, apart from this program's own client side.
    if (n) state.counters["host_cpu_us_per_setup"] = (test::cpu_ms(host.process->pid()) - cpu_before) * 1000.0 / n;
}
BENCHMARK(BM_SessionSetUp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(640);

void BM_IdleSessionMemory(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Host host;
        if (!host.start()) {
            state.SkipWithError("the host did not start");
            return;
        }
        // One surface first, so the memory every session shares (buffers,
        // the first picture) is not counted against the 64.
        test::SurfaceClient first(host.port);
        set_up(first, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long before = test::rss_kb(host.process->pid());
        std::vector<std::unique_ptr<test::SurfaceClient>> surfaces;
        for (int i = 0; i < 64; ++i) {
            surfaces.push_back(std::make_unique<test::SurfaceClient>(host.port));
            if (!set_up(*surfaces.back(), i)) {
                state.SkipWithError("a surface was not registered");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long after = test::rss_kb(host.process->pid());
        state.counters["KiB_per_idle_session"] = static_cast<double>(after - before) / 64.0;
        state.counters["rss_MB_with_65"] = static_cast<double>(after) / 1024.0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvik

BENCHMARK_MAIN();
