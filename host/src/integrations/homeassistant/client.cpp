/*
 * Keeps one WebSocket connection to Home Assistant for as long as the program runs it. ha_client
 * reads the settings, connects, and starts over after each end with a growing or reset delay from
 * Backoff. While connected, ha_handle_message answers the login, asks for all states and for later
 * changes, publishes entities and passes other replies to whoever waits for them. The settings
 * revision ties it together: a new one ends the current connection or cuts a wait short.
 */
#include "integrations/homeassistant/client.hpp"

#include <fmt/format.h>

#include "core/json_peer.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/ws_writer.hpp"
#include "integrations/homeassistant/keys.hpp"
#include "integrations/homeassistant/settings.hpp"

namespace morvik {

namespace asio = boost::asio;

// What the client and the verbs read of Home Assistant's messages: an
// entity's state with the attributes shown or used, a reply's outcome. The
// rest of a message (attributes of any size, contexts) is never built.
const JsonKeepPtr& ha_keep() {
    // Parsed once, on first use. A member that is not listed never reaches ha_handle_message, so
    // code that reads a new one must add it here. The entity attributes appear twice, for the
    // state list and for change events, and both need the addition.
    static const JsonKeepPtr keep = JsonKeep::from(Json::parse(R"({
        "type": true, "id": true, "success": true, "error": {"code": true, "message": true},
        "result": {"entity_id": true, "state": true, "attributes": {
            "friendly_name": true, "unit_of_measurement": true, "media_title": true, "media_artist": true,
            "current_temperature": true, "temperature": true, "min_temp": true, "max_temp": true,
            "target_temp_step": true}},
        "event": {"event_type": true, "data": {"entity_id": true, "new_state": {"entity_id": true, "state": true,
            "attributes": {"friendly_name": true, "unit_of_measurement": true, "media_title": true,
                "media_artist": true, "current_temperature": true, "temperature": true, "min_temp": true,
                "max_temp": true, "target_temp_step": true}}}}})"));
    return keep;
}

namespace {

constexpr auto kReadTurn = std::chrono::milliseconds(500);

constexpr ToolEndTexts kEnd{"Home Assistant closed the connection.", "The connection to Home Assistant dropped.", true, "Home Assistant"};

asio::awaitable<std::optional<ToolEnd>> connection(std::shared_ptr<HaHandle> h, WsConnection conn,
                                                   std::string token, uint64_t revision) {
    auto ex = co_await asio::this_coro::executor;
    // The writer task takes the sending half of the connection while this coroutine keeps the
    // reading half. Whatever is to be sent goes through the queue behind `sender`.
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn.sender), out, "homeassistant");
    ChannelSender<std::string> sender = std::move(out.sender);
    HaHandle* handle = h.get();
    // The callbacks borrow `token`, `sender` and the handle from this coroutine's frame, which
    // stays alive because the read is awaited here. The first one reports a settings change, so a
    // connection made with old settings ends.
    auto read_op = tool_read_until(
        conn.reader, kReadTurn, kEnd, [handle, revision] { return handle->settings.revision() != revision; },
        [handle, &token, &sender](const Json& msg) { return ha_handle_message(*handle, msg, token, sender); });
    std::optional<ToolEnd> error = co_await std::move(read_op);
    // Stops the writer once reading is over, before the caller connects again and starts another.
    writer.stop();
    co_return error;
}

}  // namespace

