#include "integrations/vtubestudio/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/common/backoff.hpp"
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
constexpr ToolEndTexts kEnd{"VTube Studio closed the connection.", "The connection to VTube Studio dropped."};

asio::awaitable<std::optional<std::string>> connection(std::shared_ptr<VtsHandle> h, WsConnection conn,
                                                       std::string token, uint64_t revision) {
    auto ex = co_await asio::this_coro::executor;
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn.sender), out, "vtubestudio");
    ChannelSender<std::string> sender = std::move(out.sender);
    if (!token.empty()) {
        vts_auth_request(sender, token);
    } else {
        vts_set_status(*h, kVtsAsking);
        vts_token_request(sender);
    }
    VtsHandle& hr = *h;
    ToolPassHooks hooks{
        [&hr, revision] { return hr.revision.load() == revision; },
        [&hr] { return vts_is_connected(hr); },
        [&hr, &sender] { vts_query(hr, sender, "mk-expressions"); },
        [&](const Json& msg) { return vts_handle_message(hr, msg, sender); },
    };
    auto read_op = tool_pass_read(conn.reader, ToolPassPace{kReadWait, kPollEvery, kEnd}, std::move(hooks));
    std::optional<std::string> error = co_await std::move(read_op);
    writer.stop();
    co_return error;
}

}  // namespace

std::optional<std::string> vts_handle_message(VtsHandle& h, const Json& msg, ChannelSender<std::string>& sender) {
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

    if (rid == "mk-auth") {
        const Json* ok = json_member(data, "authenticated");
        if (type == "AuthenticationResponse" && ok && ok->is_boolean() && ok->get<bool>()) {
            h.sender.set(sender);
            state_publish_locked(*h.state, "vts.connected", true);
            vts_set_status(h, "Connected to VTube Studio.");
            h.asked.clear();
            vts_subscriptions(sender);
            vts_initial_queries(h, sender);
            return std::nullopt;
        }
        // A saved token VTube Studio no longer takes: forgotten, and asked for anew.
        vts_keep_token(h, "");
        vts_set_status(h, kVtsAsking);
        vts_token_request(sender);
        return std::nullopt;
    }
    if (rid == "mk-token" && type == "APIError") {
        log_line("vtubestudio", log_escape(json_str(data, "message")));
        h.denied.store(true);
        return std::string(kVtsSaidNo);
    }
    if (rid == "mk-token" && type == "AuthenticationTokenResponse") {
        std::string_view token = json_str(data, "authenticationToken");
        if (token.empty() || token.size() > 1024) return std::string("VTube Studio sent no token.");
        std::string kept(token);
        vts_keep_token(h, kept);
        vts_auth_request(sender, kept);
        return std::nullopt;
    }
    if (rid == "mk-models" || rid == "mk-hotkeys" || rid == "mk-expressions") {
        // A list nobody asked for is ignored.
        const AskedRequests::Answer got = h.asked.answer(rid, rid);
        if (got == AskedRequests::Answer::unasked) return std::nullopt;
        if (rid == "mk-models" && type == "AvailableModelsResponse") vts_publish_models(h, data);
        else if (rid == "mk-hotkeys" && type == "HotkeysInCurrentModelResponse") vts_read_hotkeys(h, data);
        else if (rid == "mk-expressions" && type == "ExpressionStateResponse") vts_publish_expressions(h, data);
        if (got == AskedRequests::Answer::again) vts_query(h, sender, rid);
    } else if (type == "ModelLoadedEvent") {
        vts_initial_queries(h, sender);
    } else if (type == "HotkeyTriggeredEvent") {
        vts_query(h, sender, "mk-expressions");
    }
    if (rid.starts_with("mk-run-")) {
        if (auto waiter = h.pending.take(rid)) waiter->send(msg);
    }
    return std::nullopt;
}

asio::awaitable<void> vts_client(std::shared_ptr<VtsHandle> h) {
    Backoff backoff;
    for (;;) {
        auto settings = h->settings.copy();
        const uint64_t revision = h->revision.load();
        if (!settings) {
            vts_set_status(*h, kVtsNotSetUp);
        } else if (h->denied.load()) {
            vts_set_status(*h, kVtsSaidNo);
        } else {
            auto attempt = tool_attempt("vtubestudio", settings->url, std::string(kNotAnswering),
                                        [&](WsConnection conn) {
                                            return connection(h, std::move(conn), settings->token, revision);
                                        });
            std::optional<std::string> error = co_await std::move(attempt);
            tool_pass_over(h->status, backoff, error);
        }
        tool_disconnected(h->sender, h->pending, *h->state, "vts.connected");
        auto wait_op = backoff_wait(backoff.delay(), h->revision, revision, h->changed);
        co_await std::move(wait_op);
    }
}

void vts_start(std::shared_ptr<VtsHandle> h, std::optional<std::filesystem::path> path, asio::any_io_executor ex) {
    if (!vts_load(*h, std::move(path))) return;
    asio::co_spawn(ex, vts_client(std::move(h)), asio::detached);
}

}  // namespace morvik
