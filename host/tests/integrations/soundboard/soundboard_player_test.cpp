// The soundboard player over a fake output: the verbs' checks and modes, the
// output's open and its 3-second wait, and the keeper's ".playing" keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "integrations/soundboard/player.hpp"
#include "integrations/soundboard/verbs.hpp"
#include "router/action_text.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_sound.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Json key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("<absent>");
    });
}

struct Player {
    TempDir dir;
    StateHandle state = state_handle_new();
    std::shared_ptr<morvik::test::FakeAudioOutput> audio = std::make_shared<morvik::test::FakeAudioOutput>();
    SoundboardPtr h = soundboard_new(state, audio);
    Player() {
        fs::create_directories(dir.path() / "sounds");
        morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16",
                                   (dir.path() / "sounds" / "Boom.wav").string(), "synth", "0.01", "sine", "440"});
        h->data_folder.set(dir.path());
    }
    VerbResult play(const Json& settings) { return soundboard_run_verb(*h, "soundboard.play", settings); }
    size_t voices(std::string_view sound = "Boom.wav") {
        std::lock_guard lk(h->voices->mu);
        return std::count_if(h->voices->voices.begin(), h->voices->voices.end(),
                             [&](const Voice& v) { return v.sound == sound; });
    }
};

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
    return ids;
}

}  // namespace

TEST(SoundboardVerbs, Checks) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"sound":"Boom.wav"})", std::nullopt},
        {R"({"sound":"Boom.wav","mode":"overlap","volume":0})", std::nullopt},
        {R"({"sound":"Boom.flac"})", "choose the sound"},
        {R"({})", "choose the sound"},
        {R"({"sound":"Boom.wav","mode":"shuffle"})", "choose how the sound plays"},
        {R"({"sound":"Boom.wav","volume":"50"})", "a volume is a number"},
        {R"({"sound":"Boom.wav","volume":null})", "a volume is a number"},
        {R"({"sound":"Boom.wav","volume":100.5})", "a volume is 0 to 100"},
        {R"({"sound":"Boom.wav","volume":-1})", "a volume is 0 to 100"},
    };
    for (const auto& [settings, want] : cases)
        EXPECT_EQ(soundboard_verb_check("soundboard.play", Json::parse(settings)), want) << settings;
    EXPECT_EQ(soundboard_verb_check("soundboard.stop_all", Json::object()), std::nullopt);
    EXPECT_EQ(soundboard_verb_check("soundboard.pause", Json::object()),
              "'soundboard.pause' is not one of the soundboard's actions");
}

TEST(SoundboardVerbs, ModesAndVolume) {
    Player p;
    // toggle: on, off, on.
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}}));
    EXPECT_EQ(p.voices(), 1u);
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "toggle"}}));
    EXPECT_EQ(p.voices(), 0u);
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", ""}}));
    EXPECT_EQ(p.voices(), 1u);
    // overlap adds; toggle then stops all of them.
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}, {"volume", 50}}));
    EXPECT_EQ(p.voices(), 3u);
    EXPECT_EQ(p.h->voices->voices.back().gain, 0.5f);
    EXPECT_EQ(p.h->voices->voices.front().gain, 1.0f);
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "toggle"}}));
    EXPECT_EQ(p.voices(), 0u);
    // restart replaces all voices with one from the start.
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    p.h->voices->voices[0].position = 100;
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "restart"}}));
    ASSERT_EQ(p.voices(), 1u);
    EXPECT_EQ(p.h->voices->voices[0].position, 0.0);
    // loop: a looping voice, stopped by the next press.
    ASSERT_TRUE(soundboard_run_verb(*p.h, "soundboard.stop_all", Json::object()));
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "loop"}}));
    EXPECT_TRUE(p.h->voices->voices[0].loop);
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "loop"}}));
    EXPECT_EQ(p.voices(), 0u);
    // One output was opened, on the default device, and kept through it all.
    EXPECT_EQ(p.audio->opens(), 1u);
    EXPECT_EQ(p.audio->alive(), 1u);

    // A sound that ends by itself: the next toggle starts it again.
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}}));
    p.audio->pull(48000);
    EXPECT_EQ(p.voices(), 0u);
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}}));
    EXPECT_EQ(p.voices(), 1u);
}

