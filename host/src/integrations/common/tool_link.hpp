#pragma once
// What the stream tools' clients and verbs share over their WebSocket: the
// wait for the next JSON message of a connection, the exchange of one verb
// request over the connection's outgoing queue, and the verb row's runner
// that takes the tool's handle from the hub.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "hub/hub.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/status.hpp"
#include "integrations/common/tool_end.hpp"
#include "integrations/common/ws_writer.hpp"
#include "net/wsclient.hpp"

namespace morvik {

// Opens a tool's connection with the integrations' message limit (or
// `limit`), its messages read and parsed apart from the caller's thread,
// each keeping only what `keep` names (none: whole); a failure is logged
// "[tag] <error>: <causes>" on every attempt.
boost::asio::awaitable<Result<WsConnection>> tool_connect(std::string_view tag, std::string url,
                                                          JsonKeepPtr keep = nullptr,
                                                          std::uint64_t limit = kIntegrationMessageLimit);

// The end of a pass: an error becomes the status and doubles the back-off; a
// pass the settings ended (no error) sets the back-off back.
void tool_pass_over(StatusText& status, Backoff& backoff, const std::optional<ToolEnd>& error);

// Before the wait: the connection's sender gone from the handle, every
// waiting verb told the connection went away, and the "connected" key false.
template <class K>
void tool_disconnected(Guarded<std::optional<ChannelSender<std::string>>>& sender, PendingReplies<K>& pending,
                       SharedState& state, std::string_view connected_key) {
    sender.set(std::nullopt);
    pending.clear();
    state_publish_locked(state, connected_key, false);
}

// One wait of a connection: a JSON message to handle, nothing to handle now
// (no frame within the limit, or a frame that is not a JSON text), or the
// connection's end with its error text.
struct ToolRead {
    enum class What { idle, message, end };
    What what = What::idle;
    Json message;
    ToolEnd error;  // for `end`
    std::size_t weight = 0;      // the memory `message` takes
    std::shared_ptr<void> hold;  // a big message's permit
    // Lets the message go off this thread when it is big (`ws_let_go`).
    void let_go() { ws_let_go(std::move(message), weight, std::move(hold)); }
};

struct ToolEndTexts {
    std::string_view closed;   // the stream ended (or, when `close_ends`, a close frame came)
    std::string_view dropped;  // a read error
    bool close_ends = true;    // false: a close frame is passed over, the stream's end follows
    std::string_view app;      // the application's name, for `tool_too_big_text`
};

// The end of a connection whose application sent a message longer than the
// host takes: the message's size and the limit, what the user can do, and
// when the host tries again (kBackoffTooBig later, or at once on a settings
// save: trying sooner could only fail the same way). Said once, as the
// status (which logs it).
std::string tool_too_big_text(std::string_view app, const WsOversize& o);
// That text as a connection's end of that kind.
ToolEnd tool_too_big_end(std::string_view app, const WsOversize& o);
// The end of a connection whose application sent a text message that is
// not UTF-8: the connection ends (the protocol asks it), and as a message
// too big it is said once and tried again kBackoffTooBig later.
std::string tool_not_utf8_text(std::string_view app);
// The end of a connection whose read failed: one of the two ends above when
// the read says why, else `dropped`.
ToolEnd tool_failed_end(std::string_view app, const WsRead& r, std::string_view dropped);
// The back-off after a pass that ended with `error`: kBackoffTooBig after a
// message too big, otherwise doubled as ever.
void tool_backoff_failed(Backoff& backoff, const ToolEnd& error);

boost::asio::awaitable<ToolRead> tool_next_message(WsReader& reader, std::chrono::milliseconds limit,
                                                   ToolEndTexts texts);

// Reads a connection's JSON messages until `stopped()` says so between reads
// (none: a settings change), the connection ends (its text), or `handle`
// gives a text for a message. Each read waits at most `limit`.
boost::asio::awaitable<std::optional<ToolEnd>> tool_read_until(
    WsReader& reader, std::chrono::milliseconds limit, ToolEndTexts texts, std::function<bool()> stopped,
    std::function<std::optional<std::string>(const Json&)> handle);

// Queues `frame` on `sender` under the reply slot `id` and waits up to 3
// seconds for the reply.
template <class K>
boost::asio::awaitable<std::expected<Json, VerbError>> tool_exchange(PendingReplies<K>& pending, K id,
                                                                     std::string frame,
                                                                     ChannelSender<std::string>& sender,
                                                                     ReplyTexts texts) {
    auto send = [&sender](std::string text) { return sender.try_send(std::move(text)); };
    auto exchange = reply_exchange<K>(pending, std::move(id), std::move(frame), send, texts);
    std::expected<Json, VerbError> reply = co_await std::move(exchange);
    co_return reply;
}

// "<app> refused <what>: <message>", the message "no reason given" when there is none.
VerbError tool_refusal(std::string_view app, std::string_view what, const std::string* message);

// A verb row's runner: the tool's handle from the hub, then its verb.
template <class H, std::shared_ptr<H> IntegrationHub::*Member,
          boost::asio::awaitable<VerbResult> (*Run)(std::shared_ptr<H>, std::string, Json)>
boost::asio::awaitable<VerbResult> tool_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    std::shared_ptr<H> handle = (*hub).*Member;
    auto op = Run(std::move(handle), std::move(id), std::move(settings));
    VerbResult r = co_await std::move(op);
    co_return r;
}

}  // namespace morvik
