// Soundboard first press load driver. Beside a private PulseAudio server (two
// null sinks), it starts the real host (`run`, a sound in its sounds folder
// and a tile that plays it) again and again, and as soon as each listens a
// surface presses the tile: the time to the press's result is the output's
// open, the sound's decode and the wait for the output to take it. It does
// the same with fresh soundboards in this process (no host around them), and
// then restarts the sound server under one running host that has played,
// pressing once after each restart. It prints one JSON line: for each, the
// median and the slowest first press and how many failed (with the first
// failure's text).
//
//   soundboard_first_press_load [--starts N] [--restarts N] [--bin PATH]
//
// Default 20 starts and 10 restarts. It talks only to 127.0.0.1 and its own sound server,
// and stops by itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "integrations/soundboard/player.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/soundboard/verbs.hpp"
#include "load_driver.hpp"
#include "support/host_e2e.hpp"
#include "support/surface_client.hpp"
#include "platform/audio_output.hpp"
#include "state/state.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using morvik::load::die;

namespace {

struct Presses {
    std::vector<double> ms;
    int failed = 0;
    std::string first_failure;
    void add(double took, const std::string& failure) {
        ms.push_back(took);
        if (failure.empty()) return;
        ++failed;
        if (first_failure.empty()) first_failure = failure;
    }
    Json figures(const char* what) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        Json out{{"what", what},
                 {"first_press_ms_median", std::round(median * 10) / 10},
                 {"first_press_ms_slowest", std::round(sorted.back() * 10) / 10},
                 {"failed", failed}};
        if (!first_failure.empty()) out["first_failure"] = first_failure;
        Json each = Json::array();
        for (double v : ms) each.push_back(std::round(v * 10) / 10);
        out["each_ms"] = each;
        return out;
    }
};

// The tile's deck: one tile that plays the sound.
std::string play_deck() {
    Json tiles = Json::array();
    tiles.push_back(test::tile("play", 0, "soundboard.play", {{"sound", "Tone.wav"}, {"mode", "overlap"}}));
    return Json{{"schema", 2},
                {"name", "Sound"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

// A surface on the host, showing the tile's page.
std::unique_ptr<test::SurfaceClient> surface_on(load::LoadHost& host) {
    auto c = std::make_unique<test::SurfaceClient>(host.port());
    c->drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "registered", "hello"});
    c->send(R"({"t":"register","caps":{"pages":1}})");
    c->send(R"({"t":"view","page_id":"main"})");
    return c;
}

// Presses the tile; the time to its result.
void press_timed(test::SurfaceClient& c, Presses& out) {
    auto asked = std::chrono::steady_clock::now();
    c.send(R"({"t":"down","c":"play","ts":1})");
    std::string failure = "no answer within 10 s";
    for (auto end = asked + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
        auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!f) break;
        Json j = Json::parse(f->text, nullptr, false);
        if (!j.is_object() || j.value("t", "") != "result") continue;
        // "ok" is null for a press that did what it says, false for one that failed.
        const bool failed = j.contains("ok") && j["ok"].is_boolean() && !j["ok"].get<bool>();
        failure = failed ? (j.contains("text") && j["text"].is_string() ? j["text"].get<std::string>() : "failed") : "";
        break;
    }
    out.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count(), failure);
    c.send(R"({"t":"up","c":"play"})");
}

std::string pulse_env() {
    const char* server = std::getenv("PULSE_SERVER");
    return std::string("PULSE_SERVER=") + (server ? server : "");
}

// One fresh host: pressed as soon as it listens, the result timed.
void host_first_press(const std::string& wav, Presses& out) {
    load::LoadHost host({{"sounds/Tone.wav", wav}}, play_deck(), {pulse_env()});
    auto c = surface_on(host);
    press_timed(*c, out);
    host.drain();
}

// One host that has played, under a sound server that restarts `restarts`
// times: the first press after each restart, timed.
void first_press_after_restarts(const std::string& wav, test::PulseServer& server, int restarts, Presses& out) {
    load::LoadHost host({{"sounds/Tone.wav", wav}}, play_deck(), {pulse_env()});
    auto c = surface_on(host);
    Presses before;
    press_timed(*c, before);
    if (before.failed) die("the press before any restart failed: " + before.first_failure);
    for (int i = 0; i < restarts; ++i) {
        // The sound ends before the server goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        if (!server.restart()) die("the sound server did not start again");
        press_timed(*c, out);
    }
    host.drain();
}

}  // namespace

int main(int argc, char** argv) {
    morvik::load::driver_name() = "soundboard_first_press_load";
    int starts = 20, restarts = 10;
    for (int i = 1; i < argc; ++i) {
        if (load::bin_option(argc, argv, i)) continue;
        if (std::string(argv[i]) == "--starts" && i + 1 < argc) starts = std::max(1, std::atoi(argv[++i]));
        if (std::string(argv[i]) == "--restarts" && i + 1 < argc) restarts = std::max(1, std::atoi(argv[++i]));
    }

    test::PulseServer server;
    if (!server.ready()) die("the sound server did not start");
    TempDir data;
    const auto tone = data.path() / "tone.wav";
    test::run_process({"/usr/bin/sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth", "1", "sine",
                       "440", "vol", "0.5"});
    const std::string b64 = test::run_process({"/usr/bin/base64", "-w0", tone.string()}).out;
    std::string wav;
    {
        std::ifstream in(tone, std::ios::binary);
        wav.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
        auto h = soundboard_new(state_handle_new(), nullptr);
        soundboard_start(h, data.path());
        if (auto added = sound_add(*h, Json{{"name", "Tone.wav"}, {"data", b64}}); !added)
            die("the sound could not be added: " + added.error().message());
    }

    Presses hosts;
    for (int i = 0; i < starts; ++i) host_first_press(wav, hosts);

    const Json press{{"sound", "Tone.wav"}, {"mode", "overlap"}};
    Presses boards;
    for (int i = 0; i < starts; ++i) {
        // A fresh start: a new soundboard on the saved folder, with its own
        // output and connection to the sound server.
        auto h = soundboard_new(state_handle_new(), pulse_audio_output());
        soundboard_start(h, data.path());
        auto asked = std::chrono::steady_clock::now();
        auto r = soundboard_run_verb(*h, "soundboard.play", press);
        boards.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count(),
                   r ? std::string() : r.error().display());
        // The sound ends, and the handle with it, before the next start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Presses after_restart;
    first_press_after_restarts(wav, server, restarts, after_restart);

    Json out{{"driver", "soundboard_first_press_load"},
             {"starts", starts},
             {"restarts", restarts},
             {"limit_ms", std::chrono::duration<double, std::milli>(kSoundStartLimit).count()},
             {"host", hosts.figures("a tile pressed on a fresh host, to its result")},
             {"in_process", boards.figures("a fresh soundboard in this process, to the verb's answer")},
             {"after_restart", after_restart.figures("the first press on a running host after its sound server restarted")}};
    std::cout << out.dump() << std::endl;
    return 0;
}
