/*
 * Keeps one long-lived coroutine that turns the saved settings into a connection, serves it until
 * it ends, then waits and tries again. Each pass reads the settings together with their revision,
 * and that number follows the pass through the connection and both waits, so a later save is
 * noticed at each stage. Incoming messages go through one handler, which answers the greeting,
 * refreshes the action list or hands a reply to its waiter. The handle carries the sender, the
 * pending replies and the asked requests between them.
 */
#include "integrations/streamerbot/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "integrations/common/backoff.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/tool_pass.hpp"
#include "integrations/common/ws_auth.hpp"
#include "integrations/common/ws_writer.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr auto kListEvery = std::chrono::seconds(10);
// The longest a quiet read holds the loop, so changed settings end the connection within about
// half a second even when Streamer.bot sends nothing.
constexpr auto kReadWait = std::chrono::milliseconds(500);
constexpr ToolEndTexts kEnd{"Streamer.bot closed the connection.", "The connection to Streamer.bot dropped.", true, "Streamer.bot"};

std::string auth_request(std::string_view answer) {
    Json o = Json::object();
    o["authentication"] = answer;
    o["id"] = "auth";
    o["request"] = "Authenticate";
    return json_dump(o);
}

// Serves one open connection. The result is empty when the settings' revision moved on, and
// otherwise tells why the connection ended. Both ways out of the loop are breaks, so that the
// writer is stopped before returning; an early return would skip that.
asio::awaitable<std::optional<ToolEnd>> connection(std::shared_ptr<StreamerbotHandle> h, WsConnection conn,
                                                   std::string password, uint64_t revision) {
    auto ex = co_await asio::this_coro::executor;
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn.sender), out, "streamerbot");
    ChannelSender<std::string> sender = std::move(out.sender);
    std::optional<ToolEnd> error;
    // The tick's first beat is taken at once, while nothing is accepted yet.
    auto next_beat = std::chrono::steady_clock::now() + kListEvery;
    for (;;) {
        if (h->settings.revision() != revision) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= next_beat) {
            // Steps from the planned time, not from now, so the beats don't drift. The `continue`
            // checks the revision again and works out a new wait.
            next_beat += kListEvery;
            if (streamerbot_is_connected(*h)) streamerbot_ask_list(*h, sender);
            continue;
        }
        auto until_beat = std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - now);
        // With the next beat 3200 ms away the read waits 500 ms; with 120 ms left it waits 120, so
        // the beat isn't late by a whole read.
        const auto wait = std::min(until_beat, std::chrono::milliseconds(kReadWait));
        auto read_op = tool_next_message(conn.reader, wait, kEnd);
        ToolRead got = co_await std::move(read_op);
        if (got.what == ToolRead::What::idle) continue;
        if (got.what == ToolRead::What::end) {
            error = std::move(got.error);
            break;
        }
        if (std::optional<std::string> refused = streamerbot_handle_message(*h, got.message, sender, password)) {
            error = std::move(*refused);
            break;
        }
    }
    writer.stop();
    co_return error;
}

}  // namespace

