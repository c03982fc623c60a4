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

std::string peer_named(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("a phone") : fmt::format("the phone at {}", fmt::streamed(peer.address()));
}

}  // namespace

void tcp_peer_limits(boost::asio::ip::tcp::socket& socket) {
    const unsigned kept = static_cast<unsigned>(std::chrono::milliseconds(kPeerKeptMax).count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &kept, sizeof kept);
    const int rto_max = static_cast<int>(kPeerRetransmitMax.count());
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
    t.unread = unread > 0;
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

}  // namespace morvik
