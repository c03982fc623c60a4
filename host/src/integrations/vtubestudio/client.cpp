/*
 * Keeps one WebSocket connection to VTube Studio going and turns its messages into state.
 * vts_client loops over passes: it reads the settings, lets `connection` run until it ends, clears
 * what belonged to it and waits before the next pass. Within a connection, vts_handle_message
 * sorts the answers by request id and message type, while a VtsLink remembers what was asked. A
 * connection counts as accepted only after a successful authentication answer; subscriptions and
 * list queries follow that.
 */
#include "integrations/vtubestudio/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/race_point.hpp"
#include "core/text.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/tool_pass.hpp"
#include "integrations/common/ws_writer.hpp"
#include "integrations/vtubestudio/keys.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotAnswering =
    "VTube Studio is not answering. Open it, and turn on Start API in its settings.";
constexpr auto kPollEvery = std::chrono::seconds(2);
constexpr auto kReadWait = std::chrono::milliseconds(250);
constexpr ToolEndTexts kEnd{"VTube Studio closed the connection.", "The connection to VTube Studio dropped.", true, "VTube Studio"};

asio::awaitable<std::optional<ToolEnd>> connection(std::shared_ptr<VtsHandle> h, WsConnection conn,
                                                   std::string token, uint64_t revision) {
    auto ex = co_await asio::this_coro::executor;
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn.sender), out, "vtubestudio");
    ChannelSender<std::string> sender = std::move(out.sender);
    VtsLink link;
    // Verbs' requests on an earlier connection get no answer on this one, so their count starts
    // over.
    h->expressions_asked_by_verbs = 0;
    // With a saved token the connection authenticates straight away, otherwise it asks for one
    // first. The matching flag must be set, or vts_handle_message would ignore the answer.
    if (!token.empty()) {
        vts_auth_request(sender, token);
        link.auth_asked = true;
    } else {
        vts_set_status(*h, kVtsAsking);
        vts_token_request(sender);
        link.token_asked = true;
    }
    VtsHandle& hr = *h;
    // The hooks hold references to `link`, `sender` and the handle. These live in this coroutine's
    // frame, which stays until the read below has finished.
    ToolPassHooks hooks{
        [&hr, revision] { return hr.revision.load() == revision; },
        [&hr] { return vts_is_connected(hr); },
        [&sender, &link] {
            const auto now = VtsLink::Clock::now();
            // If the last expressions query is still open, this only marks a repeat; the next call
            // then sends repeats whose wait is over, for all three lists.
            vts_ask(link, VtsList::expressions, sender, now);
            vts_ask_overdue(link, sender, now);
        },
        [&](const Json& msg) { return vts_handle_message(hr, msg, sender, link); },
    };
    auto read_op = tool_pass_read(conn.reader, ToolPassPace{kReadWait, kPollEvery, kEnd}, std::move(hooks));
    std::optional<ToolEnd> error = co_await std::move(read_op);
    writer.stop();
    co_return error;
}

}  // namespace

std::optional<std::string> vts_handle_message(VtsHandle& h, const Json& msg, ChannelSender<std::string>& sender,
                                              VtsLink& link) {
    // A missing or non-text id or type becomes an empty view, which matches none of the branches
    // below, so such a message has no effect.
    const std::string_view rid = [&] {
        const std::string* s = json_member_str(msg, "requestID");
        return s ? std::string_view(*s) : std::string_view();
    }();
    const std::string_view type = [&] {
        const std::string* s = json_member_str(msg, "messageType");
        return s ? std::string_view(*s) : std::string_view();
    }();
    static const Json kNull;
    const Json* data_p = json_member(msg, "data");
    const Json& data = data_p ? *data_p : kNull;

    const auto now = VtsLink::Clock::now();
    // The token and authentication answers count only while asked for, so a
    // repeated answer neither redoes the start-up nor rewrites the file.
    if (rid == "mk-auth") {
        if (!link.auth_asked) return std::nullopt;
        link.auth_asked = false;
        const Json* ok = json_member(data, "authenticated");
        // Anything but a clear yes counts as a refusal of the token, including an error sent in
        // reply to the request.
        if (type == "AuthenticationResponse" && ok && ok->is_boolean() && ok->get<bool>()) {
            link.accepted = true;
            // The sender is stored before "vts.connected" turns true, so whoever acts on that key
            // finds it in place.
            h.sender.set(sender);
            state_publish_locked(*h.state, "vts.connected", true);
            vts_set_status(h, "Connected to VTube Studio.");
            vts_subscriptions(sender);
            vts_initial_queries(link, sender, now);
            return std::nullopt;
        }
        // A saved token VTube Studio no longer takes: forgotten, and asked for anew.
        vts_keep_token(h, "");
        vts_set_status(h, kVtsAsking);
        vts_token_request(sender);
        link.token_asked = true;
        return std::nullopt;
    }
    // After this line a "mk-token" message is one the connection has asked for.
    if (rid == "mk-token" && !link.token_asked) return std::nullopt;
    if (rid == "mk-token" && type == "APIError") {
        log_line("vtubestudio", log_escape(json_str(data, "message")));
        // Makes vts_client skip connecting on later passes, so the user is not asked again and
        // again.
        h.denied.store(true);
        return std::string(kVtsSaidNo);
    }
    if (rid == "mk-token" && type == "AuthenticationTokenResponse") {
        link.token_asked = false;
        std::string_view token = json_str(data, "authenticationToken");
        // From 1 to 1024 bytes are taken; any other size ends the connection with this text.
        if (token.empty() || token.size() > 1024) return std::string("VTube Studio sent no token.");
        std::string kept(token);
        // Saved before it is used, so a later connection can authenticate without asking the user
        // again.
        vts_keep_token(h, kept);
        vts_auth_request(sender, kept);
        link.auth_asked = true;
        return std::nullopt;
    }
    // A list nobody asked for is ignored.
    if (rid == "mk-models" && type == "AvailableModelsResponse") {
        // vts_answered comes first: it tells whether the list was asked for, and also sends a
        // repeat that was waiting for this answer.
        if (vts_answered(h, link, VtsList::models, sender, now)) vts_publish_models(h, data);
    } else if (rid == "mk-hotkeys" && type == "HotkeysInCurrentModelResponse") {
        if (vts_answered(h, link, VtsList::hotkeys, sender, now)) vts_read_hotkeys(h, data);
    } else if (rid == "mk-expressions" && type == "ExpressionStateResponse") {
        if (vts_answered(h, link, VtsList::expressions, sender, now)) vts_publish_expressions(h, data);
    } else if (type == "ModelLoadedEvent") {
        // Events follow the subscriptions, made once the connection is accepted.
        if (link.accepted) vts_initial_queries(link, sender, now);
    } else if (type == "HotkeyTriggeredEvent") {
        // A hotkey can switch an expression, so the list is asked for now and not only at the next
        // poll.
        if (link.accepted) vts_ask(link, VtsList::expressions, sender, now);
    } else if (rid.starts_with("mk-run-")) {
        // The type is not looked at, so an error reply reaches the waiting verb too. A reply
        // without a waiter is dropped.
        if (auto waiter = h.pending.take(rid)) waiter->send(msg);
    }
    return std::nullopt;
}

