// This PC's sound rows and the Soundboard group on the real host, asked over
// the PC window's session: a private PulseAudio server (two null sinks, a
// null source, a program playing on the default sink) and a sounds folder
// written here; then the same host with no sound server.
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "integrations/sound/keys.hpp"
#include "support/eventually.hpp"
#include "support/library_host.hpp"
#include "support/peers/pulse_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SoundLibraryE2e : public LibraryHostTest {};

const std::vector<std::string> kHead = {"pc_apps",    "pc_files", "pc_keys",  "pc_media",  "pc_mouse",
                                        "pc_windows", "pc_power", "pc_clock", "pc_timers", "pc_stats"};

}  // namespace

TEST_F(SoundLibraryE2e, DevicesAppsAndSoundsFromThisPc) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready());
    fs::create_directories(tmp.path() / "data" / "sounds");
    std::ofstream(tmp.path() / "data" / "sounds" / "Airhorn.mp3") << "not decoded to be listed";
    auto player = pulse.play_as("paplay");
    ASSERT_TRUE(eventually([&] { return pulse.sink_inputs().find("paplay") != std::string::npos; }, 10s));
    start();

    const Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json pc = group(doc, "pc");
    std::vector<std::string> rows = kHead;
    rows.insert(rows.end(), {"pc_sound_in", "pc_sound_out", "pc_sound_apps", "pc_blank"});
    ASSERT_EQ(ids_of(pc["rows"]), rows) << host->err();

    const Json out = by_id(pc["rows"], "pc_sound_out")["items"];
    ASSERT_EQ(out.size(), 4u) << out.dump();  // Alpha, Beta, the fader, the mute
    const std::regex device_id("pc_sound_out_d[0-9a-f]{12}");
    for (int i = 0; i < 2; ++i) {
        const Json& item = out[i];
        const std::string id = item["id"];
        EXPECT_TRUE(std::regex_match(id, device_id)) << id;
        const Json& action = item["tile"]["triggers"]["down"].at(0);
        EXPECT_EQ(action["action"], "sound.output");
        const std::string endpoint = action["settings"]["device"];
        EXPECT_EQ(id, "pc_sound_out_" + sound_key_id(endpoint));
        EXPECT_EQ(action["settings"]["name"], item["label"]);
        EXPECT_EQ(item["tile"]["feedback"].at(0)["when"], "sound.out." + sound_key_id(endpoint) + ".default");
    }
    EXPECT_EQ(std::set<std::string>({out.at(0)["label"], out.at(1)["label"]}), (std::set<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(out.at(2)["label"], "Speaker volume");
    EXPECT_EQ(out.at(2)["size"], Json::array({5, 1}));
    EXPECT_EQ(out.at(2)["tile"]["value"]["write"], Json::parse(R"({"action":"sound.volume","v":1,"settings":{"kind":"out"}})"));
    EXPECT_EQ(out.at(3)["label"], "Mute speakers");
    const Json in = by_id(pc["rows"], "pc_sound_in")["items"];
    ASSERT_EQ(in.size(), 3u) << in.dump();  // Mic only: monitors are no microphones
    EXPECT_EQ(in.at(0)["label"], "Mic");

    const Json apps = by_id(pc["rows"], "pc_sound_apps")["items"];
    ASSERT_EQ(apps.size(), 2u) << apps.dump();
    EXPECT_EQ(apps.at(0)["label"], "paplay volume");
    EXPECT_EQ(apps.at(1)["label"], "Mute paplay");
    EXPECT_EQ(apps.at(0)["id"], "pc_sound_app_" + sound_key_id("paplay") + "_volume");

    // The request brought the "sound." keys up to date as it read them.
    auto state = run_process({surface_bin(), "state", "--host", "127.0.0.1:" + std::to_string(port),
                              "sound.app."});
    EXPECT_NE(state.out.find("sound.app." + sound_key_id("paplay") + ".name = \"paplay\""), std::string::npos)
        << state.out << state.err;

    const Json board = group(doc, "soundboard");
    EXPECT_EQ(board["note"], "");
    ASSERT_EQ(board["rows"].size(), 1u);
    EXPECT_EQ(ids_of(board["rows"].at(0)["items"]),
              (std::vector<std::string>{"soundboard_airhorn_mp3", "soundboard_stop_all"}));
    const Json horn = board["rows"].at(0)["items"].at(0);
    EXPECT_EQ(horn["label"], "Airhorn");
    EXPECT_EQ(horn["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"mode":"toggle","sound":"Airhorn.mp3"})"));
    EXPECT_EQ(horn["tile"]["feedback"].at(0)["when"], "soundboard.airhorn_mp3.playing");
}

TEST_F(SoundLibraryE2e, NoSoundServerAndNoSounds) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready());
    pulse.stop();  // PULSE_SERVER names a server that is gone
    start();
    const Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    std::vector<std::string> rows = kHead;
    rows.push_back("pc_blank");
    EXPECT_EQ(ids_of(group(doc, "pc")["rows"]), rows);
    EXPECT_TRUE(host->wait_for_err("[sound] couldn't read this PC's sound: ")) << host->err();
    const Json board = group(doc, "soundboard");
    EXPECT_EQ(board["rows"], Json::array());
    EXPECT_EQ(board["note"], "Add your sound files with the gear beside Soundboard.");

    // Every request reads this PC's sound again, and fails alike: told once.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(library().is_object()) << host->err();
    std::this_thread::sleep_for(300ms);  // the log's own thread writes what came
    const std::string err = host->err();
    std::size_t told = 0;
    for (auto at = err.find("[sound] "); at != std::string::npos; at = err.find("[sound] ", at + 1)) ++told;
    EXPECT_EQ(told, 1u) << err;
    EXPECT_NE(err.find("[sound] couldn't read this PC's sound: this PC's sound server isn't running: "),
              std::string::npos)
        << err;
}
