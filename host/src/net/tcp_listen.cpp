/*
 * Turns a host and port text into a listening TCP acceptor, and holds the helpers for the
 * connections accepted afterwards. An address literal is bound directly, while any other host goes
 * through a name lookup whose results are tried in turn. AcceptFailures keeps a spell of lasting
 * accept errors, which a failed accept extends and a successful one ends. The loopback helpers
 * tell whether the peer on this machine runs under the host's own user.
 */
#include "net/tcp_listen.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "net/name_lookup.hpp"
#include "net/socket_open.hpp"
#include "platform/process_info.hpp"

namespace morvik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Splits at the last colon, so an IPv6 host keeps its own colons: "[::1]:80" gives "::1" and "80".
// Neither part is checked here; a text without a colon gives nothullopt.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// Both categories number their errors as errno does, so the code survives the conversion. Errors
// of other categories keep only their message.
Error socket_error(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return Error::from_code(std::error_code(ec.value(), std::system_category()));
    return Error(ec.message());
}

namespace {

// Can be called again on the same acceptor after a failure: the socket left by the previous try is
// closed first.
error_code bind_one(tcp::acceptor& acc, const tcp::endpoint& ep) {
    error_code ec;
    if (acc.is_open()) acc.close(ec);
    ec = open_socket(acc, ep.protocol());
    if (ec) return ec;
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    // Failing to set address reuse does not stop the bind, which reports its own error.
    ec = {};
    acc.bind(ep, ec);
    if (ec) return ec;
    acc.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> tcp_listen(std::string address) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex);
    auto parts = split_host_port(address);
    if (!parts) co_return fail(Error("invalid socket address"));
    auto& [host, port] = *parts;

    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        auto p = [&]() -> std::optional<unsigned short> {
            // Five digits at most keep v at 99999 or below, so it cannot overflow before the range
            // check. "0" passes, and the system then picks the port.
            if (port.empty() || port.size() > 5) return std::nullopt;
            unsigned v = 0;
            for (char c : port) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (v > 65535) return std::nullopt;
            return static_cast<unsigned short>(v);
        }();
        if (!p) co_return fail(Error("invalid socket address"));
        if (auto bec = bind_one(acc, tcp::endpoint(literal, *p))) co_return fail(socket_error(bec));
        co_return std::move(acc);
    }

    net::LookupAsk ask{host, port};
    ask.passive = true;
    auto resolve_op = net::name_lookup(std::move(ask));
    net::LookupResult results = co_await std::move(resolve_op);
    if (!results || results->empty()) co_return fail(Error("could not resolve to any address"));
    // The first address that binds and listens wins; if none does, only the last one's error is
    // returned.
    error_code last;
    for (const net::LookupFound& entry : *results) {
        last = bind_one(acc, tcp::endpoint(entry.address, entry.port));
        if (!last) co_return std::move(acc);
    }
    co_return fail(socket_error(last));
}

// True for a shortage of descriptors, buffers or memory: trying again at once would likely fail
// the same way.
bool accept_error_lasts(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

void tcp_no_delay(tcp::socket& socket) {
    error_code ignored;  // a socket that is already gone fails its first write instead
    socket.set_option(tcp::no_delay(true), ignored);
}

void tcp_ack_now(tcp::socket& socket) {
    // The option is not sticky: the kernel goes back to delaying once the
    // exchange looks interactive, so it is set again after every read.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

AcceptFailures::AcceptFailures(std::string tag, std::string failed_text)
    : tag_(std::move(tag)), failed_text_(std::move(failed_text)) {}

// A lasting error is logged only when it opens a spell, so repeats do not flood the log; others
// are logged each time. The result tells the caller which kind it was.
bool AcceptFailures::failed(const error_code& ec) {
    const bool lasts = accept_error_lasts(ec);
    if (!lasts || spell_.seen().first) logf(tag_, "{}: {}", failed_text_, socket_error(ec).what());
    return lasts;
}

void AcceptFailures::accepted(tcp::socket& socket) {
    close_on_exec(socket.native_handle());
    if (const std::uint64_t failed = spell_.end()) logf(tag_, "accepting again after {} failed accepts", failed);
    tcp_no_delay(socket);
}

bool is_loopback_peer(const asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

namespace {

// Bytes are in network order, 4 for IPv4 and 16 for IPv6.
TcpEnd tcp_end(const tcp::endpoint& e) {
    TcpEnd out;
    if (e.address().is_v4()) {
        auto b = e.address().to_v4().to_bytes();
        out.address.assign(b.begin(), b.end());
    } else {
        auto b = e.address().to_v6().to_bytes();
        out.address.assign(b.begin(), b.end());
    }
    out.port = e.port();
    return out;
}

}  // namespace

std::optional<unsigned> loopback_peer_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
    return tcp_socket_owner(tcp_end(peer), tcp_end(local));
}

// An owner that cannot be found counts as not ours.
bool is_own_loopback_peer(const tcp::endpoint& peer, const tcp::endpoint& local) {
    if (!is_loopback_peer(peer.address())) return false;
    auto owner = loopback_peer_owner(peer, local);
    return owner && *owner == unsigned(::geteuid());
}

}  // namespace morvik
