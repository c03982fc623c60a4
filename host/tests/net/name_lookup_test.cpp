// Name lookups run side by side and as the system's resolver runs them:
// names this PC knows itself (a number, "localhost", every name of a hosts
// file of several MiB) are answered at once however many names the name
// server never answers are under way, those names hold no thread each, a
// name the name server answers is found beside them, a changed resolv.conf
// is used by the next question, a question lasts the system's timeout ×
// attempts, several name servers are each given the system's share of the
// timeout, the sources are asked in nsswitch.conf's order, ".local" names go
// to the system's name service (one that never answers holds no thread
// another name needs), a waiter keeps to its own limit (a wait for a free
// thread included) and stops when told, and the end answers every waiter at
// once without waiting for a call that cannot be cancelled. The slow cases
// run inside namespaces of their own, where the name server the system asks
// (127.0.0.1:53) answers only the names a test gives it.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "net/name_lookup.hpp"
#include "support/net_namespace.hpp"
#include "support/process.hpp"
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

// The namespace's hosts file is an ad-block list of 1.5 MiB with the user's
// own lines at its end: a name of the LAN (found whatever its case) and two
// names the name server answers otherwise or never.
constexpr int kLookupAdNames = 60'000;

std::string lookup_hosts_lines() {
    std::string lines;
    for (int i = 0; i < kLookupAdNames; ++i) lines += fmt::format("0.0.0.0 ad{}.tracker.example\n", i);
    lines += "192.0.2.40 Studio-PC.lan studio\n";
    lines += "127.0.0.11 pinned.test quiet.test  # the user's own\n";
    return lines;
}

TEST(NameLookupBesideSlowNames, InANamespace) {
    if (test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "the inner run looks names up";
    TempDir tmp;
    const std::string hosts = lookup_hosts_lines();
    ASSERT_GT(hosts.size(), 1536u * 1024u);
    test::name_server_rerun_expect(kLookupInside, "NameLookupInside.*", tmp.path(), kLookupServerSeconds, hosts);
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
int lookup_threads_named(const std::string& name) { return test::threads_named(::getpid(), name); }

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
// a silent name, one more waits for a free thread, and its waiter's limit
// runs while it waits: it gives up at its limit. Once a thread is free the
// name is found. Names this PC knows are found at once meanwhile.
TEST(NameLookupInside, LocalNamesWaitingForAThreadKeepTheirLimit) {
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

        auto asked = LookupClock::now();
        auto held_op = net::name_lookup(net::LookupAsk{"homeassistant.local", "8123"}, 1s);
        net::LookupResult held = co_await std::move(held_op);
        long took = lookup_ms_since(asked);
        EXPECT_FALSE(held);
        if (!held) {
            EXPECT_EQ(held.error(), asio::error::host_not_found_try_again);
        }
        EXPECT_GE(took, 950);
        EXPECT_LT(took, 1800) << "the wait for a free thread was not counted in the limit";

        auto all_op = lookup_wait_for(slow, int(net::kSystemLookupThreads), began);
        co_await std::move(all_op);
        EXPECT_EQ(slow->failed.load(), int(net::kSystemLookupThreads));
        auto found_op = net::name_lookup(net::LookupAsk{"homeassistant.local", "8123"});
        net::LookupResult found = co_await std::move(found_op);
        EXPECT_TRUE(lookup_holds(found, "127.0.0.8", 8123)) << (found ? "" : found.error().message());
    }());
}

