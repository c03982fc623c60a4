#pragma once
// TeamSpeak's one verb, "ts.mute": mutes, unmutes or toggles the
// microphone, the speakers or the away state over a ClientQuery connection
// of its own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/teamspeak/settings.hpp"

namespace morvik {

std::optional<std::string> teamspeak_verb_check(std::string_view id, const Json& settings);
boost::asio::awaitable<VerbResult> teamspeak_run_verb(std::shared_ptr<TeamspeakHandle> h, Json settings);

void teamspeak_verb_family(VerbFamilyTable& table);

}  // namespace morvik
