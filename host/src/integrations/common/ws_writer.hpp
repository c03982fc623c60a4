#pragma once
// The writer of one integration WebSocket connection. A `WsSender` allows one
// send at a time, so one task owns it and drains the connection's outgoing
// queue into it; everyone else (the verbs, the reply and event handlers)
// queues text messages without waiting. The queue holds at most
// `kWsOutgoingMost` messages: a peer that lets that many pile up is not
// reading, and its connection is closed (one log line), so the client drops
// it and connects again instead of buffering for it without end.
//
// Use, once per open connection:
//   WsOutgoing out = ws_outgoing_new(ex);
//   WsWriterControl writer = ws_writer_spawn(ex, std::move(conn.sender), out);
//   ... hand copies of `out.sender` to whoever sends (`try_send` never waits;
//       false means the writer has ended) ...
//   writer.stop();  // at the connection's end: what is still queued is dropped
// The writer also ends by itself when every copy of the sender is gone and the
// queue is empty, or when a send fails; it then closes its half. When the
// queue fills it closes the socket, which ends the client's reading too.
//
// Integration connections are opened with an explicit message limit:
//   ws_connect(address, {}, kIntegrationMessageLimit)
// so a bigger message ends the connection as a read error, and their text is
// parsed with `json_parse` / `json_try_parse` (nesting 128 at most).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "net/wsclient.hpp"

namespace morvik {

inline constexpr std::uint64_t kIntegrationMessageLimit = std::uint64_t(16) << 20;
// The limit of a connection whose application answers a list the host asks
// for whole (Home Assistant's states, OBS's scenes and inputs): room for a
// large real home or studio. A big home's state list (5,000 entities, the
// most the host keeps, with the attributes Home Assistant sends: see
// benchmarks/ha_home_bench) is about 3 MiB, and 20,000 entities about
// 11 MiB; this leaves room for some 50,000. The reader keeps only what the
// handlers read of such a reply, so its text is what it costs while it is
// read (apart from every surface, one big message at a time across the
// host).
inline constexpr std::uint64_t kIntegrationWholeReplyLimit = std::uint64_t(32) << 20;
// Well above the largest burst a client queues at once (a reply's follow-up
// requests for a thousand inputs), small enough to hold a few megabytes.
inline constexpr std::size_t kWsOutgoingMost = 8192;

// The sending end of a connection's outgoing queue: one text message per item.
using WsOutSender = ChannelSender<std::string>;

// A fresh outgoing queue and the signal its writer waits on.
struct WsOutgoing {
    WsOutSender sender;
    ChannelReceiver<std::string> receiver;
    std::shared_ptr<Signal> wake;
};
WsOutgoing ws_outgoing_new(boost::asio::any_io_executor ex);

// Stops a writer from outside. Copies share the writer.
class WsWriterControl {
public:
    WsWriterControl();
    // Ends the writer at once: nothing more is sent, the queue is dropped, and
    // the socket is closed so that a send in progress ends too. Idempotent.
    void stop() const;
    bool stopped() const;

private:
    friend WsWriterControl ws_writer_spawn(boost::asio::any_io_executor, WsSender, WsOutgoing&, std::string_view);
    friend boost::asio::awaitable<void> ws_writer_task(WsSender, ChannelReceiver<std::string>,
                                                       std::shared_ptr<Signal>, WsWriterControl);
    struct State {
        std::atomic<bool> stop{false};
        std::shared_ptr<Signal> wake;
        std::function<void()> shut;
        std::string tag = "ws";  // the log line's tag
    };
    std::shared_ptr<State> state_;
};

// The writer task: sends each queued message in order and flushes it; ends
// when stopped, when the queue is closed and empty, when a send fails, or
// when the queue fills while a send waits on the peer, and then closes the
// sending half (its error is ignored).
boost::asio::awaitable<void> ws_writer_task(WsSender half, ChannelReceiver<std::string> queue,
                                            std::shared_ptr<Signal> wake, WsWriterControl control);

// Starts `ws_writer_task` on `ex` over `out`'s receiving end (moved out of it).
// `tag` names the integration in the log line of a peer that stopped reading.
WsWriterControl ws_writer_spawn(boost::asio::any_io_executor ex, WsSender half, WsOutgoing& out,
                                std::string_view tag = "ws");

}  // namespace morvik