// The hosts file's names are taken from it wherever they stand in a file of
// 1.5 MiB, before any name server is asked: one the name server answers
// otherwise, one it never answers, one of the ad-block list. A change to the
// file is seen at the next lookup, even one that keeps its size and puts its
// modification time back.
TEST(NameLookupInside, EveryNameOfABigHostsFile) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"pinned.test", "127.0.0.12"}});
    ASSERT_TRUE(names.listening());
    std::stringstream kept;
    kept << std::ifstream("/etc/hosts").rdbuf();
    const std::string text = kept.str();
    ASSERT_GT(text.size(), 1536u * 1024u);
    run_async([]() -> asio::awaitable<void> {
        const struct {
            const char* host;
            const char* address;
        } listed[] = {{"pinned.test", "127.0.0.11"},
                      {"QUIET.test", "127.0.0.11"},
                      {"ad59998.tracker.example", "0.0.0.0"},
                      {"ad0.tracker.example", "0.0.0.0"}};
        for (const auto& l : listed) {
            const auto asked = LookupClock::now();
            auto op = net::name_lookup(net::LookupAsk{l.host, "80"}, 2s);
            net::LookupResult r = co_await std::move(op);
            EXPECT_TRUE(lookup_holds(r, l.address, 80)) << l.host << ": " << (r ? "" : r.error().message());
            EXPECT_LT(lookup_ms_since(asked), 500) << l.host;
        }
    }());

    // The same size, the modification time put back: only its change time tells.
    struct stat before {};
    ASSERT_EQ(::stat("/etc/hosts", &before), 0);
    std::string changed = text;
    const auto at = changed.rfind("127.0.0.11 pinned.test");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 10, "127.0.0.13");
    std::ofstream("/etc/hosts", std::ios::binary | std::ios::trunc) << changed;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, "/etc/hosts", times, 0), 0);
    run_async([]() -> asio::awaitable<void> {
        auto op = net::name_lookup(net::LookupAsk{"quiet.test", "80"}, 2s);
        net::LookupResult r = co_await std::move(op);
        EXPECT_TRUE(lookup_holds(r, "127.0.0.13", 80)) << (r ? r->front().address.to_string() : r.error().message());
    }());
    std::ofstream("/etc/hosts", std::ios::binary | std::ios::trunc) << text;
}

// Writes the namespace's file at `path` (resolv.conf, nsswitch.conf: mounted
// over the machine's) and puts what it held back at the end of the scope.
class LookupFileSwap {
public:
    LookupFileSwap(std::string path, const std::string& text) : path_(std::move(path)) {
        std::stringstream kept;
        kept << std::ifstream(path_).rdbuf();
        kept_ = kept.str();
        std::ofstream(path_, std::ios::trunc) << text;
    }
    ~LookupFileSwap() { std::ofstream(path_, std::ios::trunc) << kept_; }
    LookupFileSwap(const LookupFileSwap&) = delete;
    LookupFileSwap& operator=(const LookupFileSwap&) = delete;

private:
    std::string path_;
    std::string kept_;
};

// The network changes while a name is asked of a name server that never
// answers: the same name asked after resolv.conf names a new server goes to
// the new one at once, rather than joining the question under way.
TEST(NameLookupInside, AChangedResolvConfAsksTheNewServer) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer old_server;
    ASSERT_TRUE(old_server.listening());
    test::AnsweringNameServer new_server(std::map<std::string, std::string>{{"svc.test", "127.0.0.9"}}, "127.0.0.2");
    ASSERT_TRUE(new_server.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto slow = std::make_shared<SlowLookups>();
        const auto began = LookupClock::now();
        asio::co_spawn(ex, lookup_slow_name("svc.test", slow), asio::detached);
        auto settle = async_sleep(200ms);
        co_await std::move(settle);
        {
            LookupFileSwap moved("/etc/resolv.conf", fmt::format("nameserver 127.0.0.2\noptions timeout:{} attempts:1\n",
                                               kLookupServerSeconds));
            const auto asked = LookupClock::now();
            auto op = net::name_lookup(net::LookupAsk{"svc.test", "80"}, 2s);
            net::LookupResult r = co_await std::move(op);
            EXPECT_TRUE(lookup_holds(r, "127.0.0.9", 80)) << (r ? "" : r.error().message());
            EXPECT_LT(lookup_ms_since(asked), 1000);
        }
        auto first_op = lookup_wait_for(slow, 1, began);
        co_await std::move(first_op);
        EXPECT_EQ(slow->failed.load(), 1) << "the question on the old server was answered";
    }());
}

// A name server that never answers: a question lasts what the system's
// resolver gives it, resolv.conf's timeout × attempts, with no try given
// longer than the one before; getaddrinfo asked beside it is the measure.
TEST(NameLookupInside, AQuestionLastsWhatTheSystemGivesIt) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    LookupFileSwap paced("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n");
    std::atomic<long> system_ms{-1};
    std::thread system([&system_ms] {
        const auto began = LookupClock::now();
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo("paced-system.test", "80", &hints, &list) == 0) ::freeaddrinfo(list);
        system_ms.store(lookup_ms_since(began));
    });
    long ours = -1;
    run_async([&ours]() -> asio::awaitable<void> {
        const auto began = LookupClock::now();
        auto op = net::name_lookup(net::LookupAsk{"paced.test", "80"}, 20s);
        net::LookupResult r = co_await std::move(op);
        ours = lookup_ms_since(began);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error(), asio::error::host_not_found_try_again);
        }
    }());
    system.join();
    EXPECT_GE(system_ms.load(), 2900);
    EXPECT_GE(ours, 2900);
    EXPECT_LT(ours, system_ms.load() + 1000) << "the system gave up after " << system_ms.load() << " ms";
}

