// The PC's sound and the soundboard against a real PulseAudio server of this
// test's own: pactl reads back what the verbs changed, paplay-like programs
// are the apps, parec on a sink's monitor hears the soundboard.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "integrations/sound/client.hpp"
#include "integrations/sound/verbs.hpp"
#include "integrations/soundboard/player.hpp"
#include "integrations/soundboard/verbs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using morvik::test::eventually;
using namespace std::chrono_literals;
using morvik::test::PulseServer;

namespace {

Json pulse_key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("<absent>");
    });
}

std::vector<std::string> keys_of(SharedState& s, std::string_view prefix) {
    return s.with([&](StateTree& t) { return state_keys_with_prefix(t, prefix); });
}


std::string pulse_app_base(std::string_view id) { return "sound.app." + sound_key_id(id); }

// Adds a two-second tone to the soundboard as "Tone.wav".
void add_tone(SoundboardHandle& h, const std::filesystem::path& folder) {
    const auto tone = folder / "tone.wav";
    morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth", "2",
                               "sine", "440", "vol", "0.5"});
    const std::string b64 = morvik::test::run_process({"/usr/bin/base64", "-w0", tone.string()}).out;
    auto added = sound_add(h, Json{{"name", "Tone.wav"}, {"data", b64}});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ((*added)["devices"], Json::parse(R"(["Alpha","Beta"])"));
}

}  // namespace

