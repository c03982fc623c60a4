/*
 * Turns one outcome, a JSON member or a ping time, into a text and a number and publishes the two
 * within one `with` call, so both keys change under the same hold.
 */
#include "integrations/webvalues/keys.hpp"

#include <fmt/format.h>

#include "core/json_path.hpp"
#include "integrations/webvalues/client.hpp"

namespace morvik {

void web_value_publish(SharedState& state, std::string_view id, Json text, Json num) {
    std::string key = fmt::format("web.{}", id);
    std::string num_key = key + ".num";
    state.with([&](StateTree& tree) {
        state_publish(tree, key, std::move(text));
        state_publish(tree, num_key, std::move(num));
    });
}

void web_value_publish_member(SharedState& state, std::string_view id, const Json& member) {
    auto text = json_value_text(member);
    auto num = web_value_is_number(member);
    // A member such as "off" has a text but no number, so its number key becomes null.
    web_value_publish(state, id, text ? Json(*text) : Json(), num ? state_number(*num) : Json());
}

void web_value_publish_ping(SharedState& state, std::string_view id, std::optional<uint64_t> ms) {
    if (ms) web_value_publish(state, id, fmt::format("{} ms", *ms), *ms);
    else web_value_publish(state, id, "--", nullptr);
}

}  // namespace morvik
