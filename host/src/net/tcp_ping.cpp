/*
 * Measures one connect by running the tries under a single time limit, shared by all the
 * addresses, and reading a steady clock before and after. The loop stops at the first address that
 * accepts and closes that socket at once; a failed one only moves it on.
 */
#include "net/tcp_ping.hpp"

#include "net/attempt.hpp"
#include "net/tcp_open.hpp"

namespace morvik {

namespace {

asio::awaitable<bool> connect_once(std::vector<std::string> addresses, std::string port,
                                   std::shared_ptr<net::AttemptAbort> abort) {
    net::CloserScope closer(abort);
    for (std::string& address : addresses) {
        auto tcp_open_op = net::tcp_open(std::move(address), port, closer);
        auto opened = co_await std::move(tcp_open_op);
        if (!opened) continue;
        boost::system::error_code ec;
        opened->close(ec);
        co_return true;
    }
    co_return false;
}

}  // namespace

asio::awaitable<std::optional<uint64_t>> tcp_connect_ms(std::string host, uint16_t port,
                                                        std::chrono::steady_clock::duration limit,
                                                        std::vector<std::string> addresses) {
    auto began = std::chrono::steady_clock::now();
    if (addresses.empty()) addresses.push_back(std::move(host));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto run_within_op =
        net::run_within(strand, abort, limit, connect_once(std::move(addresses), std::to_string(port), abort));
    auto connected = co_await std::move(run_within_op);
    // Outer none means the limit passed, inner false that no address took the connection.
    if (!connected || !*connected) co_return std::nullopt;
    // Rounded down: 1.9 ms gives 1, and less than a millisecond gives 0, which still means
    // connected.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    co_return uint64_t(took.count());
}

}  // namespace morvik
