// Library request load driver. It starts the real host (`run` with a
// temporary data folder and no engine) beside a private PulseAudio server
// (two null sinks, a null source, one program playing) and a sounds folder
// of 200 files, asks "bench_library" over a surface session again and
// again, and prints one JSON line: the round trip of a request (p50, p99),
// the reply's size and the This PC sound rows it held, beside the same host
// with the sound server gone (the read fails at once), so the difference is
// what reading the PC's sound costs a request; and the sound read alone
// (`sound_refresh` in this process against the same server).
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
#include "integrations/sound/client.hpp"
#include "platform/sound_endpoints.hpp"
#include "load_driver.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/surface_client.hpp"

using namespace morvik;
using namespace morvik::test;
using morvik::load::die;

namespace {

struct Run {
    double p50_ms = 0, p99_ms = 0;
    size_t reply_bytes = 0;
    size_t sound_rows = 0;
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Run requests(int count) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 200; ++i) files.emplace_back(fmt::format("sounds/Sound {:03}.wav", i), "listed, not played");
    load::LoadHost host(files);
    SurfaceClient client(host.port());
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
                if (g.value("id", "") == "pc")
                    for (const Json& r : g["rows"])
                        if (r.value("id", "").starts_with("pc_sound_")) ++run.sound_rows;
        }
    }
    run.p50_ms = percentile(ms, 0.5);
    run.p99_ms = percentile(ms, 0.99);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "library_sound_load";
    int count = 40;
    load::parse_options(argc, argv, "library_sound_load [--requests N] [--bin PATH]", {{"--requests", &count}});
    PulseServer pulse;
    if (!pulse.ready()) die("the PulseAudio server did not start");
    auto player = pulse.play_as("paplay");
    for (int i = 0; i < 100 && pulse.sink_inputs().find("paplay") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
                     R"({{"requests":{},"sound_read":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"apps":{}}},"with_sound":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"reply_kb":{:.1f},"sound_rows":{}}},)"
                     R"("no_sound_server":{{"p50_ms":{:.2f},"p99_ms":{:.2f},"reply_kb":{:.1f},"sound_rows":{}}}}})",
                     count, percentile(read_ms, 0.5), percentile(read_ms, 0.99), apps, with.p50_ms, with.p99_ms, with.reply_bytes / 1024.0, with.sound_rows, without.p50_ms,
                     without.p99_ms, without.reply_bytes / 1024.0, without.sound_rows)
              << "\n";
}
