#pragma once
// Home Assistant's verbs: "ha.call" drives one entity with a plain word the
// domain table turns into a service; "ha.service" calls any service. Both are
// one call_service request over the open connection, answered within 3 s.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"

namespace morvik {

struct HaHandle;

std::optional<std::string> ha_verb_check(std::string_view id, const Json& settings);
std::expected<Json, std::string> ha_service_data(const Json& settings);
std::pair<std::string, std::string> ha_entity_service(std::string_view entity, const std::string* word);
std::optional<double> ha_climate_step(const Json& attributes, bool up);
boost::asio::awaitable<VerbResult> ha_run_verb(std::shared_ptr<HaHandle> h, std::string id, Json settings);

void ha_verb_family(VerbFamilyTable& table);

}  // namespace morvik
