#pragma once
// The Bench's pairing and phone-link requests: "pair_begin", "pair_decide",
// "pair_list", "pair_waiting" and "phone_info".
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;

// The reply when `type` is one of the five requests; none for any other type.
std::optional<Json> pairing_request(IntegrationHub& hub, std::string_view type, const Json& request);

}  // namespace morvik
