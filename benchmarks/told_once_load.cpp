// Told-once load driver: what the host's log and its peers see while
// something keeps failing the same way. It starts the real host (`run` with
// a temporary data folder and no engine) and prints one JSON line.
//
//   told_once_load firebot [--seconds S] [--bin PATH]
//     "firebot.json" points at a fake Firebot on 127.0.0.1 whose custom
//     variables answer with 2 MiB + 1 bytes; over S seconds (default 30),
//     after the first such answer: how many times the variables were fetched
//     and every "[firebot]" log line.
//   told_once_load sound [--seconds S] [--bin PATH]
//     A soundboard folder and a deck that shows a sound key, with
//     PULSE_SERVER naming a PulseAudio server that has stopped; one Bench
//     library request each second over S seconds (default 120): how many
//     requests were answered and every "[sound]" log line.
//
// It talks only to 127.0.0.1 and stops by itself.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "load_driver.hpp"
#include "net/lanhttp.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/surface_client.hpp"

using namespace morvik;
using namespace morvik::test;
using morvik::load::die;

namespace {

// The lines of `err` that begin with `tag`.
Json lines_of(const std::string& err, const std::string& tag) {
    Json out = Json::array();
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(tag)) out.push_back(line);
    return out;
}

void firebot_run(int seconds) {
    FakeHttpApp fb;
    fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":true}})");
    for (const char* list : {"/api/v1/effects/preset", "/api/v1/counters", "/api/v1/timers", "/api/v1/queues"})
        fb.on(std::string("GET ") + list, 200, "[]");
    const std::string head = R"({"score":{"v":1},"pad":")";
    fb.on("GET /api/v1/custom-variables", 200, head + std::string(kLanAnswerMax + 1 - head.size() - 2, 'z') + "\"}");
    load::LoadHost host({{"firebot.json", R"({"host":"127.0.0.1","port":)" + std::to_string(fb.port()) + "}"}});
    if (!fb.wait_requests("GET /api/v1/custom-variables", 1, std::chrono::seconds(20))) die("Firebot was never asked");
    const std::size_t before = fb.requests("GET /api/v1/custom-variables").size();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::size_t fetched = fb.requests("GET /api/v1/custom-variables").size() - before;
    std::cout << Json{{"seconds", seconds},
                      {"variables_answer_bytes", kLanAnswerMax + 1},
                      {"variables_fetched", fetched},
                      {"firebot_lines", lines_of(host.process().err(), "[firebot]")}}
                     .dump()
              << "\n";
}

void sound_run(int seconds) {
    PulseServer pulse;
    if (!pulse.ready()) die("the PulseAudio server did not start");
    pulse.stop();  // PULSE_SERVER names a server that is gone
    const std::string deck =
        R"({"schema":2,"name":"S","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
         {"id":"v","cells":{"up":[0,0,1,1]},"kind":"button","label":"{sound.out.volume}"}]}]})";
    load::LoadHost host({{"sounds/Airhorn.wav", "listed, not played"}}, deck);
    SurfaceClient client(host.port());
    if (!client.next()) die("no hello");
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int q = 1; std::chrono::steady_clock::now() < end; ++q) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        client.send(fmt::format(R"({{"t":"bench_library","qid":{}}})", q));
        const std::string re = fmt::format("\"re\":{}", q);
        for (;;) {
            auto f = client.next(std::chrono::seconds(20));
            if (!f) die("no reply to request " + std::to_string(q));
            if (f->text.find(re) != std::string::npos) break;
        }
        ++answered;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Json lines = lines_of(host.process().err(), "[sound]");
    std::cout << Json{{"seconds", seconds}, {"library_requests", answered}, {"sound_line_count", lines.size()},
                      {"sound_lines", lines}}
                     .dump()
              << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "told_once_load";
    const std::string usage = "told_once_load firebot|sound [--seconds S] [--bin PATH]";
    if (argc < 2) die("usage: " + usage);
    const std::string mode = argv[1];
    int seconds = mode == "sound" ? 120 : 30;
    load::parse_options(argc - 1, argv + 1, usage, {{"--seconds", &seconds}});
    if (mode == "firebot") firebot_run(seconds);
    else if (mode == "sound") sound_run(seconds);
    else die("usage: " + usage);
}
