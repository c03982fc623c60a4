// Name lookups run side by side: a name found at once ("localhost", from the
// hosts file) never waits behind names the name server does not answer, a
// waiter keeps to its own limit and stops when told, and a slow name asked
// over and over takes one thread, not one per ask. The slow cases run inside
// namespaces of their own, where the name server the system asks
// (127.0.0.1:53) takes every question and answers none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "net/name_lookup.hpp"
#include "support/net_namespace.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using LookupClock = std::chrono::steady_clock;

constexpr const char* kLookupInside = "MORVIK_NAME_LOOKUP_NAMESPACE";
// What the name server is given per question inside (the resolv.conf timeout).
constexpr int kLookupServerSeconds = 3;

long lookup_ms_since(LookupClock::time_point began) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(LookupClock::now() - began).count());
}

bool lookup_holds(const net::LookupResult& r, std::string_view address, uint16_t port) {
    if (!r) return false;
    for (const net::LookupFound& f : *r)
        if (f.address.to_string() == address && f.port == port) return true;
    return false;
}

TEST(NameLookup, AnswersAsTheSystemDoes) {
    run_async([]() -> asio::awaitable<void> {
        // A numeric address and port as they stand.
        auto numeric_op = net::name_lookup(net::LookupAsk{"192.0.2.7", "8080"});
        net::LookupResult numeric = co_await std::move(numeric_op);
        EXPECT_TRUE(numeric && numeric->size() == 1u);
        EXPECT_TRUE(lookup_holds(numeric, "192.0.2.7", 8080));

        // A name from the hosts file, with its port.
        auto local_op = net::name_lookup(net::LookupAsk{"localhost", "9002"});
        net::LookupResult local = co_await std::move(local_op);
        EXPECT_TRUE(lookup_holds(local, "127.0.0.1", 9002));

        // Addresses to listen on, for an empty host.
        net::LookupAsk any{"", "0"};
        any.passive = true;
        auto any_op = net::name_lookup(std::move(any));
        net::LookupResult every = co_await std::move(any_op);
        EXPECT_TRUE(every && !every->empty());
        if (every) {
            for (const net::LookupFound& f : *every) {
                EXPECT_TRUE(f.address.is_unspecified()) << f.address.to_string();
            }
        }

        // IPv4 only: an IPv6 address has none.
        net::LookupAsk v6{"::1", "0"};
        v6.v4_only = true;
        v6.datagram = true;
        auto v6_op = net::name_lookup(std::move(v6));
        net::LookupResult none = co_await std::move(v6_op);
        EXPECT_FALSE(none);

        // A service that is not one.
        auto bad_op = net::name_lookup(net::LookupAsk{"localhost", "no-such-service-here"});
        net::LookupResult bad = co_await std::move(bad_op);
        EXPECT_FALSE(bad);
        if (!bad) {
            EXPECT_EQ(bad.error(), asio::error::service_not_found);
        }

        // Stopped before it began.
        auto stop = std::make_shared<net::NameLookupStop>();
        stop->stop();
        auto stopped_op = net::name_lookup(net::LookupAsk{"localhost", "80"}, net::kNameLookupLimit, stop);
        net::LookupResult stopped = co_await std::move(stopped_op);
        EXPECT_FALSE(stopped);
        if (!stopped) {
            EXPECT_EQ(stopped.error(), asio::error::operation_aborted);
        }
    }());
}

