#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/mdns.hpp"
#include "net/dns_message.hpp"
#include "support/log_capture.hpp"

using namespace morvik;
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Loopback only, no multicast: the responder never sends to anyone but the
// sender of a query.
MdnsResponderConfig loopback() {
    MdnsResponderConfig c;
    c.bind_address = "127.0.0.1";
    c.port = 0;
    c.multicast = false;
    return c;
}

// Sends one query from an ephemeral port and reads the answer (none within 1 s).
std::optional<DnsMessage> ask(std::uint16_t port, const DnsName& name, std::uint16_t type, std::string* raw = nullptr) {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    timeval tv{1, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    DnsQuestion q;
    q.name = name;
    q.type = type;
    q.klass = dns::kClassIn;
    auto bytes = dns_write(0x4242, 0, {q}, {}, {});
    EXPECT_TRUE(bytes.has_value());
    s.send_to(asio::buffer(*bytes), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    std::array<char, 9000> buf{};
    // The system's call, which keeps the time limit (Asio's would wait on).
    ssize_t got = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (got <= 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(got);
    if (raw) raw->assign(buf.data(), n);
    return dns_read(std::string_view(buf.data(), n));
}

const DnsRecord* find(const DnsMessage& m, std::uint16_t type) {
    for (const auto& r : m.answers)
        if (r.type == type) return &r;
    return nullptr;
}

TEST(Mdns, ResponderAnswersABrowserOnLoopback) {
    auto handle = mdns_advertise("Studio PC", kFp, 9443, {"10.0.0.7", "192.168.1.20"}, loopback());
    ASSERT_TRUE(handle.has_value()) << handle.error().report();
    EXPECT_EQ(handle->full_name, "Studio PC._morvik._tcp.local.");
    EXPECT_EQ(handle->instance, "Studio PC");
    const std::uint16_t port = handle->responder->bound_port();

    std::string raw;
    auto reply = ask(port, {"_morvik", "_tcp", "local"}, dns::kPtr, &raw);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_response());
    EXPECT_EQ(reply->id, 0x4242);  // a one-shot query gets its id back
    const DnsRecord* ptr = find(*reply, dns::kPtr);
    ASSERT_NE(ptr, nullptr);
    auto target = dns_read_name_at(raw, ptr->rdata_offset);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, (DnsName{"Studio PC", "_morvik", "_tcp", "local"}));

    const DnsRecord* srv = find(*reply, dns::kSrv);
    ASSERT_NE(srv, nullptr);
    ASSERT_GE(srv->rdata.size(), 6u);
    EXPECT_EQ((std::uint8_t(srv->rdata[4]) << 8) | std::uint8_t(srv->rdata[5]), 9443);
    EXPECT_EQ(*dns_read_name_at(raw, srv->rdata_offset + 6), (DnsName{"morvik-0123456789ab", "local"}));

    const DnsRecord* txt = find(*reply, dns::kTxt);
    ASSERT_NE(txt, nullptr);
    auto entries = dns_txt_entries(txt->rdata).value();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"fp=0123456789abcdef", "nickname=Studio PC", "port=9443", "v=1"}));

    std::vector<std::string> addrs;
    for (const auto& r : reply->answers)
        if (r.type == dns::kA)
            addrs.push_back(fmt::format("{}.{}.{}.{}", std::uint8_t(r.rdata[0]), std::uint8_t(r.rdata[1]),
                                        std::uint8_t(r.rdata[2]), std::uint8_t(r.rdata[3])));
    EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.7", "192.168.1.20"}));

    // The host name answers in any case; other names get no answer at all.
    auto a = ask(port, {"MORVIK-0123456789AB", "local"}, dns::kA);
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(find(*a, dns::kA), nullptr);
    EXPECT_FALSE(ask(port, {"_other", "_tcp", "local"}, dns::kPtr).has_value());

    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    mdns_stop(std::move(*handle));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1300));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(ask(port, {"_morvik", "_tcp", "local"}, dns::kPtr).has_value());
}

