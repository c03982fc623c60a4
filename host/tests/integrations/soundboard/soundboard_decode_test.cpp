// Decoding WAV, MP3 and Ogg Vorbis files made at test time by sox, lame and
// oggenc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/fsutil.hpp"
#include "integrations/soundboard/decode.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using morvik::test::run_process;

namespace {

class Files {
public:
    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
    // Runs a shell line in the folder; fails the test when it fails.
    void sh(const std::string& line) const {
        auto r = run_process({"/usr/bin/bash", "-c", "cd '" + dir_.path().string() + "' && " + line}, std::chrono::minutes(3));
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
    }
    Result<Clip> decode(const std::string& name, const std::string& as = "") const {
        auto bytes = read_file(path(name));
        EXPECT_TRUE(bytes) << name;
        return soundboard_decode(as.empty() ? name : as, bytes ? *bytes : std::string());
    }

private:
    TempDir dir_;
};

// A WAV of 16-bit samples exactly as given, written by sox from raw bytes.
void raw16_wav(const Files& f, const std::string& name, const std::vector<int16_t>& samples, int bits = 16) {
    std::string raw(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    ASSERT_TRUE(write_whole_file(f.path(name + ".raw"), raw));
    f.sh("sox -t raw -r 48000 -c 1 -e signed -b 16 -L " + name + ".raw -D -b " + std::to_string(bits) + " " + name);
}

}  // namespace

TEST(SoundboardDecode, ExtensionChoosesTheReader) {
    Files f;
    f.sh("sox -n -r 48000 -c 2 -b 16 tone.wav synth 0.1 sine 440");
    EXPECT_TRUE(f.decode("tone.wav", "Tone.WAV"));
    for (const char* name : {"tone.flac", "tone", ".wav", "a.wav.txt"})
        EXPECT_EQ(f.decode("tone.wav", name).error().message(), "a sound is a WAV, MP3 or Ogg file") << name;
    // The bytes are not sniffed: a WAV named .mp3 is read as MP3.
    EXPECT_FALSE(f.decode("tone.wav", "tone.mp3"));
}

TEST(SoundboardDecode, WavScalingByBits) {
    Files f;
    raw16_wav(f, "s16.wav", {-32768, 32767, 0, 16384});
    auto c = f.decode("s16.wav");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->channels, 1);
    EXPECT_EQ(c->rate, 48000u);
    EXPECT_EQ(c->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));

    // 8-bit: the reader's signed value over 128 (sox keeps the top byte).
    raw16_wav(f, "u8.wav", {-32768, 32512, 0, 256}, 8);
    c = f.decode("u8.wav");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->samples, (std::vector<float>{-1.0f, 127.0f / 128.0f, 0.0f, 1.0f / 128.0f}));

    // 24-bit over 2^23.
    raw16_wav(f, "s24.wav", {-32768, 16384}, 24);
    c = f.decode("s24.wav");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->samples, (std::vector<float>{-1.0f, 0.5f}));

    // Six channels at 44.1 kHz keep both.
    f.sh("sox -n -r 44100 -c 6 -b 16 six.wav synth 0.5 sine 440");
    c = f.decode("six.wav");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->channels, 6);
    EXPECT_EQ(c->rate, 44100u);
    EXPECT_EQ(c->frames(), 22050u);
}

TEST(SoundboardDecode, EmptyAndBrokenFiles) {
    Files f;
    ASSERT_TRUE(write_whole_file(f.path("empty.wav"), ""));
    auto c = f.decode("empty.wav");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("not a WAV file this can read: ")) << c.error().message();
    EXPECT_GT(c.error().message().size(), std::string("not a WAV file this can read: ").size());

    // A valid header with no samples.
    f.sh("sox -n -r 48000 -c 2 -b 16 silent.wav trim 0 0");
    EXPECT_EQ(f.decode("silent.wav").error().message(), "that file holds no sound");

    ASSERT_TRUE(write_whole_file(f.path("junk.ogg"), std::string(4000, 'x')));
    EXPECT_TRUE(f.decode("junk.ogg").error().message().starts_with("not an Ogg file this can read: "));
}

