// Mackie Control handshake flood load driver. It starts a JACK server of its
// own (dummy backend) and a JACK MIDI client standing in for a DAW, then the
// real host with "mackie.json" naming the DAW's two ports, and, once the
// handshake is done, floods the host with device queries, version requests
// and host connection replies (default 100,000 a second for 15 seconds). It
// prints one JSON line: the host's resident memory before, at its peak and
// after; its CPU (share of one core) before, during and in the 5 seconds
// after; the messages it sent back; and how much it wrote to its log, with
// libjack's lines among them.
//
//   mcu_flood_load [--rate N] [--seconds S] [--bin PATH]
//   mcu_flood_load --absent-daw [--seconds S] [--bin PATH]
//
// With --absent-daw no DAW runs: "mackie.json" names two ports nobody has
// made, and the line gives the host's CPU (share of one core) over S
// seconds after a settle of 5, and its threads' wake-ups a second, while it
// looks for them.
//
// Nothing leaves the machine: JACK's clients talk over its local sockets.
#include <sstream>

#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/jack_server.hpp"
#include "support/peers/jack_midi_client.hpp"
#include "support/peers/mackie_daw.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* kDeck = R"({"schema":2,"name":"N","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
 {"id":"play","cells":{"up":[0,0,1,1]},"kind":"button",
  "triggers":{"down":[{"action":"mcu.button","settings":{"button":"play"}}]}}]}]})";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

int run(int rate, int seconds) {
    if (!test::JackServer::installed()) die("JACK is not installed (scripts/setup installs jackd2)");
    test::JackServer jack("morvik-load-mcu");
    if (!jack.ready()) die("the JACK server did not start: " + jack.why());
    test::JackMidiClient daw("load-daw", test::mackie_daw_answers);
    if (!daw.ready()) die("the JACK client did not start: " + daw.error());
    LoadHost host({{"mackie.json", json{{"to_daw", daw.in_port()}, {"from_daw", daw.out_port()}}.dump()}}, kDeck);

    const test::MidiBytes confirmation = test::mackie_sysex(0x03, "XYZMKK1");
    if (daw.wait_for(confirmation, 0, 30s) < 0) die("no handshake: " + host.process().err());
    std::this_thread::sleep_for(1s);
    const double rss_before = host.rss_mb();
    const double idle = cpu_percent(host.pid(), 3s);
    const std::string log_before = host.process().err();

    const std::vector<test::MidiBytes> flood = {
        {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7},
        {0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0xF7},
        test::mackie_sysex(0x02, "XYZMKK1\x11\x22\x33\x44"),
    };
    const size_t answers_before = daw.received().size();
    double rss_peak = rss_before;
    CpuMeter meter(host.pid());
    const long total = static_cast<long>(rate) * seconds;
    const auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    for (long ms = 1; sent < total; ++ms) {
        for (const long due = std::min(total, rate * ms / 1000); sent < due; ++sent)
            daw.send(flood[static_cast<size_t>(sent) % flood.size()]);
        if (ms % 100 == 0) {
            rss_peak = std::max(rss_peak, host.rss_mb());
            host.drain();  // a host that logs a lot never blocks on its pipe
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
    }
    const double busy = meter.percent();
    const size_t backlog = daw.pending();
    // What the DAW's port could not take in time is not part of the flood.
    for (auto end = std::chrono::steady_clock::now() + 60s; daw.pending() > 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    CpuMeter after_meter(host.pid());
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        host.drain();
    }
    const double after = after_meter.percent();
    rss_peak = std::max(rss_peak, host.rss_mb());
    const double rss_after = host.rss_mb();
    const size_t answers = daw.received().size() - answers_before;
    const std::string log = host.process().err().substr(log_before.size());
    const bool responsive = host.cli({"state", "mcu.online"}).status == 0;

    std::cout << json{{"rate", rate},
                      {"seconds", seconds},
                      {"messages_sent", sent},
                      {"daw_backlog_at_end", backlog},
                      {"messages_sent_back", answers},
                      {"host_rss_mb_before", rss_before},
                      {"host_rss_mb_peak", rss_peak},
                      {"host_rss_mb_after", rss_after},
                      {"host_cpu_percent_idle", idle},
                      {"host_cpu_percent_flood", busy},
                      {"host_cpu_percent_5s_after", after},
                      {"host_log_bytes_during", log.size()},
                      {"host_log_lines_jack", count_of(log, "JACK says: ") + count_of(log, "ReserveEvent")},
                      {"host_answers_after", responsive}}
                     .dump()
              << "\n";
    return 0;
}

int run_absent(int seconds) {
    if (!test::JackServer::installed()) die("JACK is not installed (scripts/setup installs jackd2)");
    test::JackServer jack("morvik-load-mcu");
    if (!jack.ready()) die("the JACK server did not start: " + jack.why());
    LoadHost host({{"mackie.json", json{{"to_daw", "absent-daw:in"}, {"from_daw", "absent-daw:out"}}.dump()}}, kDeck);
    std::this_thread::sleep_for(5s);
    host.drain();
    const long wakes_before = test::wakeups(host.pid());
    const double cpu = cpu_percent(host.pid(), std::chrono::seconds(seconds));
    const long wakes = test::wakeups(host.pid()) - wakes_before;
    std::cout << json{{"seconds", seconds},
                      {"host_cpu_percent_daw_absent", cpu},
                      {"host_wakeups_per_second", static_cast<double>(wakes) / seconds}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "mcu_flood_load";
    int rate = 100000, seconds = 15;
    bool absent = false;
    parse_options(argc, argv, "mcu_flood_load [--rate N] [--seconds S] [--absent-daw] [--bin PATH]",
                  {{"--rate", &rate}, {"--seconds", &seconds}}, {{"--absent-daw", &absent}});
    return absent ? run_absent(seconds) : run(rate, seconds);
}
