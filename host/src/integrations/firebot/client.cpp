/*
 * Reads Firebot's state over HTTP and turns it into one FirebotLists. A refresh asks for the
 * status first, and only when Firebot itself answers does it fetch the five lists, one after
 * another. Answers pass through readers that drop unusable items and cap each list, then go to
 * firebot_publish, which fills the state tree and the handle. A list whose request fails keeps its
 * previous items, while a failed status request ends the refresh as not connected.
 */
#include "integrations/firebot/client.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/polled.hpp"
#include "integrations/firebot/keys.hpp"

namespace morvik {

namespace {

// The cap for each list, shared by first_items and firebot_read_variables.
constexpr std::size_t kListMost = 200;

// A slash is refused because the name becomes one segment of a request path; firebot_verb_check
// holds the names it is given to the same rule.
bool variable_name_ok(std::string_view name) {
    return text_is_plain(name, 64) && name.find('/') == std::string_view::npos;
}

// The first 200 items an array gives.
template <class Reader>
auto first_items(const Json& array, Reader read) {
    using T = typename decltype(read(array))::value_type;
    // T is what the reader's optional holds, so one template serves presets, counters, timers and
    // queues.
    std::vector<T> out;
    if (!array.is_array()) return out;
    for (const Json& item : array) {
        // The cap counts items kept, not items seen: with 205 entries of which the first 5 are
        // unreadable, the other 200 all get in.
        if (out.size() == kListMost) break;
        if (auto r = read(item)) out.push_back(std::move(*r));
    }
    return out;
}

// The body of a GET that answered 200, or null when another status came; a
// failure when no answer could be read.
boost::asio::awaitable<HttpResult<Json>> list_get(const firebot::Settings& s, std::string path) {
    auto op = http_call_send(s.host, s.port, HttpCall{"GET", std::move(path), std::nullopt});
    HttpResult<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got).error());
    // Another status still counts as an answer. The null body is later read as an empty list, so
    // the items shown before are not kept, unlike after a failed request.
    if (got->status != 200) co_return Json();
    co_return std::move(got->value);
}

// A list's answer as read, or null when it failed; the first failure over
// the size limit becomes `too_big`'s status.
Json list_body(HttpResult<Json>& got, std::string_view what, std::optional<std::string>& too_big) {
    // Moving the body out leaves got still holding a value, so firebot_refresh can go on asking it
    // whether the request succeeded.
    if (got) return std::move(*got);
    if (got.error().too_big && !too_big)
        too_big = http_failed_status("Firebot", what, got.error(), kFirebotNotAnswering);
    return Json();
}

}  // namespace

std::vector<FirebotVariable> firebot_variable_items(const Json& object) {
    std::vector<FirebotVariable> out;
    if (!object.is_object()) return out;
    for (const auto& [name, value] : object.items()) {
        if (!variable_name_ok(name)) continue;
        // Both forms give the same text: {"score": {"v": 5}} and {"score": 5} each yield the
        // variable "score" with the text of 5.
        const Json* v = json_member(value, "v");
        out.push_back(FirebotVariable{name, json_clean_text(v ? *v : value)});
    }
    return out;
}

std::vector<FirebotVariable> firebot_read_variables(const Json& body) {
    std::vector<FirebotVariable> out;
    if (body.is_array()) out = list_items(body, firebot_variable_read);
    else if (body.is_object()) out = firebot_variable_items(body);
    // The lower-case names are worked out once per variable and kept beside it, not anew at each
    // comparison of the sort.
    std::vector<std::pair<std::string, FirebotVariable>> keyed;
    keyed.reserve(out.size());
    // std::move is only a cast here: the name is lowered before the pair's constructor takes the
    // variable's contents.
    for (FirebotVariable& v : out) keyed.emplace_back(unicode_lower(v.name), std::move(v));
    // Names that differ only in case, such as "Score" and "score", compare equal, and the stable
    // sort leaves them in the order they came. Sorting before the cap means the 200 kept are the
    // first by name.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    for (auto& [lower, v] : keyed) {
        if (out.size() == kListMost) break;
        out.push_back(std::move(v));
    }
    return out;
}

