#pragma once
// One playback stream on a chosen output device, filled by a callback on the
// audio system's own thread. On Linux: a libpulse playback stream on a sink,
// in the sink's channels and rate, with 32-bit float samples (16-bit when
// the server refuses float).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace morvik {

struct AudioDevice {
    std::string id;    // the system's name for it
    std::string name;  // what a person reads (and the soundboard saves)
    uint16_t channels = 2;
    uint32_t rate = 48000;
    bool operator==(const AudioDevice&) const = default;
};

enum class AudioSampleFormat { F32, I16 };

// What a stream asks of its owner. Exactly one of the two fillers is used,
// by the stream's sample format; they run on the audio thread and must not
// block for long.
struct AudioCallbacks {
    std::function<void(std::span<float> out, uint16_t channels, uint32_t rate)> fill_f32;
    std::function<void(std::span<int16_t> out, uint16_t channels, uint32_t rate)> fill_i16;
    std::function<void(const std::string& error)> on_error;
};

// A playing stream; destroying it stops and closes it.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual AudioSampleFormat format() const = 0;
    // Waits until the audio system next asks the stream for samples, at
    // most until `by`: what the callbacks hold from before the call goes
    // out then. False when it did not ask (a sound server that stopped
    // answering asks for nothing, and would play it whenever it runs again).
    virtual bool next_request(std::chrono::steady_clock::time_point by) = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // The devices that can play, in the system's order. Blocking, for the
    // sound server's answer limit at most, as are the two below.
    virtual Result<std::vector<AudioDevice>> devices() = 0;
    // The system's default output, or none when there is none.
    virtual Result<std::optional<AudioDevice>> default_device() = 0;
    // Opens and starts a stream on the device.
    virtual Result<std::unique_ptr<AudioStream>> play(const AudioDevice& device, AudioCallbacks callbacks) = 0;
};

// Playback through the sound server named by PULSE_SERVER, else the user's.
std::shared_ptr<AudioOutput> pulse_audio_output();

}  // namespace morvik
