// The sockets the host listens on, accepts and connects are close-on-exec
// (anything exec'd from the host must not keep them), and a connection tries
// each address in turn; on real loopback sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/socket_open.hpp"
#include "net/tcp_listen.hpp"
#include "net/tcp_open.hpp"
#include "support/run_async.hpp"

namespace morvik {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool cloexec_flag_set(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A loopback port that is bound but never listens: a connection to it is
// refused, and no one else takes the port while the test holds it.
struct RefusingPort {
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("no loopback port to refuse on");
        endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(at.sin_port));
    }
    ~RefusingPort() { ::close(fd); }
    int fd = -1;
    tcp::endpoint endpoint;
};

struct Opened {
    bool listener = false, connected = false, accepted = false, udp = false;
    error_code connect_error;
};

asio::awaitable<Opened> listen_connect_accept(tcp::endpoint refused) {
    auto ex = co_await asio::this_coro::executor;
    Opened out;
    auto listen_op = tcp_listen("127.0.0.1:0");
    auto listening = co_await std::move(listen_op);
    if (!listening) throw std::runtime_error(listening.error().message());
    out.listener = cloexec_flag_set(listening->native_handle());

    // The refusing address first: the connection goes on to the next one,
    // on a socket opened afresh.
    tcp::socket client(ex);
    auto connect_op = net::tcp_connect(client, {refused, listening->local_endpoint()});
    out.connect_error = co_await std::move(connect_op);
    out.connected = client.is_open() && cloexec_flag_set(client.native_handle());
    if (out.connect_error) co_return out;  // nothing to accept

    auto accept_op = listening->async_accept(asio::as_tuple(asio::use_awaitable));
    auto [aec, peer] = co_await std::move(accept_op);
    if (aec) throw std::runtime_error(aec.message());
    AcceptFailures("test", "accept failed").accepted(peer);
    out.accepted = cloexec_flag_set(peer.native_handle());

    asio::ip::udp::socket datagrams(ex);
    if (!open_socket(datagrams, asio::ip::udp::v4())) out.udp = cloexec_flag_set(datagrams.native_handle());
    co_return out;
}

TEST(HostSockets, ListenedAcceptedConnectedAndDatagramOnesAreCloseOnExec) {
    RefusingPort refusing;
    const Opened o = run_for_result(listen_connect_accept(refusing.endpoint));
    EXPECT_FALSE(o.connect_error) << o.connect_error.message();
    EXPECT_TRUE(o.listener);
    EXPECT_TRUE(o.connected);
    EXPECT_TRUE(o.accepted);
    EXPECT_TRUE(o.udp);
}

asio::awaitable<error_code> connect_to(std::vector<tcp::endpoint> endpoints) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto connect_op = net::tcp_connect(s, std::move(endpoints));
    co_return co_await std::move(connect_op);
}

TEST(HostSockets, AConnectionThatFindsNoPeerGivesTheLastAddressesError) {
    RefusingPort a, b;
    EXPECT_EQ(run_for_result(connect_to({a.endpoint, b.endpoint})), asio::error::connection_refused);
    EXPECT_EQ(run_for_result(connect_to({})), asio::error::not_found);
}

}  // namespace
}  // namespace morvik