// A returned text ends the connection and becomes its error; nothing returned means read on.
// Messages of an unknown type or shape are skipped.
std::optional<std::string> ha_handle_message(HaHandle& h, const Json& msg, const std::string& token,
                                             ChannelSender<std::string>& sender) {
    if (!msg.is_object()) return std::nullopt;
    const std::string* type = json_member_str(msg, "type");
    if (!type) return std::nullopt;
    if (*type == "auth_required") {
        // Without a token the login can't succeed, so the user is told to set one and nothing is
        // sent.
        if (token.empty()) return std::string(kHaNeedsToken);
        sender.try_send(json_dump(Json{{"type", "auth"}, {"access_token", token}}));
    } else if (*type == "auth_invalid") {
        return std::string(kHaRefused);
    } else if (*type == "auth_ok") {
        // The sender is put on the handle only after the login is accepted.
        h.sender.set(sender);
        state_publish_locked(*h.state, "ha.connected", true);
        ha_set_status(h, kHaConnected);
        h.capped.store(false);
        // Raised before the request goes out, so that the first reply with id 1 is taken. That
        // reply lowers it again.
        h.states_asked.store(true);
        sender.try_send(json_dump(Json{{"id", 1}, {"type", "get_states"}}));
        // Ids 1 and 2 are used up here on every connection, so commands sent by others need
        // different ones to get their replies.
        sender.try_send(json_dump(Json{{"event_type", "state_changed"}, {"id", 2}, {"type", "subscribe_events"}}));
    } else if (*type == "result") {
        const Json* id = json_member(msg, "id");
        std::optional<uint64_t> n = id ? json_whole_uint(*id) : std::nullopt;
        if (!n) return std::nullopt;
        if (*n == 1) {
            // Once per connection: a state list nobody asked for is ignored.
            if (!h.states_asked.exchange(false)) return std::nullopt;
            const Json* list = json_member(msg, "result");
            static const Json kEmpty = Json::array();
            // A failed or malformed reply is read as an empty list, not skipped.
            ha_read_states(h, list && list->is_array() ? *list : kEmpty);
        } else if (auto waiter = h.pending.take(*n)) {
            waiter->send(msg);
        }
    } else if (*type == "event") {
        const Json* ev = json_member(msg, "event");
        const Json* data = ev && ev->is_object() ? json_member(*ev, "data") : nullptr;
        if (!data || !data->is_object()) return std::nullopt;
        const std::string* entity = json_member_str(*data, "entity_id");
        const Json* state = json_member(*data, "new_state");
        // Needs both members, but a "new_state" of null still counts as present and is passed on.
        if (entity && state) ha_publish_entity(h, *entity, *state);
    }
    return std::nullopt;
}

asio::awaitable<void> ha_client(std::shared_ptr<HaHandle> h) {
    Backoff backoff;
    for (;;) {
        // Settings and revision are read together, so a save made during this pass shows up as a
        // different number in the waits below.
        auto [settings, revision] = h->settings.read();
        if (!settings) {
            ha_set_status(*h, h->settings.unset_status(kHaNotSetUp));
            state_publish_locked(*h->state, "ha.connected", false);
            auto wait_op = revision_wait(h->settings.revision_counter(), revision, h->settings.changed());
            co_await std::move(wait_op);
            // Skips the backoff: with nothing set up there is no failed attempt to count, only a
            // change to wait for.
            continue;
        }
        std::optional<ToolEnd> error;
        std::expected<std::string, std::string> url = ha_ws_url(settings->url);
        if (!url) {
            // A bad address takes the same path as a failed connection: it is shown, then retried
            // after the delay or a change.
            error = url.error();
        } else {
            auto connect_op = tool_connect("homeassistant", *url, ha_keep(), kIntegrationWholeReplyLimit);
            Result<WsConnection> conn = co_await std::move(connect_op);
            if (!conn) {
                error = fmt::format("Home Assistant is not answering at {}. Check the address, and that this PC is "
                                    "on the same network.",
                                    settings->url);
            } else {
                // The stored password is the access token of the login.
                auto pass = connection(h, std::move(*conn), settings->password, revision);
                error = co_await std::move(pass);
            }
        }
        // Updates the backoff, so it must run before the delay is read for the wait below.
        tool_pass_over(h->status, backoff, error);
        // Runs after every pass, even one that never connected, so no sender or waiting reply is
        // carried into the next connection.
        tool_disconnected(h->sender, h->pending, *h->state, "ha.connected");
        auto wait_op = backoff_wait(backoff.delay(), h->settings.revision_counter(), revision, h->settings.changed());
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
