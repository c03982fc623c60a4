#pragma once
// NVIDIA Broadcast's shared handle: the gateway session, the request
// counter, the effect list the last refresh read, and the one-permit lock
// that lets one "nvb.effect" run at a time. There is nothing to set up: the
// gateway runs on this PC at 127.0.0.1, its port read from NVIDIA
// Broadcast's own file.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"

namespace morvik {

class BlockingPool;

struct NvbEffect {
    std::string_view id;
    std::string_view name;
    std::string_view side;  // the member of NVIDIA Broadcast's state it is under
};

// The effects the host knows, in the order their keys are written (the
// button library's NVIDIA Broadcast group reads it too).
inline constexpr std::array<NvbEffect, 13> nvb_effect_table = {{
    {"noise_removal", "Noise removal", "microphone"},
    {"room_echo_removal", "Room echo removal", "microphone"},
    {"studio_voice", "Studio Voice", "microphone"},
    {"speaker_noise_removal", "Speaker noise removal", "speaker"},
    {"speaker_echo_removal", "Speaker echo removal", "speaker"},
    {"background_blur", "Background blur", "camera"},
    {"background_remove", "Background removal", "camera"},
    {"background_replace", "Background replacement", "camera"},
    {"virtual_key_light", "Virtual Key Light", "camera"},
    {"eye_contact", "Eye contact", "camera"},
    {"auto_frame", "Auto frame", "camera"},
    {"vignette", "Vignette", "camera"},
    {"video_noise_removal", "Video noise removal", "camera"},
}};

struct NvbEffectState {
    std::string id;
    bool enabled = false;
    bool operator==(const NvbEffectState&) const = default;
};

struct NvbSession {
    uint16_t port = 0;
    std::optional<std::string> session_id;  // none when the gateway gave none
};

struct NvbHandle {
    std::mutex session_mu;
    std::optional<NvbSession> session;
    std::atomic<uint64_t> next_id{0};
    std::mutex effects_mu;
    std::vector<NvbEffectState> effects;
    // An answer over the limit was logged, until one fits again.
    std::atomic<bool> too_long_told{false};
    // Held by a running "nvb.effect" from before its call until after its refresh.
    AsyncPermit verb_lock;
    // Where the gateway listens; the port file's reading unless a test
    // points it elsewhere. Blocking: run on `pool`.
    std::function<uint16_t()> port_source;
    std::shared_ptr<BlockingPool> pool;
};

std::shared_ptr<NvbHandle> nvb_new();
// True while a gateway session is open.
bool nvb_is_connected(NvbHandle& h);
std::vector<NvbEffectState> nvb_effects(NvbHandle& h);

}  // namespace morvik
