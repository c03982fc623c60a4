// The real `morvik-surface run` started with a 1,000-tile deck and no engine:
// the time from the process's start to its listening line, and its resident
// memory once it has settled. Each iteration starts a fresh process.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

namespace morvik {
namespace {

// 25 pages of 40 tiles with labels, feedback rules and actions, every tile
// one that compiles (a deck whose tiles are all refused measures the refusal
// log lines instead).
std::string thousand_tile_deck() {
    std::string pages;
    for (int p = 0; p < 25; ++p) {
        std::string tiles;
        for (int t = 0; t < 40; ++t) {
            int ch = t % 7;
            tiles += fmt::format(
                R"({}{{"id":"t{}_{}","kind":"button","rect":[{},{},1,1],)"
                R"("style":{{"label":"Ch {} {{mixer.ch.{}.volume_db}}","tint":"#3DE0A0","icon":"mic"}},)"
                R"("feedback":[{{"when":"mixer.ch.{}.muted","set":{{"lit":true,"color":"#EF4444"}}}}],)"
                R"("triggers":{{"down":[{{"action":"morvik.mixer.toggle_mute","settings":{{"ch":{}}}}}]}}}})",
                t ? "," : "", p, t, t % 8, t / 8, ch, ch, ch, ch);
        }
        pages += fmt::format(R"({}{{"page_id":"p{}","name":"Page {}","tiles":[{}]}})", p ? "," : "", p, p, tiles);
    }
    return fmt::format(R"({{"schema":2,"deck_id":"bench","name":"Bench","pages":[{}]}})", pages);
}

void BM_StartToListening(benchmark::State& state) {
    TempDir tmp;
    const auto deck = tmp.path() / "deck.json";
    std::ofstream(deck) << thousand_tile_deck();
    const std::vector<std::string> env{"XDG_STATE_HOME=" + (tmp.path() / "state").string()};
    double rss_sum = 0;
    int runs = 0;
    for (auto _ : state) {
        std::vector<std::string> args{test::surface_bin(),       "run",       "--engine",
                                      "ws://127.0.0.1:" + std::to_string(test::unused_local_port()),
                                      "--listen",     "127.0.0.1:0", "--window", "127.0.0.1:0",
                                      "--data-dir",   (tmp.path() / "data").string(),
                                      "--window-dir", (tmp.path() / "window").string()};
        if (state.range(0)) {
            args.push_back("--deck");
            args.push_back(deck.string());
        }
        auto start = std::chrono::steady_clock::now();
        test::RunningProcess host(args, env);
        if (!host.wait_for_err("[host] listening on ws://", std::chrono::seconds(10))) {
            state.SkipWithError("the host did not start");
            break;
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it settle
        rss_sum += static_cast<double>(test::rss_kb(host.pid()));
        ++runs;
        host.signal(SIGINT);
        host.finish();
        state.ResumeTiming();
    }
    if (runs) state.counters["idle_rss_MB"] = rss_sum / runs / 1024.0;
}
// Arg 1: with the 1,000-tile deck (the figure that matters); 0: no deck, to
// tell the deck's share from the process's own.
BENCHMARK(BM_StartToListening)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace morvik

BENCHMARK_MAIN();
