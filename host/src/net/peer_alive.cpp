#include "net/peer_alive.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/ostream.h>

namespace morvik {

namespace {

// The longest retransmission wait, as a socket option (Linux 6.15); older
// kernels refuse it and keep their own.
constexpr int kTcpRtoMaxMs = 44;

// The C library's view of the connection stops short of the count of
// acknowledged bytes; the kernel's goes on with it.
struct KernelTcpInfo {
    tcp_info known;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
};

}  // namespace

std::string peer_named(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("a phone") : fmt::format("the phone at {}", fmt::streamed(peer.address()));
}

void tcp_peer_limits(boost::asio::ip::tcp::socket& socket) {
    const unsigned kept = static_cast<unsigned>(std::chrono::milliseconds(kPeerKeptMax).count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &kept, sizeof kept);
    tcp_retransmit_max(socket, kPeerRetransmitMax);
}

void tcp_retransmit_max(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds most) {
    const int rto_max = static_cast<int>(most.count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, kTcpRtoMaxMs, &rto_max, sizeof rto_max);
}

std::optional<TcpLook> tcp_look(boost::asio::ip::tcp::socket& socket) {
    const int fd = socket.native_handle();
    KernelTcpInfo info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    int outstanding = 0;
    int unread = 0;
    if (::ioctl(fd, TIOCOUTQ, &outstanding) != 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return std::nullopt;
    TcpLook t;
    t.acked_known = len >= offsetof(KernelTcpInfo, bytes_acked) + sizeof info.bytes_acked;
    t.acked = t.acked_known ? info.bytes_acked : 0;
    t.outstanding = static_cast<std::uint64_t>(std::max(outstanding, 0));
    t.since_data = std::chrono::milliseconds(info.known.tcpi_last_data_recv);
    t.since_sent = std::chrono::milliseconds(info.known.tcpi_last_data_sent);
    t.unread = unread > 0;
    t.in_flight = info.known.tcpi_unacked;
    t.probes = info.known.tcpi_probes;
    // The kernel's own timeout for the round trip: the smoothed time plus
    // four times its variation, never under 200 ms (both in microseconds).
    const std::uint64_t rto_us = std::max<std::uint64_t>(
        200'000, std::uint64_t{info.known.tcpi_rtt} + 4 * std::uint64_t{info.known.tcpi_rttvar});
    t.base_rto = std::chrono::milliseconds(rto_us / 1000);
    t.ended = info.known.tcpi_state == TCP_CLOSE;
    return t;
}

void peer_link_gone(std::string_view tag, boost::asio::ip::tcp::socket& socket) {
    logf(tag, "{} has not answered for {} min: its connection is closed", peer_named(socket), kPeerKeptMax.count());
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void peer_quiet_said(std::string_view tag, boost::asio::ip::tcp::socket& socket, bool quiet) {
    if (quiet)
        logf(tag, "{} has not answered for {} s: what it held is let go; its connection is kept for {} min should it come back",
             peer_named(socket), kPeerSilenceMax.count(), kPeerKeptMax.count());
    else
        logf(tag, "{} answers again", peer_named(socket));
}

void peer_link_reset(std::string_view tag, boost::asio::ip::tcp::socket& socket) {
    logf(tag,
         "{} is reachable again but has said nothing for {} s (what it sent meanwhile waits on its own "
         "retransmissions): its connection is reset so that it connects again",
         peer_named(socket), kPeerBackToSpeak.count());
    // A zero linger makes the close send a reset at once rather than a FIN
    // behind whatever still waits to go.
    const linger reset{1, 0};
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    boost::system::error_code ignored;
    socket.close(ignored);
}

void peer_link_broke(std::string_view tag, std::string_view peer) {
    logf(tag, "the connection to {} broke off: the network carried nothing of it for too long; the phone learns it "
              "at its next word and connects again", peer);
}

}  // namespace morvik
