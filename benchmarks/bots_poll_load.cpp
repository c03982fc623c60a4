// Polled-bots load driver. It starts the real host (`run` with a temporary
// data folder and no engine) with "firebot.json" and "mixitup.json" pointing
// at quiet fakes of both APIs on 127.0.0.1, so the host makes six Firebot
// and three Mix It Up requests every 2 seconds, and prints one JSON line: the
// requests each fake saw and the host's CPU use over the window, as a share
// of one core, beside the same host with no settings files.
//
//   bots_poll_load [--seconds S] [--bin PATH]
//
// Default 20 seconds per run. It talks only to 127.0.0.1 and stops by itself.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "load_driver.hpp"
#include "support/peers/fake_http_app.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// The host's CPU share of one core over `seconds`, after a 3-second settle.
double host_cpu_share(bool with_bots, int seconds, uint16_t firebot, uint16_t mixitup) {
    std::vector<std::pair<std::string, std::string>> files;
    if (with_bots)
        files = {{"firebot.json", R"({"host":"127.0.0.1","port":)" + std::to_string(firebot) + "}"},
                 {"mixitup.json", R"({"host":"127.0.0.1","port":)" + std::to_string(mixitup) + "}"}};
    load::LoadHost host(files);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return load::cpu_percent(host.pid(), std::chrono::seconds(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "bots_poll_load";
    int seconds = 20;
    load::parse_options(argc, argv, "bots_poll_load [--seconds S] [--bin PATH]", {{"--seconds", &seconds}});
    FakeHttpApp fb, mx;
    fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":true}})");
    for (const char* list : {"/api/v1/effects/preset", "/api/v1/counters", "/api/v1/timers", "/api/v1/queues"})
        fb.on(std::string("GET ") + list, 200, R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])");
    fb.on("GET /api/v1/custom-variables", 200, R"({"x":{"v":1}})");
    mx.on("GET /api/v2/status/version", 200, R"("1.0")");
    mx.on("GET /api/v2/commands?skip=0&pageSize=500", 200,
          R"({"Commands":[{"ID":"0a1b2c3d-0000-4000-8000-00000000000a","Name":"A","Type":"Chat"}]})");
    mx.on("GET /api/v2/counters", 200, R"({"Counters":[{"Name":"Deaths","Amount":1}]})");

    const double idle = host_cpu_share(false, seconds, 0, 0);
    const double polled = host_cpu_share(true, seconds, fb.port(), mx.port());
    std::cout << R"({"seconds":)" << seconds << R"(,"firebot_requests":)" << fb.requests().size()
              << R"(,"mixitup_requests":)" << mx.requests().size() << R"(,"host_cpu_percent_idle":)" << idle
              << R"(,"host_cpu_percent_polling":)" << polled << "}\n";
    return polled < 1.0 ? 0 : 1;
}
