#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "bench/dispatch.hpp"
#include "core/vault.hpp"
#include "lan/identity.hpp"
#include "lan/lan_listener.hpp"
#include "lan/pairing.hpp"
#include "support/eventually.hpp"
#include "support/hub_rig.hpp"
#include "support/idle_crowd.hpp"
#include "surface/session_table.hpp"
#include "support/phone_client.hpp"
#include "support/process.hpp"
#include "support/socket_probe.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

class LanListenerTest : public ::testing::Test {
protected:
    void start(LanLimits limits = {}) {
        vault_key_forget_for_tests();
        id = load_identity(dir.path() / "data").value();
        pairing = pairing_hub_new(id);
        auto [h, rx] = hub_with_engine_queue(ioc.get_executor());
        hub = h;
        engine_rx = std::make_unique<ChannelReceiver<EngineCommand>>(std::move(rx));
        auto tls = lan_tls_config(*id);
        ASSERT_TRUE(tls.has_value()) << tls.error().message();
        tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acc.local_endpoint().port();
        window_wake = std::make_shared<Signal>();
        window = std::make_unique<BroadcastReceiver<StateBroadcast>>(hub->surface_broadcast.subscribe(window_wake));
        asio::co_spawn(ioc, lan_accept_loop(std::move(acc), *tls, pairing, hub, request_dispatch, limits), asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    void TearDown() override {
        ioc.stop();
        for (auto& t : threads) t.join();
    }
    // The window items broadcast so far, as JSON.
    std::vector<Json> window_items() {
        std::vector<Json> out;
        for (;;) {
            auto r = window->try_receive();
            if (r.status != BroadcastStatus::value) break;
            if (auto* w = std::get_if<WindowText>(&*r.value)) out.push_back(Json::parse(*w->text));
        }
        return out;
    }
    // Waits until a pairing request waits.
    Json waiting_request() {
        for (int i = 0; i < 1000; ++i) {
            Json w = pair_waiting(*pairing);
            if (!w.is_null()) return w;
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    std::string open_offer() { return pair_begin_with(*pairing, port, {}).at("nonce").get<std::string>(); }

    TempDir dir;
    asio::io_context ioc;
    std::vector<std::thread> threads;
    IdentityHandle id;
    PairingHandle pairing;
    HubHandle hub;
    std::unique_ptr<ChannelReceiver<EngineCommand>> engine_rx;
    std::shared_ptr<Signal> window_wake;
    std::unique_ptr<BroadcastReceiver<StateBroadcast>> window;
    std::uint16_t port = 0;
};

// `openssl s_client` against the listener; `input` is sent (then the client
// waits `linger` seconds before its input ends). Everything it printed.
std::string s_client(std::uint16_t port, const std::vector<std::string>& extra, const std::string& input = "",
                     double linger = 1.0) {
    std::string args;
    for (const auto& a : extra) args += " " + a;
    std::string cmd = fmt::format("(printf '{}'; sleep {}) | openssl s_client -connect 127.0.0.1:{} -quiet -no_ign_eof{} 2>&1",
                                  input, linger, port, args);
    return run_process({"/bin/sh", "-c", cmd}, 15s).out;
}

// The upgrade request and one masked text frame (mask 0), as printf text.
std::string ws_with_frame(const std::string& json) {
    std::string req =
        "GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n";
    return req + fmt::format("\\201\\{:o}\\0\\0\\0\\0", 0x80 | json.size()) + json;
}

TEST_F(LanListenerTest, RealTlsPeerIsHeldToTls13AndAClientCertificate) {
    start();
    std::string old = s_client(port, {"-tls1_2"});
    EXPECT_NE(old.find("protocol version"), std::string::npos) << old;
    EXPECT_EQ(old.find("\"hello\""), std::string::npos);

    std::string bare = s_client(port, {"-tls1_3"}, ws_with_frame(R"({"t":"register"})"));
    EXPECT_NE(bare.find("certificate required"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("\"hello\""), std::string::npos);
}

TEST_F(LanListenerTest, RealTlsPeerWithCertificateIsGreetedAndJudgedByPairing) {
    start();
    PhoneCert phone = phone_cert_new();
    auto [cert, key] = phone.write_to(dir.path());
    std::vector<std::string> with_cert = {"-cert", cert.string(), "-certform", "DER", "-key", key.string(),
                                          "-keyform", "DER"};
    std::string unpaired = s_client(port, with_cert, ws_with_frame(R"({"t":"register"})"));
    EXPECT_NE(unpaired.find(R"({"caps":["pair"],"proto":1,"t":"hello"})"), std::string::npos) << unpaired;
    EXPECT_NE(unpaired.find(R"("code":"not_paired")"), std::string::npos) << unpaired;

    ASSERT_TRUE(paired_add(*id, phone.fingerprint, "Test phone").has_value());
    std::string paired = s_client(port, with_cert, ws_with_frame(R"({"t":"register"})"));
    EXPECT_NE(paired.find(R"("t":"hello")"), std::string::npos) << paired;
    EXPECT_EQ(paired.find("not_paired"), std::string::npos) << paired;
    // The session answered the register (no second hello).
    EXPECT_EQ(paired.find("\"hello\""), paired.rfind("\"hello\"")) << paired;
}

TEST_F(LanListenerTest, UnpairedPhoneGetsOneNoticeThenClose) {
    start();
    PhoneClient phone;
    ASSERT_TRUE(phone.connect(port));
    EXPECT_EQ(phone.host_fingerprint(), id->fingerprint);
    auto hello = phone.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, (Json{{"t", "hello"}, {"proto", 1}, {"caps", {"pair"}}}));
    // The accepted socket sends at once (Nagle off).
    EXPECT_EQ(test::tcp_nodelay_of_sockets(port), std::vector<int>{1});
    ASSERT_TRUE(phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto notice = phone.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (Json{{"t", "notice"}, {"code", "not_paired"}, {"text", kNotPairedText}, {"stop", true}}));
    EXPECT_FALSE(phone.next(3s));
    EXPECT_TRUE(phone.closed(1s));
    EXPECT_TRUE(phone.got_close());
}

TEST_F(LanListenerTest, ClientWithoutCertificateNeverGetsAWebSocket) {
    start();
    PhoneClient phone;
    EXPECT_FALSE(phone.connect(port, false));
}

TEST_F(LanListenerTest, FullPairingThenRegisterOnTheSameConnection) {
    start();
    const std::string nonce = open_offer();
    PhoneClient phone;
    ASSERT_TRUE(phone.pair(port, nonce, "  Anna's\tphone  "));
    Json waiting = waiting_request();
    ASSERT_FALSE(waiting.is_null());
    const std::string sas = pair_sas(id->fingerprint, phone.cert().fingerprint, nonce);
    EXPECT_EQ(waiting, (Json{{"fp", phone.cert().fingerprint}, {"nickname", "  Anna'sphone  "}, {"sas", sas}}));
    auto items = window_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (Json{{"t", "pair_request"}, {"fp", phone.cert().fingerprint}, {"nickname", "  Anna'sphone  "},
                              {"sas", sas}}));

    ASSERT_TRUE(pair_decide(*pairing, phone.cert().fingerprint, true).value());
    auto result = phone.next();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Json{{"t", "pair_result"}, {"ok", true}, {"sas", sas}}));
    EXPECT_TRUE(is_paired(*id, phone.cert().fingerprint));
    // The session serves nothing before the phone registers, and sends no second hello.
    EXPECT_FALSE(phone.next(300ms));
    ASSERT_TRUE(phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto answer = phone.next();
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["t"], "hello");
    EXPECT_FALSE(phone.closed(200ms));
    // A phone session may only ping.
    ASSERT_TRUE(phone.send(Json{{"t", "pair_list"}, {"qid", 3}}));
    std::optional<Json> refusal;
    while ((refusal = phone.next()) && (*refusal)["t"] != "error") {
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ((*refusal)["error"], "That can only be done on the PC itself.");

    // The next visit registers at once.
    PhoneClient again(phone.cert());
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.next());
    ASSERT_TRUE(again.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto served = again.next();
    ASSERT_TRUE(served);
    EXPECT_NE((*served)["code"], "not_paired");
}

TEST_F(LanListenerTest, RefusedPairingsTellThePhoneWhy) {
    start();
    {
        // A wrong nonce does not spoil the offer for the right phone.
        const std::string nonce = open_offer();
        PhoneClient wrong;
        ASSERT_TRUE(wrong.pair(port, "0000000000000000", "W"));
        auto r = wrong.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (Json{{"t", "pair_result"}, {"ok", false}, {"error", kPairUsedText}}));
        EXPECT_TRUE(wrong.closed());

        PhoneClient denied;
        ASSERT_TRUE(denied.pair(port, nonce, "D"));
        ASSERT_FALSE(waiting_request().is_null());
        // The same code a second time is used up.
        PhoneClient late;
        ASSERT_TRUE(late.pair(port, nonce, "L"));
        auto used = late.next();
        ASSERT_TRUE(used);
        EXPECT_EQ((*used)["error"], kPairUsedText);

        ASSERT_TRUE(pair_decide(*pairing, denied.cert().fingerprint, false).value());
        auto d = denied.next();
        ASSERT_TRUE(d);
        EXPECT_EQ((*d)["error"], kPairDeniedText);
        EXPECT_EQ((*d)["sas"], pair_sas(id->fingerprint, denied.cert().fingerprint, nonce));
        EXPECT_TRUE(denied.closed());
        EXPECT_FALSE(is_paired(*id, denied.cert().fingerprint));
    }
    {
        PhoneClient superseded;
        ASSERT_TRUE(superseded.pair(port, open_offer(), "S"));
        ASSERT_FALSE(waiting_request().is_null());
        window_items();
        open_offer();  // Pair a device clicked again
        auto s = superseded.next();
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)["error"], kPairSupersededText);
        EXPECT_TRUE(window_items().empty());  // no pair_end for what the PC did itself
    }
    {
        PhoneClient leaving;
        ASSERT_TRUE(leaving.pair(port, open_offer(), "Gone"));
        ASSERT_FALSE(waiting_request().is_null());
        window_items();
    }  // the phone closes its connection
    // The host notices the closed connection in its own time: wait for it
    // generously, as the machine may be busy.
    for (int i = 0; i < 1000 && !pair_waiting(*pairing).is_null(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(pair_waiting(*pairing).is_null());
    std::vector<Json> items = window_items();
    for (int i = 0; i < 500 && items.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        items = window_items();
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["why"], "left");
    EXPECT_EQ(items[0]["nickname"], "Gone");
}

TEST_F(LanListenerTest, UndecidedPairingTimesOut) {
    LanLimits limits;
    limits.decision = 400ms;
    start(limits);
    PhoneClient phone;
    ASSERT_TRUE(phone.pair(port, open_offer(), "Slow"));
    auto r = phone.next(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], kPairTimedOutText);
    EXPECT_EQ((*r)["sas"].get<std::string>().size(), 6u);
    auto items = window_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["t"], "pair_end");
    EXPECT_EQ(items[1]["why"], "timed_out");
    EXPECT_TRUE(pair_waiting(*pairing).is_null());
    EXPECT_EQ(LanLimits{}.decision, std::chrono::seconds(120));
}

