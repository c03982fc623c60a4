// Library request load driver. It starts the real host (`run` with a
// temporary data folder and no engine) beside a private PulseAudio server
// (two null sinks, a null source, one program playing), a JACK server with
// a MIDI port, and a sounds folder of 200 files, asks "bench_library" over a
// surface session again and again, and prints one JSON line: the round trip
// of a request (p50, p99), the reply's size and the This PC sound and MIDI
// rows it held, beside the same host with the sound server gone (the read
// fails at once), so the difference is what reading the PC's sound costs a
// request; and the two reads that dominate a request, each alone in this
// process against the same servers: the sound read (`sound_refresh`) and the
// port query (`midi_ports`, the MIDI thread's answer).
//
//   library_sound_load [--requests N] [--bin PATH]
//
// Default 40 requests per run. It talks only to 127.0.0.1 and stops by itself.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/sound/client.hpp"
#include "platform/midi_ports.hpp"
#include "platform/sound_endpoints.hpp"
#include "support/peers/jack_server.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::cerr << "library_sound_load: " << why << "\n";
    std::exit(1);
}

struct Run {
    double p50_ms = 0, p99_ms = 0;
    size_t reply_bytes = 0;
    size_t sound_rows = 0;
    size_t midi_rows = 0;
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Run requests(int count) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "data" / "sounds");
    for (int i = 0; i < 200; ++i)
        std::ofstream(tmp.path() / "data" / "sounds" / fmt::format("Sound {:03}.wav", i)) << "listed, not played";
    auto host = host_start(tmp.path(), "ws://127.0.0.1:" + std::to_string(unused_local_port()), "");
    if (host.port == 0) die("the host did not start: " + host.process->err());
    SurfaceClient client(host.port);
    if (!client.next()) die("no hello");
    Run run;
    std::vector<double> ms;
    for (int q = 1; q <= count; ++q) {
        const auto t0 = std::chrono::steady_clock::now();
        client.send(fmt::format(R"({{"t":"bench_library","qid":{}}})", q));
        const std::string re = fmt::format("\"re\":{}", q);
        std::string text;
        for (;;) {
            auto f = client.next(std::chrono::seconds(20));
            if (!f) die("no reply to request " + std::to_string(q));
            if (f->text.find(re) != std::string::npos) {
                text = std::move(f->text);
                break;
            }
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        run.reply_bytes = text.size();
        if (q == 1) {
            const Json doc = json_try_parse(text).value_or(Json());
            for (const Json& g : doc.value("groups", Json::array()))
                if (g.value("id", "") == "pc") {
                    for (const Json& r : g["rows"])
                        if (r.value("id", "").starts_with("pc_sound_")) ++run.sound_rows;
                } else if (g.value("id", "") == "midi") {
                    run.midi_rows = g["rows"].size();
                }
        }
    }
    run.p50_ms = percentile(ms, 0.5);
    run.p99_ms = percentile(ms, 0.99);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--requests") count = std::atoi(argv[i + 1]);
        else if (a == "--bin") setenv("MORVIK_SURFACE_BIN", argv[i + 1], 1);
        else die("unknown option " + a);
    }
    PulseServer pulse;
    if (!pulse.ready()) die("the PulseAudio server did not start");
    auto player = pulse.play_as("paplay");
    for (int i = 0; i < 100 && pulse.sink_inputs().find("paplay") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    JackServer jack;
    if (!jack.ready()) die("the JACK server did not start: " + jack.skip + jack.error);
    RunningProcess monitor({"/bin/sh", "-c", "exec jack_midi_dump >/dev/null 2>&1"});
    for (int i = 0; i < 200 && jack.ports().find("midi-monitor:input") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The port query on its own, as the request asks the MIDI thread.
    TempDir midi_dir;
    MidiPtr midi = midi_new(state_handle_new(), rtmidi_ports());
    midi_start(midi, midi_dir.path() / "midi.json");
    std::vector<double> query_ms;
    size_t ports = 0;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        MidiPortLists lists = midi_ports(*midi);
        query_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ports = lists.outputs.size();
    }
    midi->sender.set(nullptr);  // its thread closes its JACK clients
    // The read on its own, as the request makes it.
    auto handle = sound_new(state_handle_new(), pulse_sound_endpoints());
    std::vector<double> read_ms;
    size_t apps = 0;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto snap = sound_refresh(*handle);
        read_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!snap) die("the sound read failed");
        apps = snap->apps.size();
    }
    const Run with = requests(count);
    player.reset();
    pulse.stop();
    const Run without = requests(count);
    std::cout << fmt::format(
                     R"({{"requests":{},"sound_read":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"apps":{}}},)"
                     R"("port_query":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"outputs":{}}},)"
                     R"("with_sound":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"reply_kb":{:.1f},"sound_rows":{},"midi_rows":{}}},)"
                     R"("no_sound_server":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"reply_kb":{:.1f},"sound_rows":{},"midi_rows":{}}}}})",
                     count, percentile(read_ms, 0.5), percentile(read_ms, 0.99), apps, percentile(query_ms, 0.5),
                     percentile(query_ms, 0.99), ports, with.p50_ms, with.p99_ms, with.reply_bytes / 1024.0,
                     with.sound_rows, with.midi_rows, without.p50_ms, without.p99_ms, without.reply_bytes / 1024.0,
                     without.sound_rows, without.midi_rows)
              << "\n";
}
