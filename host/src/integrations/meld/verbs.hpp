#pragma once
// The thirteen "meld." verbs: the check of a button's settings, and the run
// as one method call on Meld Studio's "meld" object, waiting at most 3
// seconds for its answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"

namespace morvik {

struct MeldHandle;

// None when the settings are usable, else the first broken rule.
std::optional<std::string> meld_verb_check(std::string_view id, const Json& settings);

// The gain "meld.gain" sends for a fader position: -60 dB to 0 dB over
// (0, 1], 0 for 0 or less.
double meld_gain_of(const Json& pos);

boost::asio::awaitable<VerbResult> meld_run_verb(std::shared_ptr<MeldHandle> handle, std::string id, Json settings);

// The family's row of the verb-family table.
void meld_verb_family(VerbFamilyTable& table);

}  // namespace morvik