FirebotLists firebot_lists_read(const Json& presets, const Json& counters, const Json& timers, const Json& variables,
                                const Json& queues, bool chat) {
    FirebotLists l;
    l.presets = first_items(presets, firebot_preset_read);
    l.counters = first_items(counters, firebot_counter_read);
    l.timers = first_items(timers, firebot_timer_read);
    l.variables = firebot_read_variables(variables);
    l.queues = first_items(queues, firebot_queue_read);
    l.chat = chat;
    return l;
}

boost::asio::awaitable<void> firebot_refresh(std::shared_ptr<FirebotHandle> h) {
    // One copy serves the whole refresh, so an address saved meanwhile cannot mix answers from two
    // hosts; it takes effect at the next refresh.
    std::optional<firebot::Settings> s = h->settings.copy();
    if (!s) {
        h->status.set(h->settings.unset_status(kFirebotNotSetUp));
        firebot_publish(*h, std::nullopt);
        co_return;
    }
    auto status_op = http_call_send(s->host, s->port, HttpCall{"GET", "/api/v1/status", std::nullopt});
    HttpResult<LanJsonAnswer> status = co_await std::move(status_op);
    if (!status) {
        // When this returns true the oversized answer has been dealt with, and the plain "not
        // answering" text must not replace it.
        if (polled_too_big(*h, status.error(), "Firebot", "its status", "firebot.connected")) co_return;
        h->status.set(kFirebotNotAnswering);
        firebot_publish(*h, std::nullopt);
        co_return;
    }
    const Json* connections = json_member(status->value, "connections");
    // The "connections" member is what tells Firebot from another server on the port: a 200
    // without it is reported as something else.
    if (status->status != 200 || !connections) {
        h->status.set(kFirebotSomethingElse);
        firebot_publish(*h, std::nullopt);
        co_return;
    }
    const Json* chat = json_member(*connections, "chat");
    // Only a JSON true counts as chat being up; a missing member, a text or a number gives false.
    const bool chat_up = chat && chat->is_boolean() && chat->get<bool>();

    auto presets_op = list_get(*s, "/api/v1/effects/preset");
    HttpResult<Json> presets = co_await std::move(presets_op);
    auto counters_op = list_get(*s, "/api/v1/counters");
    HttpResult<Json> counters = co_await std::move(counters_op);
    auto timers_op = list_get(*s, "/api/v1/timers");
    HttpResult<Json> timers = co_await std::move(timers_op);
    auto variables_op = list_get(*s, "/api/v1/custom-variables");
    HttpResult<Json> variables = co_await std::move(variables_op);
    auto queues_op = list_get(*s, "/api/v1/queues");
    HttpResult<Json> queues = co_await std::move(queues_op);

    // The lists are passed in a fixed order and the first oversized one sets the text, so when
    // both counters and queues are too big the status names the counters.
    std::optional<std::string> too_big;
    const Json presets_body = list_body(presets, "its preset effect lists", too_big);
    const Json counters_body = list_body(counters, "its counters", too_big);
    const Json timers_body = list_body(timers, "its timers", too_big);
    const Json variables_body = list_body(variables, "its custom variables", too_big);
    const Json queues_body = list_body(queues, "its effect queues", too_big);
    FirebotLists lists =
        firebot_lists_read(presets_body, counters_body, timers_body, variables_body, queues_body, chat_up);
    // A list that could not be read was not emptied by Firebot: what it
    // showed before stays.
    if (std::optional<FirebotLists> before = h->lists.snapshot()) {
        if (!presets) lists.presets = std::move(before->presets);
        if (!counters) lists.counters = std::move(before->counters);
        if (!timers) lists.timers = std::move(before->timers);
        if (!variables) lists.variables = std::move(before->variables);
        if (!queues) lists.queues = std::move(before->queues);
    }
    // The lists first: whoever reads "connected" finds them there.
    firebot_publish(*h, std::move(lists));
    // An oversized list changes only the status text: "firebot.connected" is already true and the
    // other lists are in place.
    h->status.set(too_big ? std::string_view(*too_big) : kFirebotConnected);
}

}  // namespace morvik
