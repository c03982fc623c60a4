#include "net/peer_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/ostream.h>

namespace morvik {

void tcp_unacked_limit(boost::asio::ip::tcp::socket& socket) {
    const unsigned ms = static_cast<unsigned>(std::chrono::milliseconds(kPeerUnackedMax).count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

std::optional<std::chrono::milliseconds> tcp_quiet_for(boost::asio::ip::tcp::socket& socket) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void peer_link_gone(std::string_view tag, boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    logf(tag, "{} sent nothing for {} s, not even an answer to a ping: its link is taken as gone",
         ec ? std::string("a phone") : fmt::format("the phone at {}", fmt::streamed(peer.address())),
         kPeerSilenceMax.count());
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace morvik
