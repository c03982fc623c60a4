#pragma once
// X-Plane commands: "xp.press" runs one of 16 ready-made controls,
// "xp.command" any command X-Plane knows; the check and the family's row.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/xplane/keys.hpp"

namespace morvik {

struct XplaneControl {
    std::string_view id;
    std::string_view command;
    std::string_view label;
    std::string_view state;  // the dataref key name that shows it; empty for none
    std::string_view group;
};

inline constexpr std::string_view kXplaneNotAnsweringText =
    "X-Plane isn't answering. Open X-Plane 12, and check Settings, Network doesn't block incoming traffic.";
inline constexpr std::size_t kXplaneCommandMax = 200;

const std::array<XplaneControl, 16>& xplane_controls();
const XplaneControl* xplane_control(std::string_view id);

std::optional<std::string> xplane_verb_check(std::string_view id, const Json& settings);

// The whole verb over the handle.
boost::asio::awaitable<VerbResult> xplane_verb_run(std::shared_ptr<XplaneHandle> handle, std::string id,
                                                   Json settings);

void xplane_hub_make(IntegrationHub& hub);
void xplane_verb_family(VerbFamilyTable& table);

}  // namespace morvik
