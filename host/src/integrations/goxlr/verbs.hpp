#pragma once
// GoXLR's seven verbs: fader mute, cough, effects, effect presets, the
// sampler, channel volumes (a level verb) and profiles, each one command to
// GoXLR Utility for the followed device.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/goxlr/settings.hpp"

namespace morvik {

std::optional<std::string> goxlr_verb_check(std::string_view id, const Json& settings);
// The one-member command object of a verb for `status`'s device, or the
// verb's refusal.
Result<Json> goxlr_verb_command(std::string_view id, const Json& settings, const GoxlrStatus& status);
boost::asio::awaitable<VerbResult> goxlr_run_verb(std::shared_ptr<GoxlrHandle> h, std::string id, Json settings);

void goxlr_verb_family(VerbFamilyTable& table);

}  // namespace morvik
