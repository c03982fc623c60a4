#pragma once
// The light verbs: "light.power", "light.level", "light.color" and
// "light.scene", their settings check, the colour argument, and the run that
// finds the button's light and hands the change to its kind's command.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/lights/change.hpp"
#include "integrations/lights/settings.hpp"

namespace morvik {

std::optional<std::string> light_verb_check(std::string_view verb, const Json& settings);
std::expected<LightColor, std::string> light_color_arg(const Json& settings);
boost::asio::awaitable<VerbResult> light_run_verb(std::shared_ptr<LightsHandle> h, std::string verb, Json settings);

void light_verb_family(VerbFamilyTable& table);

}  // namespace morvik