// What the client and the verbs read of VTube Studio's messages: the kind
// and request of each, the authentication, the model, hotkeys and
// expressions listed, and an error's text. The rest (an event's data of any
// size) is never built.
const JsonKeepPtr& vts_keep() {
    // Built once, at the first call. A member that the code starts to read must be added here too,
    // or it will seem to be missing from every message.
    static const JsonKeepPtr keep = JsonKeep::from(Json::parse(R"({
        "apiName": true, "apiVersion": true, "requestID": true, "messageType": true,
        "data": {"authenticated": true, "authenticationToken": true, "message": true, "errorID": true,
            "modelLoaded": true, "modelName": true, "modelID": true,
            "availableHotkeys": {"hotkeyID": true, "name": true, "type": true},
            "expressions": {"file": true, "name": true, "active": true},
            "availableModels": {"modelID": true, "modelName": true, "modelLoaded": true}}})"));
    return keep;
}

asio::awaitable<void> vts_client(std::shared_ptr<VtsHandle> h) {
    Backoff backoff;
    for (;;) {
        // The settings and their revision in one hold of the settings lock,
        // under which a save moves the revision: a save between two reads
        // would leave this pass on the old address with the new revision,
        // for the whole connection.
        auto read = h->settings.with([&](const std::optional<vtubestudio::Settings>& s) {
            return std::pair{s, h->revision.load()};
        });
        // Both values stay fixed for the whole pass, whatever is saved meanwhile.
        const std::optional<vtubestudio::Settings> settings = std::move(read.first);
        const uint64_t revision = read.second;
        race_point("vtubestudio.settings_read");
        if (!settings) {
            auto damaged = h->damaged.copy();
            vts_set_status(*h, damaged ? settings_damaged_status(kVtsNotSetUp, damaged->first, damaged->second)
                                       : std::string(kVtsNotSetUp));
        } else if (h->denied.load()) {
            vts_set_status(*h, kVtsSaidNo);
        } else {
            // The lambda refers to this pass's locals, which is sound because the attempt is
            // awaited within the same block.
            auto attempt = tool_attempt("vtubestudio", settings->url, std::string(kNotAnswering),
                                        [&](WsConnection conn) {
                                            return connection(h, std::move(conn), settings->token, revision);
                                        },
                                        vts_keep());
            std::optional<ToolEnd> error = co_await std::move(attempt);
            tool_pass_over(h->status, backoff, error);
        }
        // Runs after every pass, even one that never connected, so neither a stale sender nor a
        // waiting verb is carried into the next.
        tool_disconnected(h->sender, h->pending, *h->state, "vts.connected");
        // Gets the revision read at the top of the pass, not the current one, so a save made
        // during the pass still counts as a change.
        auto wait_op = backoff_wait(backoff.delay(), h->revision, revision, h->changed);
        co_await std::move(wait_op);
    }
}

void vts_start(std::shared_ptr<VtsHandle> h, std::optional<std::filesystem::path> path, asio::any_io_executor ex) {
    // When vts_load says no, no task is started. Otherwise the detached task owns a reference to
    // the handle and loops without end.
    if (!vts_load(*h, std::move(path))) return;
    asio::co_spawn(ex, vts_client(std::move(h)), asio::detached);
}

}  // namespace morvik
