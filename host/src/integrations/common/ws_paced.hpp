#pragma once
// A connection's reading loop that must also look at something else now and
// then (the settings revision, every 500 ms): the frames, and a `timeout`
// once per step. One timer runs per step, not one per frame, so a busy
// connection (a thousand events a second) costs no timer work per frame.
//
// Use, per open connection:
//   WsPacedReader paced(ex, conn.reader, std::chrono::milliseconds(500));
//   for (;;) {
//       if (settings changed) break;
//       auto next_op = paced.next();
//       WsRead r = co_await std::move(next_op);
//       if (r.what == WsRead::What::timeout) continue;
//       ...
//   }
// The reader must outlive the paced reader.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "net/wsclient.hpp"

namespace morvik {

class WsPacedReader {
public:
    WsPacedReader(boost::asio::any_io_executor ex, WsReader& reader, std::chrono::milliseconds step);
    ~WsPacedReader();
    WsPacedReader(const WsPacedReader&) = delete;
    WsPacedReader& operator=(const WsPacedReader&) = delete;

    // The next frame, or `timeout` once a step has passed since the last one.
    boost::asio::awaitable<WsRead> next();

    struct Beat {
        std::atomic<bool> ticked{false};
        std::atomic<bool> stopped{false};
        std::shared_ptr<Signal> wake;
    };

private:
    WsReader& reader_;
    std::shared_ptr<Beat> beat_;
};

}  // namespace morvik
