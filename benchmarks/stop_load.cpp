// Stop load driver: starts the real host again and again while its peers
// keep it busy, and stops each run by SIGINT and SIGTERM in turn. By default
// every integration the tests can stand in for is connected and busy (see
// host/tests/support/busy_peers.hpp: OBS, Streamlabs, VTube Studio, Meld,
// Home Assistant, a calendar, a LIFX light, web values, PC sound and a
// looping soundboard sound on PulseAudio, MIDI and Mackie Control flooding
// a JACK server at 64 frames a cycle, OSC); with --midi-only the host
// listens to one MIDI keyboard flooding it, and nothing else.
//
// A stop is clean when the host ends with 0 within 2 seconds and the JACK
// server does not go on waiting for a client of the host's after it ended.
// One JSON line comes out: the stops, the clean ones, and each way a stop
// was not clean (exit codes, signals, slow ends, clients left open), with
// the slowest end.
//
//   stop_load [--stops N] [--midi-only] [--bin PATH]
//
// Nothing leaves the machine: every peer is on 127.0.0.1 or a local socket.
#include <csignal>
#include <map>

#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/busy_peers.hpp"
#include "support/fake_engine.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int run(int stops, bool midi_only) {
    test::BusyPeers peers(midi_only ? test::BusyPeers::Kind::midi : test::BusyPeers::Kind::all);
    if (!peers.why_not().empty()) die(peers.why_not());
    TempDir tmp;
    FakeEngine engine;
    peers.write(tmp.path() / "data");

    int clean = 0, slow = 0, left_open = 0, not_busy = 0;
    std::map<std::string, int> ends;  // "exit N" or "signal N" -> stops
    double slowest_ms = 0;
    for (int i = 0; i < stops; ++i) {
        const test::BusyPeers::Marks before = peers.marks();
        test::HostUnderTest host = test::host_start(tmp.path(), engine.url(), peers.deck(), peers.env(), 20s);
        if (host.port == 0) die("the host did not start: " + host.process->err());
        if (std::string missing = peers.wait_busy(before, 30s); !missing.empty()) {
            ++not_busy;
            std::cerr << "stop " << i << ": not joined to " << missing << "\n";
        }
        if (std::vector<std::string> act = peers.loop_sound_act(); !act.empty()) {
            act.insert(act.begin(), test::surface_bin());
            act.insert(act.end(), {"--host", "127.0.0.1:" + std::to_string(host.port)});
            (void)test::run_process(act);
        }
        std::this_thread::sleep_for(300ms);
        const auto t0 = std::chrono::steady_clock::now();
        host.process->signal(i % 2 == 0 ? SIGINT : SIGTERM);
        test::ProcessResult r = host.process->finish(30s);
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        slowest_ms = std::max(slowest_ms, took);
        const bool open = peers.host_joins() != 0;
        const std::string end = r.status > 128 ? "signal " + std::to_string(r.status - 128)
                                               : "exit " + std::to_string(r.status);
        ++ends[end];
        slow += took >= 2000;
        left_open += open;
        if (r.status == 0 && took < 2000 && !open) ++clean;
        else
            std::cerr << "stop " << i << ": " << end << " after " << took << " ms" << (open ? ", a JACK client left open" : "")
                      << "\n";
    }
    std::cout << json{{"mode", midi_only ? "midi alone, flooded" : "every faked integration, busy"},
                      {"stops", stops},
                      {"clean", clean},
                      {"ends", ends},
                      {"slower_than_2s", slow},
                      {"jack_clients_left_open", left_open},
                      {"not_joined_to_every_peer", not_busy},
                      {"slowest_end_ms", slowest_ms}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "stop_load";
    int stops = 60;
    bool midi_only = false;
    parse_options(argc, argv, "stop_load [--stops N] [--midi-only] [--bin PATH]", {{"--stops", &stops}},
                  {{"--midi-only", &midi_only}});
    return run(stops, midi_only);
}
