/*
 * Follows X-Plane's values over a WebSocket, one link at a time. The task waits until the hub has
 * a handle and the deck mentions "xp.", then runs a link: connect, empty the command ids, look up
 * each dataref's id over HTTP, subscribe to the ones found, and publish updates until the stream
 * ends. A link that came up resets its keys when it ends, and the task pauses before it looks at
 * the deck again.
 */
#include "integrations/xplane/client.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "integrations/common/sim.hpp"
#include "net/wsclient.hpp"

namespace morvik {

const JsonKeepPtr& xplane_keep() {
    // Only the kind, the request's outcome and the values are built of each
    // message.
    static const JsonKeepPtr keep = JsonKeep::from(Json::parse(
        R"({"type": true, "req_id": true, "success": true, "error_code": true, "error_message": true, "data": true})"));
    return keep;
}

void xplane_take_message(SharedState& state, const Json& msg, const std::vector<XplaneSubscribed>& rows) {
    const Json* data = json_member(msg, "data");
    if (json_str(msg, "type") != "dataref_update_values" || !data || !data->is_object()) return;
    state.with([&](StateTree& t) {
        for (const auto& [member, value] : data->items()) {
            auto id = xplane_id_of(member);
            if (!id) continue;
            // The scan goes on after a match, so rows that share one id are each published.
            for (const XplaneSubscribed& s : rows)
                if (s.id == *id) state_publish(t, fmt::format("xp.{}", s.row->name), xplane_value(s.row->kind, value));
        }
    });
}

void xplane_log_failure(XplaneHandle& handle, const std::string& text) { handle.link_log.failed(log_escape(text)); }

boost::asio::awaitable<std::optional<std::string>> xplane_link_once(std::shared_ptr<XplaneHandle> handle) {
    const std::string address = xplane_ws_address(*handle);
    auto connect_op = ws_connect(address, {}, std::nullopt, WsReading::immediate, WsParsing::json, xplane_keep());
    Result<WsConnection> link = co_await std::move(connect_op);
    if (!link) co_return xplane_connect_error(address, link.error().message());
    {
        // The braces let the lock go before the first lookup suspends: a std::mutex must be
        // unlocked by the thread that locked it, and a coroutine may resume on another.
        std::lock_guard hold(handle->cache_mutex);
        handle->command_ids.clear();
    }
    std::vector<XplaneSubscribed> rows;
    Json refs = Json::array();
    for (const XplaneDataref& row : xplane_datarefs()) {
        auto lookup_op = xplane_lookup_id(handle, "datarefs", std::string(row.dataref));
        Result<std::optional<uint64_t>> id = co_await std::move(lookup_op);
        if (!id) co_return id.error().message();  // the link never counted as up
        // A dataref X-Plane doesn't know is left out and the others are still subscribed; only a
        // failed lookup ends the attempt.
        if (!*id) continue;
        rows.push_back({**id, &row});
        refs.push_back(Json{{"id", **id}});
    }
    Json subscribe = {{"req_id", 1}, {"type", "dataref_subscribe_values"}, {"params", {{"datarefs", refs}}}};
    auto send_op = link->sender.send_text(json_dump(subscribe));
    Status sent = co_await std::move(send_op);
    if (!sent) co_return sent.error().message();

    // Set only after the subscription is sent, so the early returns above have no flag or keys to
    // undo.
    handle->connected = true;
    handle->link_log.worked();
    xplane_publish(*handle->state, "xp.connected", true);
    std::optional<std::string> failure;
    for (;;) {
        auto read_op = link->reader.next();
        WsRead r = co_await std::move(read_op);
        if (r.what == WsRead::What::failed) {
            failure = fmt::format("X-Plane's connection dropped: {}", r.error);
            break;
        }
        // Here and at a close message `failure` stays empty, so the task logs nothing for an
        // orderly end.
        if (r.what != WsRead::What::message) break;  // the end of the stream
        if (r.message.kind == WsMessage::Kind::close) break;
        if (r.message.kind != WsMessage::Kind::text) continue;
        const std::optional<Json>& msg = r.json;  // parsed where the connection is read
        if (!msg) continue;
        xplane_take_message(*handle->state, *msg, rows);
        // `msg` refers to `r.json`, which is moved from here, so nothing may read the message
        // after this call.
        ws_let_go(std::move(*r.json), r.weight, std::move(r.hold));
    }
    // The loop is left by break rather than co_return so that each exit reaches this cleanup.
    handle->connected = false;
    handle->state->with([](StateTree& t) { sim_keys_reset(t, "xp.", "xp.connected"); });
    co_return failure;
}

boost::asio::awaitable<void> xplane_task(std::shared_ptr<IntegrationHub> hub) {
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Read before the deck is checked: the wait below gets the generation from before the
        // check, so a deck change in between still differs from it.
        const uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!hub->xplane || !deck_mentions(*hub, "xp.")) {
            auto wait_op = deck_generation_wait(*hub, generation);
            co_await std::move(wait_op);
            continue;
        }
        {
            auto link_op = xplane_link_once(hub->xplane);
            std::optional<std::string> failure = co_await std::move(link_op);
            if (failure) xplane_log_failure(*hub->xplane, *failure);
        }
        // The pause follows an orderly end as well as a failure, so a connection refused at once
        // cannot turn this into a busy loop.
        sleep.expires_after(kXplaneRetry);
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
