#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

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
    c.links = {{0x7F000000u, 0xFF000000u}};  // 127.0.0.0/8 stands in for the LAN
    return c;
}

// Sends one query with `questions` from `source` and reads the answer (none within 1 s).
std::optional<DnsMessage> ask_from(const std::string& source, std::uint16_t port, const std::vector<DnsQuestion>& questions,
                                   std::string* raw = nullptr) {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address_v4(source), 0));
    timeval tv{1, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto bytes = dns_write(0x4242, 0, questions, {}, {});
    EXPECT_TRUE(bytes.has_value());
    s.send_to(asio::buffer(*bytes), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    std::array<char, 9000> buf{};
    ssize_t got = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (got <= 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(got);
    if (raw) raw->assign(buf.data(), n);
    return dns_read(std::string_view(buf.data(), n));
}

DnsQuestion question(DnsName name, std::uint16_t type) {
    DnsQuestion q;
    q.name = std::move(name);
    q.type = type;
    q.klass = dns::kClassIn;
    return q;
}

// Sends one query from an ephemeral port and reads the answer (none within 1 s).
std::optional<DnsMessage> mdns_ask(std::uint16_t port, const DnsName& name, std::uint16_t type, std::string* raw = nullptr) {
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
    auto reply = mdns_ask(port, {"_morvik", "_tcp", "local"}, dns::kPtr, &raw);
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
    auto a = mdns_ask(port, {"MORVIK-0123456789AB", "local"}, dns::kA);
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(find(*a, dns::kA), nullptr);
    EXPECT_FALSE(mdns_ask(port, {"_other", "_tcp", "local"}, dns::kPtr).has_value());

    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    mdns_stop(std::move(*handle));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1300));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(mdns_ask(port, {"_morvik", "_tcp", "local"}, dns::kPtr).has_value());
}

TEST(Mdns, OnlyTheHostsOwnNetworksAreAnswered) {
    MdnsResponderConfig config = loopback();
    config.links = {{0x7F000001u, 0xFFFFFFFFu}};  // 127.0.0.1 alone is "the LAN"
    auto handle = mdns_advertise("Studio PC", kFp, 9443, {"10.0.0.7"}, config);
    ASSERT_TRUE(handle.has_value());
    const std::uint16_t port = handle->responder->bound_port();
    const std::vector<DnsQuestion> ptr = {question({"_morvik", "_tcp", "local"}, dns::kPtr)};
    EXPECT_FALSE(ask_from("127.0.0.2", port, ptr).has_value());  // off every LAN: nothing
    EXPECT_TRUE(ask_from("127.0.0.1", port, ptr).has_value());
    mdns_stop(std::move(*handle));
}

TEST(Mdns, ManyQuestionsGetEachRecordOnceInACompressedAnswer) {
    auto handle = mdns_advertise("Studio PC", kFp, 9443, {"10.0.0.7"}, loopback());
    ASSERT_TRUE(handle.has_value());
    const std::uint16_t port = handle->responder->bound_port();
    std::vector<DnsQuestion> many(250, question({"_morvik", "_tcp", "local"}, dns::kPtr));
    many.push_back(question({"_other", "_tcp", "local"}, dns::kPtr));
    std::string query_bytes = dns_write(0x4242, 0, many, {}, {}).value();
    std::string raw;
    auto reply = ask_from("127.0.0.1", port, many, &raw);
    ASSERT_TRUE(reply.has_value());
    // The question answered comes back once; the one not answered not at all.
    ASSERT_EQ(reply->questions.size(), 1u);
    EXPECT_EQ(reply->questions[0].name, (DnsName{"_morvik", "_tcp", "local"}));
    std::set<std::pair<std::uint16_t, std::string>> seen;
    for (const auto& r : reply->answers) EXPECT_TRUE(seen.insert({r.type, dns_name_text(r.name) + r.rdata}).second);
    EXPECT_EQ(std::count_if(reply->answers.begin(), reply->answers.end(), [](const DnsRecord& r) { return r.type == dns::kPtr; }),
              1);
    // Names are compressed: the service name is written out once.
    std::size_t whole = 0;
    for (std::size_t at = raw.find("_morvik"); at != std::string::npos; at = raw.find("_morvik", at + 1)) ++whole;
    EXPECT_EQ(whole, 1u);
    EXPECT_LT(raw.size(), 300u);
    EXPECT_LT(raw.size(), query_bytes.size());
    mdns_stop(std::move(*handle));
}

