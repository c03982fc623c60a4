// Load driver for OBS's event path through the real host. A fake OBS holds
// 200 scenes, 500 inputs and 1,000 filters (two on each input); once the host
// has loaded them, the fake sends InputMuteStateChanged events at a steady
// rate and the driver reads the host's CPU time. Then, with the events still
// flowing, it sends a profile change now and then and times the host's
// request that answers it: how long a frame waits before the host reads it.
// One JSON line comes out.
//
//   obs_events_load [--rate N] [--duration S]
//       N events a second (default 1,000) for S seconds (default 10).
//   obs_events_load --idle [--duration S]
//       the host's CPU over S seconds with an empty data folder.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/peers/fake_obs.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int idle(std::chrono::seconds duration) {
    LoadHost host;
    std::this_thread::sleep_for(2s);
    double share = cpu_percent(host.pid(), duration);
    std::cout << json{{"mode", "idle"}, {"seconds", duration.count()}, {"host_cpu_percent", share}}.dump() << "\n";
    return 0;
}

int events(int rate, std::chrono::seconds duration) {
    test::FakeObs obs;
    json scenes = json::array();
    for (int i = 0; i < 200; ++i) scenes.push_back({{"sceneName", fmt::format("Scene {}", i)}});
    obs.respond("GetSceneList", {{"scenes", scenes}, {"currentProgramSceneName", "Scene 0"}});
    json inputs = json::array();
    for (int i = 0; i < 500; ++i) inputs.push_back({{"inputName", fmt::format("Input {}", i)}, {"inputKind", "pulse"}});
    obs.respond("GetInputList", {{"inputs", inputs}});
    obs.respond_with("GetSourceFilterList", [](const json& data) {
        std::string source = data.value("sourceName", "");
        if (!source.starts_with("Input ")) return json{{"filters", json::array()}};
        return json{{"filters", json::array({{{"filterName", "Gain"}, {"filterEnabled", true}},
                                             {{"filterName", "Noise"}, {"filterEnabled", false}}})}};
    });
    LoadHost host({{"obs.json", json{{"url", obs.url()}}.dump()}});
    if (!host.process().wait_for_err("[obs] Connected to OBS.")) die("the host did not connect to the fake OBS");
    // 10 + 200 filter lists + 500 × (mute + filters) requests.
    if (!obs.wait([](const test::FakeObs& o) { return o.requests().size() >= 1210; }, 30s)) die("the load did not end");
    std::this_thread::sleep_for(1s);
    double loaded_idle = cpu_percent(host.pid(), 3s);

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread sender([&] {
        auto next = std::chrono::steady_clock::now();
        const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
        for (long n = 0; !stop; ++n) {
            obs.event("InputMuteStateChanged", {{"inputName", fmt::format("Input {}", n % 500)}, {"inputMuted", (n / 500) % 2 == 0}});
            ++sent;
            next += step;
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(1s);
    // For a profiler to attach to while the events flow.
    std::cerr << "obs_events_load: events flowing to host pid " << host.pid() << "\n";
    double busy = cpu_percent(host.pid(), duration);

    // A profile change is answered with GetProfileList as soon as it is read.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> asked;
    obs.on_request([&](test::FakeObs&, const std::string& type, const json&) {
        if (type != "GetProfileList") return;
        std::lock_guard lk(mu);
        asked = std::chrono::steady_clock::now();
        cv.notify_all();
    });
    std::vector<double> waits_ms;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(23 + i % 7));
        {
            std::lock_guard lk(mu);
            asked.reset();
        }
        const auto sent_at = std::chrono::steady_clock::now();
        obs.event("CurrentProfileChanged", {{"profileName", "Main"}});
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 2s, [&] { return asked.has_value(); })) die("the host did not answer a profile change");
        waits_ms.push_back(std::chrono::duration<double, std::milli>(*asked - sent_at).count());
    }
    stop = true;
    sender.join();
    std::sort(waits_ms.begin(), waits_ms.end());
    std::cout << json{{"mode", "events"},
                      {"rate", rate},
                      {"seconds", duration.count()},
                      {"events_sent", sent.load()},
                      {"host_cpu_percent_loaded_idle", loaded_idle},
                      {"host_cpu_percent_events", busy},
                      // CPU time per event: a share of one core over the events of a second.
                      {"host_cpu_us_per_event", busy * 1e4 / rate},
                      // From an event's frame leaving the fake to the host's answer to it.
                      {"read_latency_ms_median", waits_ms[waits_ms.size() / 2]},
                      {"read_latency_ms_p90", waits_ms[waits_ms.size() * 9 / 10]},
                      {"read_latency_ms_max", waits_ms.back()}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "obs_events_load";
    bool idle = false;
    int rate = 1000;
    int seconds = 10;
    parse_options(argc, argv, "obs_events_load [--idle] [--rate N] [--duration S]",
                  {{"--rate", &rate}, {"--duration", &seconds}}, {{"--idle", &idle}});
    if (idle) return morvik::load::idle(std::chrono::seconds(seconds));
    return events(rate, std::chrono::seconds(seconds));
}
