/*
 * Holds what the client, the verbs and the Bench share about Streamer.bot: reading and saving the
 * settings, the connection's state, and the list of actions. An accepted connection stores its
 * sender in the handle, and the presence of that sender is what "connected" means here. List
 * requests pass through `asked` before they are sent, and each list that arrives replaces the one
 * kept.
 */
#include "integrations/streamerbot/settings.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/common/tool_settings.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace streamerbot {

Result<Settings> settings_read(const Json& doc) {
    auto r = url_secret_read(doc, "password");
    if (!r) return std::unexpected(std::move(r).error());
    return Settings{std::move(r->url), std::move(r->secret)};
}

std::string settings_text(const Settings& s) { return url_secret_text(s.url, s.password, "password"); }

}  // namespace streamerbot

std::shared_ptr<StreamerbotHandle> streamerbot_new(StateHandle state) {
    return std::make_shared<StreamerbotHandle>(std::move(state));
}

void streamerbot_set_status(StreamerbotHandle& h, std::string_view text) { h.status.set(text); }

void streamerbot_set_connected(StreamerbotHandle& h, bool connected) {
    state_publish_locked(*h.state, "streamerbot.connected", connected);
}

// Reads the stored sender rather than the published "streamerbot.connected", so the sender has to
// be set before anything that depends on this.
bool streamerbot_is_connected(StreamerbotHandle& h) {
    return h.sender.with([](const auto& s) { return s.has_value(); });
}

std::string streamerbot_list_request() { return R"({"id":"list","request":"GetActions"})"; }

void streamerbot_ask_list(StreamerbotHandle& h, ChannelSender<std::string>& sender) {
    // `asked` decides whether a request goes out, so a beat that comes while a list is still
    // awaited need not send a second one.
    if (h.asked.ask("list", "list")) sender.try_send(streamerbot_list_request());
}

void streamerbot_on_connected(StreamerbotHandle& h, const ChannelSender<std::string>& sender) {
    h.sender.set(sender);
    streamerbot_set_connected(h, true);
    streamerbot_set_status(h, "Connected to Streamer.bot.");
    ChannelSender<std::string> tx = sender;
    // Requests noted on an earlier connection get no reply on this one. They are forgotten before
    // the first list is asked for, or they could hold it back.
    h.asked.clear();
    streamerbot_ask_list(h, tx);
}

std::string err_streamerbot_not_answering(std::string_view url) {
    return fmt::format("Streamer.bot is not answering at {}. Is it open, with its WebSocket server on?", url);
}

// An entry without a text "id" and "name" gives nothing and is left out of the list. The group
// "None" counts as no group, and an "enabled" that is not a boolean leaves the default.
std::optional<StreamerbotAction> streamerbot_action_read(const Json& e) {
    const std::string* id = json_member_str(e, "id");
    const std::string* name = json_member_str(e, "name");
    if (!id || !name) return std::nullopt;
    StreamerbotAction a{*id, *name};
    if (const std::string* g = json_member_str(e, "group"); g && *g != "None") a.group = *g;
    if (const Json* en = json_member(e, "enabled"); en && en->is_boolean()) a.enabled = en->get<bool>();
    return a;
}

// Replaces the whole list, so a reply without an "actions" array empties it.
void streamerbot_read_actions(StreamerbotHandle& h, const Json& message) {
    std::vector<StreamerbotAction> list;
    bool more = false;
    if (const Json* arr = json_member(message, "actions"); arr && arr->is_array()) {
        for (const Json& e : *arr)
            if (auto a = streamerbot_action_read(e)) {
                // Checked only once a further valid entry turns up: a list of exactly the limit is
                // not reported as cut, while one more entry sets `more`.
                if (list.size() == kStreamerbotActionsMost) {
                    more = true;
                    break;
                }
                list.push_back(std::move(*a));
            }
    }
    // Looks at the old list before it is replaced. As the list is read again every few seconds, a
    // list that stays too long is logged when it first fills up, not at each reading.
    const bool was_full = h.actions.with([](const auto& l) { return l.size() == kStreamerbotActionsMost; });
    if (more && !was_full)
        logf("streamerbot", "Streamer.bot listed more than the {} actions Morvik Deck keeps; the rest are left out",
             kStreamerbotActionsMost);
    h.actions.set(std::move(list));
}

std::vector<StreamerbotAction> streamerbot_actions(StreamerbotHandle& h) { return h.actions.copy(); }

Json streamerbot_app_info(StreamerbotHandle& h) {
    auto settings = h.settings.copy();
    Json o = Json::object();
    o["t"] = "app";
    o["id"] = "streamerbot";
    o["set_up"] = settings.has_value();
    o["url"] = settings ? settings->url : std::string(kStreamerbotDefaultUrl);
    // The reply tells only whether a password is kept, not the password itself.
    o["has_password"] = settings && !settings->password.empty();
    o["connected"] = streamerbot_is_connected(h);
    o["status"] = h.status.get();
    return o;
}

// `clear` wins over the other arguments. Otherwise a missing or blank address keeps the saved one,
// or the default when nothing is saved, and a missing or empty password keeps the saved one. So an
// empty password field does not remove a password; only `clear` does, along with the address.
Status streamerbot_app_set(StreamerbotHandle& h, std::optional<std::string> url, std::optional<std::string> password,
                           bool clear) {
    if (clear) return h.settings.clear();
    auto make = [&](const std::optional<streamerbot::Settings>& current) -> Result<streamerbot::Settings> {
        std::string_view typed = url ? trim_space(*url) : std::string_view();
        std::string address = !typed.empty() ? ws_address_normalise(typed, "ws", 8080)
                              : current      ? current->url
                                             : std::string(kStreamerbotDefaultUrl);
        // Checks the address wherever it came from, typed, saved or default, before anything is
        // stored.
        if (!tool_address_ok(address))
            return fail("Streamer.bot's address is like 127.0.0.1:8080, as its WebSocket Server shows it.");
        // A password is taken as typed: blanks may be part of it.
        std::string kept = password && !password->empty() ? *password : current ? current->password : std::string();
        if (kept.size() > 256) return fail("a password is at most 256 characters");
        return streamerbot::Settings{std::move(address), std::move(kept)};
    };
    return h.settings.save(make, streamerbot::settings_text);
}

HubIntegration streamerbot_hub_entry() {
    return HubIntegration{[](IntegrationHub& hub) { hub.streamerbot = streamerbot_new(hub.state); }, "streamerbot",
                          [](IntegrationHub& hub) { return hub.streamerbot && hub.streamerbot->settings.present(); }};
}

}  // namespace morvik
