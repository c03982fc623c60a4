// Load driver for Twitch's event path through the real host: the host signs
// in from a saved "twitch.json" against fakes of Twitch on 127.0.0.1 (through
// the test-only address variable); once its events session has subscribed,
// the fake EventSub sends a burst of follows (100 in about one second by
// default) and the driver reads the host's CPU time over the burst and the
// pulses it owes afterwards (at most 20 per key: about 24 s). One JSON line
// comes out.
//
//   twitch_events_load [--follows N] [--spread-ms MS]
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/peers/fake_twitch.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int burst(int follows, int spread_ms) {
    test::FakeTwitch twitch("load-client", "at1");
    twitch.on("POST /helix/eventsub/subscriptions", 202, "{}");
    test::WsSteps steps;
    steps.push_back(test::WsStep::text(
        R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S","keepalive_timeout_seconds":600}}})"));
    steps.push_back(test::WsStep::wait(3000ms));  // the subscription pass, then quiet before the burst
    for (int i = 0; i < follows; ++i) {
        steps.push_back(test::WsStep::text(
            json{{"metadata", {{"message_type", "notification"}}},
                 {"payload", {{"subscription", {{"type", "channel.follow"}}}, {"event", {{"user_name", fmt::format("f{}", i)}}}}}}
                .dump()));
        steps.push_back(test::WsStep::wait(std::chrono::milliseconds(spread_ms / std::max(follows, 1))));
    }
    test::WsTestServer eventsub(test::WsScript{steps});

    const std::string addresses = twitch.base() + " " + twitch.base() + " ws://" + eventsub.address() + "/ws";
    LoadHost host({{"twitch.json", R"({"access":"at1","refresh":"rt1","user_id":"1","login":"load","scopes":["x"]})"}},
                  "", {"MORVIK_DECK_TEST_TWITCH=" + addresses, "MORVIK_TWITCH_CLIENT_ID=load-client"});
    if (!host.process().wait_for_err("[twitch] events: listening for", 20s)) die("the events session did not start");
    // The burst begins about three seconds after the welcome.
    const int pid = host.pid();
    const auto t0 = std::chrono::steady_clock::now();
    CpuMeter meter(pid);
    std::this_thread::sleep_for(30s);  // the burst and 20 pulses of 1.2 s
    const double used = meter.cpu_ms();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const auto state = host.cli({"state", "twitch."});
    std::cout << json{{"follows", follows},
                      {"spread_ms", spread_ms},
                      {"window_ms", wall},
                      {"host_cpu_ms", used},
                      {"host_cpu_percent", used / wall * 100.0},
                      {"last_follower_shown", state.out.find(fmt::format("\"f{}\"", follows - 1)) != std::string::npos},
                      {"rss_kb", test::rss_kb(pid)}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "twitch_events_load";
    int follows = 100;
    int spread = 1000;
    parse_options(argc, argv, "twitch_events_load [--follows N] [--spread-ms MS]",
                  {{"--follows", &follows}, {"--spread-ms", &spread}});
    return burst(follows, spread);
}
