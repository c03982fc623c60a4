#include "router/router.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "router/verb_table.hpp"
#include "deck/verb_ids.hpp"

namespace morvik {

boost::asio::awaitable<VerbResult> run_integration_verb(HubHandle hub, std::string id, Json settings) {
    auto family = router_family(id);
    const VerbFamilyRow* row = family ? verb_families().row(*family) : nullptr;
    // A family whose module is not in this build is not one this PC can
    // run: its verbs never reach anything and never pass for done.
    if (!row || !row->run) co_return std::unexpected(error_from_text(not_runnable_text(id)));
    boost::asio::awaitable<VerbResult> running = row->run(std::move(hub), std::move(id), std::move(settings));
    VerbResult r = co_await std::move(running);
    co_return r;
}

}  // namespace morvik