TEST(SoundboardDecode, Mp3AndOgg) {
    Files f;
    f.sh("sox -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 440 vol 0.5");
    f.sh("lame --quiet -b 128 tone.wav tone.mp3 && oggenc --quiet tone.wav -o tone.ogg");
    auto mp3 = f.decode("tone.mp3");
    ASSERT_TRUE(mp3) << mp3.error().message();
    EXPECT_EQ(mp3->channels, 2);
    EXPECT_EQ(mp3->rate, 48000u);
    EXPECT_NEAR(static_cast<double>(mp3->frames()), 48000.0, 2000.0);
    auto ogg = f.decode("tone.ogg");
    ASSERT_TRUE(ogg) << ogg.error().message();
    EXPECT_EQ(ogg->channels, 2);
    EXPECT_EQ(ogg->frames(), 48000u);
    float peak = 0;
    for (float s : ogg->samples) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.5f, 0.05f);

    // Mono frames then stereo frames: only the mono ones are kept.
    f.sh("sox -n -r 48000 -c 1 -b 16 mono.wav synth 1 sine 440 && lame --quiet -b 64 -m m mono.wav mono.mp3 && "
         "lame --quiet -b 128 -m s tone.wav stereo.mp3 && cat mono.mp3 stereo.mp3 > mixed.mp3");
    auto mixed = f.decode("mixed.mp3");
    ASSERT_TRUE(mixed) << mixed.error().message();
    EXPECT_EQ(mixed->channels, 1);
    auto mono = f.decode("mono.mp3");
    ASSERT_TRUE(mono);
    EXPECT_NEAR(static_cast<double>(mixed->frames()), static_cast<double>(mono->frames()), 1152.0 * 3);
}

TEST(SoundboardDecode, TenMinuteCap) {
    Files f;
    // A little over ten minutes of 48 kHz stereo.
    f.sh("sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 601 sine 440 vol 0.1 | lame --quiet -r -s 48 "
         "--bitwidth 16 --signed --little-endian -m j -b 32 --resample 48 - long.mp3");
    auto mp3 = f.decode("long.mp3");
    ASSERT_TRUE(mp3) << mp3.error().message();
    EXPECT_EQ(mp3->rate, 48000u);
    EXPECT_GE(mp3->samples.size(), kClipCap);
    EXPECT_LT(mp3->samples.size(), kClipCap + 2304);

    // 8-bit mono keeps the file small: exactly the cap.
    f.sh("sox -n -r 48000 -c 1 -b 8 long.wav synth 1201 sine 440 vol 0.1");
    auto wav = f.decode("long.wav");
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->samples.size(), kClipCap);
}

// Each reader asks the room before it holds samples, for no more than it
// ends up holding (give or take a last frame), and sizes the clip once; read
// in place from the open file it makes the same clip as from memory. A
// refusal ends the decode at once.
TEST(SoundboardDecode, ReadersAskTheRoomForWhatTheyHold) {
    Files f;
    f.sh("sox -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 440 vol 0.5");
    f.sh("lame --quiet -b 128 tone.wav tone.mp3 && oggenc --quiet tone.wav -o tone.ogg");
    for (const char* name : {"tone.wav", "tone.mp3", "tone.ogg"}) {
        SCOPED_TRACE(name);
        std::vector<size_t> asked;
        SampleRoom room = [&](size_t samples) {
            asked.push_back(samples);
            return true;
        };
        auto bytes = read_file(f.path(name));
        ASSERT_TRUE(bytes);
        auto from_memory = soundboard_decode(name, *bytes);
        ASSERT_TRUE(from_memory) << from_memory.error().message();
        const int fd = ::open(f.path(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto clip = soundboard_decode_file(name, fd, bytes->size(), room);
        ::close(fd);
        ASSERT_TRUE(clip) << clip.error().message();
        EXPECT_EQ(clip->samples, from_memory->samples);
        ASSERT_FALSE(asked.empty());
        const size_t peak = *std::max_element(asked.begin(), asked.end());
        EXPECT_EQ(asked.size(), 1u) << "one size, known before the first sample";
        EXPECT_EQ(clip->samples.capacity(), peak);
        EXPECT_LE(clip->samples.size(), peak);
        EXPECT_GE(clip->samples.size() + 2304, peak);

        size_t refusals = 0;
        auto refused = soundboard_decode(name, *bytes, [&](size_t) {
            ++refusals;
            return false;
        });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), kDecodeNoRoomText);
        EXPECT_EQ(refusals, 1u);
    }
}
