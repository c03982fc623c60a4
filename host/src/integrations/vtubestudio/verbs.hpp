#pragma once
// The "vts." verbs: the check of a step's settings, the run over the live
// connection, and the family's row of the verb table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/vtubestudio/settings.hpp"

namespace morvik {

std::optional<std::string> vts_verb_check(std::string_view id, const Json& settings);
boost::asio::awaitable<VerbResult> vts_run_verb(std::shared_ptr<VtsHandle> h, std::string id, Json settings);
void vts_verb_family(VerbFamilyTable& table);

}  // namespace morvik
