// A connection to a numeric address does not wait behind a name that is slow
// to look up. The test runs itself again inside namespaces of its own, where
// the name server the resolver asks (127.0.0.1:53) never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "net/tcp_ping.hpp"
#include "support/net_namespace.hpp"
#include "support/raw_test_server.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kInside = "MORVIK_TCP_OPEN_NAMESPACE";

TEST(TcpOpenBesideASlowLookup, InANamespace) {
    if (test::net_namespace_inside(kInside)) GTEST_SKIP() << "the inner run connects";
    TempDir tmp;
    test::name_server_rerun_expect(kInside, "TcpOpenInside.*", tmp.path(), 3);
}

struct Outcome {
    std::optional<uint64_t> local_ms;
    bool slow_done_first = false;
};

asio::awaitable<Outcome> slow_name_then_local(uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto slow_done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [slow_done]() -> asio::awaitable<void> {
            auto far_op = tcp_connect_ms("far.example.com", 80, 10s);
            co_await std::move(far_op);
            slow_done->store(true);
        },
        asio::detached);
    // The far lookup is under way before the local connection starts.
    auto sleep_op = async_sleep(200ms);
    co_await std::move(sleep_op);
    Outcome out;
    auto local_op = tcp_connect_ms("127.0.0.1", port, 10s);
    out.local_ms = co_await std::move(local_op);
    out.slow_done_first = slow_done->load();
    co_return out;
}

TEST(TcpOpenInside, ANumericAddressDoesNotWaitForTheLookup) {
    if (!test::net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    test::RawTestServer server([](test::RawConn& c) { c.wait_client_gone(); });

    Outcome out = run_for_result(slow_name_then_local(server.port()));
    ASSERT_TRUE(out.local_ms);
    EXPECT_FALSE(out.slow_done_first) << "the far lookup ended first, so nothing was shown";
    EXPECT_LT(*out.local_ms, 1000u);
}

}  // namespace
}  // namespace morvik
