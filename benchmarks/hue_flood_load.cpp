// Load driver for a Hue bridge that lists far more than any real one: a
// fake bridge on 127.0.0.1 answers the host's reads with N rooms and N
// scenes (one scene per room), the host polls it every 3 seconds as it does
// every saved light, and meanwhile the PC's window presses a button (a
// variable toggle, answered by the host alone) ten times a second. One JSON line
// comes out: the press->result times, the bridge's reads seen and the
// host's CPU over the run.
//
//   hue_flood_load [--groups N] [--duration S]
//       N rooms and scenes (default 20,000) for S seconds (default 12).
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_hue.hpp"
#include "support/surface_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string deck_text() {
    json tile = {{"id", "t0"},
                 {"kind", "button"},
                 {"cells", {{"up", {0, 0, 1, 1}}}},
                 {"triggers", {{"down", {{{"action", "var.toggle"}, {"settings", {{"name", "flag"}}}}}}}}};
    return json{{"schema", 2},
                {"name", "Hue"},
                {"open", "main"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", {tile}}}}}}
        .dump();
}

// The lowest of a few readings a moment apart: where the host rests.
double resting_mb(const LoadHost& host) {
    double low = host.rss_mb();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        low = std::min(low, host.rss_mb());
    }
    return low;
}

int run(int groups, int renumber, std::chrono::seconds duration, std::chrono::seconds after) {
    auto bridge = std::make_unique<test::FakeHttpApp>();
    bridge->on("GET /api/k/lights", 200, R"({"1":{"name":"Desk","state":{"on":true,"bri":254}}})");
    bridge->on("GET /api/k/groups", 200, "{}");
    bridge->on("GET /api/k/scenes", 200, "{}");
    LoadHost host({{"lights.json", test::hue_bridge_settings(bridge->port())}}, deck_text());
    if (!bridge->wait_requests("GET /api/k/scenes", 1, 30s)) die("the host did not read the bridge");

    // The PC's window presses the button through the host's own press road.
    test::SurfaceClient window(host.port());
    if (!window.next(10s)) die("the window got no greeting");
    window.drop_types({"patch", "state", "page", "deck", "tick"});
    std::this_thread::sleep_for(2s);
    host.drain();
    const double before_mb = resting_mb(host);

    if (renumber) {
        test::hue_renumbered(*bridge, renumber, 1);
    } else {
        std::string rooms = "{", scenes = "{";
        for (int g = 1; g <= groups; ++g) {
            rooms += fmt::format(R"({}"{}":{{"name":"Room {}","type":"Room","state":{{"any_on":true}},"action":{{"bri":200}}}})",
                                 g == 1 ? "" : ",", g, g);
            scenes += fmt::format(R"({}"s{}":{{"name":"Scene {}","group":"{}"}})", g == 1 ? "" : ",", g, g, g);
        }
        bridge->on("GET /api/k/groups", 200, rooms + "}");
        bridge->on("GET /api/k/scenes", 200, scenes + "}");
    }
    std::atomic<bool> flooding{true}, sampling{true};
    std::atomic<double> peak_mb{0};
    std::thread sampler([&] {
        while (sampling) {
            peak_mb = std::max(peak_mb.load(), host.rss_mb());
            std::this_thread::sleep_for(50ms);
        }
    });
    // New numbers after each read of the bridge.
    std::thread renumberer([&] {
        std::size_t seen = bridge->requests("GET /api/k/scenes").size();
        for (int round = 2; renumber && flooding;) {
            if (!bridge->wait_requests("GET /api/k/scenes", seen + 1, 500ms)) continue;
            seen = bridge->requests("GET /api/k/scenes").size();
            test::hue_renumbered(*bridge, renumber, round++);
        }
    });

    CpuMeter cpu(host.pid());
    const std::size_t reads_before = bridge->requests("GET /api/k/scenes").size();
    std::vector<double> ms;
    int lost = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    for (int qid = 1; std::chrono::steady_clock::now() < end; ++qid) {
        const auto sent = std::chrono::steady_clock::now();
        window.send(json{{"t", "press"}, {"control", "t0"}, {"qid", qid}}.dump());
        bool answered = false;
        for (auto limit = sent + 20s; !answered && std::chrono::steady_clock::now() < limit;) {
            auto f = window.next(20s);
            if (!f) break;
            json j = json::parse(f->text, nullptr, false);
            if (j.is_object() && j.value("re", json()) == json(qid)) {
                if (j.value("ok", false)) ms.push_back(std::chrono::duration<double, std::milli>(f->at - sent).count());
                else ++failed;
                answered = true;
            }
        }
        if (!answered) ++lost;
        std::this_thread::sleep_until(sent + 100ms);
        host.drain();
    }
    const double cpu_percent = cpu.percent();
    flooding = false;
    renumberer.join();
    const std::size_t reads = bridge->requests("GET /api/k/scenes").size() - reads_before;
    const std::size_t keys_flood = host.keys("light.").size();

    // The bridge goes away; the host is left alone.
    bridge.reset();
    std::this_thread::sleep_for(after);
    host.drain();
    sampling = false;
    sampler.join();
    const double after_mb = host.rss_mb();
    const std::size_t keys_after = host.keys("light.").size();

    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    std::cout << json{{"groups_and_scenes", renumber ? 0 : groups},
                      {"renumbered_lights_and_rooms", renumber},
                      {"seconds", duration.count()},
                      {"presses_answered", ms.size()},
                      {"presses_lost", lost},
                      {"presses_failed", failed},
                      {"press_ms_median", at(0.5)},
                      {"press_ms_p90", at(0.9)},
                      {"press_ms_p99", at(0.99)},
                      {"press_ms_max", ms.empty() ? 0.0 : ms.back()},
                      {"bridge_reads", reads},
                      {"host_cpu_percent", cpu_percent},
                      {"rss_mb_before", before_mb},
                      {"rss_mb_peak", peak_mb.load()},
                      {"rss_mb_after", after_mb},
                      {"seconds_after", after.count()},
                      {"light_keys_flood_end", keys_flood},
                      {"light_keys_after", keys_after}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "hue_flood_load";
    int groups = 20000;
    int renumber = 0;
    int seconds = 12;
    int after = 30;
    parse_options(argc, argv, "hue_flood_load [--groups N] [--renumber M] [--duration S] [--after A]",
                  {{"--groups", &groups}, {"--renumber", &renumber}, {"--duration", &seconds}, {"--after", &after}});
    return run(groups, renumber, std::chrono::seconds(seconds), std::chrono::seconds(after));
}