// The system's resolver's answer for `host` beside ours: the IPv4 addresses
// (sorted, with spaces between), or "none" when there are none.
std::string lookup_v4_text(const net::LookupResult& r) {
    if (!r) return "none";
    std::vector<std::string> found;
    for (const net::LookupFound& f : *r)
        if (f.address.is_v4()) found.push_back(f.address.to_string());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty()) return "none";
    std::string out;
    for (const auto& a : found) out += (out.empty() ? "" : " ") + a;
    return out;
}

// getaddrinfo as the host's system road asks it, on the calling thread.
net::LookupResult lookup_by_system(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), "80", &hints, &list) != 0)
        return std::unexpected(boost::system::error_code(asio::error::host_not_found));
    std::vector<net::LookupFound> out;
    for (addrinfo* at = list; at != nullptr; at = at->ai_next) {
        if (at->ai_family != AF_INET) continue;
        sockaddr_in in{};
        std::memcpy(&in, at->ai_addr, sizeof in);
        out.push_back(net::LookupFound{asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), 80});
    }
    ::freeaddrinfo(list);
    return out;
}

// Two name servers that never answer before one that does: each is given
// the system resolver's share of the timeout (the first all of it, the
// second two thirds, the third four thirds), so a name the third answers is
// found when getaddrinfo finds it, and one nobody answers fails when
// getaddrinfo gives up, not after every server's whole timeout.
TEST(NameLookupInside, DeadNameServersFirstTakeTheSystemsTime) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::AnsweringNameServer dead1(std::map<std::string, std::string>{}, "127.0.0.2");
    test::AnsweringNameServer dead2(std::map<std::string, std::string>{}, "127.0.0.3");
    test::AnsweringNameServer live(std::map<std::string, std::string>{{"live.test", "127.0.0.21"}});
    ASSERT_TRUE(dead1.listening() && dead2.listening() && live.listening());
    LookupFileSwap conf("/etc/resolv.conf",
                        "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
    struct Timed {
        const char* host;
        std::atomic<long> system_ms{-1};
        std::string system;
        long ours_ms = -1;
        std::string ours;
    };
    std::array<Timed, 2> names{{{"live.test"}, {"dead.test"}}};
    std::vector<std::thread> system;
    for (Timed& t : names)
        system.emplace_back([&t] {
            const auto began = LookupClock::now();
            t.system = lookup_v4_text(lookup_by_system(t.host));
            t.system_ms.store(lookup_ms_since(began));
        });
    run_async([&names]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<int>>(0);
        const auto began = LookupClock::now();
        for (Timed& t : names)
            asio::co_spawn(
                ex,
                [](Timed* t, std::shared_ptr<std::atomic<int>> done, LookupClock::time_point began) -> asio::awaitable<void> {
                    auto op = net::name_lookup(net::LookupAsk{t->host, "80"}, 20s);
                    net::LookupResult r = co_await std::move(op);
                    t->ours_ms = lookup_ms_since(began);
                    t->ours = lookup_v4_text(r);
                    done->fetch_add(1);
                }(&t, done, began),
                asio::detached);
        while (done->load() < 2 && lookup_ms_since(began) < 20'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
    }());
    for (auto& t : system) t.join();
    EXPECT_EQ(names[0].ours, "127.0.0.21");
    EXPECT_EQ(names[0].system, "127.0.0.21");
    EXPECT_EQ(names[1].ours, "none");
    for (const Timed& t : names) {
        std::printf("[ figure   ] %s past two silent name servers (timeout:2 attempts:1): %ld ms, getaddrinfo %ld ms\n",
                    t.host, t.ours_ms, t.system_ms.load());
        EXPECT_GE(t.system_ms.load(), 2900) << t.host;
        EXPECT_GE(t.ours_ms, t.system_ms.load() - 500) << t.host << " gave up before the system did";
        EXPECT_LT(t.ours_ms, t.system_ms.load() + 500) << t.host << " took longer than the system's resolver";
    }
}

