#pragma once
// vMix's poll: every second one GET "/api/" of vMix's XML state, published as
// "vmix." keys and kept as the handle's snapshot.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "integrations/vmix/settings.hpp"

namespace morvik {

inline constexpr std::string_view kVmixNotAnswering =
    "vMix is not answering. Open it, and turn on its Web Controller (Settings, Web Controller).";
inline constexpr std::string_view kVmixPassword =
    "vMix asks for a password. Turn off the password on vMix's Web Controller (Settings, Web Controller).";
inline constexpr std::string_view kVmixConnected = "Connected to vMix.";

// One check: the status text, the keys and the snapshot.
boost::asio::awaitable<void> vmix_check(std::shared_ptr<VmixHandle> h);

// vMix's state document read as far as the host needs it; none when it is
// not one (no "<vmix>", or an input tag that never closes).
std::optional<VmixState> vmix_parse_state(std::string_view body);

}  // namespace morvik
