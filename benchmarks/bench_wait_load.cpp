// Load driver for the Bench's requests that wait on an outside service. The
// host's sound server is one that takes connections and never answers;
// eight sessions each ask "soundboard_get" (a listing of the sound outputs
// that waits out its time limit), and while they wait another session asks
// "lights_get" again and again. One JSON line comes out: how long each
// "lights_get" took, and when the eight soundboard replies came.
//
//   bench_wait_load [--asks N]
//       N "lights_get" requests (default 40), one every 25 ms.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/peers/silent_sound_server.hpp"
#include "support/surface_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int run(int asks) {
    TempDir sock;
    test::SilentSoundServer pulse(sock.path() / "pulse.socket");
    LoadHost host({}, "", {"PULSE_SERVER=" + pulse.address()});
    std::vector<std::unique_ptr<test::SurfaceClient>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<test::SurfaceClient>(host.port()));
        if (!waiting.back()->next(10s)) die("no hello from the host");
    }
    test::SurfaceClient other(host.port());
    if (!other.next(10s)) die("no hello from the host");

    const auto asked_at = Clock::now();
    for (auto& c : waiting) c->send(R"({"t":"soundboard_get","qid":1})");
    while (pulse.connections() == 0 && Clock::now() - asked_at < 10s) std::this_thread::sleep_for(2ms);
    if (pulse.connections() == 0) die("the host never asked the sound server");

    std::vector<double> took;
    for (int i = 0; i < asks; ++i) {
        const auto sent = Clock::now();
        other.send(fmt::format(R"({{"t":"lights_get","qid":{}}})", i + 2));
        for (;;) {
            auto f = other.next(30s);
            if (!f) die("no answer to lights_get");
            json j = json::parse(f->text, nullptr, false);
            if (j.is_object() && j.value("re", -1) == i + 2) {
                took.push_back(ms_since(sent, f->at));
                break;
            }
        }
        std::this_thread::sleep_until(sent + 25ms);
    }
    std::vector<double> soundboard;
    for (auto& c : waiting)
        if (auto f = c->next(60s)) soundboard.push_back(ms_since(asked_at, f->at));
    std::sort(took.begin(), took.end());
    std::sort(soundboard.begin(), soundboard.end());
    std::cout << json{{"lights_get_asks", took.size()},
                      {"lights_get_ms_median", took[took.size() / 2]},
                      {"lights_get_ms_p90", took[took.size() * 9 / 10]},
                      {"lights_get_ms_max", took.back()},
                      {"soundboard_replies", soundboard.size()},
                      {"soundboard_first_ms", soundboard.empty() ? 0.0 : soundboard.front()},
                      {"soundboard_last_ms", soundboard.empty() ? 0.0 : soundboard.back()}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "bench_wait_load";
    int asks = 40;
    parse_options(argc, argv, "bench_wait_load [--asks N]", {{"--asks", &asks}});
    return run(asks);
}
