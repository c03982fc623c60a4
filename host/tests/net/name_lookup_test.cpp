// Name lookups run side by side: names this PC knows itself (a number,
// "localhost", the hosts file) are answered at once however many names the
// name server never answers are under way, those names hold no thread each,
// a name the name server answers is found beside them, ".local" names go to
// the system's name service (a waiter's limit running only once its lookup
// began), a waiter keeps to its own limit and stops when told, and the end
// answers every waiter and joins every thread. The slow cases run inside
// namespaces of their own, where the name server the system asks
// (127.0.0.1:53) answers only the names a test gives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

        // No host: loopback, or every address to listen on (above); a
        // service by its name.
        auto none_op = net::name_lookup(net::LookupAsk{"", "http"});
        net::LookupResult loop = co_await std::move(none_op);
        EXPECT_TRUE(lookup_holds(loop, "127.0.0.1", 80));
        EXPECT_TRUE(lookup_holds(loop, "::1", 80));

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

// The namespace's hosts file adds a name of the LAN (found whatever its case).
constexpr const char* kLookupHostsLines = "192.0.2.40 Studio-PC.lan studio\n";

TEST(NameLookupBesideSlowNames, InANamespace) {
    if (test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "the inner run looks names up";
    TempDir tmp;
    test::name_server_rerun_expect(kLookupInside, "NameLookupInside.*", tmp.path(), kLookupServerSeconds,
                                   kLookupHostsLines);
}

// The end is for good: it runs in a process of its own.
constexpr const char* kLookupEndInside = "MORVIK_NAME_LOOKUP_END_NAMESPACE";

TEST(NameLookupEnd, InANamespace) {
    if (test::net_namespace_inside(kLookupEndInside)) GTEST_SKIP() << "the inner run ends the lookups";
    TempDir tmp;
    test::name_server_rerun_expect(kLookupEndInside, "NameLookupEndInside.*", tmp.path(), kLookupServerSeconds);
}

struct SlowLookups {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> aborted{0};
};

asio::awaitable<void> lookup_slow_name(std::string host, std::shared_ptr<SlowLookups> slow) {
    auto op = net::name_lookup(net::LookupAsk{std::move(host), "80"});
    net::LookupResult r = co_await std::move(op);
    if (!r) slow->failed.fetch_add(1);
    if (!r && r.error() == asio::error::operation_aborted) slow->aborted.fetch_add(1);
    slow->done.fetch_add(1);
}

asio::awaitable<void> lookup_wait_for(std::shared_ptr<SlowLookups> slow, int count, LookupClock::time_point began) {
    while (slow->done.load() < count && lookup_ms_since(began) < 30'000) {
        auto tick = async_sleep(20ms);
        co_await std::move(tick);
    }
}

// The threads of this process that carry `name` now.
int lookup_threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ++n;
    }
    return n;
}

// A hundred names the name server never answers are asked first. Names this
// PC knows itself (localhost, a name of the hosts file, a number) and a name
// the name server answers are then found at once, while all hundred are still
// waited for; the hundred hold no thread, and end together in about the name
// server's own time.
TEST(NameLookupInside, KnownNamesDoNotWaitForAHundredSlowOnes) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"near.example", "127.0.0.7"}});
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        const auto began = LookupClock::now();
        for (int i = 0; i < 100; ++i)
            asio::co_spawn(ex, lookup_slow_name(fmt::format("far{}.example", i), slow), asio::detached);
        auto settle = async_sleep(300ms);
        co_await std::move(settle);
        EXPECT_EQ(lookup_threads_named("name lookup"), 0) << "a silent name holds a thread";

        const struct {
            const char* host;
            const char* address;
        } known[] = {{"localhost", "127.0.0.1"},
                     {"STUDIO-PC.lan", "192.0.2.40"},
                     {"studio", "192.0.2.40"},
                     {"192.0.2.9", "192.0.2.9"},
                     {"near.example", "127.0.0.7"}};
        for (const auto& k : known) {
            const auto asked = LookupClock::now();
            auto op = net::name_lookup(net::LookupAsk{k.host, "9002"});
            net::LookupResult r = co_await std::move(op);
            const long ms = lookup_ms_since(asked);
            EXPECT_TRUE(lookup_holds(r, k.address, 9002)) << k.host;
            EXPECT_LT(ms, 500) << k.host << " waited behind the slow names";
        }
        EXPECT_EQ(slow->done.load(), 0) << "a slow name was answered: the name server is not silent";

        auto all_op = lookup_wait_for(slow, 100, began);
        co_await std::move(all_op);
        EXPECT_EQ(slow->failed.load(), 100);
        // One batch after another they would take many times the name server's time.
        EXPECT_LT(lookup_ms_since(began), 3 * kLookupServerSeconds * 1000);
    }());
}