TEST(SoundPulse, PictureVerbsAndApps) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    auto handle = sound_new(state_handle_new(), pulse_sound_endpoints());
    SharedState& state = *handle->state;

    ASSERT_TRUE(sound_refresh(*handle));
    const std::string alpha = "sound.out." + sound_key_id("alpha");
    const std::string beta = "sound.out." + sound_key_id("beta");
    EXPECT_TRUE(std::regex_match(sound_key_id("alpha"), std::regex("d[0-9a-f]{12}")));
    EXPECT_EQ(pulse_key(state, alpha + ".name"), "Alpha");
    EXPECT_EQ(pulse_key(state, beta + ".name"), "Beta");
    EXPECT_EQ(pulse_key(state, alpha + ".default"), true);
    EXPECT_EQ(pulse_key(state, beta + ".default"), false);
    EXPECT_EQ(pulse_key(state, "sound.out.volume"), 1.0);
    EXPECT_EQ(pulse_key(state, "sound.out.muted"), false);
    EXPECT_EQ(pulse_key(state, "sound.in." + sound_key_id("mic") + ".name"), "Mic");
    for (const auto& k : keys_of(state, "sound.in."))
        EXPECT_EQ(k.find(sound_key_id("alpha.monitor")), std::string::npos) << "monitors are no inputs";

    // Volume past the top is full volume; the mute follows.
    ASSERT_TRUE(sound_run_verb(*handle->endpoints, "sound.volume", Json{{"kind", "out"}, {"pos", 0.25}}));
    EXPECT_EQ(server.sink_volume_percent("alpha"), 25);
    auto up = sound_run_verb(*handle->endpoints, "sound.volume", Json{{"kind", "out"}, {"pos", 1.5}});
    ASSERT_TRUE(up);
    EXPECT_EQ(server.sink_volume_percent("alpha"), 100);
    EXPECT_EQ(up->out_volume, 1.0);
    ASSERT_TRUE(sound_run_verb(*handle->endpoints, "sound.mute", Json{{"kind", "out"}, {"do", "toggle"}}));
    EXPECT_TRUE(server.sink_muted("alpha"));

    // Two programs named Player and player are one app; a change reaches both.
    // The app takes the name of its first stream, so "player" starts only once
    // "Player" plays.
    auto one = server.play_as("Player");
    ASSERT_TRUE(eventually([&] {
        auto s = sound_refresh(*handle);
        return s && !s->apps.empty();
    }));
    auto two = server.play_as("player");
    ASSERT_TRUE(eventually([&] {
        auto s = sound_refresh(*handle);
        return s && !s->apps.empty() && s->apps[0].streams.size() == 2;
    }));
    EXPECT_EQ(pulse_key(state, pulse_app_base("Player") + ".name"), "Player");
    EXPECT_EQ(pulse_key(state, pulse_app_base("player") + ".name"), "<absent>");
    ASSERT_TRUE(sound_run_verb(*handle->endpoints, "sound.app_mute", Json{{"app", "Player"}, {"do", "on"}}));
    std::string inputs = server.sink_inputs();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = inputs.find(what); at != std::string::npos; at = inputs.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Mute: yes"), 2u) << inputs;
    ASSERT_TRUE(sound_run_verb(*handle->endpoints, "sound.app_volume", Json{{"app", "Player"}, {"pos", 0.5}}));
    inputs = server.sink_inputs();
    EXPECT_EQ(count("50%"), 4u) << "both channels of both streams at half:\n" << inputs;

    // The app ends: its keys clear once.
    one.reset();
    two.reset();
    ASSERT_TRUE(eventually([&] {
        sound_refresh(*handle);
        return pulse_key(state, pulse_app_base("Player") + ".name").is_null();
    }));
    EXPECT_EQ(pulse_key(state, pulse_app_base("Player") + ".volume"), nullptr);
    EXPECT_EQ(pulse_key(state, pulse_app_base("Player") + ".muted"), false);

    // The default output moves to Beta; a gone device is a stale target.
    auto moved = sound_run_verb(*handle->endpoints, "sound.output", Json{{"device", "beta"}});
    ASSERT_TRUE(moved);
    EXPECT_EQ(server.default_sink(), "beta");
    sound_publish(state, *moved);
    EXPECT_EQ(pulse_key(state, beta + ".default"), true);
    EXPECT_EQ(pulse_key(state, alpha + ".default"), false);
    auto gone = sound_run_verb(*handle->endpoints, "sound.output", Json{{"device", "gamma"}, {"name", "Headset"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(),
              "Headset isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC.");

    // No server: the read's log line carries the library's text; a verb
    // answers what is missing in the user's words.
    server.stop();
    LogCapture log;
    EXPECT_FALSE(sound_refresh(*handle));  // the old connection ends
    EXPECT_FALSE(sound_refresh(*handle));  // and a new one is refused
    EXPECT_FALSE(sound_refresh(*handle));  // alike: counted, not told again
    auto lines = log.matching("[sound] couldn't read this PC's sound: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), std::string("[sound] couldn't read this PC's sound: ") + std::string(kSoundServerAway) +
                                ": Connection refused");
    auto no_server = sound_run_verb(*handle->endpoints, "sound.volume", Json{{"kind", "out"}, {"pos", 1}});
    ASSERT_FALSE(no_server);
    EXPECT_EQ(no_server.error().display(), kSoundServerAway);
}

// A soundboard on the test's own server, with a two-second tone added as
// "Tone.wav".
class SoundboardPulse : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        soundboard_start(h, data.path());
        ASSERT_NO_FATAL_FAILURE(add_tone(*h, data.path()));
    }
    PulseServer server;
    TempDir data;
    SoundboardPtr h = soundboard_new(state_handle_new(), pulse_audio_output());
};