TEST(DnsMessage, CompressedNamesReadBack) {
    DnsRecord ptr;
    ptr.name = {"_morvik", "_tcp", "local"};
    ptr.type = dns::kPtr;
    ptr.rdata = dns_rdata_ptr({"Desk", "_morvik", "_tcp", "LOCAL"}).value();
    DnsRecord srv;
    srv.name = {"Desk", "_morvik", "_tcp", "local"};
    srv.type = dns::kSrv;
    srv.rdata = dns_rdata_srv(9010, {"morvik-1", "local"}).value();
    std::string raw = dns_write(7, 0x8400, {question({"_morvik", "_tcp", "local"}, dns::kPtr)}, {ptr, srv}, {}).value();
    auto back = dns_read(raw);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->answers.size(), 2u);
    EXPECT_EQ(back->answers[1].name, srv.name);
    EXPECT_TRUE(dns_name_equal(*dns_read_name_at(raw, back->answers[0].rdata_offset), {"Desk", "_morvik", "_tcp", "local"}));
    EXPECT_EQ(*dns_read_name_at(raw, back->answers[1].rdata_offset + 6), (DnsName{"morvik-1", "local"}));
    EXPECT_LT(raw.size(), 100u);  // 156 bytes with every name written whole
}

// A label may hold a dot: compression must never take the one label "a.b"
// for the name "a", "b" or the other way round. Each case writes `first` as a
// question, then `second` as an owner name, then `first` as an owner name
// pointing (PTR) at `second`.
TEST(DnsMessage, LabelsHoldingDotsReadBackAsWritten) {
    struct Case {
        DnsName first, second;
    };
    const std::vector<Case> cases = {
        {{"a.b"}, {"a", "b"}},
        {{"a", "b"}, {"a.b"}},
        {{"x", "a.b", "local"}, {"x.a", "b", "local"}},
        // The host's own instance records, after a question that splits the
        // instance at its dot.
        {{"Desk", "2", "_morvik", "_tcp", "local"}, {"Desk.2", "_morvik", "_tcp", "local"}},
        {{"Desk.2", "_morvik", "_tcp", "local"}, {"Desk", "2", "_morvik", "_tcp", "local"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dns_name_text(c.first) + " then " + dns_name_text(c.second));
        DnsRecord addr;
        addr.name = c.second;
        addr.type = dns::kA;
        addr.rdata = std::string("\x0A\0\0\x07", 4);
        DnsRecord ptr;
        ptr.name = c.first;
        ptr.type = dns::kPtr;
        ptr.rdata = dns_rdata_ptr(c.second).value();
        const std::string raw = dns_write(1, 0x8400, {question(c.first, dns::kSrv)}, {addr, ptr}, {}).value();
        auto back = dns_read(raw);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->questions.size(), 1u);
        ASSERT_EQ(back->answers.size(), 2u);
        EXPECT_EQ(back->questions[0].name, c.first);
        EXPECT_EQ(back->answers[0].name, c.second);
        EXPECT_EQ(back->answers[1].name, c.first);
        EXPECT_EQ(dns_read_name_at(raw, back->answers[1].rdata_offset), c.second);
        // A suffix of whole labels that both share is still written once.
        if (c.first.back() == "local") {
            const std::string local("\x05local", 6);
            EXPECT_EQ(raw.find(local), raw.rfind(local));
        }
    }
}

TEST(Mdns, InstanceNamesWithDotsAndBackslashesAreEscaped) {
    auto handle = mdns_advertise("Desk.2 \\ home", kFp, 9010, {"10.0.0.7"}, loopback());
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->full_name, "Desk\\.2 \\\\ home._morvik._tcp.local.");
    std::string raw;
    auto reply = mdns_ask(handle->responder->bound_port(), {"_morvik", "_tcp", "local"}, dns::kPtr, &raw);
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