// ".local" names are asked of the system's name service (multicast DNS is
// found there), a thread each while it asks. With every such thread held by
// a silent name, one more waits for a free thread with its limit not yet
// running: it is found once its turn comes, after more than its own limit.
// Names this PC knows are found at once meanwhile.
TEST(NameLookupInside, LocalNamesWaitTheirTurnWithoutLosingIt) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"homeassistant.local", "127.0.0.8"}});
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        const auto began = LookupClock::now();
        for (std::size_t i = 0; i < net::kSystemLookupThreads; ++i)
            asio::co_spawn(ex, lookup_slow_name(fmt::format("box{}.local", i), slow), asio::detached);
        auto settle = async_sleep(300ms);
        co_await std::move(settle);
        EXPECT_EQ(lookup_threads_named("name lookup"), int(net::kSystemLookupThreads));

        auto local_op = net::name_lookup(net::LookupAsk{"localhost", "80"});
        net::LookupResult local = co_await std::move(local_op);
        EXPECT_TRUE(lookup_holds(local, "127.0.0.1", 80));
        EXPECT_LT(lookup_ms_since(began), 1000);

        const auto asked = LookupClock::now();
        auto ha_op = net::name_lookup(net::LookupAsk{"homeassistant.local", "8123"}, 1s);
        net::LookupResult ha = co_await std::move(ha_op);
        const long took = lookup_ms_since(asked);
        EXPECT_TRUE(lookup_holds(ha, "127.0.0.8", 8123)) << (ha ? "" : ha.error().message());
        EXPECT_GT(took, 1000) << "it did not wait for a free thread";
        EXPECT_LT(took, 2 * kLookupServerSeconds * 1000);

        auto all_op = lookup_wait_for(slow, int(net::kSystemLookupThreads), began);
        co_await std::move(all_op);
        EXPECT_EQ(slow->failed.load(), int(net::kSystemLookupThreads));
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
        auto stopped_op = net::name_lookup(net::LookupAsk{"stopped.local", "80"}, net::kNameLookupLimit, stop);
        net::LookupResult stopped = co_await std::move(stopped_op);
        took = lookup_ms_since(began);
        EXPECT_FALSE(stopped);
        if (!stopped) {
            EXPECT_EQ(stopped.error(), asio::error::operation_aborted);
        }
        EXPECT_LT(took, 1000);
    }());
}

// A slow ".local" name asked far more often than there are threads for the
// system's name service (a peer polled every half second, its waiters giving
// up meanwhile) shares one question and one thread.
TEST(NameLookupInside, ASlowNameAskedOftenTakesOneThread) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        // A name an earlier test stopped waiting for may still be asked.
        const auto quiet = LookupClock::now();
        while (lookup_threads_named("name lookup") > 0 && lookup_ms_since(quiet) < 10'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        const int asks = int(4 * net::kSystemLookupThreads);
        for (int i = 0; i < asks; ++i) asio::co_spawn(ex, lookup_slow_name("polled.local", slow), asio::detached);
        auto settle = async_sleep(200ms);
        co_await std::move(settle);
        EXPECT_EQ(lookup_threads_named("name lookup"), 1);
        const auto began = LookupClock::now();
        auto all_op = lookup_wait_for(slow, asks, began);
        co_await std::move(all_op);
        EXPECT_EQ(slow->failed.load(), asks);
    }());
}

// The end, with a hundred names under way at the name server and two at the
// system's name service: the hundred are answered operation_aborted at once,
// the two when their calls return; every thread is joined, and a name asked
// later is aborted at once (a name this PC knows is still found).
TEST(NameLookupEndInside, AnswersEveryWaiterAndJoinsEveryThread) {
    if (!test::net_namespace_inside(kLookupEndInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        for (int i = 0; i < 100; ++i)
            asio::co_spawn(ex, lookup_slow_name(fmt::format("far{}.example", i), slow), asio::detached);
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(ex, lookup_slow_name(fmt::format("box{}.local", i), slow), asio::detached);
        auto settle = async_sleep(300ms);
        co_await std::move(settle);
        EXPECT_EQ(lookup_threads_named("name server"), 1);
        EXPECT_EQ(lookup_threads_named("name lookup"), 2);

        const auto began = LookupClock::now();
        std::atomic<bool> ended{false};
        std::thread ender([&ended] {
            net::name_lookups_end();
            ended.store(true);
        });
        while (slow->aborted.load() < 100 && lookup_ms_since(began) < 5'000) {
            auto tick = async_sleep(5ms);
            co_await std::move(tick);
        }
        EXPECT_EQ(slow->aborted.load(), 100);
        EXPECT_LT(lookup_ms_since(began), 500);
        while (!ended.load() && lookup_ms_since(began) < 10'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
        ender.join();
        EXPECT_LT(lookup_ms_since(began), (kLookupServerSeconds + 1) * 1000);
        EXPECT_EQ(lookup_threads_named("name server"), 0);
        EXPECT_EQ(lookup_threads_named("name lookup"), 0);
        auto all_op = lookup_wait_for(slow, 102, began);
        co_await std::move(all_op);

        const auto asked = LookupClock::now();
        auto later_op = net::name_lookup(net::LookupAsk{"later.example", "80"});
        net::LookupResult later = co_await std::move(later_op);
        EXPECT_FALSE(later);
        if (!later) {
            EXPECT_EQ(later.error(), asio::error::operation_aborted);
        }
        auto local_op = net::name_lookup(net::LookupAsk{"localhost", "80"});
        net::LookupResult local = co_await std::move(local_op);
        EXPECT_TRUE(lookup_holds(local, "127.0.0.1", 80));
        EXPECT_LT(lookup_ms_since(asked), 100);
    }());
}

}  // namespace
}  // namespace morvik
