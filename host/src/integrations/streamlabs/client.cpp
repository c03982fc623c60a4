/*
 * Keeps a link to Streamlabs going for the whole run: read the settings, try one connection, clean
 * up, wait, and begin again. A connection sends its token first; once that is accepted, the sender
 * goes into the shared handle for the verbs, and the subscriptions and first reads are queued.
 * From then on events, answers to the client's own requests and replies to verbs all pass through
 * one message handler, which tells them apart by "_type" and by id. What belongs to a single
 * connection lives in its StreamlabsLink, the rest in the handle.
 */
#include "integrations/streamlabs/client.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json_peer.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/tool_pass.hpp"
#include "integrations/common/ws_writer.hpp"
#include "integrations/streamlabs/keys.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotAnswering =
    "Streamlabs is not answering. Open it, and turn on Remote Control in its settings.";
constexpr std::string_view kNeedsToken = "Streamlabs needs its API token. Paste it in Morvik Deck, under Streamlabs.";
constexpr std::string_view kRefused =
    "Streamlabs refused the token. Copy it again from Settings, Remote Control in Streamlabs.";
constexpr auto kRefreshEvery = std::chrono::seconds(2);
constexpr auto kStreamlabsReadWait = std::chrono::milliseconds(250);
// Close frames are passed over: the stream's end follows them.
constexpr ToolEndTexts kStreamlabsEnd{"Streamlabs closed the connection.", "The connection to Streamlabs dropped.", false, "Streamlabs"};

// How long an unanswered scene request holds back the next one. Past it the answer is taken as
// lost, so a dropped reply cannot stop scene updates for good.
constexpr auto kScenesAnswerWait = std::chrono::seconds(2);

// The scene list for an event: at most one such request unanswered.
void scenes_ask(StreamlabsLink& link, ChannelSender<std::string>& sender) {
    const auto now = std::chrono::steady_clock::now();
    // With events at 0, 0.1 and 0.3 seconds and no answer yet, the first sends a request and the
    // other two only set scenes_again; the answer then sets off one more request, not two.
    if (link.scenes_asked && now - *link.scenes_asked < kScenesAnswerWait) {
        link.scenes_again = true;
        return;
    }
    link.scenes_asked = now;
    // Cleared as a request goes out, since that request covers the events seen so far.
    link.scenes_again = false;
    streamlabs_ask(link, sender, kSlobsScenesId);
}

// Finds an event's kind by its resourceId: slot n of link.resources belongs to row n of
// kSlobsSubscriptions, so the index found gives the method. An event whose id no subscription of
// this connection was given is dropped.
void on_event(StreamlabsHandle& h, const Json& result, ChannelSender<std::string>& sender, StreamlabsLink& link) {
    const std::string* rid = json_member_str(result, "resourceId");
    // An empty id must leave here: unanswered slots hold empty strings, and the search below would
    // match the first of them.
    if (!rid || rid->empty()) return;
    auto it = std::find(link.resources.begin(), link.resources.end(), *rid);
    if (it == link.resources.end()) return;
    const Json* data = json_member(result, "data");
    // Stands in for missing "data": a null is not text, so the status events then publish false.
    static const Json kNull;
    const Json& d = data ? *data : kNull;
    const std::string_view method = kSlobsSubscriptions[size_t(it - link.resources.begin())].method;
    auto text_is = [&](std::string_view word) { return d.is_string() && d.get_ref<const std::string&>() == word; };
    if (method == "sceneSwitched") {
        if (const std::string* id = json_member_str(d, "id")) streamlabs_set_active_scene(h, *id);
    } else if (method == "sceneAdded" || method == "sceneRemoved") {
        scenes_ask(link, sender);
    } else if (method == "streamingStatusChange") {
        state_publish_locked(*h.state, "slobs.streaming", text_is("live"));
    } else if (method == "recordingStatusChange") {
        state_publish_locked(*h.state, "slobs.recording", text_is("recording"));
    } else if (method == "replayBufferStatusChange") {
        state_publish_locked(*h.state, "slobs.replay", text_is("running"));
    }
}

