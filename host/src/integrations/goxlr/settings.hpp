#pragma once
// GoXLR Utility's shared handle, its settings file "goxlr.json" ({host,
// port}, sealed), the one-time start and the Bench's view and save. The
// handle's snapshot is the status of the one device the host follows.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/common/local_apps.hpp"
#include "integrations/common/polled.hpp"
#include "state/state.hpp"
#include "state/state_keys.hpp"

namespace morvik {

namespace goxlr {
using Settings = HostPort;
}  // namespace goxlr

inline constexpr std::chrono::milliseconds kGoxlrPollPeriod{1000};


struct GoxlrFader {
    std::string fader;    // "A" to "D"
    std::string channel;  // as the Utility reports it
    bool muted = false;
    bool operator==(const GoxlrFader&) const = default;
};

struct GoxlrVolume {
    std::string channel;
    double level = 0;  // 0.0 to 1.0
    bool operator==(const GoxlrVolume&) const = default;
};

struct GoxlrSample {
    std::string bank;    // "A" to "C"
    std::string button;  // "TopLeft", "TopRight", "BottomLeft", "BottomRight"
    bool playing = false;
    bool operator==(const GoxlrSample&) const = default;
};

struct GoxlrEffects {
    std::array<std::string, 6> preset_names;  // presets 1 to 6, at most 32 characters each
    bool fx = false;
    bool robot = false;
    bool megaphone = false;
    bool hardtune = false;
    uint8_t active_preset = 0;  // 0: none that reads
    bool operator==(const GoxlrEffects&) const = default;
};

// The most characters of a profile's name the profile verb takes.
inline constexpr std::size_t kGoxlrProfileNameMost = 128;

struct GoxlrStatus {
    std::string serial;
    std::vector<GoxlrFader> faders;
    std::vector<GoxlrVolume> volumes;
    std::vector<GoxlrSample> samples;
    std::string profile;
    std::vector<std::string> profiles;  // at most 100, each whole
    std::optional<GoxlrEffects> effects;  // none on a GoXLR Mini
    bool cough_muted = false;
    bool operator==(const GoxlrStatus&) const = default;
};

struct GoxlrHandle : PolledHandle<GoxlrStatus> {
    explicit GoxlrHandle(StateHandle s) : PolledHandle(std::move(s), "goxlr", kGoxlrNotSetUp) {}
};

std::shared_ptr<GoxlrHandle> goxlr_new(StateHandle state);
void goxlr_start(const std::shared_ptr<GoxlrHandle>& h, std::optional<std::filesystem::path> path,
                 boost::asio::any_io_executor ex);

bool goxlr_is_connected(const GoxlrHandle& h);
std::optional<GoxlrStatus> goxlr_status_snapshot(const GoxlrHandle& h);

Json goxlr_app_info(const GoxlrHandle& h);
Status goxlr_app_set(GoxlrHandle& h, const std::optional<std::string>& url, bool clear);

}  // namespace morvik
