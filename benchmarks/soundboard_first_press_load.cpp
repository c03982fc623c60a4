// Soundboard first press load driver. Beside a private PulseAudio server (two
// null sinks), it starts a fresh soundboard again and again, each with the
// output of its own not yet open, presses one sound and times the press's
// answer: the output's open, the sound's decode and the wait for the output
// to take it. It prints one JSON line: the median and the slowest first
// press, and how many failed (with the first failure's text).
//
//   soundboard_first_press_load [--starts N]
//
// Default 20 starts. It talks only to its own sound server and stops by itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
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
#include "platform/audio_output.hpp"
#include "state/state.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using morvik::load::die;

int main(int argc, char** argv) {
    morvik::load::driver_name() = "soundboard_first_press_load";
    int starts = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--starts") starts = std::max(1, std::atoi(argv[++i]));

    test::PulseServer server;
    if (!server.ready()) die("the sound server did not start");
    TempDir data;
    const auto tone = data.path() / "tone.wav";
    test::run_process({"/usr/bin/sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth", "1", "sine",
                       "440", "vol", "0.5"});
    const std::string b64 = test::run_process({"/usr/bin/base64", "-w0", tone.string()}).out;
    {
        auto h = soundboard_new(state_handle_new(), nullptr);
        soundboard_start(h, data.path());
        if (auto added = sound_add(*h, Json{{"name", "Tone.wav"}, {"data", b64}}); !added)
            die("the sound could not be added: " + added.error().message());
    }

    const Json press{{"sound", "Tone.wav"}, {"mode", "overlap"}};
    std::vector<double> ms;
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < starts; ++i) {
        // A fresh start: a new soundboard on the saved folder, with its own
        // output and connection to the sound server.
        auto h = soundboard_new(state_handle_new(), pulse_audio_output());
        soundboard_start(h, data.path());
        auto asked = std::chrono::steady_clock::now();
        auto r = soundboard_run_verb(*h, "soundboard.play", press);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        if (!r) {
            ++failed;
            if (first_failure.empty()) first_failure = r.error().display();
        }
        // The sound ends, and the handle with it, before the next start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    Json out{{"driver", "soundboard_first_press_load"},
             {"starts", starts},
             {"first_press_ms_median", std::round(median * 10) / 10},
             {"first_press_ms_slowest", std::round(sorted.back() * 10) / 10},
             {"failed", failed},
             {"limit_ms", std::chrono::duration<double, std::milli>(kSoundStartLimit).count()}};
    if (!first_failure.empty()) out["first_failure"] = first_failure;
    Json each = Json::array();
    for (double v : ms) each.push_back(std::round(v * 10) / 10);
    out["each_ms"] = each;
    std::cout << out.dump() << std::endl;
    return 0;
}