TEST_F(LanListenerTest, SilentOrStrayFirstFramesEndTheConnection) {
    start();
    {
        PhoneClient stray;
        ASSERT_TRUE(stray.connect(port));
        ASSERT_TRUE(stray.next());
        ASSERT_TRUE(stray.send(Json{{"t", "ping"}}));
        EXPECT_FALSE(stray.next(2s));
        EXPECT_TRUE(stray.closed(1s));
        EXPECT_FALSE(stray.got_close());  // dropped, no Close frame
    }
    // A phone that says nothing is dropped five seconds after the hello.
    PhoneClient silent;
    ASSERT_TRUE(silent.connect(port));
    ASSERT_TRUE(silent.next());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed(8s));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 7500ms);  // loose: a loaded machine wakes late
}

TEST_F(LanListenerTest, OversizedMessageEndsThePhoneSession) {
    start();
    PhoneClient phone;
    ASSERT_TRUE(paired_add(*id, phone.cert().fingerprint, "P").has_value());
    ASSERT_TRUE(phone.connect(port));
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(phone.send(Json{{"t", "ping"}, {"pad", std::string(kLanMessageMax, 'x')}}));
    EXPECT_TRUE(phone.closed(3s));
}

// A TCP connection to the listener from `from` (a loopback address) that
// sends nothing.
std::unique_ptr<tcp::socket> idle_from(asio::io_context& ioc, const std::string& from, std::uint16_t port) {
    auto s = std::make_unique<tcp::socket>(ioc, tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
}

// Whether the host has closed `s` (its end is read) within `limit`.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // The system's call, which keeps the time limit: 0 is the end.
    return ::recv(s.native_handle(), &c, 1, 0) == 0;
}

