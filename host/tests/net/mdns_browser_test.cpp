// The mDNS browser in a network namespace of its own (nothing reaches the
// machine's network): against a real mDNS peer (python3-zeroconf) and against
// a scripted responder that records every question and answers with what a
// test gives it, well-formed or not. The test runs itself again inside the
// namespace.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "net/dns_message.hpp"
#include "net/mdns_browser.hpp"
#include "support/eventually.hpp"
#include "support/net_namespace.hpp"
#include "support/process.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInside = "MORVIK_MDNS_BROWSER_NAMESPACE";

TEST(MdnsBrowser, InANamespace) {
    if (net_namespace_inside(kInside)) GTEST_SKIP() << "the inner run browses";
    if (std::optional<std::string> missing = net_namespace_missing()) GTEST_SKIP() << *missing;
    ProcessResult r = net_namespace_rerun(kInside, "MdnsBrowserInside.*", 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 6 tests"), std::string::npos) << r.out;
}

DnsName name_of(std::initializer_list<const char*> labels) { return DnsName(labels.begin(), labels.end()); }

DnsRecord record(DnsName name, std::uint16_t type, std::string rdata, std::uint32_t ttl = 120) {
    DnsRecord r;
    r.name = std::move(name);
    r.type = type;
    r.ttl = ttl;
    r.rdata = std::move(rdata);
    return r;
}

// The records of one resolvable service: pointer, service, text, address.
std::vector<DnsRecord> service_records(const char* instance, const char* type, const char* host, std::uint16_t port,
                                       std::vector<std::string> txt) {
    const DnsName t = name_of({type, "_tcp", "local"});
    DnsName full{instance};
    full.insert(full.end(), t.begin(), t.end());
    const DnsName h = name_of({host, "local"});
    return {record(t, dns::kPtr, *dns_rdata_ptr(full)), record(full, dns::kSrv, *dns_rdata_srv(port, h)),
            record(full, dns::kTxt, *dns_rdata_txt(txt)), record(h, dns::kA, std::string("\x7f\x00\x00\x01", 4))};
}

std::string response(const std::vector<DnsRecord>& answers) { return *dns_write(0, 0x8400, {}, answers, {}); }

// A responder on 127.0.0.1 that answers every datagram with the scripted
// datagrams and records the questions it was asked ("_elg._tcp.local./12").
class ScriptedResponder {
public:
    explicit ScriptedResponder(std::vector<std::string> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> questions() {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    void set_script(std::vector<std::string> script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

private:
    void serve() {
        char buf[9000];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::vector<std::string> script;
            {
                std::lock_guard lock(mutex_);
                if (std::optional<DnsMessage> m = dns_read(std::string_view(buf, static_cast<size_t>(n))))
                    for (const DnsQuestion& q : m->questions)
                        questions_.push_back(dns_name_text(q.name) + "/" + std::to_string(q.type));
                script = script_;
            }
            for (const std::string& d : script)
                ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> script_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

std::unique_ptr<MdnsBrowser> start_at(std::uint16_t port, MdnsQueryPace pace = {}) {
    Result<std::unique_ptr<MdnsBrowser>> b = mdns_browser_start({"127.0.0.1", port}, pace);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? std::move(*b) : nullptr;
}

// The real peer on the real group and port, at the production query pace.
TEST(MdnsBrowserInside, ResolvesTheThreeLightTypesFromARealPeer) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::unique_ptr<RunningProcess> peer = mdns_light_peer_start();
    ASSERT_TRUE(peer) << "the mDNS peer did not start";
    Result<std::unique_ptr<MdnsBrowser>> b = mdns_browser_start(MdnsBrowserPlace{});
    ASSERT_TRUE(b) << b.error().message();
    const std::vector<std::string> types{"_elg._tcp.local.", "_hue._tcp.local.", "_nanoleafapi._tcp.local."};
    for (const std::string& t : types) ASSERT_TRUE((*b)->browse(t));
    std::map<std::string, MdnsResolved> seen;
    EXPECT_TRUE(eventually(
        [&] {
            for (const std::string& t : types)
                while (std::optional<MdnsResolved> e = (*b)->next_event(t)) seen.emplace(t, *e);
            return seen.size() == 3;
        },
        10s));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["_elg._tcp.local."].full_name, "Key Light Air._elg._tcp.local.");
    EXPECT_EQ(seen["_elg._tcp.local."].port, 9123);
    EXPECT_EQ(seen["_elg._tcp.local."].ipv4, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(seen["_hue._tcp.local."].full_name, "Philips Hue - 123456._hue._tcp.local.");
    EXPECT_EQ(seen["_hue._tcp.local."].port, 443);
    const auto& txt = seen["_hue._tcp.local."].txt;
    EXPECT_NE(std::find(txt.begin(), txt.end(), std::pair<std::string, std::string>{"bridgeid", "001788FFFE123456"}),
              txt.end());
    EXPECT_EQ(seen["_nanoleafapi._tcp.local."].full_name, "Shapes 1A2B._nanoleafapi._tcp.local.");
    EXPECT_EQ(seen["_nanoleafapi._tcp.local."].port, 16021);
    EXPECT_TRUE((*b)->shutdown());
}

// Browsers asking the same question at the same moment (two scans at once)
// are each answered.
TEST(MdnsBrowserInside, BrowsersAskingAtOnceAreEachAnswered) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::unique_ptr<RunningProcess> peer = mdns_light_peer_start();
    ASSERT_TRUE(peer) << "the mDNS peer did not start";
    std::vector<std::unique_ptr<MdnsBrowser>> browsers;
    for (int i = 0; i < 4; ++i) {
        Result<std::unique_ptr<MdnsBrowser>> b = mdns_browser_start(MdnsBrowserPlace{});
        ASSERT_TRUE(b) << b.error().message();
        browsers.push_back(std::move(*b));
    }
    for (auto& b : browsers) ASSERT_TRUE(b->browse("_elg._tcp.local."));
    std::vector<bool> resolved(browsers.size(), false);
    EXPECT_TRUE(eventually(
        [&] {
            for (std::size_t i = 0; i < browsers.size(); ++i)
                if (browsers[i]->next_event("_elg._tcp.local.")) resolved[i] = true;
            return std::all_of(resolved.begin(), resolved.end(), [](bool r) { return r; });
        },
        10s));
    EXPECT_EQ(resolved, std::vector<bool>(browsers.size(), true));
}

// After a stop the type is no longer asked for and nothing queues for it,
// although answers for it keep coming; another browse goes on.
TEST(MdnsBrowserInside, StopEndsBrowsing) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::vector<DnsRecord> all = service_records("Key", "_elg", "key", 9123, {"mf=Elgato"});
    for (DnsRecord& r : service_records("Bridge", "_hue", "bridge", 443, {"bridgeid=ABC"})) all.push_back(r);
    ScriptedResponder peer({response(all)});
    auto b = start_at(peer.port(), {100ms, 100ms});
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->browse("_elg._tcp.local."));
    ASSERT_TRUE(b->browse("_hue._tcp.local."));
    std::optional<MdnsResolved> first;
    ASSERT_TRUE(eventually([&] { return (first = b->next_event("_hue._tcp.local.")).has_value(); }, 10s));
    EXPECT_EQ(first->txt, (std::vector<std::pair<std::string, std::string>>{{"bridgeid", "ABC"}}));
    ASSERT_TRUE(b->stop_browse("_elg._tcp.local."));
    const std::size_t asked = peer.questions().size();
    // Several more rounds of questions and answers.
    ASSERT_TRUE(eventually([&] { return peer.questions().size() >= asked + 3; }, 10s));
    EXPECT_FALSE(b->next_event("_elg._tcp.local."));
    const std::vector<std::string> q = peer.questions();
    for (std::size_t i = asked; i < q.size(); ++i) EXPECT_NE(q[i], "_elg._tcp.local./12");
    EXPECT_NE(std::find(q.begin() + static_cast<std::ptrdiff_t>(asked), q.end(), "_hue._tcp.local./12"), q.end());
    // One event per resolved service, not one per answer.
    EXPECT_FALSE(b->next_event("_hue._tcp.local."));
    EXPECT_FALSE(b->stop_browse("_elg._tcp.local."));
    EXPECT_TRUE(b->shutdown());
}

TEST(MdnsBrowserInside, ShutDownWithEventsPending) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::vector<DnsRecord> all = service_records("Key", "_elg", "key", 9123, {});
    for (DnsRecord& r : service_records("Bridge", "_hue", "bridge", 443, {})) all.push_back(r);
    ScriptedResponder peer({response(all)});
    auto b = start_at(peer.port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->browse("_elg._tcp.local."));
    ASSERT_TRUE(b->browse("_hue._tcp.local."));
    // Both came in one answer: once the Hue event is there the Elgato one
    // waits in its queue.
    ASSERT_TRUE(eventually([&] { return b->next_event("_hue._tcp.local.").has_value(); }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(b->shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(b->next_event("_elg._tcp.local."));
    EXPECT_FALSE(b->browse("_elg._tcp.local."));
    EXPECT_FALSE(b->shutdown());
    b.reset();
}

// Bytes that are no DNS message, a query carrying answers, a service record
// too short to hold a port, a text record whose lengths run past its end
// and a name that points at itself are passed over; the well-formed answer
// after them resolves.
TEST(MdnsBrowserInside, AMalformedAnswerIsIgnored) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    const DnsName t = name_of({"_elg", "_tcp", "local"});
    const DnsName bad = name_of({"Bad", "_elg", "_tcp", "local"});
    std::vector<DnsRecord> broken{record(t, dns::kPtr, *dns_rdata_ptr(bad)), record(bad, dns::kSrv, std::string("\0\0\0", 3)),
                                  record(bad, dns::kTxt, "\x09short"),
                                  record(name_of({"bad", "local"}), dns::kA, std::string("\x7f\x00\x00\x01", 4))};
    // A pointer record whose data is a compression pointer to itself.
    const std::string looping =
        response({record(t, dns::kPtr, *dns_rdata_ptr(name_of({"Loop", "_elg", "_tcp", "local"})))});
    std::optional<DnsMessage> m = dns_read(looping);
    ASSERT_TRUE(m);
    const std::size_t off = m->answers[0].rdata_offset;
    std::string self_ref = looping.substr(0, off - 2) + std::string("\x00\x02", 2);
    self_ref += static_cast<char>(0xC0 | (off >> 8));
    self_ref += static_cast<char>(off & 0xff);
    std::string query_with_answers = *dns_write(0, 0, {}, service_records("Query", "_elg", "q", 1, {}), {});
    std::vector<DnsRecord> good = service_records("Good", "_elg", "good", 9123, {"mf=Elgato"});
    ScriptedResponder peer({std::string("\xff\x00garbage", 9), query_with_answers, response(broken), self_ref,
                            response(good)});
    auto b = start_at(peer.port(), {200ms, 200ms});
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->browse("_elg._tcp.local."));
    std::optional<MdnsResolved> e;
    ASSERT_TRUE(eventually([&] { return (e = b->next_event("_elg._tcp.local.")).has_value(); }, 10s));
    EXPECT_EQ(e->full_name, "Good._elg._tcp.local.");
    EXPECT_EQ(e->port, 9123);
    EXPECT_EQ(e->ipv4, std::vector<std::string>{"127.0.0.1"});
    // The broken service never resolves, however often it is asked for.
    ASSERT_TRUE(eventually([&] { return peer.questions().size() >= 8; }, 10s));
    EXPECT_FALSE(b->next_event("_elg._tcp.local."));
    // Its missing parts are asked for by name.
    const std::vector<std::string> q = peer.questions();
    EXPECT_NE(std::find(q.begin(), q.end(), "Bad._elg._tcp.local./33"), q.end());
    EXPECT_NE(std::find(q.begin(), q.end(), "Bad._elg._tcp.local./16"), q.end());
    EXPECT_TRUE(b->shutdown());
}

// Anyone on the network may announce services: a browser keeps 256 of
// them, however many come, and tells each of those once.
TEST(MdnsBrowserInside, AFloodOfServicesIsKeptToABound) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::vector<std::string> script;
    for (int d = 0; d < 16; ++d) {
        std::vector<DnsRecord> answers;
        for (int i = d * 25; i < (d + 1) * 25; ++i) {
            const std::string name = "S" + std::to_string(i), host = "h" + std::to_string(i);
            for (DnsRecord& r : service_records(name.c_str(), "_elg", host.c_str(), 9123, {"mf=Elgato"}))
                answers.push_back(std::move(r));
        }
        script.push_back(response(answers));
    }
    ScriptedResponder peer(script);
    auto b = start_at(peer.port(), {100ms, 200ms});
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->browse("_elg._tcp.local."));
    std::set<std::string> told;
    size_t events = 0;
    auto drain = [&] {
        while (std::optional<MdnsResolved> e = b->next_event("_elg._tcp.local.")) {
            told.insert(e->full_name);
            ++events;
        }
    };
    EXPECT_TRUE(eventually([&] {
        drain();
        return told.size() >= 256;
    }, 10s)) << told.size();
    // The peer keeps answering every question with all 400.
    std::this_thread::sleep_for(1s);
    drain();
    EXPECT_EQ(told.size(), 256u);
    EXPECT_EQ(events, 256u);
    EXPECT_TRUE(b->shutdown());
}

}  // namespace
