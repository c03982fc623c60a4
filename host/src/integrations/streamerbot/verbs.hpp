#pragma once
// "streamerbot.run": the check of a step's settings, the run over the live
// connection, and the family's row of the verb table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/streamerbot/settings.hpp"

namespace morvik {

std::optional<std::string> streamerbot_verb_check(std::string_view id, const Json& settings);
// The DoAction request of a step, with the request id given.
std::string streamerbot_run_request(const Json& settings, std::string_view request_id);
boost::asio::awaitable<VerbResult> streamerbot_run_verb(std::shared_ptr<StreamerbotHandle> h, std::string id,
                                                        Json settings);
void streamerbot_verb_family(VerbFamilyTable& table);

}  // namespace morvik
