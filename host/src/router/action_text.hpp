#pragma once
// Questions about an integration verb answered by its action id, one family
// at a time, so that callers never need to know the families: what the
// Bench's Try says of a verb it leaves to the device, the sentence a surface
// shows when a verb failed, whether a button's settings for the verb are
// valid, and whether a fader may drive it.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "hub/verb_error.hpp"

namespace morvik {

std::string_view action_try_note(std::string_view id);
// Whether the verb's integration is connected decides most texts.
std::string_view action_fallback_text(IntegrationHub& hub, std::string_view id);
std::string action_error_text(IntegrationHub& hub, std::string_view id, const VerbError& error);
// The id's family check; none when the settings pass.
std::optional<std::string> check_action_settings(std::string_view id, const Json& settings);

}  // namespace morvik
