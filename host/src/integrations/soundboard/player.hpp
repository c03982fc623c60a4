#pragma once
// The soundboard's player: the mixer, the one output stream (opened on the
// first play and kept), and the keeper thread that follows what plays.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "integrations/soundboard/settings.hpp"
#include "platform/audio_output.hpp"

namespace morvik {

inline constexpr auto kOutputOpenWait = std::chrono::seconds(3);
// How long a press waits, once its sound is in the mix, for the open output
// to take it: a sound server that stopped answering would play it whenever
// it runs again, so past this the press fails and the sound is dropped.
inline constexpr auto kSoundStartLimit = std::chrono::seconds(2);
inline constexpr auto kKeeperPace = std::chrono::milliseconds(100);

// Mixes one voice into `out` (frames of `channels` samples at `rate`);
// false once the voice has ended.
bool soundboard_mix(Voice& voice, std::span<float> out, uint16_t channels, uint32_t rate);
// Mixes every voice in order and drops those that ended.
void soundboard_mix_all(std::vector<Voice>& voices, std::span<float> out, uint16_t channels, uint32_t rate);

// The stream callbacks: silence, every voice under the voices lock, then
// clamped to -1..1 (16-bit: times 32767, through a scratch buffer kept
// between calls).
void soundboard_out_f32(VoiceList& voices, std::span<float> out, uint16_t channels, uint32_t rate);
void soundboard_out_i16(VoiceList& voices, std::vector<float>& scratch, std::span<int16_t> out, uint16_t channels,
                        uint32_t rate);

// Opens and starts a stream on the named output ("" the default one), whose
// failure (the sound server went away) marks `stop` failed, once. The
// soundboard's own sentences ("this PC has no sound output", "{} isn't
// connected") are message errors; a failure of the audio library itself
// (listing the devices, building or starting the stream) is a system error,
// which a button shows as the soundboard's fallback sentence.
std::expected<std::unique_ptr<AudioStream>, VerbError> soundboard_output_open(AudioOutput& audio,
                                                                              const std::string& name,
                                                                              std::shared_ptr<VoiceList> voices,
                                                                              std::shared_ptr<OutputStop> stop);

// Makes sure an output for the chosen name runs, waiting up to `wait` for a
// new one to open ("the output didn't open" past it). An output whose stream
// failed is dropped and opened anew, and the log says when sound is back.
std::expected<void, VerbError> soundboard_output_ensure(SoundboardHandle& h,
                                                        std::chrono::milliseconds wait = kOutputOpenWait);

// The keeper: every 100 ms publishes ".playing" for the sounds whose voices
// came or went; while none plays it sleeps until one comes. Returns when `stop` is asked.
void soundboard_thread(SoundboardHandle& h, std::stop_token stop);
// Starts the keeper once, owned by the handle; a refused thread throws.
void soundboard_keeper_start(const SoundboardPtr& h);

// Ends every thread of the soundboard: its pool (a running play finishes,
// queued ones are dropped), the keeper, and each output thread, whose stream
// closes; no output opens afterwards. The handle's end does it; the host
// does it at shutdown, while what those threads use still exists.
void soundboard_stop(SoundboardHandle& h);

}  // namespace morvik
