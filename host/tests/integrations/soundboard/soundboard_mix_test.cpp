// The soundboard's mixer as a pure function: modes, gain, clipping, rates and
// channel mappings.
#include <gtest/gtest.h>

#include "integrations/soundboard/player.hpp"

using namespace morvik;

namespace {

// Calls the mixing functions directly on small hand-made clips and plain vectors, with no output
// device or thread. A voice keeps its position, counted in clip frames with a fraction, between
// calls, so mixing it twice goes on where the first call stopped. soundboard_mix handles one voice
// and answers whether it is still alive; the two soundboard_out functions run a whole list and
// drop the voices that ended. Clips default to the 48000 used as the output rate throughout, so
// only a clip given another rate is resampled.
std::shared_ptr<const Clip> clip_of(std::vector<float> samples, uint16_t channels, uint32_t rate = 48000) {
    auto c = std::make_shared<Clip>();
    c->samples = std::move(samples);
    c->channels = channels;
    c->rate = rate;
    return c;
}

Voice voice_of(std::shared_ptr<const Clip> clip, float gain = 1.0f, bool loop = false) {
    return Voice{"a.wav", std::move(clip), 0.0, gain, loop};
}

}  // namespace

TEST(SoundboardMix, ChannelMappings) {
    struct Case {
        const char* what;
        std::vector<float> clip;
        uint16_t clip_channels;
        uint16_t out_channels;
        std::vector<float> want;  // one output frame
    };
    // An output channel beyond the clip's last one repeats that last one, and clip channels beyond
    // the output's are dropped, not mixed in.
    const Case cases[] = {
        {"mono on stereo: both channels", {0.5f}, 1, 2, {0.5f, 0.5f}},
        {"stereo on mono: the left channel", {0.25f, 0.75f}, 2, 1, {0.25f}},
        {"stereo on four: right feeds 1, 2 and 3", {0.25f, 0.75f}, 2, 4, {0.25f, 0.75f, 0.75f, 0.75f}},
        {"six on stereo: only the first two", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 6, 2, {0.1f, 0.2f}},
        {"stereo on stereo", {-0.5f, 0.5f}, 2, 2, {-0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        Voice v = voice_of(clip_of(c.clip, c.clip_channels));
        std::vector<float> out(c.out_channels, 0.0f);
        // True even though the clip's only frame is now used up; the end shows on the next call.
        EXPECT_TRUE(soundboard_mix(v, out, c.out_channels, 48000)) << c.what;
        EXPECT_EQ(out, c.want) << c.what;
    }
}

TEST(SoundboardMix, GainEndAndLoop) {
    // Gain scales; a voice reports its end on the frame after its last.
    Voice v = voice_of(clip_of({0.5f, 1.0f}, 1), 0.5f);
    std::vector<float> out(2, 0.0f);
    EXPECT_TRUE(soundboard_mix(v, out, 1, 48000));
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.5f}));
    std::vector<float> more(1, 0.0f);
    EXPECT_FALSE(soundboard_mix(v, more, 1, 48000));
    EXPECT_EQ(more[0], 0.0f);

    // A loop starts again at exactly 0.
    Voice looped = voice_of(clip_of({0.1f, 0.2f, 0.3f}, 1), 1.0f, true);
    // Seven frames over a clip of three make two full passes and the first frame of a third, so a
    // frame lost or doubled at the wrap would shift the rest.
    std::vector<float> seven(7, 0.0f);
    EXPECT_TRUE(soundboard_mix(looped, seven, 1, 48000));
    EXPECT_EQ(seven, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f}));

    // An empty buffer leaves the voice as it was; volume 0 plays silence.
    Voice quiet = voice_of(clip_of({1.0f}, 1), 0.0f);
    EXPECT_TRUE(soundboard_mix(quiet, std::span<float>(), 1, 48000));
    EXPECT_EQ(quiet.position, 0.0);
    std::vector<float> one(1, 0.0f);
    EXPECT_TRUE(soundboard_mix(quiet, one, 1, 48000));
    EXPECT_EQ(one[0], 0.0f);
}

