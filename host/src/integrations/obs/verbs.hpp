#pragma once
// The eighteen "obs." verbs: the check of a button's settings, the run
// against OBS (stale items refused, studio-mode verbs refused while it is
// off, toggles resolved, requests in order) and the confirmations that a
// start of the stream or the recording, or a pause, really happened. Also the
// family's row of the verb table.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "hub/verb_error.hpp"
#include "hub/verb_families.hpp"
#include "integrations/obs/handle.hpp"

namespace morvik {

struct IntegrationHub;

// Done (no confirmation), done with a pending confirmation (its receiver,
// which gets {"ok": true} or {"ok": false, "text": ...}), or failed.
using ObsVerbOutcome = std::expected<std::optional<AnswerReceiver<Json>>, VerbError>;

// The first broken rule of the settings, or none.
std::optional<std::string> obs_verb_check(std::string_view id, const Json& settings);
// Runs one verb; checks the settings itself first.
boost::asio::awaitable<ObsVerbOutcome> obs_run_verb(ObsHandlePtr h, std::string id, Json settings);

// The member's text trimmed; empty when absent or not a text.
std::string json_str_trimmed(const Json& settings, std::string_view key);
// "stop" gives `stop`, "start" `start`, any other word `toggle`.
std::string_view obs_start_stop_request(std::string_view word, std::string_view start, std::string_view stop,
                                        std::string_view toggle);
// Whether a start (or a toggle from off) wants a confirmation.
bool obs_expects_on(std::string_view word, bool was_on);
// The PC's local time as "YYYY-MM-DD HH-MM-SS".
std::string obs_screenshot_stamp();

// Starts a task that answers {"ok": true} once `key` holds true, or the
// failure text once `wait` has passed (looking every 100 ms); gives the
// receiver at once.
AnswerReceiver<Json> obs_confirm_start(boost::asio::any_io_executor ex, const ObsHandlePtr& h, std::string key,
                                       std::chrono::milliseconds wait, std::string failure);
// 600 ms after a pause toggle, asks OBS whether the pause state flipped.
boost::asio::awaitable<void> obs_record_pause_check(ObsHandlePtr h, bool was_paused, AnswerSender<Json> reply);

// What the hub needs of OBS: the maker of its handle and the set-up test.
struct HubIntegration;
HubIntegration obs_hub_entry();
// The row of the verb table: check, run (a confirmation waited up to 12 s),
// connected.
void obs_verb_family(VerbFamilyTable& table);

}  // namespace morvik
