/*
 * Reads a phone's TCP connection out of the kernel, tunes its timeouts, ends or resets it, and
 * sends ICMP echo requests to the phone's address. ws_peer_watch drives these calls from one loop:
 * tcp_look gives a snapshot, PhoneWatch judges it, and the peer_ functions log the verdict and act
 * on the socket. An EchoProbe keeps one socket, opened by send and drained by answered. Whatever
 * names the peer from its socket must do so before closing it.
 */
#include "net/peer_alive.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/ostream.h>

namespace morvik {

namespace {

// The longest retransmission wait, as a socket option (Linux 6.15); older
// kernels refuse it and keep their own.
constexpr int kTcpRtoMaxMs = 44;

// The C library's view of the connection stops short of the count of
// acknowledged bytes; the kernel's goes on with it.
struct KernelTcpInfo {
    // The kernel fills this by offset, so the fields after the library's struct must keep the
    // kernel's own order and widths, the two unused rates included.
    tcp_info known;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
};

}  // namespace

std::string peer_named(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    // Fails once the socket is closed or no longer connected, hence the nameless wording.
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("a phone") : fmt::format("the phone at {}", fmt::streamed(peer.address()));
}

bool tcp_peer_limits(boost::asio::ip::tcp::socket& socket) {
    // The option takes milliseconds: 5 minutes become 300,000. Its own outcome is ignored; the
    // returned value speaks only for the retransmission cap.
    const unsigned kept = static_cast<unsigned>(std::chrono::milliseconds(kPeerKeptMax).count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &kept, sizeof kept);
    return tcp_retransmit_max(socket, kPeerRetransmitMax);
}

bool tcp_retransmit_max(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds most) {
    const int rto_max = static_cast<int>(most.count());
    return ::setsockopt(socket.native_handle(), IPPROTO_TCP, kTcpRtoMaxMs, &rto_max, sizeof rto_max) == 0;
}

void tcp_push_waiting(boost::asio::ip::tcp::socket& socket) {
    // Setting TCP_NODELAY (already set on every socket of ours) pushes what
    // waits, on every kernel.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::optional<TcpLook> tcp_look(boost::asio::ip::tcp::socket& socket) {
    const int fd = socket.native_handle();
    KernelTcpInfo info{};
    // Goes in as the room offered and comes back as the bytes the kernel wrote; an older kernel
    // writes fewer and leaves the rest zero.
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    int outstanding = 0;
    int unread = 0;
    if (::ioctl(fd, TIOCOUTQ, &outstanding) != 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return std::nullopt;
    TcpLook t;
    // True only if the kernel wrote the whole counter, so that a zero left by an older kernel is
    // not taken for a real count.
    t.acked_known = len >= offsetof(KernelTcpInfo, bytes_acked) + sizeof info.bytes_acked;
    t.acked = t.acked_known ? info.bytes_acked : 0;
    t.outstanding = static_cast<std::uint64_t>(std::max(outstanding, 0));
    t.since_data = std::chrono::milliseconds(info.known.tcpi_last_data_recv);
    t.since_sent = std::chrono::milliseconds(info.known.tcpi_last_data_sent);
    t.unread = unread > 0;
    // Counted in segments, while outstanding is in bytes and includes what was never sent.
    // Outstanding above zero with none in flight therefore means that bytes wait and none is on
    // the wire, which is when ws_peer_watch calls tcp_push_waiting.
    t.in_flight = info.known.tcpi_unacked;
    t.retransmits = info.known.tcpi_retransmits;
    t.probes = info.known.tcpi_probes;
    // The kernel's own timeout for the round trip: the smoothed time plus
    // four times its variation, never under 200 ms (both in microseconds).
    const std::uint64_t rto_us = std::max<std::uint64_t>(
        200'000, std::uint64_t{info.known.tcpi_rtt} + 4 * std::uint64_t{info.known.tcpi_rttvar});
    // Worked out afresh because tcpi_rto, read next, grows with each failed retransmission. A
    // round trip of 300 ms varying by 50 ms gives 500 ms here; one of 40 ms varying by 10 ms gives
    // 80, raised to 200.
    t.base_rto = std::chrono::milliseconds(rto_us / 1000);
    t.rto = std::chrono::milliseconds(info.known.tcpi_rto / 1000);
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

void peer_link_reset(std::string_view tag, boost::asio::ip::tcp::socket& socket, const ResetSeen& seen) {
    auto secs = [](std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); };
    if (seen.by_echo)
        logf(tag,
             "{} answers on the network again after {:.1f} s, but this PC's next try on its connection is {:.1f} s "
             "away: its connection is reset so that it connects again",
             peer_named(socket), secs(seen.stuck), secs(seen.next_try));
    else
        logf(tag,
             "{} is reachable again after {:.1f} s, but a ping that reached it has had no answer for {:.1f} s (what "
             "it sent while away waits on its own retransmissions): its connection is reset so that it connects again",
             peer_named(socket), secs(seen.stuck), secs(seen.unanswered));
    // A zero linger makes the close send a reset at once rather than a FIN
    // behind whatever still waits to go.
    const linger reset{1, 0};
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // No shutdown comes first, unlike in peer_link_gone: it would start an orderly close with a
    // FIN, where a reset is wanted.
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Takes the name ready-made, since a connection the system has ended no longer has a remote
// endpoint to ask for; ws_peer_watch notes it at its start.
void peer_link_broke(std::string_view tag, std::string_view peer) {
    logf(tag, "the connection to {} broke off: the network carried nothing of it for too long; the phone learns it "
              "at its next word and connects again", peer);
}

void peer_echo_refused(std::string_view tag) {
    static std::atomic<bool> told{false};
    // The exchange lets exactly one caller through, even when several watches get here at once on
    // different threads.
    if (told.exchange(true)) return;
    logf(tag, "this system lets the host neither cap its retransmissions to phones (a kernel before 6.15) nor send "
              "them an echo request (net.ipv4.ping_group_range): a phone back from a long dropout is served when "
              "TCP's own retransmissions find it");
}

EchoProbe::~EchoProbe() { close(); }

void EchoProbe::close() {
    // Resetting fd_ makes a second close harmless and has the next send open a new socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool EchoProbe::send(const boost::asio::ip::address& to) {
    boost::asio::ip::address a = to;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    // While the socket is open, requests go to the address it was connected to, whatever `to`
    // says; another address needs a close first.
    if (fd_ < 0) {
        v6_ = a.is_v6();
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       v6_ ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
        if (fd_ < 0) return false;
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (v6_) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&addr);
            s6->sin6_family = AF_INET6;
            const auto bytes = a.to_v6().to_bytes();
            std::memcpy(&s6->sin6_addr, bytes.data(), bytes.size());
            // A link-local address is only meaningful together with its interface, which the scope
            // carries.
            s6->sin6_scope_id = a.to_v6().scope_id();
            len = sizeof *s6;
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&addr);
            s4->sin_family = AF_INET;
            const auto bytes = a.to_v4().to_bytes();
            std::memcpy(&s4->sin_addr, bytes.data(), bytes.size());
            len = sizeof *s4;
        }
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            close();
            return false;
        }
    }
    // Type, code, checksum (the kernel's), identifier (the kernel's: the
    // socket's own), sequence number.
    std::uint8_t request[8] = {static_cast<std::uint8_t>(v6_ ? 128 : 8), 0, 0, 0, 0, 0, 0, 0};
    ++seq_;
    // High byte first, as on the network: 258 goes out as 1, 2. The counter wraps to 0 after
    // 65,535, and answered does not compare it.
    request[6] = static_cast<std::uint8_t>(seq_ >> 8);
    request[7] = static_cast<std::uint8_t>(seq_ & 0xff);
    // A send the network refuses now (no route while the link is down) is
    // tried again at the next turn.
    (void)::send(fd_, request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Tells that the system allows echo requests, not that this one left.
    return true;
}

bool EchoProbe::answered() {
    if (fd_ < 0) return false;
    bool any = false;
    std::uint8_t reply[64];
    // Reads on past the first answer so that old ones do not count at a later call, but at most 64
    // times, so that a flood cannot hold the calling thread.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            continue;  // an error the network reported (unreachable): read the next
        }
        // An echo reply is type 129 in ICMPv6 and 0 in ICMP for IPv4. The length check matters
        // because an empty datagram would leave an earlier reply's type in the buffer.
        if (n >= 1 && reply[0] == (v6_ ? 129 : 0)) any = true;
    }
    return any;
}

}  // namespace morvik
