#include "integrations/meld/client.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_peer.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/ws_writer.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// What the client reads of each kind of Meld's WebChannel messages, picked
// by its "type" (and a reply's "id"): of a signal its object, number and
// first three arguments (a track's id, its gain, its mute); of a property
// update each property's value, an object value (the session) only with its
// items' members the model reads; of the reply at start the object's
// description, its properties' values read the same way; of any other reply
// its id. The rest of a message is never built.
const JsonKeepPtr& meld_keep() {
    static const JsonKeepPtr keep = JsonKeep::by_look(
        JsonKeep::from(Json::parse(R"({"type": true, "id": true})")), [](const Json& look) -> JsonKeepPtr {
            static const Json items = Json::parse(R"({"*": {"name": true, "type": true, "parent": true,
                "index": true, "current": true, "staged": true, "visible": true, "enabled": true,
                "muted": true, "monitoring": true}})");
            static const JsonKeepPtr signal = JsonKeep::from(Json::parse(R"({
                "type": true, "object": true, "signal": true, "args": [{}, 3]})"));
            static const JsonKeepPtr update = JsonKeep::from(Json{
                {"type", true}, {"data", {{"object", true}, {"properties", {{"*", {{"items", items}}}}}}}});
            // A property of the description is [index, name, notify, value].
            static const JsonKeepPtr described = JsonKeep::from(
                Json{{"type", true},
                     {"id", true},
                     {"data", {{"meld", {{"methods", Json::object()}, {"signals", Json::object()},
                                         {"properties", {{"items", items}}}}}}}});
            static const JsonKeepPtr reply = JsonKeep::from(Json::parse(R"({"type": true, "id": true})"));
            const Json* type = look.is_object() ? json_member(look, "type") : nullptr;
            // Read as the handlers read it, or a "type" of 10.0 would be
            // dropped here although the handler takes it.
            const std::optional<uint64_t> kind = type ? json_whole_uint(*type) : std::nullopt;
            if (kind == 1u) return signal;
            if (kind == 2u) return update;
            if (kind == 10u) {
                const Json* id = json_member(look, "id");
                return id && json_whole_uint(*id) == 0u ? described : reply;
            }
            return nullptr;
        });
    return keep;
}

boost::asio::awaitable<MeldEnd> meld_client(std::string address, uint64_t revision, std::shared_ptr<MeldHandle> h) {
    auto connect =
        ws_connect(address, {}, kIntegrationMessageLimit, WsReading::immediate, WsParsing::json, meld_keep());
    Result<WsConnection> conn = co_await std::move(connect);
    if (!conn) {
        log_line("meld", log_escape(error_chain_text(conn.error())));
        co_return fail(std::string(kMeldNotAnsweringText));
    }
    auto ex = co_await boost::asio::this_coro::executor;
    WsOutgoing outgoing = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn->sender), outgoing, "meld");
    MeldOutgoing out = std::move(outgoing.sender);
    (void)out.try_send(std::string(kMeldInitMessage));

    MeldObjectInfo info;
    MeldObservers observers;
    const Clock::time_point opened = Clock::now();
    const MeldTimings timings = h->timings;
    MeldEnd ended;
    for (;;) {
        if (h->settings.revision() != revision) break;
        if (!meld_is_connected(*h) && Clock::now() - opened > timings.startup_limit) {
            ended = fail(meld_not_meld_text(address));
            break;
        }
        auto next = conn->reader.next(timings.read_step);
        WsRead got = co_await std::move(next);
        // Observer calls held back while the queue was long go out as the
        // writer takes the ones before them.
        meld_observe_more(*h, out, observers);
        if (got.what == WsRead::What::timeout) continue;
        if (got.what == WsRead::What::ended) {
            ended = fail(std::string(kMeldClosedText));
            break;
        }
        if (got.what == WsRead::What::failed) {
            ended = std::unexpected(tool_failed_end("Meld Studio", got, kMeldDroppedText));
            break;
        }
        if (got.message.kind == WsMessage::Kind::close) {
            ended = fail(std::string(kMeldClosedText));
            break;
        }
        // Parsed where the connection is read; text that is not JSON is passed over.
        if (got.message.kind != WsMessage::Kind::text || !got.json) continue;
        const MeldHandled handled = meld_handle_parsed(*h, *got.json, out, info, observers);
        ws_let_go(std::move(*got.json), got.weight, std::move(got.hold));
        if (handled == MeldHandled::not_meld) {
            ended = fail(meld_not_meld_text(address));
            break;
        }
        // Frames already waiting would otherwise be taken one after another
        // without a pause, and the writer on this thread would send nothing
        // meanwhile: what a busy peer is answered would only pile up.
        auto turn = boost::asio::post(ex, boost::asio::use_awaitable);
        co_await std::move(turn);
    }
    writer.stop();
    co_return ended;
}

boost::asio::awaitable<void> meld_supervisor(std::shared_ptr<MeldHandle> h) {
    Backoff backoff{h->timings.backoff_start, h->timings.backoff_max};
    for (;;) {
        auto [settings, revision] = h->settings.read();
        if (!settings) {
            meld_set_status(*h, h->settings.unset_status(kMeldNotSetUpText));
        } else {
            auto run = meld_client(settings->url, revision, h);
            MeldEnd ended = co_await std::move(run);
            if (!ended) {
                meld_set_status(*h, ended.error().text);
                tool_backoff_failed(backoff, ended.error());
            } else {
                backoff.reset();
            }
        }
        // Waiting calls learn at once that the connection is gone.
        h->sender.set(std::nullopt);
        h->pending.clear();
        state_publish_locked(*h->state, "meld.connected", false);

        auto wait = backoff_wait(backoff.delay(), h->settings.revision_counter(), revision, h->settings.changed());
        co_await std::move(wait);
    }
}

}  // namespace morvik
