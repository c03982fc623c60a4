/*
 * Checks and runs the deck step that has Streamer.bot do one of its actions. The settings are
 * checked, turned into one JSON frame under a fresh request id, and sent through the sender copied
 * from the shared handle; the coroutine then waits for the reply with that id among the handle's
 * pending ones. The last function enters the check, the run and a connected test in the verb table
 * as one family.
 */
#include "integrations/streamerbot/verbs.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "integrations/common/tool_link.hpp"

namespace morvik {

namespace {

constexpr ReplyTexts kTexts{"Streamer.bot is not connected", "Streamer.bot went away", "Streamer.bot did not answer"};

}  // namespace

std::optional<std::string> streamerbot_verb_check(std::string_view id, const Json& settings) {
    if (id != "streamerbot.run") return fmt::format("'{}' is not one of Streamer.bot's actions here", id);
    std::string_view action = json_str(settings, "action");
    std::string_view name = json_str_whole(settings, "name");
    // Either an id or a name is enough. A name of blanks alone counts as none here, so with an
    // empty id it is turned down.
    if (action.empty() && trim_space(name).empty()) return std::string("choose the Streamer.bot action");
    // The id is measured in bytes, the name in characters.
    if (action.size() > 64 || char_count(name) > kStreamerbotNameMost) return std::string("that Streamer.bot action's name is too long");
    const Json* args = json_member(settings, "args");
    if (!args) return std::nullopt;
    if (!args->is_object()) return std::string("an action's arguments are names with values");
    if (args->size() > 16) return std::string("an action takes at most 16 arguments from a button");
    for (const auto& [k, v] : args->items()) {
        size_t n = char_count(k);
        // A null, an array or an object as a value is refused; an empty string passes, an empty
        // key does not.
        if (n == 0 || n > 64 || !(v.is_boolean() || v.is_number() || v.is_string()))
            return std::string("each argument has a name and a value");
    }
    return std::nullopt;
}

std::string streamerbot_run_request(const Json& settings, std::string_view request_id) {
    Json action = Json::object();
    if (std::string_view a = json_str(settings, "action"); !a.empty()) action["id"] = a;
    if (std::string_view n = json_str_whole(settings, "name"); !n.empty()) action["name"] = n;
    Json o = Json::object();
    o["action"] = std::move(action);
    if (const Json* args = json_member(settings, "args"); args && args->is_object()) o["args"] = *args;
    o["id"] = request_id;
    o["request"] = "DoAction";
    return json_dump(o);
}

boost::asio::awaitable<VerbResult> streamerbot_run_verb(std::shared_ptr<StreamerbotHandle> h, std::string id,
                                                        Json settings) {
    if (auto broken = streamerbot_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // A copy, so this run keeps its own sender even if the connection ends and the handle's is
    // cleared while it waits.
    std::optional<ChannelSender<std::string>> sender = h->sender.copy();
    if (!sender) co_return std::unexpected(error_from_text(kTexts.not_connected));
    // The counter gives ids such as "deck:0" and "deck:1", so runs that overlap each get their own
    // reply; the prefix keeps them apart from the action-list request, whose id is "list".
    std::string request_id = "deck:" + std::to_string(h->next_id.fetch_add(1));
    std::string frame = streamerbot_run_request(settings, request_id);
    auto exchange = tool_exchange<std::string>(h->pending, request_id, std::move(frame), *sender, kTexts);
    std::expected<Json, VerbError> reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // A reply without a "status", or with one other than "ok", is a refusal that carries its
    // "error" text.
    const std::string* status = json_member_str(*reply, "status");
    if (status && *status == "ok") co_return VerbResult{};
    co_return std::unexpected(tool_refusal("Streamer.bot", "the action", json_member_str(*reply, "error")));
}

void streamerbot_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = streamerbot_verb_check;
    row.run = tool_verb_run<StreamerbotHandle, &IntegrationHub::streamerbot, streamerbot_run_verb>;
    // A hub without a handle counts as not connected.
    row.connected = [](IntegrationHub& hub) { return hub.streamerbot && streamerbot_is_connected(*hub.streamerbot); };
    table.add(RouterFamily::Streamerbot, std::move(row));
}

}  // namespace morvik
