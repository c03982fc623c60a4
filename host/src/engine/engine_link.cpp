#include "engine/engine_link.hpp"

#include <sys/socket.h>

#include <array>
#include <vector>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/engine_mirror.hpp"
#include "core/log.hpp"
#include "core/quick_run.hpp"
#include "core/workers.hpp"
#include "core/ws_socket.hpp"
#include "core/ws_url.hpp"

namespace morvik {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Its teardown does not wait for the engine to end the TCP connection.
using Ws = websocket::stream<WsClientSocket>;

namespace {

struct Connection {
    explicit Connection(asio::any_io_executor ex) : ws(ex) {}
    Ws ws;
};

asio::awaitable<Result<std::unique_ptr<Connection>>> connect_engine(std::string address) {
    auto addr = parse_ws_url(address);
    if (!addr) co_return std::unexpected(addr.error());
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto resolve_op = resolver.async_resolve(addr->host, addr->port, asio::as_tuple(asio::use_awaitable));
    auto [rec, endpoints] =
        co_await std::move(resolve_op);
    if (rec) co_return fail(rec.message());
    auto conn = std::make_unique<Connection>(ex);
    auto connect_op = asio::async_connect(conn->ws.next_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
    auto [cec, ep] = co_await std::move(connect_op);
    if (cec) co_return fail(cec.message());
    auto handshake_op = conn->ws.async_handshake(addr->authority, addr->path, asio::as_tuple(asio::use_awaitable));
    auto [hec] = co_await std::move(handshake_op);
    if (hec) co_return fail(hec.message());
    co_return conn;
}

struct Link {
    std::string address;
    StateHandle state;
    ChannelReceiver<EngineCommand> commands;
    PendingEngineRequests pending;
    bool dry_run;
    EngineLinkTimings timings;
    std::shared_ptr<Signal> wake;  // commands, the reader's end and the snapshot timer
    bool snapshot_seen = false;    // on this connection; set by the reader
    std::minstd_rand rng{std::random_device{}()};
    std::shared_ptr<const StateTakeSchedule> takes;  // none: every message is read at once
    // The reader's pause while it waits for the next take, and until when
    // it reads at once because a command just went out (its answer or echo
    // is awaited by the sender, not by a surface).
    asio::steady_timer* reader_pause = nullptr;
    std::chrono::steady_clock::time_point read_at_once_until{};
};

// Takes every command already waiting, without waiting for more; none is sent.
void refuse_backlog(Link& l, std::string_view why) {
    std::optional<EngineCommand> c;
    while (l.commands.try_receive(c) == TryReceive::value)
        logf("engine", "REFUSED ({}): {}", why, engine_command_text(*c));
}

void set_connected(Link& l, bool on) {
    auto t = l.state->lock();
    state_set(*t, "engine.connected", on);
    if (on && !t->engine_seen) {
        t->engine_seen = true;
        ++t->layout_rev;
    }
}

// Takes in one text message as it is read: levels and changes go into the
// state at once, in the order they came, with the other events between them.
void take_message(Link& l, std::string_view text) {
    auto ev = engine_event_parse(text);
    if (!ev) return;
    switch (ev->kind) {
    case EngineEventKind::levels: {
        auto t = l.state->lock();
        engine_apply_levels(*t, ev->message);
        break;
    }
    case EngineEventKind::state_changed: {
        auto t = l.state->lock();
        if (ev->mixer) {
            engine_apply_mixer_change(*t, *ev->mixer);
        } else if (const Json* change = json_member(ev->message, "change")) {
            engine_apply_change(*t, *change);
        }
        break;
    }
    case EngineEventKind::state_snapshot: {
        l.snapshot_seen = true;
        {
            auto t = l.state->lock();
            engine_apply_snapshot(*t, ev->message);
        }
        log_line("engine", "state snapshot applied");
        break;
    }
    case EngineEventKind::persona_request_result: {
        const std::string* id = json_member_str(ev->message, "request_id");
        auto slot = l.pending->take(id ? std::string_view(*id) : std::string_view());
        if (slot) slot->send(std::move(ev->message));  // a waiter gone by now is no error
        break;
    }
    }
}

// Reads one whole message into the start of `buf` and gives its length.
// `buf` keeps its size from one message to the next, so the engine's stream
// of small messages costs no allocation; it grows (once, without doubling)
// to the rest of a frame whose header told its length.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_message_into(Stream& ws, std::string& buf) {
    constexpr std::size_t kFirstRead = 4096;
    std::size_t filled = 0;
    for (;;) {
        const std::size_t want = ws.read_size_hint(kFirstRead);
        if (buf.size() - filled < want) buf.resize(filled + want);
        auto read_op = ws.async_read_some(asio::buffer(buf.data() + filled, buf.size() - filled),
                                          asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read_op);
        filled += n;
        if (ec || ws.is_message_done()) co_return std::pair{ec, filled};
    }
}

// A buffer past this size is let go after its message.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// While the reader stops, the kernel counts the socket readable only once
// this much has come: well over what the engine sends between two takes.
constexpr int kPausedLowMark = 256 * 1024;

// Until when the reader may stop before its next read: none when it reads
// at once. Only between messages, with the socket empty (Beast may still
// hold part of a frame it read ahead, which then waits with the rest).
std::optional<QuickRun::Clock::time_point> read_pause_until(Link& l, Connection& conn, const QuickRun& run) {
    if (!l.takes || !run.quick()) return std::nullopt;
    const auto next = l.takes->next();
    if (!next) return std::nullopt;
    const auto until = *next - kEngineReadAhead;
    const auto now = QuickRun::Clock::now();
    if (now < l.read_at_once_until) return std::nullopt;
    // A take already due, or one further off than a beat (a planned take
    // that did not come): read at once.
    if (until <= now || until - now > std::chrono::milliseconds(20)) return std::nullopt;
    boost::system::error_code ec;
    if (conn.ws.next_layer().available(ec) != 0 || ec) return std::nullopt;
    if (l.pending->size() != 0) return std::nullopt;
    return until;
}

// The connection's one reader: reads the engine's messages and takes each in
// where it is read, with no hand-over per message. A message over
// `kBigMessageBytes` is taken in only while no other is anywhere in the host.
// Ends when the stream ends or fails, dropping `end` so the link's loop (and
// the close, which waits for it) sees the end.
asio::awaitable<void> read_engine(Link& l, Connection& conn, ChannelSender<WsFrame> end) {
    auto ex = co_await asio::this_coro::executor;
    std::string buf;
    QuickRun run(kEngineQuickGap, kEngineQuickRun);
    std::optional<asio::steady_timer> pause;
    for (;;) {
        if (auto until = read_pause_until(l, conn, run)) {
            auto& sock = conn.ws.next_layer();
            if (!pause) pause.emplace(ex);
            socket_low_mark_set(sock.native_handle(), kPausedLowMark);
            pause->expires_at(*until);
            l.reader_pause = &*pause;
            auto wait_op = pause->async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(wait_op);
            l.reader_pause = nullptr;
            // Back to 1 before reading, or a read finding the socket empty
            // would wait for a readiness the kernel never gives.
            if (sock.is_open()) socket_low_mark_set(sock.native_handle(), 1);
            run.resumed(QuickRun::Clock::now());
        }
        auto read_op = read_message_into(conn.ws, buf);
        auto [ec, size] = co_await std::move(read_op);
        if (ec) break;
        if (!conn.ws.got_text()) continue;
        const std::string_view text(buf.data(), size);
        if (size > kBigMessageBytes) {
            auto take = big_message_permit().acquire();
            AsyncPermit::Held permit = co_await std::move(take);
            take_message(l, text);
        } else {
            take_message(l, text);
        }
        if (buf.size() > kKeptReadBuffer) std::string().swap(buf);
        if (l.takes) run.taken(QuickRun::Clock::now());
    }
    end.reset();
}

enum class LoopEnd { lost, senders_gone };

// Waits for the first of: the reader's end, the snapshot timer, a command.
// When more than one is ready the order of looking is drawn at random each
// time.
asio::awaitable<LoopEnd> connected_loop(Link& l, Connection& conn, ChannelReceiver<WsFrame>& frames) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<SignalTimer> snapshot_timer(std::in_place, ex, l.wake, l.timings.snapshot_wait);
    std::array<int, 3> order = {0, 1, 2};
    for (;;) {
        std::shuffle(order.begin(), order.end(), l.rng);
        bool handled = false;
        for (int source : order) {
            if (source == 0) {
                std::optional<WsFrame> f;
                if (frames.try_receive(f) == TryReceive::closed) co_return LoopEnd::lost;
                continue;
            } else if (source == 1) {
                if (!snapshot_timer) continue;
                if (l.snapshot_seen) {
                    snapshot_timer.reset();
                    continue;
                }
                if (!snapshot_timer->fired()) continue;
                snapshot_timer.reset();
                log_line("engine",
                         "no state_snapshot reply after 3 s -- this engine predates the state protocol (< 0.1.4). "
                         "Absolute verbs work; toggles will refuse until the app updates.");
            } else {
                std::optional<EngineCommand> c;
                auto r = l.commands.try_receive(c);
                if (r == TryReceive::closed) co_return LoopEnd::senders_gone;
                if (r == TryReceive::empty) continue;
                std::string text = engine_command_text(*c);
                if (l.dry_run) {
                    log_line("dry-run", "would send: " + text);
                } else {
                    log_line("engine", "-> " + text);
                    conn.ws.text(true);
                    auto write_op = conn.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
                    auto [ec, n] = co_await std::move(write_op);
                    if (ec) co_return LoopEnd::lost;
                    // The engine's answer is read as soon as it comes.
                    l.read_at_once_until = std::chrono::steady_clock::now() + kEngineAnswerWindow;
                    if (l.reader_pause) l.reader_pause->cancel();
                }
            }
            handled = true;
            break;
        }
        if (!handled) co_await l.wake->wait();
    }
}

// Closes the socket and waits for the reader to end, so the stream can go.
asio::awaitable<void> close_connection(Connection& conn, ChannelReceiver<WsFrame>& frames) {
    boost::system::error_code ec;
    conn.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    conn.ws.next_layer().close(ec);
    while (co_await frames.receive()) {
    }
}

asio::awaitable<void> engine_link(Link l) {
    auto ex = co_await asio::this_coro::executor;
    auto backoff = l.timings.backoff_start;
    for (;;) {
        auto connect_engine_op = connect_engine(l.address);
        auto conn = co_await std::move(connect_engine_op);
        if (!conn) {
            logf("engine", "connect failed: {} (retrying in {} ms)", conn.error().what(), backoff.count());
        } else {
            backoff = l.timings.backoff_start;
            refuse_backlog(l, "accepted while link was down, never replayed");
            logf("engine", "connected to {}", log_escape(l.address));
            set_connected(l, true);
            Connection& c = **conn;
            // The reader sends nothing: its end closes `frames`.
            auto [ftx, frames] = make_channel<WsFrame>(ex, 1, l.wake);
            l.snapshot_seen = false;
            asio::co_spawn(ex, read_engine(l, c, std::move(ftx)), asio::detached);
            c.ws.text(true);
            auto write_op = c.ws.async_write(asio::buffer(kStateSnapshotRequest.data(), kStateSnapshotRequest.size()),
                                             asio::as_tuple(asio::use_awaitable));
            co_await std::move(write_op);  // a dead link shows on the reading side
            auto connected_loop_op = connected_loop(l, c, frames);
            LoopEnd end = co_await std::move(connected_loop_op);
            auto close_connection_op = close_connection(c, frames);
            co_await std::move(close_connection_op);
            if (end == LoopEnd::senders_gone) co_return;
            set_connected(l, false);
            log_line("engine", "link lost");
        }
        refuse_backlog(l, "link was down, never replayed");
        auto sleep_op = async_sleep(backoff);
        co_await std::move(sleep_op);
        backoff = std::min(backoff * 2, l.timings.backoff_max);
    }
}

}  // namespace

std::pair<EngineCommandSender, PendingEngineRequests> engine_link_spawn(asio::any_io_executor ex,
                                                                         std::string address, StateHandle state,
                                                                         bool dry_run, EngineLinkTimings timings,
                                                                         std::shared_ptr<const StateTakeSchedule> takes) {
    // One at a time: the reader and the writer of the WebSocket must not run at once.
    auto strand = serial_executor(ex);
    auto wake = std::make_shared<Signal>();
    auto [tx, rx] = make_channel<EngineCommand>(strand, kEngineCommandCapacity, wake);
    auto pending = std::make_shared<RequestMap<AnswerSender<Json>>>();
    Link link{std::move(address), std::move(state), std::move(rx), pending, dry_run, timings, std::move(wake)};
    link.takes = std::move(takes);
    asio::co_spawn(strand, engine_link(std::move(link)), asio::detached);
    return {std::move(tx), std::move(pending)};
}

Error ctx_engine_lost(EngineCommand unsent) {
    (void)unsent;
    return Error("The Morvik Deck host lost its connection to the Morvik engine. Restart the Morvik Deck host.");
}

}  // namespace morvik
