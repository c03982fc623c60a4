#pragma once
// Mix It Up's verbs: "mixitup.run", "mixitup.state" and "mixitup.counter",
// each one HTTP call to its developer API, followed by a refresh when Mix It
// Up accepts it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/mixitup/settings.hpp"

namespace morvik {

// 1 to 64 characters, no control character.
bool mixitup_name_ok(std::string_view text);
std::optional<std::string> mixitup_verb_check(std::string_view id, const Json& settings);
// The call of a verb whose settings passed the check. The command id goes
// into the path as the button holds it: the check lets only hexadecimal
// digits and "-" through, and the stale test only a listed id.
HttpCall mixitup_verb_request(std::string_view id, const Json& settings);
boost::asio::awaitable<VerbResult> mixitup_run_verb(std::shared_ptr<MixitupHandle> h, std::string id, Json settings);

void mixitup_verb_family(VerbFamilyTable& table);

}  // namespace morvik
