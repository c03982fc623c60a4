#include "lan/lan_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/async.hpp"
#include "core/workers.hpp"
#include "core/log.hpp"
#include "core/ws_socket.hpp"
#include "lan/identity.hpp"
#include "lan/waiting_room.hpp"
#include "net/peer_alive.hpp"
#include "net/tcp_listen.hpp"
#include "hub/hub.hpp"
#include "surface/session.hpp"
#include "surface/session_table.hpp"

namespace morvik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct LanTlsConfig {
    explicit LanTlsConfig(ssl::context c) : ctx(std::move(c)) {}
    ssl::context ctx;
};

namespace {

// Any client certificate is taken: the phone is known by its fingerprint
// alone. OpenSSL still checks the handshake signature, so the phone must
// hold the certificate's key.
int accept_any_client_cert(int, X509_STORE_CTX*) { return 1; }

// Where a connection's handshake finds its waiting-room place.
int place_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Run inside the handshake, on the connection's strand, once its whole TLS
// hello is read: from then on it has shown more than a connection that has
// sent nothing, or only part of a hello, and never makes room for one.
int hello_read(SSL* ssl, int*, void*) {
    if (auto* place = static_cast<WaitingRoom::Place*>(SSL_get_ex_data(ssl, place_index())))
        place->advance(WaitStage::hello);
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

Result<LanTlsHandle> lan_tls_config(const HostIdentity& identity) {
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX* c = ctx.native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
        return fail(openssl_error_text("cannot limit TLS to version 1.3"));
    // No resumption of any kind: a removed phone must show its certificate again.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    const auto* cp = reinterpret_cast<const unsigned char*>(identity.certificate.data());
    if (SSL_CTX_use_certificate_ASN1(c, static_cast<int>(identity.certificate.size()), cp) != 1)
        return fail(openssl_error_text("cannot use the host certificate"));
    const auto* kp = reinterpret_cast<const unsigned char*>(identity.private_key.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(identity.private_key.size()));
    if (!key) return fail(openssl_error_text("cannot read the host key"));
    int used = SSL_CTX_use_PrivateKey(c, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(c) != 1)
        return fail(openssl_error_text("the host key does not match its certificate"));
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_client_cert);
    if (place_index() < 0)
        return fail(openssl_error_text("cannot keep a connection's waiting place with its TLS state"));
    SSL_CTX_set_client_hello_cb(c, hello_read, nullptr);
    return std::make_shared<LanTlsConfig>(std::move(ctx));
}

namespace {

using TlsStream = ssl::stream<beast::tcp_stream>;
using LanWs = beast::websocket::stream<TlsStream>;

struct LanConn {
    LanConn(tcp::socket s, ssl::context& ctx) : ws(beast::tcp_stream(std::move(s)), ctx) { ws_one_frame_per_message(ws); }
    LanWs ws;
    // Bounds the closing handshake (`ws_close_deadline`); made on the
    // connection's strand.
    std::optional<asio::steady_timer> close_timer;
    // Whether the waiting room closed the connection to make room for
    // another, and whether the connection has left the room (it is then
    // never closed for room). Both on the connection's strand only.
    bool closed_for_room = false;
    bool left_room = false;
};

// A connection's place in the waiting room (see lan/waiting_room.hpp).
using Permit = WaitingRoom::Place;

// Ends the connection without a word: its reader and writes end at once.
// On the connection's strand.
void close_now(LanConn& c) {
    beast::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c.ws).close();
}

// Run on the connection's strand when the waiting room gives its place to
// another: closes it unless it has left the room meanwhile.
void close_for_room(LanConn& c) {
    if (c.left_room) return;
    c.closed_for_room = true;
    close_now(c);
}

// Takes the connection out of the waiting room once it has shown a paired
// certificate or a live pairing code; false when the room has already closed
// it. On the connection's strand.
bool leave_room(LanConn& c, Permit& permit) {
    if (c.closed_for_room) return false;
    c.left_room = true;
    permit.release();
    return true;
}

// Waits for the peer's first byte for at most `limit`: a device that opened
// the connection and says nothing is let go long before a handshake would be.
asio::awaitable<bool> spoke_within(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor(), limit);
    auto either_op = (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                      deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto got = co_await std::move(either_op);
    if (got.index() == 1) co_return false;  // the deadline passed
    auto [ec] = std::get<0>(got);
    co_return !ec;
}

// The text that groups a peer's connections in the waiting room: its
// address, an IPv4 peer on an IPv6 socket written as IPv4.
std::string room_address(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// The TLS handshake, the connection's place told when its hello is read;
// the phone's fingerprint.
asio::awaitable<Result<std::string>> lan_tls_accept(LanWs& ws, Permit& permit) {
    SSL* ssl = ws.next_layer().native_handle();
    SSL_set_ex_data(ssl, place_index(), &permit);
    auto tls_handshake_op = ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    auto [hec] = co_await std::move(tls_handshake_op);
    SSL_set_ex_data(ssl, place_index(), nullptr);
    if (hec) co_return fail(hec.message());
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) co_return fail("no client certificate");
    int n = i2d_X509(peer, nullptr);
    if (n <= 0) co_return fail("no client certificate");
    std::string der(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(peer, &p);
    co_return cert_fingerprint(der);
}

// The WebSocket handshake after TLS.
asio::awaitable<Result<void>> lan_ws_accept(LanWs& ws) {
    ws.read_message_max(kLanMessageMax);
    auto accept_op = ws.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [wec] = co_await std::move(accept_op);
    if (wec) co_return fail(wec.message());
    co_return Result<void>{};
}

asio::awaitable<bool> write_text(std::shared_ptr<LanConn> conn, std::string text) {
    conn->ws.text(true);
    auto write_op = conn->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(write_op);
    co_return !ec;
}

asio::awaitable<void> read_frames(std::shared_ptr<LanConn> conn, ChannelSender<WsFrame> out, AnswerSender<bool> done) {
    auto ws_read_loop_op = ws_read_loop(conn->ws, std::move(out));
    co_await std::move(ws_read_loop_op);
    done.send(true);
}

// Everything one connection task holds.
struct LanLink {
    std::shared_ptr<LanConn> conn;
    std::shared_ptr<Signal> wake;
    ChannelReceiver<WsFrame> frames;
    AnswerReceiver<bool> reader_done;
    LanLimits limits;
    RequestDispatch dispatch;  // the Bench's requests of a paired phone
    // Set when the phone is taken off the paired list while connected.
    std::shared_ptr<std::atomic<bool>> cut;
    // What the watch over the phone's link tells its session.
    std::shared_ptr<LinkQuiet> quiet;
    // The phone's certificate fingerprint, which its story follows, and the
    // end of the connection without a word, from any thread.
    std::string phone_fp;
    std::function<void()> drop_now;

    // Drops the connection without a word and waits for the reader.
    asio::awaitable<void> drop() {
        close_now(*conn);
        auto wait_op = reader_done.wait(std::chrono::seconds(10));
        co_await std::move(wait_op);
    }

    // The last frame, a Close without a code, the phone's Close (within the
    // close wait), then the TLS close and the TCP shutdown (within the
    // shutdown time).
    asio::awaitable<void> send_and_close(Json value) {
        std::string text = json_dump(value);
        auto write_text_op = write_text(conn, std::move(text));
        co_await std::move(write_text_op);
        beast::get_lowest_layer(conn->ws).expires_after(limits.close_wait + limits.shutdown);
        beast::websocket::close_reason no_code;
        auto close_op = conn->ws.async_close(no_code, asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(close_op);
        (void)ec;
        co_await drop();
    }
};

Json pair_result(bool ok, std::optional<std::string_view> sas, std::optional<std::string_view> error) {
    Json r = {{"t", "pair_result"}, {"ok", ok}};
    if (sas) r["sas"] = *sas;
    if (error) r["error"] = *error;
    return r;
}

// Hands the connection to a surface session for a phone; returns when it ends.
asio::awaitable<void> run_phone_session(LanLink& link, std::shared_ptr<IntegrationHub> hub,
                                        BroadcastReceiver<StateBroadcast> bcast, std::optional<Json> first) {
    SurfaceSessionParams params;
    params.first_frame = std::move(first);
    params.send_hello = false;  // the phone has had its hello
    params.is_phone = true;
    params.cut = link.cut;
    params.quiet = link.quiet;
    params.phone_fp = link.phone_fp;
    params.drop = link.drop_now;
    SessionServices svc{hub, link.dispatch};
    auto conn = link.conn;
    SurfaceWriter writer = [conn](std::string text) { return write_text(conn, std::move(text)); };
    auto surface_session_op = surface_session(std::move(link.frames), link.wake, std::move(writer), std::move(params), std::move(svc),
                                              std::move(bcast));
    co_await std::move(surface_session_op);
    if (link.cut->load()) {
        // Taken off the paired list: told so, as at its next visit.
        Json notice = notice_frame(kNotPairedCode, kNotPairedText, true);
        auto send_and_close_op = link.send_and_close(std::move(notice));
        co_await std::move(send_and_close_op);
        co_return;
    }
    co_await link.drop();
}

// The pairing conversation after a "pair" first frame.
asio::awaitable<void> pair_conversation(LanLink& link, const Json& frame, const std::string& phone_fp,
                                        PairingHandle pairing, std::shared_ptr<IntegrationHub> hub,
                                        BroadcastReceiver<StateBroadcast> bcast, Permit permit) {
    auto ex = co_await asio::this_coro::executor;
    const std::string nickname = pair_nickname(frame);
    const std::string* nonce_member = json_member_str(frame, "nonce");
    const std::string nonce = nonce_member ? *nonce_member : std::string();
    // Still in the room while the code is checked: a wrong one is refused
    // from there. With the code taken the phone waits on the PC's decision
    // without a place.
    const bool taken = !link.conn->closed_for_room && pair_offer_take(*pairing, nonce);
    if (taken) leave_room(*link.conn, permit);
    if (!taken) {
        Json refusal = pair_result(false, std::nullopt, kPairUsedText);
        auto send_and_close_op = link.send_and_close(std::move(refusal));
        co_await std::move(send_and_close_op);
        co_return;
    }
    const std::string sas = pair_sas(pairing->identity->fingerprint, phone_fp, nonce);
    auto [decision_tx, decision_rx] = make_channel<PairDecision>(ex, 1, link.wake);
    auto pending = pair_pending_set(*pairing, PendingPair{phone_fp, nickname, sas, std::move(decision_tx)});
    if (!pending) {
        Json refusal = pair_result(false, std::nullopt, kPairBusyText);
        auto send_and_close_op = link.send_and_close(std::move(refusal));
        co_await std::move(send_and_close_op);
        co_return;
    }
    window_broadcast(*hub, Json{{"t", "pair_request"}, {"nickname", nickname}, {"fp", phone_fp}, {"sas", sas}});

    SignalTimer timer(ex, link.wake, link.limits.decision);
    std::optional<PairDecision> decided;
    bool decision_closed = false;
    for (;;) {
        TryReceive got = decision_rx.try_receive(decided);
        if (got == TryReceive::value) break;
        if (got == TryReceive::closed) {
            decision_closed = true;
            break;
        }
        std::optional<WsFrame> f;
        TryReceive phone = link.frames.try_receive(f);
        if (phone == TryReceive::closed) {
            // The phone left (its Close, the end of its stream or a read error).
            pair_pending_clear(*pairing, phone_fp);
            window_broadcast(*hub, Json{{"t", "pair_end"}, {"fp", phone_fp}, {"nickname", nickname}, {"why", "left"}});
            co_await link.drop();
            co_return;
        }
        if (phone == TryReceive::value) continue;  // anything else the phone says is ignored meanwhile
        if (timer.fired()) {
            pair_pending_clear(*pairing, phone_fp);
            window_broadcast(*hub,
                             Json{{"t", "pair_end"}, {"fp", phone_fp}, {"nickname", nickname}, {"why", "timed_out"}});
            Json refusal = pair_result(false, sas, kPairTimedOutText);
            auto send_and_close_op = link.send_and_close(std::move(refusal));
            co_await std::move(send_and_close_op);
            co_return;
        }
        co_await link.wake->wait();
    }
    const PairDecision d = decision_closed ? PairDecision::superseded : *decided;
    if (d == PairDecision::allowed) {
        Json ok = pair_result(true, sas, std::nullopt);
        auto write_text_op = write_text(link.conn, json_dump(ok));
        co_await std::move(write_text_op);
        permit.release();
        auto run_phone_session_op = run_phone_session(link, std::move(hub), std::move(bcast), std::nullopt);
        co_await std::move(run_phone_session_op);
        co_return;
    }
    std::string_view why = kPairSupersededText;
    if (d == PairDecision::denied) why = kPairDeniedText;
    if (d == PairDecision::not_saved) why = kPairNotSavedText;
    Json refusal = pair_result(false, sas, why);
    auto send_and_close_op = link.send_and_close(std::move(refusal));
    co_await std::move(send_and_close_op);
}

asio::awaitable<void> lan_connection_on_strand(std::shared_ptr<LanConn> conn, PairingHandle pairing,
                                               std::shared_ptr<IntegrationHub> hub, std::shared_ptr<Signal> wake,
                                               BroadcastReceiver<StateBroadcast> bcast, Permit permit,
                                               LanLimits limits, RequestDispatch dispatch) {
    auto ex = co_await asio::this_coro::executor;
    const bool capped = tcp_peer_limits(beast::get_lowest_layer(conn->ws).socket());
    beast::get_lowest_layer(conn->ws).expires_after(limits.handshake);
    auto spoke_op = spoke_within(beast::get_lowest_layer(conn->ws).socket(), std::min(limits.silent, limits.handshake));
    const bool spoke = co_await std::move(spoke_op);
    Result<std::string> accepted = fail("nothing received");
    if (spoke) {
        auto lan_tls_accept_op = lan_tls_accept(conn->ws, permit);
        accepted = co_await std::move(lan_tls_accept_op);
    }
    Result<void> upgraded = fail("no TLS");
    if (accepted) {
        // A paired phone waits for nobody from its certificate on; anyone
        // else keeps its place.
        if (is_paired(*pairing->identity, *accepted))
            leave_room(*conn, permit);
        else
            permit.advance(WaitStage::certificate);
        auto lan_ws_accept_op = lan_ws_accept(conn->ws);
        upgraded = co_await std::move(lan_ws_accept_op);
    }
    if (!upgraded) {
        beast::error_code ignored;
        beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(conn->ws).close();
        co_return;
    }
    beast::get_lowest_layer(conn->ws).expires_never();
    conn->close_timer.emplace(ex);
    ws_close_deadline(conn->ws, *conn->close_timer);
    // A phone can leave the network without a word at any moment from here
    // on: waiting on the PC's decision to pair it as much as in its session.
    auto quiet = std::make_shared<LinkQuiet>();
    asio::co_spawn(ex, ws_peer_watch(conn, conn->ws, "lan", capped, link_watch_hooks(quiet)), asio::detached);
    const std::string phone_fp = std::move(*accepted);

    // Known to the pairing hub before the paired list is asked about this
    // phone: a removal after the answer still finds the connection.
    auto cut = std::make_shared<std::atomic<bool>>(false);
    // A phone that registers again from elsewhere drops this connection.
    std::weak_ptr<LanConn> weak = conn;
    auto drop_now = [weak, ex] {
        asio::post(ex, [weak] {
            if (auto c = weak.lock()) close_now(*c);
        });
    };
    struct Known {
        PairingHandle hub;
        std::uint64_t number;
        ~Known() { phone_link_drop(*hub, number); }
    } known{pairing, phone_link_add(*pairing, PhoneLink{phone_fp,
                                                        [cut, wake] {
                                                            cut->store(true);
                                                            wake->notify();
                                                        },
                                                        drop_now})};

    auto [frames_tx, frames_rx] = make_channel<WsFrame>(ex, 16, wake);
    auto [done_tx, done_rx] = make_answer_slot<bool>(ex);
    asio::co_spawn(ex, read_frames(conn, std::move(frames_tx), std::move(done_tx)), asio::detached);
    LanLink link{conn, wake, std::move(frames_rx), std::move(done_rx), limits, std::move(dispatch), cut, quiet,
                 phone_fp, drop_now};

    Json hello = hello_frame(true);
    auto write_text_op = write_text(conn, json_dump(hello));
    co_await std::move(write_text_op);  // a failure shows at the read

    std::optional<WsFrame> first;
    {
        SignalTimer timer(ex, wake, limits.first_frame);
        for (;;) {
            TryReceive got = link.frames.try_receive(first);
            if (got == TryReceive::value) break;
            if (got == TryReceive::closed || timer.fired()) {
                co_await link.drop();
                co_return;
            }
            co_await wake->wait();
        }
    }
    std::optional<Json> parsed;
    if (first->text) parsed = json_try_parse(first->data);
    const std::string* type = parsed && parsed->is_object() ? json_member_str(*parsed, "t") : nullptr;
    if (type && *type == "register") {
        if (is_paired(*pairing->identity, phone_fp)) {
            permit.release();
            if (const std::size_t left = phone_links_replace(*pairing, phone_fp, known.number); left > 0)
                logf("lan", "the phone {} registered again: {} earlier connection{} of it dropped",
                     phone_fp.substr(0, 16), left, left == 1 ? "" : "s");
            auto run_phone_session_op = run_phone_session(link, std::move(hub), std::move(bcast), std::move(parsed));
            co_await std::move(run_phone_session_op);
            co_return;
        }
        Json notice = notice_frame(kNotPairedCode, kNotPairedText, true);
        auto send_and_close_op = link.send_and_close(std::move(notice));
        co_await std::move(send_and_close_op);
        co_return;
    }
    if (type && *type == "pair") {
        auto pair_conversation_op = pair_conversation(link, *parsed, phone_fp, std::move(pairing), std::move(hub), std::move(bcast),
                                                      std::move(permit));
        co_await std::move(pair_conversation_op);
        co_return;
    }
    co_await link.drop();
}

}  // namespace

asio::awaitable<void> lan_accept_loop(tcp::acceptor listener, LanTlsHandle tls, PairingHandle pairing,
                                      std::shared_ptr<IntegrationHub> hub, RequestDispatch dispatch,
                                      LanLimits limits) {
    boost::system::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (ec) {
        logf("lan", "listener failed: {} -- loopback surfaces unaffected", socket_error(ec).what());
        co_return;
    }
    logf("lan", "listening on {} (TLS, paired devices only; fingerprint {})", fmt::streamed(local),
         pairing->identity->fingerprint.substr(0, 16));
    auto room = std::make_shared<WaitingRoom>(limits.room);
    AcceptFailures failures("lan", "accept failed (transient)");
    for (;;) {
        // Into a socket of the next worker: the connection's tasks all run there.
        auto accept = listener.async_accept(worker_next_or(listener.get_executor()), asio::as_tuple(asio::use_awaitable));
        auto [aec, socket] = co_await std::move(accept);
        if (aec) {
            if (aec == asio::error::operation_aborted || !listener.is_open()) co_return;  // the listener was closed
            if (failures.failed(aec)) {
                auto backoff = async_sleep(kAcceptBackoff);
                co_await std::move(backoff);
            }
            continue;
        }
        failures.accepted(socket);
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) {  // gone already
            socket.close(peer_ec);
            continue;
        }
        // Subscribed now: the session misses nothing sent after the accept.
        auto wake = std::make_shared<Signal>();
        auto bcast = hub->surface_broadcast.subscribe(wake);
        auto serial = serial_executor(socket.get_executor());
        auto conn = std::make_shared<LanConn>(std::move(socket), tls->ctx);
        // Never turned away for want of room: when the room is full, a
        // connection that has shown no more, of the address that holds the
        // most, makes room instead (lan/waiting_room.hpp).
        std::weak_ptr<LanConn> weak = conn;
        auto make_room = [weak, serial] {
            asio::post(serial, [weak] {
                if (auto c = weak.lock()) close_for_room(*c);
            });
        };
        Permit permit = room->admit(room_address(peer.address()), std::move(make_room));
        asio::co_spawn(serial,
                       lan_connection_on_strand(std::move(conn), pairing, hub, std::move(wake), std::move(bcast),
                                                std::move(permit), limits, dispatch),
                       asio::detached);
    }
}

}  // namespace morvik
