#pragma once
// REAPER's verbs: "reaper.action" runs an action by its id, "reaper.track"
// toggles a track's mute, solo or record arm. A pressed play or record
// button also waits for REAPER to start (`reaper_start_check`).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/reaper/settings.hpp"

namespace morvik {

std::optional<std::string> reaper_verb_check(std::string_view id, const Json& settings);
// The request path of a verb whose settings passed the check.
std::string reaper_track_command(std::string_view id, const Json& settings);
boost::asio::awaitable<VerbResult> reaper_run_verb(std::shared_ptr<ReaperHandle> h, std::string id, Json settings);

// The key a pressed "reaper.action" waits on: "reaper.playing" for 1007
// while not playing, "reaper.recording" for 1013 while not recording; none
// otherwise. `playing` and `recording` are the keys read before the run.
std::optional<std::string> reaper_start_key(std::string_view id, const Json& settings, bool playing, bool recording);

void reaper_verb_family(VerbFamilyTable& table);

}  // namespace morvik
