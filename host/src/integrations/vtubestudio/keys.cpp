/*
 * Builds the requests to VTube Studio, decides when each list is asked for, and turns the answers
 * into state keys and the handle's lists. Per list at most one query is open within the answer
 * wait; vts_ask, vts_answered and vts_ask_overdue keep this through the `since` and `again` of a
 * VtsLink::Query. An accepted answer goes through read_list, which drops unusable items. Models
 * and expressions are then published as keys, while hotkeys are only stored.
 */
#include "integrations/vtubestudio/keys.hpp"

#include <set>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

namespace {

constexpr std::string_view kExpEnding = ".exp3.json";

Json plugin_data() {
    Json d = Json::object();
    d["pluginDeveloper"] = "Morvik";
    d["pluginName"] = "Morvik Deck";
    return d;
}

std::string name_cut(std::string_view s) { return outside_name(s); }

// A missing member or one of another type reads as false.
bool bool_member(const Json& e, std::string_view key) {
    const Json* v = json_member(e, key);
    return v && v->is_boolean() && v->get<bool>();
}

template <class T, class Read>
std::vector<T> read_list(const Json& data, std::string_view member, Read read) {
    std::vector<T> out;
    const Json* arr = json_member(data, member);
    if (!arr || !arr->is_array()) return out;
    for (const Json& e : *arr) {
        // The limit counts the items taken, so entries that `read` turns down use up no place. A
        // missing or non-array member gives an empty list.
        if (out.size() >= kVtsListMax) break;
        if (auto item = read(e)) out.push_back(std::move(*item));
    }
    return out;
}

// Publishes each item's ".name" and flag, then prunes the items gone.
template <class T, class Id, class Flag>
void publish_items(VtsHandle& h, std::string_view prefix, std::string_view flag, const std::vector<T>& items, Id id,
                   Flag on) {
    // Collects the segments of this answer; whatever the tree holds under the prefix beyond these
    // is pruned at the end.
    std::set<std::string, std::less<>> kept;
    // The kind is the prefix without its last ".".
    const KeySegments segments(std::string(prefix.substr(0, prefix.size() - 1)), items, id);
    for (const T& item : items) {
        std::string k = segments.of(id(item));
        std::string base = std::string(prefix) + k + ".";
        // Each key is written under its own hold of the tree, so a reader may see an item's new
        // name before its new flag.
        state_publish_locked(*h.state, base + "name", item.name);
        state_publish_locked(*h.state, base + std::string(flag), on(item));
        kept.insert(std::move(k));
    }
    h.state->with([&](StateTree& t) { prune_vanished(t, prefix, kept); });
}

}  // namespace

// The request id comes back in the answer, and vts_handle_message sorts by it: an id changed here
// must be changed there as well.
std::string vts_request(std::string_view request_id, std::string_view message_type, Json data) {
    Json o = Json::object();
    o["apiName"] = "VTubeStudioPublicAPI";
    o["apiVersion"] = "1.0";
    o["data"] = std::move(data);
    o["messageType"] = message_type;
    o["requestID"] = request_id;
    return json_dump(o);
}

void vts_token_request(ChannelSender<std::string>& sender) {
    sender.try_send(vts_request("mk-token", "AuthenticationTokenRequest", plugin_data()));
}

void vts_auth_request(ChannelSender<std::string>& sender, std::string_view token) {
    Json d = plugin_data();
    d["authenticationToken"] = token;
    sender.try_send(vts_request("mk-auth", "AuthenticationRequest", std::move(d)));
}

// The replies to these two requests match no branch of vts_handle_message and are passed over;
// only the events themselves matter.
void vts_subscriptions(ChannelSender<std::string>& sender) {
    for (std::string_view event : {"ModelLoadedEvent", "HotkeyTriggeredEvent"}) {
        Json d = Json::object();
        d["config"] = Json::object();
        d["eventName"] = event;
        d["subscribe"] = true;
        sender.try_send(vts_request("mk-sub-" + std::string(event), "EventSubscriptionRequest", std::move(d)));
    }
}

// Verbs' queries and the poll share the id "mk-expressions", so an answer does not tell who asked;
// expressions_asked_by_verbs makes up for that.
std::string vts_expressions_request() {
    Json d = Json::object();
    d["details"] = false;
    return vts_request("mk-expressions", "ExpressionStateRequest", std::move(d));
}

namespace {

// The first queries and the overdue repeats both walk this array, so a list left out of it would
// get neither.
constexpr VtsList kVtsLists[] = {VtsList::hotkeys, VtsList::expressions, VtsList::models};

VtsLink::Query& query_of(VtsLink& link, VtsList list) {
    switch (list) {
    case VtsList::hotkeys: return link.hotkeys;
    case VtsList::expressions: return link.expressions;
    case VtsList::models: break;
    }
    return link.models;
}

void send_list(VtsLink& link, VtsList list, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now) {
    VtsLink::Query& q = query_of(link, list);
    // Set at every sending: `since` starts the answer wait, and clearing `again` means this
    // request also serves the repeat that was wanted.
    q.since = now;
    q.again = false;
    switch (list) {
    case VtsList::hotkeys:
        sender.try_send(vts_request("mk-hotkeys", "HotkeysInCurrentModelRequest", Json::object()));
        return;
    case VtsList::expressions: sender.try_send(vts_expressions_request()); return;
    case VtsList::models: sender.try_send(vts_request("mk-models", "AvailableModelsRequest", Json::object())); return;
    }
}

}  // namespace

