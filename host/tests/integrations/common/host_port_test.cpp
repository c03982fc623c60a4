// The host-and-port address rule of the polled applications, with each
// application's constants, and the polled handles' pieces.
#include <gtest/gtest.h>

#include <chrono>

#include "integrations/common/host_port.hpp"
#include "integrations/common/polled.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

using namespace morvik;
using namespace std::chrono_literals;

namespace {

constexpr HostPortApp kFirebot{"firebot", 7472, "Firebot's address looks like 127.0.0.1:7472",
                               "Firebot's port is a number, like 7472", true, "/api/v1", false};
constexpr HostPortApp kMixitup{"mixitup", 8911, "Mix It Up's address looks like 127.0.0.1:8911",
                               "Mix It Up's port is a number, like 8911", true, "/api/v2", false};
// Shapes the production apps take: nothing removed, and digits as a port.
constexpr HostPortApp kBare{"teamspeak", 25639, "address text", "port text", false, "", false};
constexpr HostPortApp kDigits{"reaper", 8080, "address text", "port text", true, "", true};

TEST(HostPortRule, Cases) {
    struct Case {
        const HostPortApp* app;
        const char* text;
        const char* host;  // nullptr: keeps the saved address
        // When host is nullptr and the read should succeed, this is only a non-negative filler and
        // is not compared.
        int port;          // -1: fails with the error text
        const char* error = "";
    };
    // One character past the longest host accepted; the last check below passes 253.
    const std::string too_long = std::string(254, 'h');
    const Case cases[] = {
        {&kMixitup, " http://192.168.1.20:8911/api/v2/ ", "192.168.1.20", 8911},
        {&kMixitup, "192.168.1.20", "192.168.1.20", 8911},
        {&kMixitup, "127.0.0.1:99999", nullptr, -1, "Mix It Up's port is a number, like 8911"},
        {&kMixitup, "127.0.0.1:", nullptr, -1, "Mix It Up's port is a number, like 8911"},
        {&kMixitup, "a b:8911", nullptr, -1, "Mix It Up's address looks like 127.0.0.1:8911"},
        {&kFirebot, "mediapc", "mediapc", 7472},
        {&kFirebot, "mediapc:", nullptr, -1, "Firebot's port is a number, like 7472"},
        {&kFirebot, "a b:80", nullptr, -1, "Firebot's address looks like 127.0.0.1:7472"},
        {&kFirebot, "http://http://pc:+80/api/v1/api/v1", "pc", 80},
        {&kFirebot, "pc:0", "pc", 0},
        {&kFirebot, "pc:65535", "pc", 65535},
        {&kFirebot, "pc:++1", nullptr, -1, "Firebot's port is a number, like 7472"},
        {&kFirebot, "pc:-1", nullptr, -1, "Firebot's port is a number, like 7472"},
        {&kFirebot, "pc: 1", nullptr, -1, "Firebot's port is a number, like 7472"},
        {&kFirebot, "a/b:1", nullptr, -1, "Firebot's address looks like 127.0.0.1:7472"},
        {&kFirebot, "http://", nullptr, -1, "Firebot's address looks like 127.0.0.1:7472"},
        {&kFirebot, ":80", nullptr, -1, "Firebot's address looks like 127.0.0.1:7472"},
        {&kFirebot, "pc\u00a0x", nullptr, -1, "Firebot's address looks like 127.0.0.1:7472"},  // Unicode space
        {&kFirebot, "pc\u0085x", nullptr, -1, "Firebot's address looks like 127.0.0.1:7472"},  // C1 control
        {&kFirebot, "8080", "8080", 7472},
        {&kBare, "http://pc:1", nullptr, -1, "address text"},  // nothing removed: the host holds "/"
        {&kDigits, "8081", "127.0.0.1", 8081},
        {&kDigits, "http://", nullptr, 0},
        {&kDigits, "pc/", "pc", 8080},
    };
    for (const Case& c : cases) {
        auto got = host_port_read(c.text, *c.app);
        // A read ends in one of three ways: an error, success holding no address (keep the saved
        // one), or success holding a host and port. The outer result and the inner optional are
        // therefore checked separately.
        if (c.port < 0) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message(), c.error) << c.text;
        } else if (!c.host) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_FALSE(*got) << c.text;
        } else {
            // ASSERT stops the test here, so the double dereference below never touches an empty
            // result.
            ASSERT_TRUE(got && *got) << c.text << " " << (got ? "" : got.error().message());
            EXPECT_EQ(**got, (HostPort{c.host, static_cast<uint16_t>(c.port)})) << c.text;
        }
    }
    auto big = host_port_read(too_long, kFirebot);
    EXPECT_FALSE(big);
    EXPECT_TRUE(host_port_read(std::string(253, 'h'), kFirebot));
}

TEST(PolledLists, ConnectedMeansTheLastPollSucceeded) {
    // polled_is_connected needs nothing from this handle beyond its lists member, so a local
    // struct will do.
    struct Handle {
        PolledLists<std::vector<int>> lists;
    } h;
    EXPECT_FALSE(polled_is_connected(h));
    EXPECT_TRUE(h.lists.copy().empty());
    h.lists.set(std::vector<int>{});
    EXPECT_TRUE(polled_is_connected(h));  // an empty answer still counts
    h.lists.set(std::vector<int>{1, 2});
    EXPECT_EQ(h.lists.copy(), (std::vector<int>{1, 2}));
    // nullopt stands for a failed poll: it also drops the 1 and 2 stored before, so stale items
    // are not shown as current.
    h.lists.set(std::nullopt);
    EXPECT_FALSE(polled_is_connected(h));
    EXPECT_TRUE(h.lists.copy().empty());
}

// Global so that the coroutine can count without a capture; the test zeroes it before starting.
int passes = 0;
boost::asio::awaitable<void> count_pass() {
    ++passes;
    co_return;
}

TEST(PollForever, WaitsThePeriodAfterEachPass) {
    boost::asio::io_context ioc;
    passes = 0;
    // The lambda makes a new awaitable for each pass, since one can be awaited only once. The loop
    // has no end of its own; its suspended frame goes when ioc is destroyed.
    boost::asio::co_spawn(ioc, poll_forever([] { return count_pass(); }, 100ms), boost::asio::detached);
    // Nothing has run yet, because the spawned coroutine only advances inside run_one_for, so the
    // first pass falls after this reading.
    auto start = std::chrono::steady_clock::now();
    while (passes < 3 && std::chrono::steady_clock::now() - start < 10s) ioc.run_one_for(1s);
    auto took = std::chrono::steady_clock::now() - start;
    // Exactly 3, as the loop rechecks the count after each handler and a wait separates passes. If
    // polling stalls, the 10 s bound ends the loop and this fails instead of hanging.
    EXPECT_EQ(passes, 3);
    EXPECT_GE(took, 200ms);  // passes at 0, 100 and 200 ms: the period is waited after each

}

}  // namespace
