#pragma once
// The PC's sound devices and the apps that play sound: what exists, which
// device is the default, their volumes and mutes, and the changes a button
// makes to them. On Linux: a PulseAudio server (or PipeWire's) through
// libpulse; sinks are outputs, sources that are not monitors are inputs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morvik {

enum class SoundDirection { Out, In };

// How long one job may wait for the sound server, counted from when it was
// asked for: its wait for the job before it, the connection and each of its
// requests share it. Past it the job fails with "the sound server did not
// answer".
inline constexpr auto kSoundAnswerLimit = std::chrono::seconds(2);
using SoundDeadline = std::chrono::steady_clock::time_point;
// A job's failure while no sound server takes the connection (refused, or
// ended under the job), over the library's own text as its cause.
inline constexpr std::string_view kSoundServerAway = "this PC's sound server isn't running";
inline SoundDeadline sound_deadline() { return std::chrono::steady_clock::now() + kSoundAnswerLimit; }

// One device: its id (compared byte for byte) and its display name.
struct SoundEndpoint {
    std::string id;
    std::string name;
    bool operator==(const SoundEndpoint&) const = default;
};

// One stream playing on the default output. `exe` is the file name of the
// program behind it; empty for a stream with no process (event sounds).
struct SoundStream {
    uint32_t index = 0;
    std::string exe;
    double volume = 1.0;
    bool muted = false;
    bool operator==(const SoundStream&) const = default;
};

// One read of the PC's sound. Values that could not be read are absent.
struct SoundReading {
    std::vector<SoundEndpoint> outputs;
    std::vector<SoundEndpoint> inputs;
    std::optional<std::string> default_output;
    std::optional<std::string> default_input;
    std::optional<double> out_volume;
    std::optional<double> in_volume;
    std::optional<bool> out_muted;
    std::optional<bool> in_muted;
    // The streams on the default output, in the server's order; empty when
    // there is no default output.
    std::vector<SoundStream> streams;
};

// Each call is blocking, and done by `by` (the deadline of the job it is
// part of) or failed.
class SoundEndpoints {
public:
    virtual ~SoundEndpoints() = default;
    // Fails when the sound system cannot be reached or listed.
    virtual Result<SoundReading> read(SoundDeadline by) = 0;
    // The default device's volume (0..1 of its normal volume) or mute; "no
    // device in use" when there is no default device of that direction.
    virtual Status set_volume(SoundDirection dir, double level, SoundDeadline by) = 0;
    virtual Status set_mute(SoundDirection dir, bool mute, SoundDeadline by) = 0;
    // Makes the device the default of its direction (one change serves
    // every kind of use).
    virtual Status set_default(SoundDirection dir, const std::string& id, SoundDeadline by) = 0;
    // The streams on the default output now; "no device in use" without one.
    virtual Result<std::vector<SoundStream>> default_streams(SoundDeadline by) = 0;
    // Changes one stream: its volume (0..1) and/or its mute.
    virtual Status stream_set(uint32_t index, std::optional<double> level, std::optional<bool> mute,
                              SoundDeadline by) = 0;
};

// The sound server named by PULSE_SERVER, else the user's own. Nothing is
// connected until the first call; a lost connection is made again on the
// next call.
std::shared_ptr<SoundEndpoints> pulse_sound_endpoints();

}  // namespace morvik
