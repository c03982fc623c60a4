#include "integrations/meld/client.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/vault.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace {

using Clock = std::chrono::steady_clock;

// Sends every queued message as one text frame until the channel ends or a
// send fails.
boost::asio::awaitable<void> meld_writer(WsSender ws, ChannelReceiver<std::string> queue) {
    for (;;) {
        auto next = queue.receive();
        std::optional<std::string> text = co_await std::move(next);
        if (!text) co_return;
        auto send = ws.send_text(std::move(*text));
        Status sent = co_await std::move(send);
        if (!sent) co_return;
    }
}

}  // namespace

boost::asio::awaitable<Status> meld_client(std::string address, uint64_t revision, std::shared_ptr<MeldHandle> h) {
    auto connect = ws_connect(address);
    Result<WsConnection> conn = co_await std::move(connect);
    if (!conn) {
        log_line("meld", log_escape(error_chain_text(conn.error())));
        co_return fail(std::string(kMeldNotAnsweringText));
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto [out, queue] = make_unbounded_channel<std::string>(ex);
    boost::asio::co_spawn(ex, meld_writer(std::move(conn->sender), std::move(queue)), boost::asio::detached);
    (void)out.try_send(std::string(kMeldInitMessage));

    MeldObjectInfo info;
    std::set<std::string> observed;
    const Clock::time_point opened = Clock::now();
    const MeldTimings timings = h->timings;
    Status ended;
    for (;;) {
        if (h->settings_revision.load() != revision) break;
        if (!meld_is_connected(*h) && Clock::now() - opened > timings.startup_limit) {
            ended = fail(meld_not_meld_text(address));
            break;
        }
        auto next = conn->reader.next(timings.read_step);
        WsRead got = co_await std::move(next);
        if (got.what == WsRead::What::timeout) continue;
        if (got.what == WsRead::What::ended) {
            ended = fail(std::string(kMeldClosedText));
            break;
        }
        if (got.what == WsRead::What::failed) {
            ended = fail(std::string(kMeldDroppedText));
            break;
        }
        if (got.message.kind == WsMessage::Kind::close) {
            ended = fail(std::string(kMeldClosedText));
            break;
        }
        if (got.message.kind != WsMessage::Kind::text) continue;
        // A big model is parsed while holding the host's one permit for big
        // messages, so their parsed forms never pile up across connections.
        AsyncPermit::Held big;
        if (got.message.data.size() > kBigMessageBytes) {
            auto take = big_message_permit().acquire();
            big = co_await std::move(take);
        }
        if (meld_handle_message(*h, got.message.data, out, info, observed) == MeldHandled::not_meld) {
            ended = fail(meld_not_meld_text(address));
            break;
        }
    }
    co_return ended;
}

boost::asio::awaitable<void> meld_supervisor(std::shared_ptr<MeldHandle> h) {
    const MeldTimings timings = h->timings;
    auto backoff = timings.backoff_start;
    for (;;) {
        std::optional<meld::Settings> settings = h->settings.copy();
        const uint64_t revision = h->settings_revision.load();
        if (!settings) {
            meld_set_status(*h, kMeldNotSetUpText);
        } else {
            auto run = meld_client(settings->url, revision, h);
            Status ended = co_await std::move(run);
            if (!ended) {
                meld_set_status(*h, ended.error().message());
                backoff = std::min(backoff * 2, timings.backoff_max);
            } else {
                backoff = timings.backoff_start;
            }
        }
        // Waiting calls learn at once that the connection is gone.
        h->sender.set(std::nullopt);
        h->pending.clear();
        state_publish_locked(*h->state, "meld.connected", false);

        const Clock::time_point deadline = Clock::now() + backoff;
        while (Clock::now() < deadline && h->settings_revision.load() == revision) {
            auto pause = async_sleep(timings.wait_step);
            co_await std::move(pause);
        }
    }
}

}  // namespace morvik