TEST(Mdns, InstanceNamesWithDotsAndBackslashesAreEscaped) {
    auto handle = mdns_advertise("Desk.2 \\ home", kFp, 9010, {"10.0.0.7"}, loopback());
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->full_name, "Desk\\.2 \\\\ home._morvik._tcp.local.");
    std::string raw;
    auto reply = ask(handle->responder->bound_port(), {"_morvik", "_tcp", "local"}, dns::kPtr, &raw);
    ASSERT_TRUE(reply.has_value());
    // On the wire the instance stays one label.
    EXPECT_EQ(dns_read_name_at(raw, find(*reply, dns::kPtr)->rdata_offset)->front(), "Desk.2 \\ home");
    mdns_stop(std::move(*handle));
}

TEST(Mdns, AdvertiseErrors) {
    auto none = mdns_advertise("PC", kFp, 9010, {}, loopback());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no non-loopback IPv4 address to advertise -- is this machine on a network?");

    // 32 four-byte characters: 128 bytes, more than a label holds.
    std::string wide;
    for (int i = 0; i < 32; ++i) wide += "\xF0\x9F\x8E\x9B";
    auto long_label = mdns_advertise(wide, kFp, 9010, {"10.0.0.7"}, loopback());
    ASSERT_FALSE(long_label.has_value());
    EXPECT_EQ(long_label.error().message(), "cannot build the mDNS service record");
    EXPECT_FALSE(long_label.error().causes().empty());

    auto bad_addr = mdns_advertise("PC", kFp, 9010, {"10.0.0.300"}, loopback());
    ASSERT_FALSE(bad_addr.has_value());
    EXPECT_EQ(bad_addr.error().message(), "cannot build the mDNS service record");

    MdnsResponderConfig taken = loopback();
    taken.bind_address = "not an address";
    auto no_start = mdns_advertise("PC", kFp, 9010, {"10.0.0.7"}, taken);
    ASSERT_FALSE(no_start.has_value());
    EXPECT_EQ(no_start.error().message(), "cannot start the mDNS responder");
}

TEST(DnsMessage, ReaderRefusesLoopsAndOverruns) {
    // Header, one question whose name points at itself.
    std::string loop("\0\0\0\0\0\1\0\0\0\0\0\0\xC0\x0C\0\1\0\1", 18);
    EXPECT_FALSE(dns_read(loop));
    // A question count past the bytes.
    std::string counts("\0\0\0\0\xFF\xFF\0\0\0\0\0\0", 12);
    EXPECT_FALSE(dns_read(counts));
    // A label running past the end.
    std::string overrun("\0\0\0\0\0\1\0\0\0\0\0\0\x05" "ab", 15);
    EXPECT_FALSE(dns_read(overrun));
    // Compression jumps: 16 in one name are followed, 17 are not.
    std::string chain(12, '\0');
    chain += std::string("\x01" "a" "\0", 3);
    std::vector<std::size_t> at;
    std::size_t prev = 12;
    for (int i = 0; i < 17; ++i) {
        at.push_back(chain.size());
        chain.push_back(static_cast<char>(0xC0 | (prev >> 8)));
        chain.push_back(static_cast<char>(prev & 0xFF));
        prev = at.back();
    }
    EXPECT_EQ(dns_read_name_at(chain, at[15]), (DnsName{"a"}));
    EXPECT_FALSE(dns_read_name_at(chain, at[16]));
    // Well-formed questions read, with the QU bit.
    DnsQuestion q{{"a", "local"}, dns::kA, dns::kClassIn, true};
    auto bytes = dns_write(1, 0, {q, q}, {}, {}).value();
    auto m = dns_read(bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->questions[0].unicast_response);
    EXPECT_EQ(m->questions[1].name, (DnsName{"a", "local"}));
}

}  // namespace