// The connections the host holds open on its listening port.
std::size_t held_by_host(std::uint16_t port) { return test::tcp_nodelay_of_sockets(port).size(); }

TEST_F(LanListenerTest, IdleConnectionsMakeRoomAndNeverKeepAPhoneOut) {
    LanLimits limits;
    limits.silent = limits.handshake = 60s;  // nothing here is let go for its silence
    start(limits);
    // Sixteen wait: one address's oldest first, then seven addresses
    // holding their two each, then one more.
    std::vector<std::unique_ptr<tcp::socket>> held;
    held.push_back(idle_from(ioc, "127.0.0.2", port));
    for (int a = 3; a <= 9; ++a)
        for (int i = 0; i < 2; ++i) held.push_back(idle_from(ioc, fmt::format("127.0.0.{}", a), port));
    held.push_back(idle_from(ioc, "127.0.0.10", port));
    ASSERT_TRUE(eventually([&] { return held_by_host(port) == 16; })) << held_by_host(port);

    // A newcomer from an address of its own is kept; the room is made by the
    // oldest connection of an address that holds two, not by the oldest one.
    auto newcomer = idle_from(ioc, "127.0.0.11", port);
    EXPECT_TRUE(closed_within(*held[1], 2s));
    EXPECT_FALSE(closed_within(*held[0], 200ms));
    EXPECT_FALSE(closed_within(*newcomer, 200ms));
    // A third from one address makes room with that address's own oldest.
    auto third = idle_from(ioc, "127.0.0.9", port);
    EXPECT_TRUE(closed_within(*held[13], 2s));
    EXPECT_FALSE(closed_within(*held[14], 200ms));
    EXPECT_FALSE(closed_within(*third, 200ms));
    EXPECT_FALSE(closed_within(*held[3], 200ms));
    EXPECT_EQ(held_by_host(port), 16u);

    // Ten more devices holding five each, opening again each one closed: a
    // pairing still reaches the PC and its phone goes on as a surface, and a
    // paired phone registers.
    std::vector<std::string> ten;
    for (int a = 20; a < 30; ++a) ten.push_back(fmt::format("127.0.0.{}", a));
    IdleCrowd crowd(port, ten, 5);
    ASSERT_TRUE(crowd.all_connected(10s));
    PhoneClient pairing_phone;
    ASSERT_TRUE(pairing_phone.pair(port, open_offer(), "New"));
    ASSERT_FALSE(waiting_request().is_null());
    ASSERT_TRUE(pair_decide(*pairing, pairing_phone.cert().fingerprint, true).value());
    auto result = pairing_phone.next();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], true);
    ASSERT_TRUE(pairing_phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto answer = pairing_phone.next();
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["code"], "not_paired") << answer->dump();

    PhoneClient again(pairing_phone.cert());
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.next());
    ASSERT_TRUE(again.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto served = again.next();
    ASSERT_TRUE(served);
    EXPECT_NE((*served)["code"], "not_paired") << served->dump();
    EXPECT_GT(crowd.closed_by_host(), 0);  // the crowd did meet a full room
}