TEST(SoundboardVerbs, FailuresAndTheirTexts) {
    Player p;
    auto missing = p.play({{"sound", "Gone.wav"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Gone isn't on the soundboard now. Add it again in Morvik Deck on your PC.");

    p.h->chosen_output.set("Headset");
    auto absent = p.play({{"sound", "Boom.wav"}});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), error_from_text("Headset isn't connected"));
    EXPECT_EQ(p.voices(), 0u) << "nothing plays when the output fails";

    // The audio library failing to list the devices is its own error, which
    // a button shows as the soundboard's fallback sentence.
    p.audio->list_error = "Connection refused";
    EXPECT_EQ(p.play({{"sound", "Boom.wav"}}).error(), VerbError::system("Connection refused"));
    p.audio->list_error.reset();

    // The press of the missing sound above opened the default output: a new
    // choice closes it.
    ASSERT_TRUE(soundboard_output_set(*p.h, ""));
    p.audio->default_index.reset();
    EXPECT_EQ(p.play({{"sound", "Boom.wav"}}).error(), error_from_text("this PC has no sound output"));
    p.audio->list_error = "Connection refused";
    EXPECT_EQ(p.play({{"sound", "Boom.wav"}}).error().display(), "this PC has no sound output");

    // A file that does not decode shows the soundboard's fallback text.
    p.audio->list_error.reset();
    p.audio->default_index = 0;
    ASSERT_TRUE(write_whole_file(p.dir.path() / "sounds" / "Bad.wav", "not a wav"));
    auto bad = p.play({{"sound", "Bad.wav"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("not a WAV file this can read: "));
}

// The clip cache holds only sounds that played, within its budget by bytes:
// the least recently played leave first, and a sound larger than the whole
// budget plays without being kept. A file's size is judged before it is read.
TEST(SoundboardClips, OnlyPlayedSoundsAreKeptWithinTheBudget) {
    Player p;
    for (const char* name : {"A.wav", "B.wav", "C.wav"})
        morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16",
                                   (p.dir.path() / "sounds" / name).string(), "synth", "0.2", "sine", "440"});
    auto overlap = [&](const char* sound) { return p.play({{"sound", sound}, {"mode", "overlap"}}); };

    // No output: the press fails and its decode is not kept.
    p.audio->default_index.reset();
    EXPECT_EQ(overlap("A.wav").error().display(), "this PC has no sound output");
    EXPECT_EQ(p.h->clips.size(), 0u);
    EXPECT_EQ(p.h->clips.bytes(), 0u);
    p.audio->default_index = 0;

    // Room for two clips: the third pushes out the one played longest ago.
    ASSERT_TRUE(overlap("A.wav"));
    const size_t one = p.h->clips.bytes();
    EXPECT_GE(one, 9600 * sizeof(float));
    p.h->clips.set_budget(2 * one + one / 2);
    ASSERT_TRUE(overlap("B.wav"));
    ASSERT_TRUE(overlap("A.wav"));  // A is now played more recently than B
    ASSERT_TRUE(overlap("C.wav"));
    EXPECT_EQ(p.h->clips.size(), 2u);
    EXPECT_EQ(p.h->clips.bytes(), 2 * one);
    EXPECT_TRUE(p.h->clips.find("A.wav"));
    EXPECT_TRUE(p.h->clips.find("C.wav"));
    EXPECT_FALSE(p.h->clips.find("B.wav"));

    // Larger than the whole budget: it plays and is not kept.
    p.h->clips.set_budget(one / 2);
    EXPECT_EQ(p.h->clips.size(), 0u);
    const size_t before = p.voices("B.wav");
    ASSERT_TRUE(overlap("B.wav"));
    EXPECT_EQ(p.voices("B.wav"), before + 1);
    EXPECT_EQ(p.h->clips.size(), 0u);

    // Past 256 MB the file is refused before a byte is read (a sparse file:
    // read, it would be a quarter of a gigabyte of silence); a FIFO is no sound.
    const fs::path huge = p.dir.path() / "sounds" / "Huge.wav";
    { std::ofstream make(huge); }
    fs::resize_file(huge, kSoundFileMost + 1);
    EXPECT_EQ(overlap("Huge.wav").error().display(), "Huge is larger than 256 MB, more than the soundboard plays");
    ASSERT_EQ(::mkfifo((p.dir.path() / "sounds" / "Pipe.wav").c_str(), 0600), 0);
    EXPECT_EQ(overlap("Pipe.wav").error().display(),
              "Pipe isn't on the soundboard now. Add it again in Morvik Deck on your PC.");
}

// The decodes under way share a bounded room: while others fill it, a press
// of a sound not yet decoded says so and holds nothing; a decode alone starts
// whatever its size, and a sound already kept needs no room.
TEST(SoundboardClips, DecodesAtOnceShareABoundedRoom) {
    {
        DecodeRoom room(100);
        auto a = room.take(60);
        ASSERT_TRUE(a);
        EXPECT_FALSE(room.take(50));
        auto b = room.take(40);
        ASSERT_TRUE(b);
        EXPECT_EQ(room.held(), 100u);
        a.reset();
        EXPECT_EQ(room.held(), 40u);
        EXPECT_TRUE(room.take(60));
        b.reset();
        auto alone = room.take(500);
        ASSERT_TRUE(alone);
        EXPECT_FALSE(room.take(1));
        alone.reset();
        EXPECT_EQ(room.held(), 0u);
    }
    {
        // A share grows only into room left by the others, or alone.
        DecodeRoom room(100);
        auto a = room.take(30);
        auto b = room.take(30);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a->resize(70));
        EXPECT_FALSE(a->resize(71));
        EXPECT_EQ(a->bytes(), 70u);
        EXPECT_TRUE(a->resize(10));
        EXPECT_EQ(room.held(), 40u);
        b.reset();
        EXPECT_TRUE(a->resize(500));
        a.reset();
        EXPECT_EQ(room.held(), 0u);
    }

    Player p;
    auto held = p.h->decoding.take(kSoundDecodingMost);
    ASSERT_TRUE(held);
    auto refused = p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Boom didn't play: other sounds are still loading. Press again in a moment.");
    EXPECT_EQ(p.voices(), 0u);
    EXPECT_EQ(p.h->clips.size(), 0u);
    EXPECT_EQ(p.h->decoding.held(), kSoundDecodingMost);
    held.reset();
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    EXPECT_EQ(p.h->decoding.held(), 0u) << "the decode's share is given back";
    EXPECT_EQ(p.h->clips.size(), 1u);
    held = p.h->decoding.take(kSoundDecodingMost);
    ASSERT_TRUE(held);
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}})) << "kept: no decode";
    EXPECT_EQ(p.voices(), 2u);
}

