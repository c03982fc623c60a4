// PC sound and the soundboard on the real host against a PulseAudio server of
// this test's own: the keys a one-shot `state` shows, verbs run with `act`,
// buttons pressed with `press`, and what pactl and the sink's monitor report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/pulse_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The label names "sound." so that the host reads the PC's sound each second.
std::string sound_deck_text() {
    Json tiles = Json::array();
    Json volume = tile("vol", 0, "sound.mute", {{"kind", "out"}, {"do", "toggle"}});
    volume["style"] = {{"label", "{sound.out.volume}"}};
    tiles.push_back(volume);
    tiles.push_back(tile("loop", 1, "soundboard.play", {{"sound", "Tone.wav"}, {"mode", "loop"}}));
    tiles.push_back(tile("stop", 2, "soundboard.stop_all", Json::object()));
    tiles.push_back(tile("gone", 3, "soundboard.play", {{"sound", "Gone.wav"}}));
    return Json{{"schema", 2},
                {"name", "Sound"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

class SoundE2e : public HostE2eTest {
protected:
    void SetUp() override { ASSERT_TRUE(server.ready()); }
    // The host goes before the sound server it plays to.
    void TearDown() override { host.reset(); }
    void start() {
        fs::create_directories(tmp.path() / "data" / "sounds");
        run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16",
                     (tmp.path() / "data" / "sounds" / "Tone.wav").string(), "synth", "1", "sine", "440", "vol",
                     "0.5"});
        HostE2eTest::start(sound_deck_text(), {"PULSE_SERVER=" + server.address()});
    }
    std::string state(const std::string& prefix) { return cli({"state", prefix}).out; }
    template <class F>
    bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms))
            if (pred()) return true;
        return pred();
    }
    bool state_has(const std::string& prefix, const std::string& line) {
        return eventually([&] { return state(prefix).find(line + "\n") != std::string::npos; });
    }

    PulseServer server;
};

// "name = value" lines of `state` whose key matches `re`.
std::vector<std::string> lines_matching(const std::string& text, const std::string& re) {
    std::vector<std::string> out;
    std::regex r(re);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (std::regex_search(line, r)) out.push_back(line);
        at = end + 1;
    }
    return out;
}

