// Production apps load driver. It starts the real host (`run` with a
// temporary data folder and no engine) with "vmix.json", "reaper.json",
// "goxlr.json" and "teamspeak.json" pointing at quiet fakes on 127.0.0.1 and
// a deck that mentions "nvb." (so NVIDIA Broadcast's poll runs too, against
// its default port), and prints one JSON line: the requests each fake saw
// and the host's CPU use over the window as a share of one core, beside the
// same host with no settings files and no deck.
//
//   production_apps_load [--seconds S] [--bin PATH]
//
// Default 20 seconds per run. It talks only to 127.0.0.1 and stops by itself.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "load_driver.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_teamspeak.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

struct Ports {
    uint16_t vmix = 0, reaper = 0, goxlr = 0, teamspeak = 0;
};

const char* kDeck = R"({"schema":2,"name":"N","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
 {"id":"nr","cells":{"up":[0,0,1,1]},"kind":"button",
  "triggers":{"down":[{"action":"nvb.effect","settings":{"effect":"noise_removal"}}]}}]}]})";

double host_cpu_share(const Ports* apps, int seconds) {
    std::vector<std::pair<std::string, std::string>> files;
    auto write = [&](const char* file, uint16_t port, const char* extra = "") {
        files.emplace_back(file, R"({"host":"127.0.0.1","port":)" + std::to_string(port) + extra + "}");
    };
    if (apps) {
        write("vmix.json", apps->vmix);
        write("reaper.json", apps->reaper);
        write("goxlr.json", apps->goxlr);
        write("teamspeak.json", apps->teamspeak, R"(,"password":"KEY")");
    }
    load::LoadHost host(files, apps ? kDeck : "");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return load::cpu_percent(host.pid(), std::chrono::seconds(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "production_apps_load";
    int seconds = 20;
    load::parse_options(argc, argv, "production_apps_load [--seconds S] [--bin PATH]", {{"--seconds", &seconds}});
    FakeHttpApp vmix, reaper, goxlr;
    FakeTeamspeak teamspeak;
    vmix.on("GET /api/", 200,
            "<vmix><inputs><input key=\"a\" number=\"1\" title=\"Cam\"/><input key=\"b\" number=\"2\" "
            "title=\"Slides\"/></inputs><active>1</active><preview>2</preview></vmix>");
    reaper.on("GET /_/TRANSPORT;TRACK;GET/40364", 200, "TRANSPORT\t0\t0\t0\t1.1\t1.1\nTRACK\t0\t\t0\nTRACK\t1\tVox\t0\n");
    goxlr.on("POST /api/command", 200,
             R"({"Status":{"mixers":{"S1":{"fader_status":{"A":{"channel":"Mic","mute_state":"Unmuted"}},"effects":null}}}})");

    const double idle = host_cpu_share(nullptr, seconds);
    Ports ports{vmix.port(), reaper.port(), goxlr.port(), teamspeak.port()};
    const double polled = host_cpu_share(&ports, seconds);
    std::cout << R"({"seconds":)" << seconds << R"(,"vmix_requests":)" << vmix.requests().size()
              << R"(,"reaper_requests":)" << reaper.requests().size() << R"(,"goxlr_requests":)"
              << goxlr.requests().size() << R"(,"teamspeak_connections":)" << teamspeak.connections()
              << R"(,"host_cpu_percent_idle":)" << idle << R"(,"host_cpu_percent_polling":)" << polled << "}\n";
    return polled < 1.0 ? 0 : 1;
}