// The sources of names in nsswitch.conf's order, as getaddrinfo asks them:
// a name in the hosts file and in DNS (otherwise), one in DNS only, one in
// the hosts file only (DNS says there is none), one nowhere, and
// "localhost", under each order; each answer the system's.
TEST(NameLookupInside, TheHostsOrderOfNsswitchIsFollowed) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"pinned.test", "127.0.0.12"},
                                                                       {"dnsonly.test", "127.0.0.14"},
                                                                       {"quiet.test", ""},
                                                                       {"nowhere.test", ""},
                                                                       {"localhost", ""}});
    ASSERT_TRUE(names.listening());
    const char* orders[] = {"hosts: files dns\n",
                            "hosts: dns files\n",
                            "hosts: dns\n",
                            "hosts: files\n",
                            "hosts: files [NOTFOUND=return] dns\n",
                            "passwd: files\n",  // no hosts line: the system's default order
                            "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n"};
    const char* hosts[] = {"pinned.test", "dnsonly.test", "quiet.test", "nowhere.test", "localhost"};
    for (const char* order : orders) {
        LookupFileSwap nsswitch("/etc/nsswitch.conf", order);
        for (const char* host : hosts) {
            const std::string system = lookup_v4_text(lookup_by_system(host));
            std::string ours;
            run_async([&ours, host]() -> asio::awaitable<void> {
                auto op = net::name_lookup(net::LookupAsk{host, "80"}, 5s);
                net::LookupResult r = co_await std::move(op);
                ours = lookup_v4_text(r);
            }());
            EXPECT_EQ(ours, system) << host << " under \"" << order << "\"";
            std::printf("[ figure   ] %-62s %-13s %-11s getaddrinfo %s\n",
                        std::string(order, std::strlen(order) - 1).c_str(), host, ours.c_str(), system.c_str());
        }
    }
}

// ".local" names go to the system's name service, which multicast DNS may
// never answer for a device that is off. Twenty such names, each asked again
// as soon as its last lookup gives up (as web values poll them), never hold
// a ".local" name that answers: it is found at once, as getaddrinfo finds it.
TEST(NameLookupInside, AnAnsweringLocalNameBesideSilentOnesAskedAgain) {
    if (!test::net_namespace_inside(kLookupInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"on.local", "127.0.0.8"}});
    ASSERT_TRUE(names.listening());
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto polling = std::make_shared<std::atomic<bool>>(true);
        auto polls = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(
                ex,
                [](std::string host, std::shared_ptr<std::atomic<bool>> polling,
                   std::shared_ptr<std::atomic<int>> polls) -> asio::awaitable<void> {
                    while (polling->load()) {
                        auto op = net::name_lookup(net::LookupAsk{host, "80"}, 1s);
                        net::LookupResult r = co_await std::move(op);
                        polls->fetch_add(1);
                    }
                }(fmt::format("off{}.local", i), polling, polls),
                asio::detached);
        // Every silent name asked, some again already.
        auto settle = async_sleep(1500ms);
        co_await std::move(settle);
        EXPECT_GE(polls->load(), 20);
        for (int round = 0; round < 3; ++round) {
            const auto asked = LookupClock::now();
            auto op = net::name_lookup(net::LookupAsk{"on.local", "8123"}, 5s);
            net::LookupResult r = co_await std::move(op);
            const long ms = lookup_ms_since(asked);
            EXPECT_TRUE(lookup_holds(r, "127.0.0.8", 8123)) << (r ? "" : r.error().message());
            EXPECT_LT(ms, 500) << "on.local waited behind the silent names";
            std::printf("[ figure   ] on.local beside 20 silent .local names: %ld ms\n", ms);
            auto pause = async_sleep(700ms);
            co_await std::move(pause);
        }
        polling->store(false);
        // The pollers end with their last lookup.
        const auto ending = LookupClock::now();
        while (lookup_threads_named("name lookup") > 0 && lookup_ms_since(ending) < 10'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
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
// system's name service: every waiter is answered operation_aborted and the
// end returns at once, the name server's thread joined; the system's two
// threads, still in calls that cannot be cancelled, are not waited for and
// end by themselves once their calls return. A name asked later is aborted
// at once (a name this PC knows is still found).
TEST(NameLookupEndInside, AnswersEveryWaiterAtOnce) {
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
        while ((slow->aborted.load() < 102 || !ended.load()) && lookup_ms_since(began) < 5'000) {
            auto tick = async_sleep(5ms);
            co_await std::move(tick);
        }
        EXPECT_EQ(slow->aborted.load(), 102);
        EXPECT_TRUE(ended.load());
        EXPECT_LT(lookup_ms_since(began), 500);
        ender.join();
        EXPECT_EQ(lookup_threads_named("name server"), 0);
        EXPECT_EQ(lookup_threads_named("name lookup"), 2) << "the stop waited for the system's calls";
        // Their calls return after the name server's time, and they end.
        while (lookup_threads_named("name lookup") > 0 && lookup_ms_since(began) < 10'000) {
            auto tick = async_sleep(20ms);
            co_await std::move(tick);
        }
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