// Sorts a message by its "request" first, then by its "id". An empty result keeps the connection;
// a text ends it and becomes the error shown. A message with neither a greeting nor an id is
// passed over.
std::optional<std::string> streamerbot_handle_message(StreamerbotHandle& h, const Json& msg,
                                                      ChannelSender<std::string>& sender, std::string_view password) {
    const std::string* request = json_member_str(msg, "request");
    if (request && *request == "Hello") {
        const Json* auth = json_member(msg, "authentication");
        // A greeting without "authentication" means no password is wanted, so the connection
        // counts as accepted here. Otherwise that waits for the reply with the id "auth".
        if (!auth) {
            streamerbot_on_connected(h, sender);
            return std::nullopt;
        }
        if (password.empty())
            return std::string("Streamer.bot asks for a password. Paste it in Morvik Deck, under Streamer.bot.");
        const std::string* salt = json_member_str(*auth, "salt");
        const std::string* challenge = json_member_str(*auth, "challenge");
        sender.try_send(auth_request(ws_auth_response(password, salt ? std::string_view(*salt) : "",
                                                      challenge ? std::string_view(*challenge) : "")));
        return std::nullopt;
    }
    const std::string* id = json_member_str(msg, "id");
    if (!id) return std::nullopt;
    if (*id == "auth") {
        const std::string* status = json_member_str(msg, "status");
        // Only "ok" accepts; a reply with another status, or with none, ends the connection.
        if (status && *status == "ok") {
            streamerbot_on_connected(h, sender);
            return std::nullopt;
        }
        return std::string("Streamer.bot refused the password. Check it under Servers/Clients, WebSocket Server.");
    }
    if (*id == "list") {
        // A list nobody asked for is ignored.
        const AskedRequests::Answer got = h.asked.answer("list", "list");
        if (got == AskedRequests::Answer::unasked) return std::nullopt;
        streamerbot_read_actions(h, msg);
        // The list just read is kept even when another was wanted meanwhile; the new request
        // follows it.
        if (got == AskedRequests::Answer::again) streamerbot_ask_list(h, sender);
        return std::nullopt;
    }
    // Other ids are those of requests waiting in `pending`; a reply nobody waits for is dropped.
    if (auto waiter = h.pending.take(*id)) waiter->send(msg);
    return std::nullopt;
}

// What the client and the verbs read of Streamer.bot's messages: the
// greeting, replies' outcomes and the actions listed. The rest of a message
// (an event's data of any size) is never built.
const JsonKeepPtr& streamerbot_keep() {
    // Built once, at the first call. A field newly read by the handler or by
    // `streamerbot_action_read` must be named here too, or it will look absent from each message.
    static const JsonKeepPtr keep = JsonKeep::from(Json::parse(R"({
        "request": true, "authentication": {"salt": true, "challenge": true}, "id": true, "status": true,
        "error": true, "actions": {"id": true, "name": true, "group": true, "enabled": true}})"));
    return keep;
}

asio::awaitable<void> streamerbot_client(std::shared_ptr<StreamerbotHandle> h) {
    Backoff backoff;
    for (;;) {
        auto [settings, revision] = h->settings.read();
        if (!settings) {
            // Not set up: asleep until the settings change, the back-off untouched.
            streamerbot_set_status(*h, h->settings.unset_status(kStreamerbotNotSetUp));
            streamerbot_set_connected(*h, false);
            auto wait_op = revision_wait(h->settings.revision_counter(), revision, h->settings.changed());
            co_await std::move(wait_op);
            continue;
        }
        // The callback borrows `settings` and `revision` from this pass, which stays suspended at
        // the `co_await` until the attempt is over. It copies `h` for the connection.
        auto attempt = tool_attempt("streamerbot", settings->url, err_streamerbot_not_answering(settings->url),
                                    [&](WsConnection conn) {
                                        return connection(h, std::move(conn), settings->password, revision);
                                    },
                                    streamerbot_keep());
        std::optional<ToolEnd> error = co_await std::move(attempt);
        tool_pass_over(h->status, backoff, error);
        tool_disconnected(h->sender, h->pending, *h->state, "streamerbot.connected");
        // Takes the revision this attempt began with, not a fresh one, so that settings saved
        // during the attempt still count as changed.
        auto wait_op = backoff_wait(backoff.delay(), h->settings.revision_counter(), revision, h->settings.changed());
        co_await std::move(wait_op);
    }
}

void streamerbot_start(std::shared_ptr<StreamerbotHandle> h, std::optional<std::filesystem::path> path,
                       asio::any_io_executor ex) {
    // Goes no further when the start is refused, so a repeated call does not spawn a second client
    // on the same handle.
    if (!h->settings.start_once_unrepeated(std::move(path), streamerbot::settings_read)) return;
    asio::co_spawn(ex, streamerbot_client(std::move(h)), asio::detached);
}

}  // namespace morvik
