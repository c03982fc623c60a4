#pragma once
// The 16 "twitch." verbs: the check of a button's settings, the readers of
// its settings, the run against the signed-in channel (five verbs of one
// Helix call each, and the other eleven), the wording of Twitch's refusals,
// and the family's row of the verb table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/twitch/settings.hpp"

namespace morvik {

inline constexpr std::string_view kTwitchVerbSignedOut = "Twitch is not signed in";
inline constexpr std::string_view kTwitchMarkerOffline = "Twitch makes a marker only while you're live.";

// The first broken rule of a step's settings, or none.
std::optional<std::string> twitch_verb_check(std::string_view id, const Json& settings);

// A non-negative whole number or numeric text ("+" allowed), else `fallback`.
uint64_t twitch_arg_number(const Json& settings, std::string_view name, uint64_t fallback);
uint64_t twitch_arg_length(const Json& settings);
// An array's trimmed strings, or a text split at new lines and commas.
std::vector<std::string> twitch_arg_list(const Json& settings, std::string_view name);
// The "channel" as a plain login: the last part of a page address, no
// leading "@", lower case.
std::string twitch_arg_channel(const Json& settings);
// "on" true, "off" false, else the opposite of the key's boolean (none when
// the key holds none).
std::optional<bool> twitch_switch_target(TwitchHandle& h, const Json& settings, std::string_view key);
// None for a status from 200 to 299, else the user's text of the refusal.
std::optional<std::string> twitch_error_text(std::string_view id, uint16_t status, const Json& answer);

// The eleven verbs not run directly by the router's steps; none on success.
boost::asio::awaitable<std::optional<std::string>> twitch_run_verb(std::string id, std::string uid, TwitchRef h,
                                                                   Json settings);
// The router's steps for any Twitch verb: check, signed in, then the run.
boost::asio::awaitable<VerbResult> twitch_verb_run(TwitchRef h, std::string id, Json settings);

void twitch_verb_family(VerbFamilyTable& table);

}  // namespace morvik
