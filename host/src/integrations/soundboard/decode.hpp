#pragma once
// Turns the bytes of one sound file into samples: WAV, MP3 and Ogg Vorbis,
// chosen by the file name's extension.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// One decoded sound: interleaved 32-bit float samples, -1 to 1.
struct Clip {
    std::vector<float> samples;
    uint32_t rate = 0;
    uint16_t channels = 0;
    size_t frames() const noexcept { return channels ? samples.size() / channels : 0; }
};

// The most samples a clip holds: ten minutes of 48 kHz stereo.
inline constexpr size_t kClipCap = 57'600'000;

// The extension after the last "." (a "." in first place does not count),
// lower-cased in ASCII; empty without one.
std::string sound_extension(std::string_view name);

// Asked, before a decode takes memory for samples, with the most samples it
// will then hold at once: the clip's, once the file's header tells how many
// it makes, and during a growth (a length the header did not tell) the old
// ones beside the new. False refuses: the decode ends at once with
// `kDecodeNoRoomText`. A decode never holds more samples than it was granted.
using SampleRoom = std::function<bool(size_t samples)>;
inline constexpr std::string_view kDecodeNoRoomText = "there is no room to decode it now";

// The clip of a file's bytes, or the error's text as the user reads it. The
// decoder's own sentences carry no cause; the WAV reader's failure while it
// reads samples is the reader's text with a cause, and a button shows the
// soundboard's fallback sentence for it.
Result<Clip> soundboard_decode(std::string_view name, std::string_view bytes, const SampleRoom& room = {});

// The same, reading the open regular file `fd` of `size` bytes in place from
// its start, so a decode holds its samples and not the file as well. The
// descriptor stays open.
Result<Clip> soundboard_decode_file(std::string_view name, int fd, size_t size, const SampleRoom& room = {});

}  // namespace morvik
