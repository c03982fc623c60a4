#include "integrations/common/ws_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace morvik {

namespace asio = boost::asio;

WsOutgoing ws_outgoing_new(asio::any_io_executor ex) {
    auto wake = std::make_shared<Signal>();
    auto [tx, rx] = make_unbounded_channel<std::string>(std::move(ex), wake);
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
    for (;;) {
        if (control.stopped()) break;
        std::optional<std::string> message;
        TryReceive got = queue.try_receive(message);
        if (got == TryReceive::closed) break;
        if (got == TryReceive::empty) {
            co_await wake->wait();
            continue;
        }
        auto send_op = half.send_text(std::move(*message));
        Status sent = co_await std::move(send_op);
        if (!sent) break;
    }
    // Nothing queued after the end goes anywhere: senders see a closed queue.
    { ChannelReceiver<std::string> drop = std::move(queue); }
    if (!control.stopped()) {
        auto close_op = half.close();
        (void)co_await std::move(close_op);
    }
}

WsWriterControl ws_writer_spawn(asio::any_io_executor ex, WsSender half, WsOutgoing& out) {
    WsWriterControl control;
    control.state_->wake = out.wake;
    control.state_->shut = half.shutter();
    asio::co_spawn(ex, ws_writer_task(std::move(half), std::move(out.receiver), out.wake, control), asio::detached);
    return control;
}

}  // namespace morvik