// One open connection, from the token to its end: the error that ended it,
// or none when the settings changed.
asio::awaitable<std::optional<ToolEnd>> connection(std::shared_ptr<StreamlabsHandle> h, WsConnection conn,
                                                   std::string token, uint64_t revision) {
    auto ex = co_await asio::this_coro::executor;
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn.sender), out, "streamlabs");
    ChannelSender<std::string> sender = std::move(out.sender);
    std::optional<ToolEnd> error;
    if (token.empty()) {
        error = std::string(kNeedsToken);
    } else {
        // Counts left from an earlier connection would let a source list nobody asked for on this
        // one pass streamlabs_answer_taken.
        h->sources_asked_by_verbs = 0;
        sender.try_send(streamlabs_rpc_request(kSlobsAuthId, "auth", "TcpServerService", Json::array({token})));
        // Made new for each connection, so acceptance, resource ids and counts start over. The
        // hooks refer to it, and it outlives them because the read is awaited inside this block.
        StreamlabsLink link;
        StreamlabsHandle& hr = *h;
        // In order: whether the settings are still those this connection began with, whether
        // Streamlabs counts as connected, the regular refresh, and the handling of one message.
        ToolPassHooks hooks{
            [&hr, revision] { return hr.settings.revision() == revision; },
            [&hr] { return streamlabs_is_connected(hr); },
            [&sender, &link] {
                // None of the six subscriptions reports audio sources, so a changed mute or source
                // shows up only through this repeated read.
                streamlabs_ask(link, sender, kSlobsSourcesId);
                streamlabs_ask(link, sender, kSlobsScenesId);
            },
            [&](const Json& msg) { return streamlabs_handle_message(hr, msg, sender, link); },
        };
        auto read_op = tool_pass_read(conn.reader, ToolPassPace{kStreamlabsReadWait, kRefreshEvery, kStreamlabsEnd}, std::move(hooks));
        error = co_await std::move(read_op);
    }
    // Both branches come here, so the writer spawned above is stopped with or without a token.
    writer.stop();
    co_return error;
}

}  // namespace

// Sorts a message in a fixed order: events, then the answer to "auth", and nothing further until
// that is accepted. The rest goes by id: 2 to 5 are the client's own reads, 10 to 15 the
// subscriptions, others a verb's. Only a refused token returns an error; whatever is ignored
// returns none and the connection goes on.
std::optional<std::string> streamlabs_handle_message(StreamlabsHandle& h, const Json& msg,
                                                     ChannelSender<std::string>& sender, StreamlabsLink& link) {
    static const Json kNull;
    const Json* result_p = json_member(msg, "result");
    const Json& result = result_p ? *result_p : kNull;
    if (const std::string* type = json_member_str(result, "_type"); type && *type == "EVENT") {
        if (link.authed) on_event(h, result, sender, link);
        return std::nullopt;
    }
    const Json* id_p = json_member(msg, "id");
    std::optional<uint64_t> id = id_p ? json_whole_uint(*id_p) : std::nullopt;
    if (!id) return std::nullopt;
    if (*id == kSlobsAuthId) {
        // One "auth" goes out per connection: a repeated answer is ignored,
        // or each would redo the subscriptions and the first reads.
        if (link.authed) return std::nullopt;
        // Only a plain true accepts the token. An "error", a missing result or another value ends
        // the connection.
        if (json_member(msg, "error") || !(result.is_boolean() && result.get<bool>())) return std::string(kRefused);
        link.authed = true;
        // The verbs send through this sender, so it is set only once the token is accepted.
        h.sender.set(sender);
        state_publish_locked(*h.state, "slobs.connected", true);
        streamlabs_set_status(h, "Connected to Streamlabs.");
        // Ids follow the table's order, which is how an answer finds its row again: id 12 is row
        // 12 - 10 = 2, "sceneRemoved".
        uint64_t sub_id = kSlobsFirstSubscriptionId;
        for (const auto& s : kSlobsSubscriptions)
            sender.try_send(streamlabs_rpc_request(sub_id++, s.method, s.resource, Json::array()));
        streamlabs_initial_queries(link, sender);
        return std::nullopt;
    }
    // Nothing else is asked before the token is accepted.
    if (!link.authed) return std::nullopt;
    // Dropped here, an unasked answer cannot replace a list. The range test needs ids 2 to 5 to
    // stay consecutive.
    if (*id >= kSlobsScenesId && *id <= kSlobsSourcesId && !streamlabs_answer_taken(h, link, *id)) return std::nullopt;
    switch (*id) {
    case kSlobsScenesId:
        streamlabs_publish_scenes(h, result);
        // The answer frees the next request. If events were held back meanwhile, this list may be
        // older than they are, so it is asked for again.
        link.scenes_asked.reset();
        if (link.scenes_again) scenes_ask(link, sender);
        return std::nullopt;
    case kSlobsActiveSceneId:
        if (result.is_string()) streamlabs_set_active_scene(h, result.get_ref<const std::string&>());
        return std::nullopt;
    case kSlobsModelId: streamlabs_publish_model(h, result); return std::nullopt;
    case kSlobsSourcesId: streamlabs_publish_sources(h, result); return std::nullopt;
    default: break;
    }
    if (*id >= kSlobsFirstSubscriptionId && *id < kSlobsFirstSubscriptionId + std::size(kSlobsSubscriptions)) {
        // An answer to id 13 fills slot 3, "streamingStatusChange". A resourceId that is too long
        // leaves the slot empty, and that subscription's events then match nothing.
        std::string& kept = link.resources[*id - kSlobsFirstSubscriptionId];
        const std::string* rid = json_member_str(result, "resourceId");
        if (kept.empty() && rid && rid->size() <= kSlobsResourceMost) kept = *rid;
        return std::nullopt;
    }
    // The whole message goes to the waiting verb, errors included, as the verb judges the outcome.
    // Without a waiter it is dropped.
    if (auto waiter = h.pending.take(*id)) waiter->send(msg);
    return std::nullopt;
}