TEST(SoundboardMix, ResamplesLinearlyAtTheClipsOwnSpeed) {
    // 44.1 kHz on 48 kHz: 0.91875 clip frames per output frame.
    std::vector<float> ramp(100);
    // Each sample is its own index over 100, so an output value shows directly which clip position
    // it was read from.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 100.0f;
    Voice v = voice_of(clip_of(ramp, 1, 44100));
    std::vector<float> out(3, 0.0f);
    ASSERT_TRUE(soundboard_mix(v, out, 1, 48000));
    EXPECT_DOUBLE_EQ(v.position, 3 * 0.91875);
    EXPECT_FLOAT_EQ(out[1], 0.0091875f);  // between 0 and 0.01, 0.91875 of the way
    // Output frame 2 reads clip position 2 × 0.91875 = 1.8375, which lies between 0.01 and 0.02.
    EXPECT_FLOAT_EQ(out[2], 0.018375f);
    // A whole second of output plays 44,100 clip frames.
    Voice second = voice_of(clip_of(std::vector<float>(50000, 0.0f), 1, 44100));
    // The clip has 50,000 frames, more than the second uses, so its end doesn't cut the count
    // short.
    std::vector<float> buf(48000, 0.0f);
    soundboard_mix(second, buf, 1, 48000);
    EXPECT_NEAR(second.position, 44100.0, 1e-6);
}

TEST(SoundboardMix, AllVoicesClipAndEndedOnesGo) {
    VoiceList list;
    list.voices.push_back(voice_of(clip_of({0.8f, 0.8f, 0.8f}, 1)));
    list.voices.push_back(voice_of(clip_of({0.8f}, 1)));
    list.voices.push_back(voice_of(clip_of({-0.9f, -0.9f, -0.9f}, 1)));
    list.voices.push_back(voice_of(clip_of({-0.9f, -0.9f, -0.9f}, 1)));
    std::vector<float> out(2, 0.0f);
    // Clipping comes after all voices are summed. Clipped voice by voice, the first frame would go
    // 0.8, 1.0, 0.1, -0.8 instead of ending at -0.2.
    soundboard_out_f32(list, out, 1, 48000);
    // 0.8 + 0.8 - 0.9 - 0.9 = -0.2, then 0.8 - 1.8 = -1.0 (no wrap).
    EXPECT_NEAR(out[0], -0.2f, 1e-6);
    EXPECT_FLOAT_EQ(out[1], -1.0f);
    EXPECT_EQ(list.voices.size(), 3u) << "the one-frame voice ended and went, the others keep their order";

    // Two loud voices clip at -1..1; the 16-bit path at ±32767.
    VoiceList loud;
    loud.voices.push_back(voice_of(clip_of({1.0f, -1.0f}, 2)));
    loud.voices.push_back(voice_of(clip_of({1.0f, -1.0f}, 2)));
    std::vector<float> f(2, 0.0f);
    soundboard_out_f32(loud, f, 2, 48000);
    EXPECT_EQ(f, (std::vector<float>{1.0f, -1.0f}));
    // The used-up voices are removed so that only the next two are heard.
    loud.voices.clear();
    loud.voices.push_back(voice_of(clip_of({1.0f, -1.0f, 0.5f, 0.5f}, 2)));
    loud.voices.push_back(voice_of(clip_of({1.0f, -1.0f, 0.25f, -0.75f}, 2)));
    std::vector<float> scratch;
    // Filled with 99 so that a sample left unwritten, or added to instead of replaced, would show.
    std::vector<int16_t> pcm(4, 99);
    soundboard_out_i16(loud, scratch, pcm, 2, 48000);
    // The clipped sum is scaled by 32767 and cut toward zero: 0.5 + 0.25 = 0.75 gives 24575.25, so
    // 24575, and 0.5 - 0.75 = -0.25 gives -8191.75, so -8191.
    EXPECT_EQ(pcm, (std::vector<int16_t>{32767, -32767, 24575, -8191}));
    // The scratch buffer came in empty; the call sized it to two frames of two channels.
    EXPECT_EQ(scratch.size(), 4u);
}
