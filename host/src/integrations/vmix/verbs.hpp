#pragma once
// vMix's one verb, "vmix.function": any function of vMix's web API with an
// optional input (checked against vMix's last list) and value.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/vmix/settings.hpp"

namespace morvik {

inline constexpr std::size_t kVmixBodyMost = 200;

std::optional<std::string> vmix_verb_check(std::string_view id, const Json& settings);
// "/api/?Function=..." with "&Input=..." and "&Value=..." when given, each
// percent-encoded.
std::string vmix_function_query(const Json& settings);
boost::asio::awaitable<VerbResult> vmix_run_verb(std::shared_ptr<VmixHandle> h, std::string id, Json settings);

void vmix_verb_family(VerbFamilyTable& table);

}  // namespace morvik