// A TLS 1.3 client's first flight (its hello), as the bytes it sends.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);  // stops where it waits for the server
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Reads whatever the host sends on `s` until it has been quiet for `quiet`.
void drain(tcp::socket& s, std::chrono::milliseconds quiet) {
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(quiet).count())};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (::recv(s.native_handle(), buf, sizeof buf, 0) > 0) {
    }
}

TEST_F(LanListenerTest, ConnectionThatShowedItsHelloNeverMakesRoomForOneThatShowedNothing) {
    LanLimits limits;
    limits.silent = limits.handshake = 60s;  // nothing here is let go for its silence
    limits.room = {1, 1};
    start(limits);
    auto greeting = idle_from(ioc, "127.0.0.2", port);
    const std::string hello = client_hello();
    ASSERT_EQ(::send(greeting->native_handle(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    drain(*greeting, 500ms);  // the host's answer: the hello was read
    // Two from the same address that say nothing: the second takes the
    // first's place, never the one whose handshake is under way.
    auto first = idle_from(ioc, "127.0.0.2", port);
    auto second = idle_from(ioc, "127.0.0.2", port);
    EXPECT_TRUE(closed_within(*first, 5s));
    EXPECT_FALSE(closed_within(*greeting, 300ms));
    EXPECT_FALSE(closed_within(*second, 200ms));
}

TEST_F(LanListenerTest, PairedPhoneAndLivePairingNeedNoPlace) {
    LanLimits limits;
    limits.room = {1, 1};
    start(limits);
    PhoneClient paired;
    ASSERT_TRUE(paired_add(*id, paired.cert().fingerprint, "P").has_value());
    ASSERT_TRUE(paired.connect(port));
    ASSERT_TRUE(paired.next());  // hello; the register comes later
    auto first = idle_from(ioc, "127.0.0.2", port);
    ASSERT_TRUE(eventually([&] { return held_by_host(port) == 2; }));
    EXPECT_FALSE(closed_within(*first, 200ms));

    PhoneClient pairing_phone;  // takes the one place from the idle one
    ASSERT_TRUE(pairing_phone.pair(port, open_offer(), "New"));
    EXPECT_TRUE(closed_within(*first, 2s));
    ASSERT_FALSE(waiting_request().is_null());
    auto second = idle_from(ioc, "127.0.0.3", port);
    ASSERT_TRUE(eventually([&] { return held_by_host(port) == 3; }));

    ASSERT_TRUE(paired.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto served = paired.next();
    ASSERT_TRUE(served);
    EXPECT_NE((*served)["code"], "not_paired") << served->dump();
    ASSERT_TRUE(pair_decide(*pairing, pairing_phone.cert().fingerprint, true).value());
    auto result = pairing_phone.next();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], true);
}

TEST_F(LanListenerTest, SilentConnectionIsLetGoSoonerThanAHandshakeUnderWay) {
    start();
    auto t0 = std::chrono::steady_clock::now();
    auto silent = idle_from(ioc, "127.0.0.2", port);
    auto talking = idle_from(ioc, "127.0.0.3", port);
    // The start of a TLS record, and no more of it.
    const unsigned char head[] = {0x16, 0x03, 0x01};
    ASSERT_EQ(::send(talking->native_handle(), head, sizeof head, 0), 3);
    EXPECT_TRUE(closed_within(*silent, 6s));
    auto silent_for = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(silent_for, 1900ms);
    EXPECT_LT(silent_for, 4000ms);  // loose: a loaded machine wakes late
    EXPECT_TRUE(closed_within(*talking, 6s));
    auto talking_for = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(talking_for, 4900ms);
    EXPECT_LT(talking_for, 7500ms);
}

}  // namespace