// A decode is charged for the samples it holds, as the file's header tells
// them, not for a guess from the file's size: a one-second clip plays in a
// room just big enough for its samples, and one byte less refuses it.
TEST(SoundboardClips, TheRoomCountsTheSamplesADecodeHolds) {
    Player p;
    morvik::test::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16",
                               (p.dir.path() / "sounds" / "Second.wav").string(), "synth", "1", "sine", "440"});
    const size_t holds = sizeof(Clip) + 48000 * sizeof(float);
    p.h->decoding.set_budget(1000 + holds);
    auto other = p.h->decoding.take(1001);  // another decode under way
    ASSERT_TRUE(other);
    auto refused = p.play({{"sound", "Second.wav"}, {"mode", "overlap"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Second didn't play: other sounds are still loading. Press again in a moment.");
    EXPECT_EQ(p.h->decoding.held(), 1001u);
    ASSERT_TRUE(other->resize(1000));
    ASSERT_TRUE(p.play({{"sound", "Second.wav"}, {"mode", "overlap"}}));
    EXPECT_EQ(p.h->decoding.held(), 1000u);
    auto kept = p.h->clips.find("Second.wav");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->samples.size(), 48000u);
    EXPECT_EQ(kept->samples.capacity(), 48000u) << "sized once, never grown nor copied";
}

// With no output a press says so at once, before any decode: not a decode's
// error, nor the room's "still loading"; and presses that meet one try of
// the output all take its answer.
TEST(SoundboardOutput, NoOutputIsToldBeforeAnyDecode) {
    Player p;
    p.audio->default_index.reset();
    ASSERT_TRUE(write_whole_file(p.dir.path() / "sounds" / "Bad.wav", "not a wav"));
    EXPECT_EQ(p.play({{"sound", "Bad.wav"}}).error(), error_from_text("this PC has no sound output"));
    auto full = p.h->decoding.take(kSoundDecodingMost);
    ASSERT_TRUE(full);
    EXPECT_EQ(p.play({{"sound", "Boom.wav"}}).error(), error_from_text("this PC has no sound output"));
    full.reset();

    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(write_whole_file(p.dir.path() / "sounds" / fmt::format("S{}.wav", i), "not a wav either"));
    p.audio->list_delay = 1000ms;
    const size_t asked_before = p.audio->calls.size();
    std::vector<VerbResult> results(8);
    std::vector<std::thread> presses;
    for (int i = 0; i < 8; ++i)
        presses.emplace_back([&, i] { results[i] = p.play({{"sound", fmt::format("S{}.wav", i)}}); });
    for (auto& t : presses) t.join();
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error_from_text("this PC has no sound output"));
    }
    EXPECT_LE(p.audio->calls.size() - asked_before, 2u) << "one try answers the presses that met it";
    EXPECT_EQ(p.h->clips.size(), 0u);
    EXPECT_EQ(p.h->decoding.held(), 0u);

    // A later press tries again, and finds the output back.
    p.audio->list_delay = 0ms;
    p.audio->default_index = 0;
    EXPECT_TRUE(p.play({{"sound", "Boom.wav"}}));
}

