#pragma once
// REAPER's shared handle, its settings file "reaper.json" ({host, port},
// sealed), the one-time start and the Bench's view and save. The handle's
// snapshot is what the last check read of REAPER's web interface.
#include <chrono>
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

namespace morvik {

namespace reaper {
using Settings = HostPort;
}  // namespace reaper

inline constexpr std::chrono::milliseconds kReaperPollPeriod{500};

struct ReaperTrack {
    std::string name;  // at most 64 characters
    uint64_t number = 0;
    bool muted = false;
    bool soloed = false;
    bool armed = false;
    bool operator==(const ReaperTrack&) const = default;
};

struct ReaperState {
    std::vector<ReaperTrack> tracks;  // at most 256
    uint64_t play_state = 0;
    std::optional<bool> metronome;    // none: the reply did not tell
    bool operator==(const ReaperState&) const = default;
};

struct ReaperHandle : PolledHandle<ReaperState> {
    explicit ReaperHandle(StateHandle s) : PolledHandle(std::move(s), "reaper", kReaperNotSetUp) {}
};

std::shared_ptr<ReaperHandle> reaper_new(StateHandle state);
void reaper_start(const std::shared_ptr<ReaperHandle>& h, std::optional<std::filesystem::path> path,
                  boost::asio::any_io_executor ex);

bool reaper_is_connected(const ReaperHandle& h);
std::vector<ReaperTrack> reaper_lists(const ReaperHandle& h);

Json reaper_app_info(const ReaperHandle& h);
Status reaper_app_set(ReaperHandle& h, const std::optional<std::string>& url, bool clear);

}  // namespace morvik
