#include "engine/engine_link.hpp"
#include "engine/engine_direct.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/engine_mirror.hpp"
#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "core/quick_run.hpp"
#include "core/workers.hpp"
#include "core/ws_socket.hpp"
#include "core/ws_url.hpp"
#include "net/tcp_listen.hpp"
#include "net/tcp_open.hpp"
#include "net/ws_tap.hpp"

namespace morvik {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Its teardown does not wait for the engine to end the TCP connection. The
// tap keeps what was read past the frame Beast is in, for the batched reader.
using EngineTap = WsTapOf<WsClientSocket>;
using Ws = websocket::stream<EngineTap>;

namespace {

// Commands are small; a longer text goes through the link.
constexpr std::size_t kDirectTextMax = 4096;

}  // namespace

EngineDirect::EngineDirect(std::shared_ptr<Signal> link_wake) : link_wake_(std::move(link_wake)) {
    std::random_device rd;
    mask_state_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

EngineDirect::~EngineDirect() {
    if (fd_ >= 0) ::close(fd_);
}

void EngineDirect::open(int socket_fd) {
    const int dup = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (dup >= 0 && ::getsockopt(dup, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) sndbuf = 0;
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = dup;
    send_room_ = sndbuf / 4;
    unsent_after_ = -1;
    link_busy_ = false;
    reader_paused_ = false;
}

void EngineDirect::close() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    unsent_after_ = -1;
    link_busy_ = false;
    reader_paused_ = false;
}

void EngineDirect::frame_append(std::string_view text) {
    // A client's frame: final text frame, masked, length in one or three bytes.
    frames_ += static_cast<char>(0x81);
    if (text.size() < 126) {
        frames_ += static_cast<char>(0x80 | text.size());
    } else {
        frames_ += static_cast<char>(0x80 | 126);
        frames_ += static_cast<char>(text.size() >> 8);
        frames_ += static_cast<char>(text.size() & 0xff);
    }
    // splitmix64: a fresh mask per frame.
    uint64_t z = (mask_state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char mask[4];
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<char>(z >> (8 * i));
    frames_.append(mask, 4);
    const std::size_t at = frames_.size();
    frames_.append(text);
    for (std::size_t i = 0; i < text.size(); ++i) frames_[at + i] = static_cast<char>(frames_[at + i] ^ mask[i & 3]);
}

// The deferred write. One that never runs (its context shut down first)
// still writes when it goes, so the link never waits for it in vain.
struct EngineDirect::Flush {
    std::shared_ptr<EngineDirect> self;
    explicit Flush(std::shared_ptr<EngineDirect> s) : self(std::move(s)) {}
    Flush(Flush&&) noexcept = default;
    Flush& operator=(Flush&&) = delete;
    ~Flush() {
        if (self) self->flush();
    }
    void operator()() { std::exchange(self, nullptr)->flush(); }
};

bool EngineDirect::try_write(std::string_view text, const ChannelSender<EngineCommand>& queue,
                             const asio::any_io_executor& ex) {
    if (text.size() > kDirectTextMax) return false;
    std::lock_guard lk(mu_);
    if (fd_ < 0) return false;
    if (texts_.empty()) {
        if (link_busy_ || reader_paused_ || queue.queued() != 0) return false;
        // Only while the socket has plenty of room, so the frames go whole.
        // What the last direct write left unsent is at least what is unsent
        // now, as long as the link wrote nothing since (the engine only
        // takes from it; a pong's few bytes are well inside the margin), so
        // the common case asks the socket nothing before the press's answer.
        const auto room_for = [&](int unsent) {
            return unsent >= 0 && static_cast<std::size_t>(unsent) + text.size() + 8 <=
                                      static_cast<std::size_t>(send_room_);
        };
        if (!room_for(unsent_after_)) {
            int unsent = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || !room_for(unsent)) return false;
        }
        asio::defer(ex, Flush{shared_from_this()});
    }
    texts_.emplace_back(text);
    frame_append(text);
    answer_until_ = std::chrono::steady_clock::now() + kEngineAnswerWindow;
    return true;
}

void EngineDirect::flush() {
    std::lock_guard lk(mu_);
    if (fd_ < 0) {
        for (const std::string& t : texts_) logf("engine", "REFUSED (link was down, never replayed): {}", t);
    } else {
        for (const std::string& t : texts_) {
            line_.assign("-> ");
            line_ += t;
            log_line("engine", line_);
        }
        const ssize_t n = ::send(fd_, frames_.data(), frames_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(frames_.size())) {
            // Not all went (the room was checked, so the engine stopped
            // reading or the link broke): nothing can follow part of a frame,
            // and the reader finds the link lost.
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
            unsent_after_ = -1;
        } else if (::ioctl(fd_, SIOCOUTQ, &unsent_after_) != 0) {
            unsent_after_ = -1;
        }
    }
    texts_.clear();
    frames_.clear();
    if (std::exchange(link_waits_, false)) link_wake_->notify();
}

namespace {

// Each link's direct writer, found from its pending-request map, which every
// sender of that link holds; an entry lives as long as its link.
std::mutex g_directs_mu;
std::map<const void*, std::weak_ptr<EngineDirect>> g_directs;

void direct_register(const void* key, const std::shared_ptr<EngineDirect>& direct) {
    std::lock_guard lk(g_directs_mu);
    std::erase_if(g_directs, [](const auto& entry) { return entry.second.expired(); });
    g_directs[key] = direct;
}

}  // namespace

std::shared_ptr<EngineDirect> engine_direct_for(const PendingEngineRequests& pending) {
    if (!pending) return nullptr;
    std::lock_guard lk(g_directs_mu);
    auto it = g_directs.find(pending.get());
    return it == g_directs.end() ? nullptr : it->second.lock();
}

TryReceive EngineDirect::link_take(ChannelReceiver<EngineCommand>& commands, std::optional<EngineCommand>& out) {
    std::lock_guard lk(mu_);
    // Commands given to a write not yet made go first.
    if (!texts_.empty()) {
        link_waits_ = true;
        return TryReceive::empty;
    }
    TryReceive r = commands.try_receive(out);
    if (r == TryReceive::value) link_busy_ = true;
    return r;
}

void EngineDirect::link_done() {
    std::lock_guard lk(mu_);
    link_busy_ = false;
    unsent_after_ = -1;  // the link wrote: the socket is asked again
}

bool EngineDirect::reader_may_pause(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    if (now < answer_until_ || !texts_.empty()) return false;
    reader_paused_ = true;
    return true;
}

void EngineDirect::reader_resumed() {
    std::lock_guard lk(mu_);
    reader_paused_ = false;
}

namespace {

struct Connection {
    explicit Connection(asio::any_io_executor ex) : ws(WsClientSocket(ex)) { ws_one_frame_per_message(ws); }
    EngineTap& tap() { return ws.next_layer(); }
    WsClientSocket& socket() { return ws.next_layer().next_layer(); }
    Ws ws;
};

asio::awaitable<Result<std::unique_ptr<Connection>>> connect_engine(std::string address) {
    auto addr = parse_ws_url(address);
    if (!addr) co_return std::unexpected(addr.error());
    auto ex = co_await asio::this_coro::executor;
    auto resolve_op = net::tcp_endpoints(addr->host, addr->port);
    auto endpoints = co_await std::move(resolve_op);
    if (!endpoints) co_return fail(endpoints.error().message());
    auto conn = std::make_unique<Connection>(ex);
    auto connect_op = net::tcp_connect(conn->socket(), std::move(*endpoints));
    auto cec = co_await std::move(connect_op);
    if (cec) co_return fail(cec.message());
    tcp_no_delay(conn->socket());
    auto handshake_op = conn->ws.async_handshake(addr->authority, addr->path, asio::as_tuple(asio::use_awaitable));
    auto [hec] = co_await std::move(handshake_op);
    if (hec) co_return fail(hec.message());
    conn->tap().frames();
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
    std::shared_ptr<EngineDirect> direct;  // none: every command goes through the channel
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

bool state_event(const EngineEvent& ev) {
    return ev.kind == EngineEventKind::levels || ev.kind == EngineEventKind::state_changed;
}

// A levels or changes message, with the state's lock held.
void apply_state_event(StateTree& t, const EngineEvent& ev) {
    if (ev.kind == EngineEventKind::levels) {
        engine_apply_levels(t, ev.message);
    } else if (ev.mixer) {
        engine_apply_mixer_change(t, *ev.mixer);
    } else if (const Json* change = json_member(ev.message, "change")) {
        engine_apply_change(t, *change);
    }
}

// A snapshot or a persona request's answer.
void take_other_event(Link& l, EngineEvent& ev) {
    if (ev.kind == EngineEventKind::state_snapshot) {
        l.snapshot_seen = true;
        {
            auto t = l.state->lock();
            engine_apply_snapshot(*t, ev.message);
        }
        log_line("engine", "state snapshot applied");
    } else if (ev.kind == EngineEventKind::persona_request_result) {
        const std::string* id = json_member_str(ev.message, "request_id");
        auto slot = l.pending->take(id ? std::string_view(*id) : std::string_view());
        if (slot) slot->send(std::move(ev.message));  // a waiter gone by now is no error
    }
}

// Takes in messages read together, in the order they came, with the other
// events between them: each run of levels and changes goes into the state
// under one hold of its lock (one wake of a sleeping tick), parsed before.
void take_events(Link& l, std::vector<EngineEvent>& events) {
    for (std::size_t i = 0; i < events.size();) {
        if (!state_event(events[i])) {
            take_other_event(l, events[i++]);
            continue;
        }
        auto t = l.state->lock();
        for (; i < events.size() && state_event(events[i]); ++i) apply_state_event(*t, events[i]);
    }
    events.clear();
}

// Takes in one text message as it is read.
void take_message(Link& l, std::string_view text, std::vector<EngineEvent>& events) {
    auto ev = engine_event_parse(text);
    if (!ev) return;
    events.push_back(std::move(*ev));
    take_events(l, events);
}

// Takes every whole message the tap holds, up to the first it cannot take
// itself (a control frame, a cut or big frame, anything amiss), which is
// left to the WebSocket layer. The count of messages taken.
std::size_t take_held(Link& l, EngineTap& tap, std::vector<EngineEvent>& events) {
    std::size_t taken = 0;
    while (!tap.held().empty()) {
        WsTake t = ws_message_take(tap.held(), kBigMessageBytes);
        if (t.end != WsTake::End::message) break;
        tap.take(t.used);
        ++taken;
        if (!t.text) continue;
        if (auto ev = engine_event_parse(t.data)) events.push_back(std::move(*ev));
    }
    take_events(l, events);
    return taken;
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
// at once. Only between messages, with nothing held and the socket empty.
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
    if (!conn.tap().between_frames() || !conn.tap().held().empty()) return std::nullopt;
    boost::system::error_code ec;
    if (conn.socket().available(ec) != 0 || ec) return std::nullopt;
    if (l.pending->size() != 0) return std::nullopt;
    if (l.direct && !l.direct->reader_may_pause(now)) return std::nullopt;
    return until;
}

// The connection's one reader: reads the engine's messages and takes them in
// where they are read, with no hand-over per message: the whole messages that
// came with a read are taken together, the first through the WebSocket layer
// and the rest straight from the tap. A message over `kBigMessageBytes` is
// taken in only while no other is anywhere in the host.
// Ends when the stream ends or fails, dropping `end` so the link's loop (and
// the close, which waits for it) sees the end.
asio::awaitable<void> read_engine(Link& l, Connection& conn, ChannelSender<WsFrame> end) {
    auto ex = co_await asio::this_coro::executor;
    std::string buf;
    std::vector<EngineEvent> events;
    QuickRun run(kEngineQuickGap, kEngineQuickRun);
    std::optional<asio::steady_timer> pause;
    for (;;) {
        if (auto until = read_pause_until(l, conn, run)) {
            auto& sock = conn.socket();
            if (!pause) pause.emplace(ex);
            socket_low_mark_set(sock.native_handle(), kPausedLowMark);
            pause->expires_at(*until);
            l.reader_pause = &*pause;
            auto wait_op = pause->async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(wait_op);
            l.reader_pause = nullptr;
            if (l.direct) l.direct->reader_resumed();
            // Back to 1 before reading, or a read finding the socket empty
            // would wait for a readiness the kernel never gives.
            if (sock.is_open()) socket_low_mark_set(sock.native_handle(), 1);
            run.resumed(QuickRun::Clock::now());
        }
        if (conn.tap().between_frames()) {
            if (std::size_t n = take_held(l, conn.tap(), events)) {
                if (l.takes) {
                    const auto now = QuickRun::Clock::now();
                    for (std::size_t i = 0; i < n; ++i) run.taken(now);
                }
                continue;
            }
        }
        auto read_op = read_message_into(conn.ws, buf);
        auto [ec, size] = co_await std::move(read_op);
        if (ec) break;
        if (!conn.ws.got_text()) continue;
        const std::string_view text(buf.data(), size);
        if (size > kBigMessageBytes) {
            auto take = big_message_permit().acquire();
            AsyncPermit::Held permit = co_await std::move(take);
            take_message(l, text, events);
        } else {
            take_message(l, text, events);
        }
        if (buf.size() > kKeptReadBuffer) buf = std::string();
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
                auto r = l.direct ? l.direct->link_take(l.commands, c) : l.commands.try_receive(c);
                if (r == TryReceive::closed) co_return LoopEnd::senders_gone;
                if (r == TryReceive::empty) continue;
                // "-> " and the command's text in one buffer: the log line and,
                // past its head, the frame's text.
                std::string line = "-> ";
                json_dump_pieces(*c, [&line](std::string_view piece) { line += piece; });
                const std::string_view text = std::string_view(line).substr(3);
                if (l.dry_run) {
                    log_line("dry-run", "would send: " + std::string(text));
                } else {
                    log_line("engine", line);
                    conn.ws.text(true);
                    auto write_op = conn.ws.async_write(asio::buffer(text.data(), text.size()),
                                                        asio::as_tuple(asio::use_awaitable));
                    auto [ec, n] = co_await std::move(write_op);
                    if (ec) co_return LoopEnd::lost;
                    // The engine's answer is read as soon as it comes.
                    l.read_at_once_until = std::chrono::steady_clock::now() + kEngineAnswerWindow;
                    if (l.reader_pause) l.reader_pause->cancel();
                }
                if (l.direct) l.direct->link_done();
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
    conn.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn.socket().close(ec);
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
            if (l.direct && !l.dry_run) l.direct->open(c.socket().native_handle());
            auto connected_loop_op = connected_loop(l, c, frames);
            LoopEnd end = co_await std::move(connected_loop_op);
            if (l.direct) l.direct->close();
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
    if (!dry_run) {
        link.direct = std::make_shared<EngineDirect>(link.wake);
        direct_register(pending.get(), link.direct);
    }
    asio::co_spawn(strand, engine_link(std::move(link)), asio::detached);
    return {std::move(tx), std::move(pending)};
}

Error ctx_engine_lost(EngineCommand unsent) {
    (void)unsent;
    return Error("The Morvik Deck host lost its connection to the Morvik engine. Restart the Morvik Deck host.");
}

}  // namespace morvik
