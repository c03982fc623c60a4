#include "bench/dispatch.hpp"

#include <fmt/format.h>

#include "deck/deck.hpp"

namespace morvik {

Json unknown_type_reply(const Json& request) {
    const std::string* type = request.is_object() ? json_member_str(request, "t") : nullptr;
    std::string shown = type ? fmt::format("Some({})", debug_quote(*type)) : std::string("None");
    return Json{{"t", "error"},
                {"error", fmt::format("unknown message type {} (this host speaks: ping, state_get, act, press, "
                                      "deck_get, deck_put, bench_library, show_set, show_send, bench_try, "
                                      "pair_begin, pair_decide, pair_list, pair_waiting)",
                                      shown)}};
}

boost::asio::awaitable<Json> request_dispatch(std::shared_ptr<IntegrationHub> hub, Json request) {
    const std::string* type = request.is_object() ? json_member_str(request, "t") : nullptr;
    if (type && *type == "ping") {
        Json reply = {{"t", "pong"}};
        if (const Json* ts = json_member(request, "ts")) reply["ts"] = *ts;
        co_return reply;
    }
    // The other branches join as their modules arrive; until then their
    // types are answered as unknown, never as done.
    co_return unknown_type_reply(request);
}

}  // namespace morvik
