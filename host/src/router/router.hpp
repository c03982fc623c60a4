#pragma once
// The integration verb router: the one operation through which the host runs
// a verb of an outside application, a device or a PC service that is neither
// one of the PC's own verbs nor an engine verb. It picks the integration that
// owns the id and runs the verb there; it answers success or a `VerbError`.
//
// It reads the table of verb families (router/verb_table): a family whose
// integration gave no row answers as an id no family takes.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "engine/engine_link.hpp"
#include "hub/hub.hpp"
#include "hub/verb_families.hpp"
#include "integrations/common/replies.hpp"

namespace morvik {

// Runs one router id (as `verb_family` returned it) with the step's settings.
// The caller may abandon the run at any wait.
boost::asio::awaitable<VerbResult> run_integration_verb(HubHandle hub, std::string id, Json settings);

}  // namespace morvik