TEST(NameLookupBesideSlowNames, InANamespace) {
    if (test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "the inner run looks names up";
    TempDir tmp;
    test::name_server_rerun_expect(kLookupInside, "NameLookupInside.*", tmp.path(), kLookupServerSeconds);
}

struct SlowLookups {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
};

asio::awaitable<void> lookup_slow_name(std::string host, std::shared_ptr<SlowLookups> slow) {
    auto op = net::name_lookup(net::LookupAsk{std::move(host), "80"});
    net::LookupResult r = co_await std::move(op);
    if (!r) slow->failed.fetch_add(1);
    slow->done.fetch_add(1);
}

// Eight names the name server never answers are asked first; "localhost"
// asked after them is found at once, while all eight are still waited for,
// and the eight end together, each in about the name server's own time.
TEST(NameLookupInside, LocalhostDoesNotWaitForSlowNames) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        const auto began = LookupClock::now();
        for (int i = 0; i < 8; ++i) asio::co_spawn(ex, lookup_slow_name(fmt::format("far{}.example", i), slow), asio::detached);
        auto settle = async_sleep(200ms);
        co_await std::move(settle);

        const auto asked = LookupClock::now();
        auto local_op = net::name_lookup(net::LookupAsk{"localhost", "9002"});
        net::LookupResult local = co_await std::move(local_op);
        const long local_ms = lookup_ms_since(asked);
        EXPECT_TRUE(lookup_holds(local, "127.0.0.1", 9002));
        EXPECT_LT(local_ms, 500) << "localhost waited behind the slow names";
        EXPECT_EQ(slow->done.load(), 0) << "a slow name was answered: the name server is not silent";

        while (slow->done.load() < 8 && lookup_ms_since(began) < 30'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
        EXPECT_EQ(slow->failed.load(), 8);
        // One after another they would take eight times the name server's time.
        EXPECT_LT(lookup_ms_since(began), 3 * kLookupServerSeconds * 1000);
    }());
}

// A waiter gives up at its own limit, or at once when stopped, however long
// the name server takes.
TEST(NameLookupInside, OwnLimitAndStop) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto began = LookupClock::now();
        auto limited_op = net::name_lookup(net::LookupAsk{"limited.example", "80"}, 300ms);
        net::LookupResult limited = co_await std::move(limited_op);
        long took = lookup_ms_since(began);
        EXPECT_FALSE(limited);
        if (!limited) {
            EXPECT_EQ(limited.error(), asio::error::host_not_found_try_again);
        }
        EXPECT_GE(took, 290);
        EXPECT_LT(took, 1000);

        auto stop = std::make_shared<net::NameLookupStop>();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](std::shared_ptr<net::NameLookupStop> stop) -> asio::awaitable<void> {
                auto pause = async_sleep(150ms);
                co_await std::move(pause);
                stop->stop();
            }(stop),
            asio::detached);
        began = LookupClock::now();
        auto stopped_op = net::name_lookup(net::LookupAsk{"stopped.example", "80"}, net::kNameLookupLimit, stop);
        net::LookupResult stopped = co_await std::move(stopped_op);
        took = lookup_ms_since(began);
        EXPECT_FALSE(stopped);
        if (!stopped) {
            EXPECT_EQ(stopped.error(), asio::error::operation_aborted);
        }
        EXPECT_LT(took, 1000);
    }());
}

// A slow name asked far more often than there are lookup threads (a peer
// polled every half second, its waiters giving up meanwhile) shares one
// question: a name asked after it is still found at once.
TEST(NameLookupInside, ASlowNameAskedOftenTakesOneThread) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        for (std::size_t i = 0; i < 2 * net::kNameLookupThreads; ++i)
            asio::co_spawn(ex, lookup_slow_name("polled.example", slow), asio::detached);
        auto settle = async_sleep(200ms);
        co_await std::move(settle);
        const auto asked = LookupClock::now();
        auto local_op = net::name_lookup(net::LookupAsk{"localhost", "80"});
        net::LookupResult local = co_await std::move(local_op);
        EXPECT_TRUE(lookup_holds(local, "127.0.0.1", 80));
        EXPECT_LT(lookup_ms_since(asked), 500);
        const auto began = LookupClock::now();
        while (slow->done.load() < int(2 * net::kNameLookupThreads) && lookup_ms_since(began) < 30'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
        EXPECT_EQ(slow->failed.load(), int(2 * net::kNameLookupThreads));
    }());
}

}  // namespace
}  // namespace morvik
