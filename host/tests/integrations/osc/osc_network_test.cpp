// The OSC listener's sender filter on real addresses, in a network namespace
// of its own (nothing reaches the machine's network): one end of a veth
// pair holds private, link-local, shared and public addresses, and datagrams
// from each reach the real listener. The test runs itself again inside the
// namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "integrations/osc/client.hpp"
#include "integrations/osc/settings.hpp"
#include "support/eventually.hpp"
#include "support/net_namespace.hpp"
#include "support/process.hpp"
#include "support/state_probe.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;
using test::state_value;

constexpr const char* kInside = "MORVIK_OSC_NAMESPACE";

TEST(OscSendersOnRealAddresses, InANamespace) {
    if (std::getenv(kInside)) GTEST_SKIP() << "the inner run sends";
    test::NamespaceSetup setup;
    setup.commands =
        "ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && "
        "ip addr add 192.168.77.1/24 dev d0 && ip addr add 10.9.8.7/8 dev d0 && "
        "ip addr add 169.254.9.9/16 dev d0 && ip addr add 100.64.0.5/10 dev d0 && "
        "ip addr add 203.0.113.7/24 dev d0";
    test::namespace_rerun_expect(kInside, "OscSendersInside.*", setup, 120s);
}

// One datagram: the OSC message `address` with no arguments, sent from a
// socket bound to `from`.
void send_from(const std::string& from, const std::string& to, uint16_t port, const std::string& address) {
    std::vector<uint8_t> b(address.begin(), address.end());
    do b.push_back(0); while (b.size() % 4);
    for (char c : std::string(",\0\0\0", 4)) b.push_back(static_cast<uint8_t>(c));
    asio::io_context ioc;
    udp::socket s(ioc, udp::endpoint(asio::ip::make_address(from), 0));
    s.send_to(asio::buffer(b), udp::endpoint(asio::ip::make_address(to), port));
}

TEST(OscSendersInside, PrivateSendersAreHeardAndPublicOnesDropped) {
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::thread runner{[&] { ioc.run(); }};
    TempDir dir;
    OscPtr h = osc_new(state_handle_new());
    osc_start(h, dir.path() / "osc-in.json", ioc.get_executor());
    // The namespace is new: nothing else holds the port.
    const uint16_t port = 9000;
    ASSERT_TRUE(osc_listen_set(h, port, true));
    ASSERT_EQ(h->status.copy(), "Listening on port 9000, from this PC and your network.");

    struct Row {
        const char* from;
        const char* path;
        bool heard;
    };
    const Row rows[] = {
        {"127.0.0.1", "loopback", true},     {"192.168.77.1", "rfc1918_192", true},
        {"10.9.8.7", "rfc1918_10", true},     {"169.254.9.9", "link_local", true},
        {"100.64.0.5", "shared_cgnat", false}, {"203.0.113.7", "public", false},
    };
    for (const Row& row : rows) send_from(row.from, "192.168.77.1", port, std::string("/net/") + row.path);
    for (const Row& row : rows) {
        if (!row.heard) continue;
        EXPECT_TRUE(test::eventually(
            [&] { return state_value(h->state, std::string("osc.num.net.") + row.path) == 1; }, 20s))
            << row.from;
    }
    // Sent after the refused ones on loopback, the last datagram marks the
    // end of what the listener had to read.
    send_from("127.0.0.1", "192.168.77.1", port, "/net/last");
    ASSERT_TRUE(test::eventually([&] { return state_value(h->state, "osc.num.net.last") == 1; }, 20s));
    for (const Row& row : rows) {
        if (row.heard) continue;
        EXPECT_EQ(state_value(h->state, std::string("osc.num.net.") + row.path), "(absent)") << row.from;
        EXPECT_FALSE(h->heard.copy().contains(std::string("net.") + row.path)) << row.from;
    }

    // This PC only: the socket is on 127.0.0.1, and a private sender that
    // reaches it is dropped all the same.
    ASSERT_TRUE(osc_listen_set(h, port, false));
    ASSERT_TRUE(test::eventually([&] { return h->status.copy() == "Listening on port 9000, from this PC."; }, 20s));
    send_from("192.168.77.1", "127.0.0.1", port, "/local/private");
    send_from("127.0.0.1", "127.0.0.1", port, "/local/loopback");
    ASSERT_TRUE(test::eventually([&] { return state_value(h->state, "osc.num.local.loopback") == 1; }, 20s));
    EXPECT_EQ(state_value(h->state, "osc.num.local.private"), "(absent)");

    h->generation.fetch_add(1);
    work.reset();
    ioc.stop();
    runner.join();
}

}  // namespace
}  // namespace morvik