TEST_F(SoundboardPulse, PlaysOnTheChosenOutputAndStopsAll) {
    EXPECT_EQ(pulse_key(*h->state, "soundboard.tone_wav.name"), "Tone");

    // Each mode is heard on the default output's monitor.
    for (const char* mode : {"loop", "toggle", "overlap", "restart"}) {
        ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.stop_all", Json::object()));
        ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.play", Json{{"sound", "Tone.wav"}, {"mode", mode}}));
        EXPECT_GT(server.monitor_rms("alpha", 1.0), 0.05) << mode;
    }
    // The last press may still play; a loop press would then stop it.
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.stop_all", Json::object()));
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.play", Json{{"sound", "Tone.wav"}, {"mode", "loop"}}));
    EXPECT_TRUE(eventually([&] { return pulse_key(*h->state, "soundboard.tone_wav.playing") == true; }, 1000ms));
    EXPECT_GT(server.monitor_rms("alpha", 1.0), 0.05);
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.stop_all", Json::object()));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(server.monitor_rms("alpha", 1.0), 0.001) << "silent after stop_all";
    EXPECT_TRUE(h->output.running) << "the output stays open";
    EXPECT_TRUE(eventually([&] { return pulse_key(*h->state, "soundboard.tone_wav.playing") == false; }, 1000ms));

    // Beta chosen: heard there, not on Alpha.
    auto set = soundboard_set(*h, Json{{"device", "Beta"}});
    ASSERT_TRUE(set);
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.play", Json{{"sound", "Tone.wav"}, {"mode", "loop"}}));
    EXPECT_GT(server.monitor_rms("beta", 1.0), 0.05);
    EXPECT_LT(server.monitor_rms("alpha", 1.0), 0.001);

    // A chosen output that is not there, then no server at all.
    ASSERT_TRUE(soundboard_output_set(*h, "Gamma"));
    EXPECT_EQ(soundboard_run_verb(*h, "soundboard.play", Json{{"sound", "Tone.wav"}, {"mode", "overlap"}})
                  .error()
                  .display(),
              "Gamma isn't connected");
    server.stop();
    ASSERT_TRUE(soundboard_output_set(*h, ""));
    EXPECT_EQ(soundboard_run_verb(*h, "soundboard.play", Json{{"sound", "Tone.wav"}, {"mode", "overlap"}})
                  .error()
                  .display(),
              "this PC has no sound output");
    ASSERT_TRUE(soundboard_forget(*h));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "sounds"));
}

// A frozen sound server: a change waits for it once, counted from the ask,
// whatever else waited on it meanwhile (the sound thread's read of the
// picture holds the connection for its own two seconds).
// The sound server restarts between two calls: the first call after it, on
// each connection the host keeps (volumes and apps, the soundboard's device
// lists), goes to the new server rather than failing on the old connection.
TEST(SoundPulse, TheFirstCallAfterTheServerRestartedReachesTheNewOne) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    auto endpoints = pulse_sound_endpoints();
    auto audio = pulse_audio_output();
    ASSERT_TRUE(endpoints->read(sound_deadline()));
    ASSERT_TRUE(audio->devices());
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(server.restart());
        auto set = endpoints->set_volume(SoundDirection::Out, 0.4, sound_deadline());
        ASSERT_TRUE(set) << set.error().message();
        EXPECT_EQ(server.sink_volume_percent("alpha"), 40);
        auto devices = audio->devices();
        ASSERT_TRUE(devices) << devices.error().message();
        EXPECT_EQ(devices->size(), 2u);
        auto streams = endpoints->default_streams(sound_deadline());
        EXPECT_TRUE(streams) << streams.error().message();
    }
}

TEST(SoundPulse, AChangeOnAFrozenServerFailsWithinOneDeadline) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    auto handle = sound_new(state_handle_new(), pulse_sound_endpoints());
    ASSERT_TRUE(sound_refresh(*handle));
    server.freeze();
    std::thread reader([&] { sound_refresh(*handle); });
    std::this_thread::sleep_for(100ms);
    auto asked = std::chrono::steady_clock::now();
    auto changed = sound_run_verb(*handle->endpoints, "sound.volume", Json{{"kind", "out"}, {"pos", 0.5}});
    auto took = std::chrono::steady_clock::now() - asked;
    reader.join();
    server.thaw();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().display(), "the sound server did not answer");
    EXPECT_GE(took, 2s - 50ms);
    EXPECT_LT(took, 2500ms);
    // Once the server runs again the change goes through.
    EXPECT_TRUE(eventually([&] {
        return sound_run_verb(*handle->endpoints, "sound.volume", Json{{"kind", "out"}, {"pos", 0.5}}).has_value();
    }));
    EXPECT_EQ(server.sink_volume_percent("alpha"), 50);
}

