/*
 * Receives OSC datagrams over UDP and turns their messages into state keys. osc_listen raises the
 * handle's generation, tries to bind a socket and hands the result to a detached coroutine, which
 * stops once it sees that the generation has moved on. A datagram passes osc_sender_allowed, then
 * osc_decode, then osc_publish, which notes the path in `heard` and writes the key under the state
 * lock. osc_start must fill the settings and the executor before it calls osc_listen, which reads
 * both from the handle.
 */
#include "integrations/osc/client.hpp"

#include <chrono>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/osc/settings.hpp"
#include "net/socket_open.hpp"

namespace morvik {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// On a quiet socket, a replaced listener notices the new generation and frees its port within this
// time.
constexpr auto kWake = std::chrono::milliseconds(500);
constexpr auto kRebind = std::chrono::milliseconds(250);
// Six waits of 250 ms give 1.5 s, longer than the 500 ms a replaced listener may need to let go of
// the port.
constexpr int kRebindRetries = 6;
// More than the largest UDP payload, so no datagram is cut short.
constexpr size_t kReceiveBuffer = 65536;
constexpr int kReadBatch = 256;
constexpr size_t kTextMax = 200;

std::string listening_text(uint16_t port, bool network) {
    return fmt::format("Listening on port {}{}.", port, network ? ", from this PC and your network" : ", from this PC");
}

// Binds (address, port) now; the socket or the system's error.
std::optional<udp::socket> bind_now(asio::any_io_executor ex, const udp::endpoint& at, boost::system::error_code& ec) {
    udp::socket sock(ex);
    ec = open_socket(sock, at.protocol());
    if (!ec) sock.bind(at, ec);
    // Non-blocking, because the listener's batch reads until the socket is empty; a blocking
    // receive would then hold up the executor's thread.
    if (!ec) sock.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return sock;
}

// A task's status, unless a newer opening has taken over: checked under the
// status lock, after which the opening's own status would come.
void status_if_current(OscHandle& h, uint64_t gen, std::string text) {
    h.status.with([&](std::string& s) {
        if (h.generation.load() == gen) s = std::move(text);
    });
}

// Arguments are taken by value because the detached task outlives osc_listen, and `h` keeps the
// handle alive. An empty `sock` means the first bind failed with `ec`.
asio::awaitable<void> osc_listener(OscPtr h, std::optional<udp::socket> sock, boost::system::error_code ec,
                                   udp::endpoint at, uint64_t gen, bool network) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    int retries = 0;
    while (!sock) {
        // Only a port in use can come free by waiting; other errors are reported at once.
        if (ec != asio::error::address_in_use || retries >= kRebindRetries) {
            status_if_current(*h, gen,
                              fmt::format("Port {} couldn't be opened. Another app may be using it. ({})", at.port(),
                                          utf8_lossy(ec.message())));
            co_return;
        }
        ++retries;
        timer.expires_after(kRebind);
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        // Checked before binding again, so that a replaced task doesn't take the port its
        // successor wants.
        if (h->generation.load() != gen) co_return;
        sock = bind_now(ex, at, ec);
    }
    status_if_current(*h, gen, listening_text(at.port(), network));
    std::vector<uint8_t> buffer(kReceiveBuffer);
    udp::endpoint from;
    for (;;) {
        timer.expires_after(kWake);
        auto readable = sock->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        auto wake = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The first wait to finish cancels the other. as_tuple returns errors as values, so a
        // cancelled wait doesn't throw; index 0 is the socket's wait.
        auto either = std::move(readable) || std::move(wake);
        auto got = co_await std::move(either);
        if (h->generation.load() != gen) co_return;
        if (got.index() != 0) continue;
        // Each wake reads what the socket holds without waiting again: at
        // thousands of datagrams a second, arming a wait and a timer for
        // every one would cost more than the datagrams themselves. The batch
        // is bounded so that other tasks of the run time get their turn.
        for (int i = 0; i < kReadBatch; ++i) {
            boost::system::error_code rec;
            const size_t n = sock->receive_from(asio::buffer(buffer), from, 0, rec);
            if (rec) break;  // nothing more queued, or an error: the next wait starts at once
            // Checked for each datagram, since `network` belongs to the old settings once a newer
            // opening exists.
            if (h->generation.load() != gen) co_return;
            if (!osc_sender_allowed(from.address().to_string(), network)) continue;
            for (const OscMessage& m : osc_decode(std::span<const uint8_t>(buffer.data(), n)))
                osc_publish(*h, m.address, m.args);
        }
    }
}

}  // namespace

OscPtr osc_new(StateHandle state) {
    auto h = std::make_shared<OscHandle>();
    h->state = std::move(state);
    return h;
}

