/*
 * Merges frames and a periodic tick into one awaited stream. A detached timer task sets a flag and
 * notifies the signal that `next` waits on, and `next` looks for a frame, then for the flag, each
 * time round. The `Beat` is shared because the timer task may still be asleep when the paced
 * reader is destroyed.
 */
#include "integrations/common/ws_paced.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace morvik {

namespace asio = boost::asio;

namespace {

// Marks a step and wakes the loop, once per step, until the paced reader goes.
asio::awaitable<void> beat_task(std::shared_ptr<WsPacedReader::Beat> beat, std::chrono::milliseconds step) {
    while (!beat->stopped.load()) {
        auto sleep_op = async_sleep(step);
        co_await std::move(sleep_op);
        // The reader may have gone during the sleep, so no tick is marked after that.
        if (beat->stopped.load()) break;
        beat->ticked.store(true);
        beat->wake->notify();
    }
}

}  // namespace

WsPacedReader::WsPacedReader(asio::any_io_executor ex, WsReader& reader, std::chrono::milliseconds step)
    : reader_(reader), beat_(std::make_shared<Beat>()) {
    beat_->wake = reader.readable();
    if (!beat_->wake) beat_->wake = std::make_shared<Signal>();
    asio::co_spawn(ex, beat_task(beat_, step), asio::detached);
}

WsPacedReader::~WsPacedReader() { beat_->stopped.store(true); }

asio::awaitable<WsRead> WsPacedReader::next() {
    for (;;) {
        if (std::optional<WsRead> got = reader_.try_next()) co_return std::move(*got);
        // Taking the flag clears it, so several steps that pass between two looks give one
        // timeout.
        if (beat_->ticked.exchange(false)) {
            WsRead r;
            r.what = WsRead::What::timeout;
            co_return r;
        }
        co_await beat_->wake->wait();
    }
}

}  // namespace morvik