// The soundboard's output is open when the server freezes: a press whose
// sound the output has not taken within two seconds fails, shows nothing
// playing, and is not heard once the server runs again.
TEST_F(SoundboardPulse, APressOnAFrozenServerFailsAndNeverPlaysLate) {
    const Json overlap{{"sound", "Tone.wav"}, {"mode", "overlap"}};
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.play", overlap));
    ASSERT_TRUE(eventually([&] { return pulse_key(*h->state, "soundboard.tone_wav.playing") == true; }, 1000ms));
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.stop_all", Json::object()));
    ASSERT_TRUE(eventually([&] { return pulse_key(*h->state, "soundboard.tone_wav.playing") == false; }, 1000ms));

    server.freeze();
    auto asked = std::chrono::steady_clock::now();
    auto pressed = soundboard_run_verb(*h, "soundboard.play", overlap);
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 2s - 50ms);
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().display(), "the sound server did not answer");
    EXPECT_TRUE(eventually([&] { return pulse_key(*h->state, "soundboard.tone_wav.playing") == false; }, 1000ms));
    server.thaw();
    EXPECT_LT(server.monitor_rms("alpha", 1.0), 0.001) << "the press made while the server was frozen played late";
    EXPECT_EQ(pulse_key(*h->state, "soundboard.tone_wav.playing"), false);

    // The next press plays.
    ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.play", overlap));
    EXPECT_GT(server.monitor_rms("alpha", 1.0), 0.05);
}

// Jobs on a frozen server go on with the one connection they have: however
// many fail meanwhile, each says the server did not answer, where new
// connections for each filled the server's queue of new clients and every
// job then failed at once with "Connection refused". The first job after
// the server runs again works.
TEST(SoundPulse, JobsOnAFrozenServerNeverFillItsQueueOfNewClients) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    auto endpoints = pulse_sound_endpoints();
    ASSERT_TRUE(endpoints->read(sound_deadline()));
    server.freeze();
    for (int job = 0; job < 16; ++job) {
        auto read = endpoints->read(std::chrono::steady_clock::now() + 150ms);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "the sound server did not answer") << "job " << job;
    }
    server.thaw();
    EXPECT_TRUE(endpoints->read(sound_deadline()));
}

// A fresh soundboard's first press on a healthy server: the output it opens
// takes the sound at once and it is heard, where the server asked a fresh
// stream for more only once the long block its idle output plays had run
// out, and the press answered right at its two-second limit (or failed).
TEST(SoundboardPulseFirstPress, AFreshOutputTakesTheFirstPressAtOnce) {
    PulseServer server;
    ASSERT_TRUE(server.ready());
    TempDir data;
    const Json overlap{{"sound", "Tone.wav"}, {"mode", "overlap"}};
    for (int start = 0; start < 3; ++start) {
        auto h = soundboard_new(state_handle_new(), pulse_audio_output());
        soundboard_start(h, data.path());
        if (start == 0) {
            ASSERT_NO_FATAL_FAILURE(add_tone(*h, data.path()));
        }
        auto asked = std::chrono::steady_clock::now();
        auto pressed = soundboard_run_verb(*h, "soundboard.play", overlap);
        auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(pressed) << "start " << start << ": " << pressed.error().display();
        EXPECT_LT(took, kSoundStartLimit / 2) << "start " << start << ": the press answered near its limit";
        EXPECT_GT(server.monitor_rms("alpha", 1.0), 0.05) << "start " << start;
        ASSERT_TRUE(soundboard_run_verb(*h, "soundboard.stop_all", Json::object()));
    }
}
