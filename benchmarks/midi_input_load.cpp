// MIDI input load driver. It starts a JACK server of its own (dummy backend)
// and a JACK MIDI client with one output port, then the real host with
// "midi.json" listening to that port, and sends controller messages at a
// steady rate (default 1,000 a second for 10 seconds) across 16 channels and
// 32 controllers. It prints one JSON line: the host's CPU over the window as
// a share of one core, beside the same host listening to a quiet port, and
// whether the keys follow: after the load, a last value on every channel
// and controller sent, the keys the host shows that hold it.
//
//   midi_input_load [--rate N] [--seconds S] [--bin PATH]
//
// Nothing leaves the machine: JACK's clients talk over its local sockets.
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/jack_server.hpp"
#include "support/peers/jack_midi_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kChannels = 16;
constexpr int kControllers = 32;

test::MidiBytes controller(long n, int value) {
    return {static_cast<uint8_t>(0xB0 | (n % kChannels)), static_cast<uint8_t>((n / kChannels) % kControllers),
            static_cast<uint8_t>(value & 0x7F)};
}

int run(int rate, int seconds) {
    if (!test::JackServer::installed()) die("JACK is not installed (scripts/setup installs jackd2)");
    test::JackServer jack("morvik-load-midi");
    if (!jack.ready()) die("the JACK server did not start: " + jack.why());
    test::JackMidiClient source("load-controller");
    if (!source.ready()) die("the JACK client did not start: " + source.error());
    LoadHost host({{"midi.json", json{{"listen", {source.out_port()}}}.dump()}});

    // Listening once a first message reaches its key.
    bool ready = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < end;) {
        source.send({0xBF, 0x77, 0x01});
        ready = host.keys("midi.ch.16.cc.119").contains("midi.ch.16.cc.119");
        if (!ready) std::this_thread::sleep_for(200ms);
    }
    if (!ready) die("the host did not hear the port: " + host.process().err());
    std::this_thread::sleep_for(1s);
    const double idle = cpu_percent(host.pid(), 3s);

    CpuMeter meter(host.pid());
    const long total = static_cast<long>(rate) * seconds;
    const auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    for (long ms = 1; sent < total; ++ms) {
        for (const long due = std::min(total, rate * ms / 1000); sent < due; ++sent)
            source.send(controller(sent, static_cast<int>(sent % 128)));
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
    }
    const double busy = meter.percent();
    const size_t backlog = source.pending();
    host.drain();

    // A last value everywhere; the keys follow.
    for (long n = 0; n < kChannels * kControllers; ++n) source.send(controller(n, 100));
    size_t following = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        following = 0;
        for (const auto& [key, value] : host.keys("midi.ch."))
            if (key.find(".cc.") != std::string::npos && key != "midi.ch.16.cc.119" && value == "100") ++following;
        if (following == kChannels * kControllers) break;
        std::this_thread::sleep_for(200ms);
    }
    std::cout << json{{"rate", rate},
                      {"seconds", seconds},
                      {"messages_sent", sent},
                      {"jack_backlog_at_end", backlog},
                      {"host_cpu_percent_idle_listening", idle},
                      {"host_cpu_percent_load", busy},
                      {"keys_following", following},
                      {"keys_expected", kChannels * kControllers}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "midi_input_load";
    int rate = 1000, seconds = 10;
    parse_options(argc, argv, "midi_input_load [--rate N] [--seconds S] [--bin PATH]",
                  {{"--rate", &rate}, {"--seconds", &seconds}});
    return run(rate, seconds);
}
