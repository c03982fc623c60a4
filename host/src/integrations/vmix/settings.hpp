#pragma once
// vMix's shared handle, its settings file "vmix.json" ({host, port}, sealed),
// the one-time start and the Bench's view and save. The handle's snapshot is
// what the last check read of vMix's state, present while vMix answers.
#include <atomic>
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

namespace vmix {
using Settings = HostPort;
}  // namespace vmix

inline constexpr std::chrono::milliseconds kVmixPollPeriod{1000};

struct VmixInput {
    std::string key;
    std::string title;  // at most 64 characters
    uint64_t number = 0;
    bool muted = false;
    bool operator==(const VmixInput&) const = default;
};

// The most inputs kept of vMix's state: far above real use; past it the
// rest are left out, with one log line.
inline constexpr std::size_t kVmixInputsMost = 1000;

struct VmixState {
    std::vector<VmixInput> inputs;  // at most `kVmixInputsMost`
    bool capped = false;            // vMix listed more
    uint64_t active = 0;
    uint64_t preview = 0;
    bool streaming = false;
    bool recording = false;
    bool operator==(const VmixState&) const = default;
};

struct VmixHandle : PolledHandle<VmixState> {
    explicit VmixHandle(StateHandle s) : PolledHandle(std::move(s), "vmix", kVmixNotSetUp) {}
    // The input cap was logged, until a state under it comes.
    std::atomic<bool> capped{false};
};

std::shared_ptr<VmixHandle> vmix_new(StateHandle state);
void vmix_start(const std::shared_ptr<VmixHandle>& h, std::optional<std::filesystem::path> path,
                boost::asio::any_io_executor ex);

bool vmix_is_connected(const VmixHandle& h);
// The inputs of the last check; empty while vMix is not connected.
std::vector<VmixInput> vmix_lists(const VmixHandle& h);

Json vmix_app_info(const VmixHandle& h);
Status vmix_app_set(VmixHandle& h, const std::optional<std::string>& url, bool clear);

}  // namespace morvik
