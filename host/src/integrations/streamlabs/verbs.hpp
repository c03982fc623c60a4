#pragma once
// The "slobs." verbs: the check of a step's settings, the run over the live
// connection, and the family's row of the verb table.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/streamlabs/settings.hpp"

namespace morvik {

// "do" (a text, else "toggle") against the accepted words: "'{do}' is not
// one of {words joined by ", "}".
std::optional<std::string> streamlabs_do_check(const Json& settings, std::span<const std::string_view> words);
// The first broken rule of a step's settings, or none.
std::optional<std::string> streamlabs_verb_check(std::string_view id, const Json& settings);
// Runs one verb: the check, then the request over the connection and a wait
// of up to 3 seconds for Streamlabs' answer.
boost::asio::awaitable<VerbResult> streamlabs_run_verb(std::shared_ptr<StreamlabsHandle> h, std::string id,
                                                       Json settings);
void streamlabs_verb_family(VerbFamilyTable& table);

}  // namespace morvik
