#include "integrations/common/ws_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// One send in progress, run beside the writer so that the writer can watch
// the queue while the peer takes its time.
struct SendSlot {
    bool done = false;
    Status result;
};

asio::awaitable<void> send_one(WsSender* half, std::string text, std::shared_ptr<SendSlot> slot,
                               std::shared_ptr<Signal> wake) {
    auto send_op = half->send_text(std::move(text));
    Status sent = co_await std::move(send_op);
    slot->result = std::move(sent);
    slot->done = true;
    wake->notify();
}

}  // namespace

WsOutgoing ws_outgoing_new(asio::any_io_executor ex) {
    auto wake = std::make_shared<Signal>();
    auto [tx, rx] = make_channel<std::string>(std::move(ex), kWsOutgoingMost, wake);
    return WsOutgoing{std::move(tx), std::move(rx), std::move(wake)};
}

WsWriterControl::WsWriterControl() : state_(std::make_shared<State>()) {}

void WsWriterControl::stop() const {
    if (state_->stop.exchange(true)) return;
    if (state_->wake) state_->wake->notify();
    if (state_->shut) state_->shut();
}

bool WsWriterControl::stopped() const { return state_->stop.load(); }

asio::awaitable<void> ws_writer_task(WsSender half, ChannelReceiver<std::string> queue, std::shared_ptr<Signal> wake,
                                     WsWriterControl control) {
    auto ex = co_await asio::this_coro::executor;
    // A queue that fills has refused messages since: the peer is not taking
    // them, and what the host meant to say is lost. The connection goes, and
    // the next one starts afresh.
    auto full = [&] {
        if (!queue.full()) return false;
        logf(control.state_->tag, "the peer is not reading ({} messages waiting); closing the connection",
             kWsOutgoingMost);
        control.stop();  // closes the socket: a send in progress ends too
        return true;
    };
    bool failed = false;
    while (!failed && !control.stopped() && !full()) {
        std::optional<std::string> message;
        TryReceive got = queue.try_receive(message);
        if (got == TryReceive::closed) break;
        if (got == TryReceive::empty) {
            auto wait_op = wake->wait();
            co_await std::move(wait_op);
            continue;
        }
        // Every queued message wakes the writer, so the queue is watched
        // while the send waits on the peer.
        auto slot = std::make_shared<SendSlot>();
        asio::co_spawn(ex, send_one(&half, std::move(*message), slot, wake), asio::detached);
        while (!slot->done) {
            if (!control.stopped()) full();
            auto wait_op = wake->wait();
            co_await std::move(wait_op);
        }
        failed = !slot->result;
    }
    // Nothing queued after the end goes anywhere: senders see a closed queue.
    { ChannelReceiver<std::string> drop = std::move(queue); }
    if (!control.stopped()) {
        auto close_op = half.close();
        (void)co_await std::move(close_op);
    }
}

WsWriterControl ws_writer_spawn(asio::any_io_executor ex, WsSender half, WsOutgoing& out, std::string_view tag) {
    WsWriterControl control;
    control.state_->wake = out.wake;
    control.state_->shut = half.shutter();
    control.state_->tag = std::string(tag);
    asio::co_spawn(ex, ws_writer_task(std::move(half), std::move(out.receiver), out.wake, control), asio::detached);
    return control;
}

}  // namespace morvik