TEST(SoundboardOutput, WaitsThreeSecondsForAnOpenThenClosesALateOne) {
    Player p;
    p.audio->open_delay = 3500ms;
    auto start = std::chrono::steady_clock::now();
    auto r = soundboard_output_ensure(*p.h);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error_from_text("the output didn't open"));
    EXPECT_GE(waited, 3000ms);
    EXPECT_LT(waited, 3400ms);
    EXPECT_FALSE(p.h->output.running);
    // The late open closes its stream at once.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(p.audio->opens(), 1u);
    EXPECT_EQ(p.audio->alive(), 0u);

    // A new choice closes the running output; the next play opens afresh.
    p.audio->open_delay = 0ms;
    ASSERT_TRUE(soundboard_output_ensure(*p.h));
    EXPECT_EQ(p.audio->alive(), 1u);
    ASSERT_TRUE(soundboard_output_set(*p.h, "Beta"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.audio->alive(), 0u);
    ASSERT_TRUE(soundboard_output_ensure(*p.h));
    EXPECT_EQ(p.audio->calls.back(), "play Beta");
}

// A sound server that went away takes the stream with it, for good: the next
// press drops that output, opens a new one and plays at once, and the log
// says once that the output stopped and once that sound is back.
TEST(SoundboardOutput, AStreamThatFailedIsDroppedAndTheNextPressOpensANewOne) {
    Player p;
    LogCapture logs;
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    p.audio->fail_streams("Connection terminated");
    for (int press = 0; press < 2; ++press) {
        const auto started = std::chrono::steady_clock::now();
        auto again = p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "press " << press;
    }
    EXPECT_EQ(p.audio->opens(), 2u) << "one new output, kept for the next press";
    EXPECT_TRUE(morvik::test::eventually([&] { return p.audio->alive() == 1u; }, 5s)) << "the failed stream closed";
    auto buf = p.audio->pull(48);
    EXPECT_TRUE(std::any_of(buf.begin(), buf.end(), [](float v) { return v != 0.0f; })) << "the new output plays";
    EXPECT_EQ(logs.matching("[soundboard] the output stopped: Connection terminated").size(), 1u);
    EXPECT_EQ(logs.matching("[soundboard] sound is back").size(), 1u);
}

TEST(SoundboardOutput, SixteenBitPathScalesAndClamps) {
    Player p;
    p.audio->format = AudioSampleFormat::I16;
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "overlap"}}));
    auto buf = p.audio->pull(480);
    float peak = 0;
    for (float s : buf) peak = std::max(peak, std::fabs(s));
    EXPECT_EQ(peak, 32767.0f) << "three full voices clip, never wrap";
}

TEST(SoundboardKeeper, PlayingFollowsTheVoicesWithinATenthOfASecond) {
    Player p;
    std::jthread keeper([h = p.h](std::stop_token st) { soundboard_thread(*h, st); });
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "loop"}}));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(key(*p.state, "soundboard.boom_wav.playing"), true);
    EXPECT_EQ(key(*p.state, "soundboard.other_wav.playing"), "<absent>");
    ASSERT_TRUE(soundboard_run_verb(*p.h, "soundboard.stop_all", Json::object()));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(key(*p.state, "soundboard.boom_wav.playing"), false);
    // Volume 0 still counts as playing.
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "loop"}, {"volume", 0}}));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(key(*p.state, "soundboard.boom_wav.playing"), true);
}

TEST(SoundboardHandle, ItsEndClosesTheOutputAndJoinsEveryThread) {
    const auto before = thread_ids();
    Player p;
    soundboard_keeper_start(p.h);
    // A loop plays on an open output, while another output's open comes late.
    ASSERT_TRUE(p.play({{"sound", "Boom.wav"}, {"mode", "loop"}}));
    p.h->chosen_output.set("Beta");
    p.audio->open_delay = 300ms;
    EXPECT_FALSE(soundboard_output_ensure(*p.h, 10ms));
    ASSERT_EQ(p.audio->alive(), 1u);
    EXPECT_GT(thread_ids().size(), before.size());

    // The last share of the handle goes while the loop plays.
    p.h.reset();
    EXPECT_EQ(p.audio->alive(), 0u) << "the streams closed with the soundboard";
    EXPECT_EQ(p.audio->opens(), 2u);
    std::vector<std::string> left;
    std::ranges::set_difference(thread_ids(), before, std::back_inserter(left));
    EXPECT_TRUE(left.empty()) << "a thread of the soundboard outlived it: " << left.front();
}