TEST_F(SoundE2e, PictureVerbsAndApps) {
    start();
    ASSERT_TRUE(state_has("sound.", "sound.out.volume = 1.0")) << state("sound.") << host->err();
    std::string keys = state("sound.");
    EXPECT_NE(keys.find("sound.out.muted = false\n"), std::string::npos) << keys;
    // Both null sinks, each under a "d" and 12 hex digits, the default marked.
    auto names = lines_matching(keys, R"(^sound\.out\.d[0-9a-f]{12}\.name = )");
    ASSERT_EQ(names.size(), 2u) << keys;
    EXPECT_EQ(lines_matching(keys, R"(^sound\.out\.d[0-9a-f]{12}\.name = "Alpha"$)").size(), 1u) << keys;
    EXPECT_EQ(lines_matching(keys, R"(^sound\.out\.d[0-9a-f]{12}\.name = "Beta"$)").size(), 1u) << keys;
    EXPECT_EQ(lines_matching(keys, R"(^sound\.out\.d[0-9a-f]{12}\.default = true$)").size(), 1u) << keys;

    // A position past the top is full volume, as pactl reads it.
    server.run({"/usr/bin/pactl", "set-sink-volume", "alpha", "30%"});
    auto up = cli({"act", "sound.volume", "kind=out", "pos=1.5"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(server.sink_volume_percent("alpha"), 100);

    // The default output moves to Beta.
    auto moved = cli({"act", "sound.output", "device=beta"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(server.default_sink(), "beta");
    auto gone = cli({"act", "sound.output", "device=gamma", "name=Headset"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("Headset isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC."),
              std::string::npos)
        << gone.err;

    // An app appears while it plays and clears once when it ends.
    auto player = server.play_as("Player");
    ASSERT_TRUE(eventually([&] {
        return !lines_matching(state("sound.app."), R"(^sound\.app\.[a-z0-9_]+\.name = "Player"$)").empty();
    })) << state("sound.");
    auto app_keys = lines_matching(state("sound.app."), R"(\.name = "Player"$)");
    ASSERT_EQ(app_keys.size(), 1u);
    const std::string base = app_keys[0].substr(0, app_keys[0].find(".name = "));
    player.reset();
    ASSERT_TRUE(state_has("sound.app.", base + ".name = null")) << state("sound.app.");
    keys = state("sound.app.");
    EXPECT_NE(keys.find(base + ".volume = null\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find(base + ".muted = false\n"), std::string::npos) << keys;

    // Without a server the host says why, in its log and in the verb's answer.
    server.stop();
    EXPECT_TRUE(host->wait_for_err("[sound] couldn't read this PC's sound: ")) << host->err();
    auto refused = cli({"act", "sound.volume", "kind=out", "pos=1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("this PC's sound server isn't running"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("Connection refused"), std::string::npos) << refused.err;
}

TEST_F(SoundE2e, SoundboardButtons) {
    start();
    ASSERT_TRUE(state_has("soundboard.", "soundboard.tone_wav.name = \"Tone\"")) << state("soundboard.")
                                                                               << host->err();
    auto loop = cli({"press", "loop"});
    EXPECT_EQ(loop.status, 0) << loop.err;
    EXPECT_TRUE(state_has("soundboard.", "soundboard.tone_wav.playing = true")) << state("soundboard.");
    EXPECT_GT(server.monitor_rms("alpha", 1.0), 0.05);

    auto stop = cli({"press", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(state_has("soundboard.", "soundboard.tone_wav.playing = false")) << state("soundboard.");
    std::this_thread::sleep_for(300ms);  // what was already queued toward the server drains
    EXPECT_LT(server.monitor_rms("alpha", 1.0), 0.001) << "silent after stop_all";

    auto gone = cli({"press", "gone"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("Gone isn't on the soundboard now. Add it again in Morvik Deck on your PC."),
              std::string::npos)
        << gone.err;
}

// The sound server restarts under a running host (an update, a crash, a
// desktop that starts it again), twice: each time the first soundboard press
// plays on the new server, the volume, the devices and an app's sound follow
// it, and the log says when sound is back.
TEST_F(SoundE2e, EverythingFollowsASoundServerThatRestarts) {
    start();
    ASSERT_TRUE(state_has("soundboard.", "soundboard.tone_wav.name = \"Tone\"")) << state("soundboard.")
                                                                               << host->err();
    ASSERT_TRUE(state_has("sound.", "sound.out.volume = 1.0")) << state("sound.") << host->err();
    auto first = cli({"press", "loop"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(cli({"press", "stop"}).status, 0);
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(server.restart());
        const auto pressed = std::chrono::steady_clock::now();
        auto again = cli({"press", "loop"});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
        ASSERT_EQ(again.status, 0) << again.err << host->err();
        std::printf("first soundboard press after restart %d: %lld ms (the one-shot client's start included)\n", restart,
                    static_cast<long long>(took.count()));
        EXPECT_GT(server.monitor_rms("alpha", 1.0), 0.05);
        EXPECT_EQ(cli({"press", "stop"}).status, 0);

        server.run({"/usr/bin/pactl", "set-sink-volume", "alpha", "30%"});
        auto up = cli({"act", "sound.volume", "kind=out", "pos=1"});
        EXPECT_EQ(up.status, 0) << up.err;
        EXPECT_EQ(server.sink_volume_percent("alpha"), 100);
        auto moved = cli({"act", "sound.output", "device=beta"});
        EXPECT_EQ(moved.status, 0) << moved.err;
        EXPECT_EQ(server.default_sink(), "beta");
        server.run({"/usr/bin/pactl", "set-default-sink", "alpha"});

        auto player = server.play_as("Player");
        ASSERT_TRUE(eventually([&] {
            return !lines_matching(state("sound.app."), R"(^sound\.app\.[a-z0-9_]+\.name = "Player"$)").empty();
        })) << state("sound.");
        auto quiet = cli({"act", "sound.app_mute", "app=Player", "do=on"});
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_NE(server.sink_inputs().find("Mute: yes"), std::string::npos) << server.sink_inputs();
    }
    EXPECT_EQ(lines_matching(host->err(), R"(\[soundboard\] sound is back)").size(), 2u) << host->err();
}

}  // namespace
