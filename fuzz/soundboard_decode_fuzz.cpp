// The soundboard's decoders on arbitrary bytes, as an upload may carry them.
// The first byte picks the reader (WAV, MP3, Ogg). Besides not crashing: a
// clip has channels, a rate and whole frames, at most the cap (MP3 and Ogg may
// pass it by less than one block), every sample is finite, and the clip holds
// no more samples than the room granted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "integrations/soundboard/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    if (size == 0) return 0;
    static constexpr const char* kNames[] = {"a.wav", "a.mp3", "a.ogg"};
    const char* name = kNames[data[0] % 3];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // The room grants everything, and the clip never holds more than it was granted.
    size_t granted = 0;
    auto clip = soundboard_decode(name, bytes, [&](size_t samples) {
        granted = std::max(granted, samples);
        return true;
    });
    if (!clip) {
        if (clip.error().message().empty()) fuzz::fail("a failed decode has no text");
        return 0;
    }
    if (clip->channels == 0 || clip->rate == 0 || clip->samples.empty()) fuzz::fail("an empty clip passed");
    if (clip->samples.size() % clip->channels != 0) fuzz::fail("a clip ends inside a frame");
    if (clip->samples.size() > kClipCap + 16384) fuzz::fail("a clip past the cap");
    if (clip->samples.capacity() > granted) fuzz::fail("a clip holds more than the room granted");
    for (float s : clip->samples)
        if (!std::isfinite(s)) fuzz::fail("a sample is not a number");
    return 0;
}