void osc_set_status(OscHandle& h, std::string text) { h.status.set(std::move(text)); }

void osc_start(const OscPtr& h, const std::filesystem::path& path, asio::any_io_executor ex) {
    VaultRead read;
    if (auto s = osc_settings_read(path, &read)) h->settings.set(*s);
    h->file.set(path);
    h->executor.set(ex);
    osc_listen(h);
    // Comes after osc_listen, which writes a status of its own and would replace this notice.
    if (read.kept_as) osc_set_status(*h, settings_damaged_status("Not listening.", *read.kept_as, read.problem));
}

void osc_listen(const OscPtr& h) {
    // Raised even when no port is set: this is what ends the running listener when listening is
    // switched off.
    const uint64_t gen = h->generation.fetch_add(1) + 1;
    osc::Settings s = h->settings.copy();
    if (!s.port) {
        status_if_current(*h, gen, "Not listening.");
        return;
    }
    auto ex = h->executor.copy();
    if (!ex) return;
    udp::endpoint at(asio::ip::make_address_v4(s.network ? "0.0.0.0" : "127.0.0.1"), *s.port);
    boost::system::error_code ec;
    // The first bind happens here, not in the task, so a caller that reads the status straight
    // afterwards usually sees the final text.
    std::optional<udp::socket> sock = bind_now(*ex, at, ec);
    status_if_current(*h, gen, sock ? listening_text(*s.port, s.network) : fmt::format("Opening port {}.", *s.port));
    asio::co_spawn(*ex, osc_listener(h, std::move(sock), ec, at, gen, s.network), asio::detached);
}

// Lower-cases ASCII letters, keeps digits and turns other characters into "_": "/Fader A/é" gives
// "fader_a._". Different addresses can share a path, as "/a-b" and "/a_b" do.
std::optional<std::string> osc_path(std::string_view address) {
    if (address.empty() || address[0] != '/') return std::nullopt;
    std::string path;
    size_t segments = 1, seg_len = 0;
    size_t i = 1;
    while (i < address.size()) {
        size_t before = i;
        char32_t c = utf8_next(address, i);
        (void)before;
        if (c == '/') {
            if (seg_len == 0) return std::nullopt;
            if (++segments > 8) return std::nullopt;
            seg_len = 0;
            path += '.';
            continue;
        }
        if (++seg_len > 32) return std::nullopt;
        if (c >= 'A' && c <= 'Z') path += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) path += static_cast<char>(c);
        else path += '_';
    }
    // Refuses "/" and a trailing slash, as in "/a/"; "//" is caught in the loop.
    if (seg_len == 0) return std::nullopt;
    return path;
}

void osc_publish(OscHandle& h, std::string_view address, const std::vector<OscArg>& args) {
    auto path = osc_path(address);
    if (!path) return;
    const bool text = !args.empty() && std::holds_alternative<std::string>(args[0]);
    const char* kind = text ? "text" : "num";
    const bool known = h.heard.with([&](auto& heard) {
        auto it = heard.find(*path);
        if (it != heard.end()) {
            it->second = kind;
            return true;
        }
        // Once the map is full, new paths are neither listed nor published, while known ones go on
        // updating. This bounds the keys a sender can create.
        if (heard.size() >= kOscHeardMax) return false;
        heard.emplace(*path, kind);
        return true;
    });
    if (!known) return;
    Json value;
    // A message without arguments counts as 1, like a press. NaN and infinity become null, as JSON
    // has no such numbers.
    if (args.empty()) value = 1;
    else if (auto* i = std::get_if<int32_t>(&args[0])) value = int64_t(*i);
    else if (auto* f = std::get_if<float>(&args[0])) value = std::isfinite(*f) ? Json(double(*f)) : Json(nullptr);
    else if (std::holds_alternative<OscTrue>(args[0])) value = 1;
    else if (std::holds_alternative<OscFalse>(args[0])) value = 0;
    else value = std::string(take_chars(drop_controls(std::get<std::string>(args[0])), kTextMax));
    auto t = h.state->lock();
    state_publish(*t, fmt::format("osc.{}.{}", kind, *path), std::move(value));
}

bool osc_sender_allowed(std::string_view text, bool network) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_loopback()) return true;
    if (!network) return false;
    if (a.is_v4()) {
        const uint32_t v = a.to_v4().to_uint();
        auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16);
    }
    const auto b = a.to_v6().to_bytes();
    // fe80::/10 compares ten bits, hence the 0xC0 mask; fc00::/7 ignores the first byte's lowest
    // bit, so fc and fd both match.
    return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

}  // namespace morvik