void vts_ask(VtsLink& link, VtsList list, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now) {
    VtsLink::Query& q = query_of(link, list);
    // While a query is open, further wishes fold into one: three events before the answer lead to
    // a single repeat. Once kVtsAnswerWait has passed, the query is taken as lost and sent again.
    if (q.since && now - *q.since < kVtsAnswerWait) {
        q.again = true;
        return;
    }
    send_list(link, list, sender, now);
}

bool vts_answered(VtsHandle& h, VtsLink& link, VtsList list, ChannelSender<std::string>& sender,
                  VtsLink::Clock::time_point now) {
    VtsLink::Query& q = query_of(link, list);
    if (!q.since) {
        // With no query of the client's own open, only expressions can still be expected, on
        // behalf of a verb.
        if (list != VtsList::expressions) return false;
        uint32_t by_verbs = h.expressions_asked_by_verbs.load();
        // Takes one from the count without going below zero; a failed exchange reloads `by_verbs`.
        // After success it still holds the old value: a count of 2 becomes 1 and the result is
        // true, a count of 0 stays and gives false.
        while (by_verbs > 0 && !h.expressions_asked_by_verbs.compare_exchange_weak(by_verbs, by_verbs - 1)) {}
        return by_verbs > 0;
    }
    // Closed before the repeat is sent, since send_list opens the query again with a new time. The
    // answer at hand is still used.
    q.since.reset();
    if (q.again) send_list(link, list, sender, now);
    return true;
}

void vts_ask_overdue(VtsLink& link, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now) {
    for (VtsList list : kVtsLists) {
        VtsLink::Query& q = query_of(link, list);
        // Only a wanted repeat is sent here. An unanswered query without one waits for the next
        // vts_ask.
        if (q.again && (!q.since || now - *q.since >= kVtsAnswerWait)) send_list(link, list, sender, now);
    }
}

void vts_initial_queries(VtsLink& link, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now) {
    for (VtsList list : kVtsLists) vts_ask(link, list, sender, now);
}

std::optional<VtsHotkey> vts_hotkey_read(const Json& e) {
    // The hotkey's type is handed over as the substitute for its name.
    VtsHotkey k{std::string(json_str(e, "hotkeyID")), outside_name_or(json_str(e, "name"), name_cut(json_str(e, "type")))};
    if (k.id.empty()) return std::nullopt;
    return k;
}

std::optional<VtsExpression> vts_expression_read(const Json& e) {
    std::string file(json_str(e, "file"));
    // A file without the ending is not listed as an expression.
    if (file.size() < kExpEnding.size() || !file.ends_with(kExpEnding)) return std::nullopt;
    std::string_view base = file;
    while (base.ends_with(kExpEnding)) base.remove_suffix(kExpEnding.size());
    // Worked out before `file` is moved from, because `base` is a view into it. The loop above
    // takes off repeated endings: "smile.exp3.json.exp3.json" gives "smile".
    std::string shown = outside_name_or(json_str(e, "name"), name_cut(base));
    return VtsExpression{std::move(file), std::move(shown), bool_member(e, "active")};
}

std::optional<VtsModel> vts_model_read(const Json& e) {
    VtsModel m{std::string(json_str(e, "modelID")), name_cut(json_str(e, "modelName")), bool_member(e, "modelLoaded")};
    // Without an id the model could not be told apart in the keys, so it is dropped.
    if (m.id.empty()) return std::nullopt;
    return m;
}

void vts_read_hotkeys(VtsHandle& h, const Json& data) {
    auto hotkeys = read_list<VtsHotkey>(data, "availableHotkeys", vts_hotkey_read);
    // Stays empty when no model is loaded, whatever name the answer carries.
    std::optional<std::string> loaded;
    if (bool_member(data, "modelLoaded")) loaded = std::string(json_str(data, "modelName"));
    // Both change under one hold, so a reader never sees one model's hotkeys beside another's
    // name.
    h.lists.with([&](VtsLists& l) {
        l.hotkeys = std::move(hotkeys);
        l.loaded_model = std::move(loaded);
    });
}

void vts_publish_expressions(VtsHandle& h, const Json& data) {
    auto items = read_list<VtsExpression>(data, "expressions", vts_expression_read);
    publish_items(h, "vts.expression.", "active", items, [](const VtsExpression& x) -> const std::string& { return x.file; },
                  [](const VtsExpression& x) { return x.active; });
    for (auto& x : items) x.active = false;  // the key holds it
    h.lists.with([&](VtsLists& l) { l.expressions = std::move(items); });
}

void vts_publish_models(VtsHandle& h, const Json& data) {
    auto items = read_list<VtsModel>(data, "availableModels", vts_model_read);
    publish_items(h, "vts.model.", "loaded", items, [](const VtsModel& x) -> const std::string& { return x.id; },
                  [](const VtsModel& x) { return x.loaded; });
    // Cleared only after publish_items has read it: the stored list does not carry the flag, its
    // state key does.
    for (auto& x : items) x.loaded = false;
    h.lists.with([&](VtsLists& l) { l.models = std::move(items); });
}

}  // namespace morvik
