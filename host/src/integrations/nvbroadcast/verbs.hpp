#pragma once
// NVIDIA Broadcast's one verb, "nvb.effect": turns one effect on or off or
// toggles it, one run at a time.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/nvbroadcast/settings.hpp"

namespace morvik {

std::optional<std::string> nvb_verb_check(std::string_view id, const Json& settings);
boost::asio::awaitable<VerbResult> nvb_run_verb(std::shared_ptr<NvbHandle> h, std::shared_ptr<IntegrationHub> hub,
                                                std::string id, Json settings);

void nvb_verb_family(VerbFamilyTable& table);

}  // namespace morvik