// What the client and the verbs read of Streamlabs' messages: replies'
// outcomes, the scenes, sources and stream states listed, and events' kind
// and scene. The rest of a message is never built.
const JsonKeepPtr& streamlabs_keep() {
    // Code that reads a further member of a message needs that member named here too, or it will
    // find it missing.
    static const JsonKeepPtr keep = JsonKeep::from(Json::parse(R"({
        "id": true, "jsonrpc": true, "error": {"code": true, "message": true},
        "result": {"_type": true, "resourceId": true, "data": {"id": true}, "id": true, "name": true,
            "sourceId": true, "muted": true, "streamingStatus": true, "recordingStatus": true,
            "replayBufferStatus": true}})"));
    return keep;
}

asio::awaitable<void> streamlabs_client(std::shared_ptr<StreamlabsHandle> h) {
    Backoff backoff;
    for (;;) {
        // The revision is read together with the settings. The connection and the wait below both
        // compare against it, so a save made during an attempt is noticed instead of slept
        // through.
        auto [settings, revision] = h->settings.read();
        if (!settings) {
            streamlabs_set_status(*h, h->settings.unset_status(kStreamlabsNotSetUp));
        } else {
            auto attempt = tool_attempt("streamlabs", settings->url, std::string(kNotAnswering),
                                        [&](WsConnection conn) {
                                            return connection(h, std::move(conn), settings->password, revision);
                                        },
                                        streamlabs_keep());
            std::optional<ToolEnd> error = co_await std::move(attempt);
            tool_pass_over(h->status, backoff, error);
        }
        // Comes before the wait, so that verbs do not go on using an ended connection during the
        // back-off.
        tool_disconnected(h->sender, h->pending, *h->state, "slobs.connected");
        auto wait_op = backoff_wait(backoff.delay(), h->settings.revision_counter(), revision, h->settings.changed());
        co_await std::move(wait_op);
    }
}

void streamlabs_start(std::shared_ptr<StreamlabsHandle> h, std::optional<std::filesystem::path> path,
                      asio::any_io_executor ex) {
    // Without this early return a second call would put two clients on one handle.
    if (!h->settings.start_once_unrepeated(std::move(path), streamlabs::settings_read)) return;
    // The task holds its own shared_ptr, which keeps the handle alive as long as the client runs.
    asio::co_spawn(ex, streamlabs_client(std::move(h)), asio::detached);
}

}  // namespace morvik
