#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "net/wsclient.hpp"
#include "platform/root_certs.hpp"
#include "support/raw_test_server.hpp"
#include "support/run_async.hpp"
#include "support/socket_probe.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

std::string upgrade_answer(const std::string& request_head) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           ws_accept_for(request_head) + "\r\n\r\n";
}

// A server frame (unmasked), payload under 126 bytes.
std::string frame(unsigned char opcode, std::string payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(payload.size());
    return f + payload;
}

std::string close_frame(uint16_t code) {
    return frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
}

// Reads one masked client frame (payload under 126 bytes) and unmasks it;
// `opcode`, when given, receives the frame's opcode.
std::string read_client_frame(RawConn& c, int* opcode = nullptr) {
    std::string h = c.read_exact(2);
    if (h.size() < 2) return {};
    if (opcode) *opcode = static_cast<unsigned char>(h[0]) & 0x0f;
    size_t n = static_cast<unsigned char>(h[1]) & 0x7f;
    std::string mask = c.read_exact(4);
    std::string data = c.read_exact(n);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
    return data;
}

// Connects and drops the connection again, all on one run time: the error,
// or none on success.
asio::awaitable<std::optional<std::string>> try_connect(std::string address, TlsConfigSource tls) {
    auto ws_connect_op = ws_connect(std::move(address), std::move(tls));
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) co_return conn.error().message();
    co_return std::nullopt;
}

std::optional<std::string> connect_error(std::string address, TlsConfigSource tls = {}) {
    return run_for_result(try_connect(std::move(address), std::move(tls)));
}

// Connects, then waits once for the next frame within `limit`.
asio::awaitable<WsRead> connect_and_read(std::string address, std::chrono::milliseconds limit,
                                         TlsConfigSource tls) {
    auto ws_connect_op = ws_connect(std::move(address), std::move(tls));
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error(conn.error().message());
    auto next_op = conn->reader.next(limit);
    co_return co_await std::move(next_op);
}

WsRead read_after_connect(std::string address, std::chrono::milliseconds limit, TlsConfigSource tls = {}) {
    return run_for_result(connect_and_read(std::move(address), limit, std::move(tls)));
}

TEST(WsClient, AddressNormalise) {
    struct Case {
        std::string typed, scheme;
        uint16_t port;
        std::string stored;
    };
    std::vector<Case> cases = {
        {"obs-pc", "ws", 4455, "ws://obs-pc:4455"},
        {"  192.168.1.5  ", "ws", 4455, "ws://192.168.1.5:4455"},
        {"WSS://host.example", "ws", 4455, "wss://host.example"},
        {"https://ha.local", "http", 8123, "https://ha.local"},
        {"HTTP://ha.local/api", "http", 8123, "http://ha.local:8123/api"},
        {"host:99/path", "ws", 4455, "ws://host:99/path"},
        {"[::1]", "ws", 8080, "ws://[::1]:8080"},
        {"[::1]:9000", "ws", 8080, "ws://[::1]:9000"},
        {"fe80::1", "ws", 8080, "ws://fe80::1"},
        {"host/api", "ws", 1, "ws://host:1/api"},
        {"", "ws", 4455, "ws://"},
        {"   ", "ws", 4455, "ws://"},
    };
    for (auto& c : cases) EXPECT_EQ(ws_address_normalise(c.typed, c.scheme, c.port), c.stored) << c.typed;
}

TEST(WsClient, AddressRefusals) {
    struct Case {
        std::string address, error;
    };
    std::vector<Case> cases = {
        {"WS://127.0.0.1:1/", "WS://127.0.0.1:1/ does not start with ws:// or wss://"},
        {"http://127.0.0.1:1/", "http://127.0.0.1:1/ does not start with ws:// or wss://"},
        {"127.0.0.1:4455", "127.0.0.1:4455 does not start with ws:// or wss://"},
        {"ws://", "ws:// is not a WebSocket address"},
        {"ws://:80/x", "ws://:80/x is not a WebSocket address"},
        {"/only/a/path", "/only/a/path is not a WebSocket address"},
        {"ws://host:99999", "ws://host:99999 is not a WebSocket address"},
        {"ws://ho st", "ws://ho st is not a WebSocket address"},
        {"1ws://host", "1ws://host is not a WebSocket address"},
    };
    for (auto& c : cases) EXPECT_EQ(connect_error(c.address), c.error);
}

asio::awaitable<std::vector<WsRead>> talk(std::string address) {
    auto ws_connect_op = ws_connect(std::move(address));
    auto opened = co_await std::move(ws_connect_op);
    if (!opened) throw std::runtime_error(opened.error().message());
    WsConnection conn = std::move(*opened);
    std::vector<WsRead> seen;
    auto send_text_op = conn.sender.send_text("from client");
    Status sent = co_await std::move(send_text_op);
    if (!sent) throw std::runtime_error(sent.error().message());
    for (;;) {
        auto next_op = conn.reader.next(2s);
        WsRead r = co_await std::move(next_op);
        seen.push_back(r);
        if (r.what != WsRead::What::message) break;
    }
    co_return seen;
}

TEST(WsClient, ExactUpgradeRequestThenFramesBothWays) {
    std::string client_text, client_pong;
    RawTestServer server([&](RawConn& c) {
        std::string head = c.read_head();
        c.send(upgrade_answer(head));
        c.send(frame(0x1, "hello"));
        c.send(frame(0x9, "p"));  // a ping: answered by the client, and shown to the reader
        // The text and the answering pong, in whichever order the client sent them.
        for (int i = 0; i < 2; ++i) {
            int opcode = 0;
            std::string data = read_client_frame(c, &opcode);
            if (opcode == 0x1) client_text = data;
            if (opcode == 0xA) client_pong = data;
        }
        c.send(close_frame(4009));
        read_client_frame(c);  // the client's answering close frame; the server then ends the TCP connection
        c.close();
    });
    std::string address = "ws://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/api/ws?x=1#frag";
    auto seen = run_for_result(talk(address));

    std::string head = server.first_received().substr(0, server.first_received().find("\r\n\r\n") + 4);
    auto key_at = head.find("Sec-WebSocket-Key: ");
    ASSERT_NE(key_at, std::string::npos) << head;
    std::string key = head.substr(key_at + 19, 24);
    EXPECT_EQ(head, "GET /api/ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                        "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(client_text, "from client");
    EXPECT_EQ(client_pong, "p");

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].message.kind, WsMessage::Kind::text);
    EXPECT_EQ(seen[0].message.data, "hello");
    EXPECT_EQ(seen[1].message.kind, WsMessage::Kind::ping);
    EXPECT_EQ(seen[2].message.kind, WsMessage::Kind::close);
    EXPECT_EQ(seen[2].message.close_code, 4009);
    EXPECT_EQ(seen[3].what, WsRead::What::ended);
}

// Sends one big text and reports TCP_NODELAY of the client's socket, looked
// at while the connection is open.
asio::awaitable<std::vector<int>> send_big(std::string address, std::uint16_t port, std::string text) {
    auto ws_connect_op = ws_connect(std::move(address));
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    std::vector<int> nodelay = tcp_nodelay_of_sockets(port, true);
    auto send_text_op = conn->sender.send_text(std::move(text));
    Status sent = co_await std::move(send_text_op);
    if (!sent) throw std::runtime_error("send: " + sent.error().message());
    auto next_op = conn->reader.next(5s);  // the server's close, once it has read the message
    co_await std::move(next_op);
    co_return nodelay;
}

TEST(WsClient, ABigMessageIsOneFrameOnASocketWithoutDelay) {
    // The heads of the frames the client sent, and the payload they carried.
    struct Head {
        bool fin;
        int opcode;
        std::uint64_t length;
    };
    std::vector<Head> heads;
    std::uint64_t carried = 0;
    RawTestServer server([&](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        while (carried < 300'000) {
            std::string h = c.read_exact(2);
            if (h.size() < 2) break;
            Head head{(static_cast<unsigned char>(h[0]) & 0x80) != 0, static_cast<unsigned char>(h[0]) & 0x0f,
                      static_cast<std::uint64_t>(static_cast<unsigned char>(h[1]) & 0x7f)};
            const std::size_t extra = head.length == 126 ? 2 : head.length == 127 ? 8 : 0;
            if (extra) {
                std::string n = c.read_exact(extra);
                head.length = 0;
                for (char b : n) head.length = (head.length << 8) | static_cast<unsigned char>(b);
            }
            c.read_exact(4);  // the mask
            if (c.read_exact(head.length).size() != head.length) break;
            carried += head.length;
            heads.push_back(head);
        }
        c.send(close_frame(1000));
        read_client_frame(c);
        c.close();
    });
    auto nodelay = run_for_result(
        send_big("ws://127.0.0.1:" + std::to_string(server.port()), server.port(), std::string(300'000, 'x')));
    EXPECT_EQ(nodelay, std::vector<int>{1});
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].fin);
    EXPECT_EQ(heads[0].opcode, 0x1);
    EXPECT_EQ(heads[0].length, 300'000u);
}

// A server frame of any length (unmasked, binary), with its index first.
std::string big_frame(std::size_t index, std::size_t size) {
    std::string f = "\x82\x7f";
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((size >> shift) & 0xff);
    std::string payload(size, 'p');
    payload[0] = static_cast<char>(index);
    return f + payload;
}

// Big messages that come faster than the reader takes them wait in TCP once
// those read weigh 32 MiB: the peer cannot make the host hold all it sends.
// Once the reader takes them, every one arrives whole and in order.
asio::awaitable<std::vector<std::string>> connect_wait_then_read(std::string address, std::atomic<int>* sent,
                                                                 int frames, int* sent_while_unread) {
    auto ws_connect_op = ws_connect(std::move(address));
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    // Until the server has stopped getting frames out.
    int seen = -1;
    for (int still = 0; still < 5 && seen < frames;) {
        auto sleep_op = async_sleep(100ms);
        co_await std::move(sleep_op);
        const int now = sent->load();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    *sent_while_unread = seen;
    std::vector<std::string> got;
    for (int i = 0; i < frames; ++i) {
        auto next_op = conn->reader.next(10s);
        WsRead r = co_await std::move(next_op);
        if (r.what != WsRead::What::message) break;
        got.push_back(std::move(r.message.data));
    }
    co_return got;
}

TEST(WsClient, BigMessagesNotTakenYetWaitInTheSocket) {
    constexpr int kFrames = 160;
    constexpr std::size_t kSize = std::size_t(1) << 20;
    std::atomic<int> sent{0};
    RawTestServer server([&](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        for (int i = 0; i < kFrames; ++i) {
            if (!c.send(big_frame(static_cast<std::size_t>(i), kSize))) return;
            sent.store(i + 1);
        }
        c.wait_client_gone();
    });
    int sent_while_unread = 0;
    std::vector<std::string> got = run_for_result(connect_wait_then_read(
        "ws://127.0.0.1:" + std::to_string(server.port()), &sent, kFrames, &sent_while_unread));
    // 32 read and waiting, one more read, and what the socket buffers hold.
    EXPECT_LT(sent_while_unread, 80);
    EXPECT_GE(sent_while_unread, 32);
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(got[static_cast<size_t>(i)].size(), kSize) << i;
        ASSERT_EQ(got[static_cast<size_t>(i)][0], static_cast<char>(i)) << i;
    }
}

// A quiet connection times out the wait; one lost without a close frame fails.
asio::awaitable<std::pair<WsRead, WsRead>> wait_then_lose(std::string address) {
    auto ws_connect_op = ws_connect(std::move(address));
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    auto next_op = conn->reader.next(100ms);
    WsRead quiet = co_await std::move(next_op);
    auto send_text_op = conn->sender.send_text("drop me");
    Status sent = co_await std::move(send_text_op);  // the server resets on this
    if (!sent) throw std::runtime_error("send: " + sent.error().message());
    auto next_op2 = conn->reader.next(5s);
    WsRead lost = co_await std::move(next_op2);
    co_return std::pair{quiet, lost};
}

TEST(WsClient, DroppedConnectionFailsAndQuietOneTimesOut) {
    RawTestServer server([](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        read_client_frame(c);
        // A moment for the client's write to complete: a reset before that
        // fails the write too, which is not what this test is about.
        c.pause(200ms);
        c.reset();
    });
    auto start = std::chrono::steady_clock::now();
    auto [quiet, lost] = run_for_result(wait_then_lose("ws://127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(quiet.what, WsRead::What::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(lost.what, WsRead::What::failed);
    EXPECT_FALSE(lost.error.empty());
}

TEST(WsClient, Ipv6LiteralWithoutItsBrackets) {
    RawTestServer server([](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        c.wait_client_gone();
    },
                         RawServerOptions::loopback6());
    EXPECT_EQ(connect_error("ws://[::1]:" + std::to_string(server.port()) + "/"), std::nullopt);
    EXPECT_TRUE(server.first_received().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n") !=
                std::string::npos);
}

TEST(WsClient, RefusedUpgradeAndClosedPort) {
    RawTestServer server([](RawConn& c) {
        c.read_head();
        c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        c.close();
    });
    auto refused = connect_error("ws://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->empty());

    uint16_t port = closed_local_port();
    EXPECT_EQ(connect_error("ws://127.0.0.1:" + std::to_string(port)),
              "Connection refused");  // the system's own words, no prefix
}

// The production limit at its real pace.
TEST(WsClient, ServerThatNeverUpgradesTimesOutAfterThreeSeconds) {
    RawTestServer server([](RawConn& c) { c.wait_client_gone(); });
    std::string address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto start = std::chrono::steady_clock::now();
    auto got = connect_error(address);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, address + " did not answer");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(server.wait_done(1, 2s));  // the attempt's socket was closed
}

// ---- secure WebSockets ----

RawTestServer::Handler upgrade_then_greet() {
    return [](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        c.send(frame(0x1, "secure hello"));
        c.wait_client_gone();
    };
}

TEST(WsClient, SecureConnection) {
    TestTrust tls;
    RawTestServer server(upgrade_then_greet(), RawServerOptions::secure(tls.ca.issue("lh", {"DNS:localhost"})));
    auto r = read_after_connect("wss://localhost:" + std::to_string(server.port()) + "/s", 2s, tls.source());
    EXPECT_EQ(r.message.data, "secure hello");
    EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});  // SNI sent
    EXPECT_TRUE(server.first_received().starts_with("GET /s HTTP/1.1\r\nHost: localhost:"));
}

TEST(WsClient, SecureRefusals) {
    TestTrust tls;
    struct Case {
        std::string name;
        RawServerOptions options;
        std::string host;
        std::string error_start;
    };
    std::vector<Case> cases = {
        {"wrong host name", RawServerOptions::secure(tls.ca.issue("other", {"DNS:other.test"})), "localhost",
         "localhost refused a secure connection: hostname mismatch"},
        {"address not in the certificate", RawServerOptions::secure(tls.ca.issue("lh", {"DNS:localhost"})), "127.0.0.1",
         "127.0.0.1 refused a secure connection: IP address mismatch"},
        {"tls 1.2 only", RawServerOptions::secure(tls.ca.issue("old", {"DNS:localhost"}), true), "localhost",
         "localhost refused a secure connection: "},
    };
    for (auto& c : cases) {
        RawTestServer server(upgrade_then_greet(), c.options);
        auto got = connect_error("wss://" + c.host + ":" + std::to_string(server.port()), tls.source());
        ASSERT_TRUE(got) << c.name;
        EXPECT_TRUE(got->starts_with(c.error_start)) << c.name << ": " << *got;
        EXPECT_EQ(server.first_received(), "") << c.name;
    }
    // A certificate the client can check by address.
    RawTestServer by_ip(upgrade_then_greet(), RawServerOptions::secure(tls.ca.issue("ip", {"IP:127.0.0.1"})));
    EXPECT_EQ(connect_error("wss://127.0.0.1:" + std::to_string(by_ip.port()), tls.source()), std::nullopt);
    EXPECT_EQ(by_ip.server_names(), std::vector<std::string>{""});  // no server name for an address
}

TEST(WsClient, ConfigurationCellFillsOnceAndRetriesAfterAFailure) {
    TestTrust tls;
    int reads = 0;
    bool store_empty = true;
    TlsConfigCell cell([&] {
        ++reads;
        return store_empty ? std::vector<std::string>{} : std::vector<std::string>{tls.ca.ca_der()};
    });
    auto first = cell.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "this PC has no trusted certificates to check a secure site with");
    store_empty = false;
    auto second = cell.get();
    ASSERT_TRUE(second) << second.error().message();
    auto third = cell.get();
    ASSERT_TRUE(third);
    EXPECT_EQ(second->get(), third->get());
    EXPECT_EQ(reads, 2);

    // A connection whose configuration fails says so as its error.
    RawTestServer server(upgrade_then_greet(), RawServerOptions::secure(tls.ca.issue("lh", {"DNS:localhost"})));
    EXPECT_EQ(connect_error("wss://localhost:" + std::to_string(server.port()),
                            [] { return tls_client_config_build({"not a certificate"}); }),
              "this PC has no trusted certificates to check a secure site with");
}

TEST(WsClient, RootStores) {
    TestTrust tls;
    EXPECT_EQ(PemFileRootCertificates(tls.ca.ca_pem().string()).server_roots(),
              std::vector<std::string>{tls.ca.ca_der()});
    EXPECT_TRUE(PemFileRootCertificates((tls.dir / "missing.pem").string()).server_roots().empty());
    // The machine's own store (the ca-certificates bundle) builds the shared configuration.
    EXPECT_FALSE(SystemRootCertificates().server_roots().empty());
    auto shared = tls_client_config();
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(shared->get(), tls_client_config()->get());
}

}  // namespace

// Batched reading over a real socket: a quick run of messages makes the reader
// pause (bounded) before taking what followed; once the pause is over the
// socket's low mark is back to one byte, so lone messages after a quiet spell
// arrive, and at once.
struct Stamped {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

// Every read of a batched connection with when it came, up to the end.
struct Seen {
    WsRead read;
    std::chrono::steady_clock::time_point at;
};

asio::awaitable<std::vector<Seen>> read_all_batched(std::string address, std::optional<std::uint64_t> limit) {
    auto ws_connect_op = ws_connect(std::move(address), {}, limit, WsReading::batched);
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    std::vector<Seen> seen;
    for (;;) {
        auto next_op = conn->reader.next(10s);
        WsRead r = co_await std::move(next_op);
        const bool last = r.what != WsRead::What::message;
        seen.push_back({std::move(r), std::chrono::steady_clock::now()});
        if (last) break;
    }
    co_return seen;
}

// The text messages, with when each came.
std::vector<Stamped> texts_batched(std::string address) {
    std::vector<Stamped> texts;
    for (auto& s : run_for_result(read_all_batched(std::move(address), std::nullopt)))
        if (s.read.what == WsRead::What::message && s.read.message.kind == WsMessage::Kind::text)
            texts.push_back({std::move(s.read.message.data), s.at});
    return texts;
}

TEST(WsClient, BatchedReadingPausesOnlyWhileMessagesComeQuickly) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBurst = 20, kLone = 5;
    std::map<std::string, Clock::time_point> sent;
    std::mutex mu;
    auto stamp = [&](const std::string& text) {
        std::lock_guard lk(mu);
        sent[text] = Clock::now();
    };
    RawTestServer server([&](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        for (const char* t : {"a0", "a1", "a2"}) stamp(t);
        c.send(frame(0x1, "a0") + frame(0x1, "a1") + frame(0x1, "a2"));  // three at once: a quick run
        c.pause(3ms);  // then the burst, 1 ms apart
        for (int i = 0; i < kBurst; ++i) {
            if (i > 0) c.pause(1ms);
            stamp("b" + std::to_string(i));
            c.send(frame(0x1, "b" + std::to_string(i)));
        }
        for (int i = 0; i < kLone; ++i) {
            c.pause(40ms);  // a quiet spell before each
            stamp("lone" + std::to_string(i));
            c.send(frame(0x1, "lone" + std::to_string(i)));
        }
        c.send(close_frame(1000));
        read_client_frame(c);
        c.close();
    });
    auto seen = texts_batched("ws://127.0.0.1:" + std::to_string(server.port()));

    ASSERT_EQ(seen.size(), static_cast<size_t>(3 + kBurst + kLone));  // none stuck behind the low mark
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(seen[3 + i].text, "b" + std::to_string(i));
    // The run of three paused the reader before the burst's first message.
    EXPECT_GE(seen[3].at - seen[2].at, kWsBatchPause - 1ms);
    // No message is held much past one pause (loose: the machine may be busy).
    std::lock_guard lk(mu);
    for (const auto& s : seen) EXPECT_LT(s.at - sent[s.text], kWsBatchPause + 1s) << s.text;
    // After a quiet spell a message is read without a pause: the quickest of
    // the lone ones came in well under one.
    auto quickest = Clock::duration::max();
    for (int i = 0; i < kLone; ++i) {
        const auto& s = seen[3 + kBurst + i];
        EXPECT_EQ(s.text, "lone" + std::to_string(i));
        quickest = std::min(quickest, s.at - sent[s.text]);
    }
    EXPECT_LT(quickest, kWsBatchPause - 1ms);
}

// Batched reading takes the data messages of a batch itself. Whatever else a
// batch holds must come out as the WebSocket layer gives it: a ping answered
// and shown in its place, a message cut across reads, a close answered, a
// first frame in the same segment as the upgrade answer, and bad frames
// failing the connection.
std::string text_of(const WsRead& r) {
    if (r.what != WsRead::What::message) return "<end>";
    switch (r.message.kind) {
    case WsMessage::Kind::text: return r.message.data;
    case WsMessage::Kind::binary: return "bin:" + r.message.data;
    case WsMessage::Kind::ping: return "ping:" + r.message.data;
    case WsMessage::Kind::pong: return "pong:" + r.message.data;
    case WsMessage::Kind::close: return "close:" + std::to_string(r.message.close_code.value_or(0));
    }
    return "";
}

TEST(WsClient, BatchedReadingKeepsEveryFrameInOrder) {
    const std::string long_text(300, 'L');
    std::string client_pong;
    int client_close = -1;
    RawTestServer server([&](RawConn& c) {
        // The first frame comes in the upgrade answer's segment.
        c.send(upgrade_answer(c.read_head()) + frame(0x1, "h0"));
        c.pause(3ms);
        c.send(frame(0x1, "a0") + frame(0x1, "a1") + frame(0x1, "a2"));  // a quick run: pauses start
        c.pause(3ms);
        // A ping with messages after it that must not be overtaken by the next batch.
        c.send(frame(0x1, "b0") + frame(0x1, "b1") + frame(0x9, "p") + frame(0x1, "b2") + frame(0x1, "b3"));
        int opcode = 0;
        client_pong = read_client_frame(c, &opcode);
        if (opcode != 0xA) client_pong = "opcode " + std::to_string(opcode);
        c.pause(3ms);
        // A fragmented message cut inside its second header.
        std::string split = std::string("\x01\x02", 2) + "c1" + std::string("\x80\x02", 2) + "c2";
        c.send(frame(0x1, "b4") + split.substr(0, 5));
        c.pause(2ms);
        c.send(split.substr(5) + frame(0x1, "b5") + frame(0x2, "x") + std::string("\x81\x7e\x01\x2c", 4) + long_text);
        c.pause(3ms);
        c.send(frame(0x1, "b6") + close_frame(1001));
        read_client_frame(c, &client_close);
        c.close();
    });
    auto seen = run_for_result(read_all_batched("ws://127.0.0.1:" + std::to_string(server.port()), std::nullopt));
    std::vector<std::string> got;
    for (const auto& s : seen) got.push_back(text_of(s.read));
    const std::vector<std::string> want{"h0", "a0", "a1", "a2", "b0",    "b1",    "ping:p", "b2",  "b3",
                                        "b4", "c1c2", "b5", "bin:x", long_text, "b6", "close:1001", "<end>"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(seen.back().read.what, WsRead::What::ended);
    EXPECT_EQ(client_pong, "p");
    EXPECT_EQ(client_close, 0x8);
}

TEST(WsClient, BatchedReadingFailsOnABadFrameInABatch) {
    struct Case {
        const char* name;
        std::string bad;
        std::optional<std::uint64_t> limit;
        int close_code;  // the client's, as it fails the connection (-1: none, the connection is dropped)
    } cases[] = {
        {"invalid UTF-8", frame(0x1, "b\xff"), std::nullopt, 1007},
        // Read to its end to tell its size, then dropped by its reader.
        {"over the message limit", frame(0x1, "0123456789"), 8, -1},
        {"masked by the server", std::string("\x81\x81\0\0\0\0", 6) + "m", std::nullopt, 1002},
    };
    for (const auto& k : cases) {
        int code = -1;
        RawTestServer server([&](RawConn& c) {
            c.send(upgrade_answer(c.read_head()));
            c.send(frame(0x1, "a0") + frame(0x1, "a1") + frame(0x1, "a2"));
            c.pause(3ms);
            c.send(frame(0x1, "ok") + k.bad + frame(0x1, "never"));
            std::string why = read_client_frame(c);
            if (why.size() >= 2) code = static_cast<unsigned char>(why[0]) << 8 | static_cast<unsigned char>(why[1]);
            c.close();
        });
        auto seen = run_for_result(read_all_batched("ws://127.0.0.1:" + std::to_string(server.port()), k.limit));
        ASSERT_EQ(seen.size(), 5u) << k.name;
        EXPECT_EQ(text_of(seen[3].read), "ok") << k.name;
        EXPECT_EQ(seen[4].read.what, WsRead::What::failed) << k.name;
        EXPECT_TRUE(server.wait_done(1)) << k.name;
        EXPECT_EQ(code, k.close_code) << k.name;
    }
}

// ---- parsed messages and what a big one leaves behind ----

namespace {

// Every read of a connection opened with `parsing`, batched or not, up to its end.
asio::awaitable<std::vector<WsRead>> read_all_parsed(std::string address, WsReading reading, WsParsing parsing) {
    auto ws_connect_op = ws_connect(std::move(address), {}, std::nullopt, reading, parsing);
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    std::vector<WsRead> seen;
    for (;;) {
        auto next_op = conn->reader.next(10s);
        WsRead r = co_await std::move(next_op);
        if (r.what != WsRead::What::message || r.message.kind == WsMessage::Kind::close) break;
        seen.push_back(std::move(r));
    }
    co_return seen;
}

}  // namespace

TEST(WsClient, TextMessagesComeParsedAsAsked) {
    const std::string long_json = R"({"note":")" + std::string(kWsParseHere, 'n') + R"("})";
    const std::string long_other = std::string(kWsParseHere + 1, 'x');
    // A text arrives as text (parsed false), or parsed: its value, or none
    // when it is not JSON, its text let go.
    struct Want {
        bool parsed;
        std::optional<Json> json;
    };
    const Json small = Json{{"a", 1}}, long_value = Json{{"note", std::string(kWsParseHere, 'n')}};
    struct Case {
        const char* name;
        WsReading reading;
        WsParsing parsing;
        std::vector<Want> want;  // for {"a":1}, "nope", long JSON, long text that is not JSON
    } cases[] = {
        {"none", WsReading::immediate, WsParsing::none, {{false, {}}, {false, {}}, {false, {}}, {false, {}}}},
        {"json", WsReading::immediate, WsParsing::json, {{true, small}, {true, {}}, {true, long_value}, {true, {}}}},
        {"big", WsReading::immediate, WsParsing::big, {{false, {}}, {false, {}}, {true, long_value}, {true, {}}}},
        {"json, batched", WsReading::batched, WsParsing::json,
         {{true, small}, {true, {}}, {true, long_value}, {true, {}}}},
        {"big, batched", WsReading::batched, WsParsing::big, {{false, {}}, {false, {}}, {true, long_value}, {true, {}}}},
    };
    const std::vector<std::string> texts = {R"({"a":1})", "nope", long_json, long_other};
    for (const auto& k : cases) {
        WsSteps steps;
        for (const auto& t : texts) steps.push_back(WsStep::text(t));
        steps.push_back(WsStep::binary("{}"));
        steps.push_back(WsStep::close());
        WsTestServer server(WsScript{steps});
        auto seen = run_for_result(read_all_parsed("ws://" + server.address(), k.reading, k.parsing));
        ASSERT_EQ(seen.size(), texts.size() + 1) << k.name;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const WsRead& r = seen[i];
            EXPECT_EQ(r.message.kind, WsMessage::Kind::text) << k.name << " " << i;
            EXPECT_EQ(r.parsed, k.want[i].parsed) << k.name << " " << i;
            EXPECT_EQ(r.json, k.want[i].json) << k.name << " " << i;
            EXPECT_EQ(r.message.data, r.parsed ? std::string() : texts[i]) << k.name << " " << i;
            EXPECT_EQ(r.size, texts[i].size()) << k.name << " " << i;
        }
        EXPECT_EQ(seen.back().message.kind, WsMessage::Kind::binary) << k.name;
        EXPECT_FALSE(seen.back().parsed) << k.name;
        EXPECT_EQ(seen.back().message.data, "{}") << k.name;
    }
}

namespace {

// The bytes the heap holds for the program now.
std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Reads a small message, notes the heap, takes one big message and lets it
// go, and notes the heap again while the connection stays open.
asio::awaitable<std::pair<std::size_t, std::size_t>> heap_around_big_message(std::string address) {
    auto ws_connect_op = ws_connect(std::move(address));
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    auto first_op = conn->reader.next(5s);
    WsRead first = co_await std::move(first_op);
    const std::size_t before = heap_in_use();
    {
        auto big_op = conn->reader.next(5s);
        WsRead big = co_await std::move(big_op);
        EXPECT_EQ(big.message.data.size(), std::size_t(8) << 20);
    }
    const std::size_t after = heap_in_use();
    auto last_op = conn->reader.next(5s);
    WsRead last = co_await std::move(last_op);
    EXPECT_EQ(last.message.data, "still open");
    co_return std::pair{before, after};
}

}  // namespace

TEST(WsClient, AConnectionGivesBackItsBufferOnceABigMessageIsTaken) {
    WsScript script;
    script.on_open = {WsStep::text("hello"), WsStep::wait(100ms), WsStep::text(std::string(std::size_t(8) << 20, 'b')),
                      WsStep::wait(200ms), WsStep::text("still open"), WsStep::wait(5s)};
    WsTestServer server(script);
    auto [before, after] = run_for_result(heap_around_big_message("ws://" + server.address()));
    // The message itself is gone; a buffer grown for it would hold 8 MiB more.
    EXPECT_LT(after, before + (std::size_t(2) << 20)) << "before " << before << ", after " << after;
}

// ---- what a parsed message weighs and holds ----

namespace {

// A server text frame of 126 bytes or more (unmasked), its length in the
// shortest form.
std::string long_text_frame(const std::string& payload) {
    const bool short_form = payload.size() <= 0xffff;
    std::string f = short_form ? "\x81\x7e" : "\x81\x7f";
    for (int shift = short_form ? 8 : 56; shift >= 0; shift -= 8)
        f += static_cast<char>((payload.size() >> shift) & 0xff);
    return f + payload;
}

std::string dense_empty_objects(std::size_t bytes) {
    std::string s = "[{}";
    while (s.size() + 4 <= bytes) s += ",{}";
    return s + "]";
}

// Once the server has stopped getting frames out, how many messages wait
// read and parsed (kept alive while counted, so none is freed meanwhile).
asio::awaitable<std::size_t> queued_when_full(std::string address, std::atomic<int>* sent) {
    auto ws_connect_op = ws_connect(std::move(address), {}, std::nullopt, WsReading::immediate, WsParsing::json);
    auto conn = co_await std::move(ws_connect_op);
    if (!conn) throw std::runtime_error("connect: " + conn.error().message());
    int seen = -1;
    for (int still = 0; still < 5;) {
        auto sleep_op = async_sleep(100ms);
        co_await std::move(sleep_op);
        const int now = sent->load();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    std::vector<WsRead> waiting;
    while (std::optional<WsRead> r = conn->reader.try_next()) {
        if (r->what != WsRead::What::message) break;
        waiting.push_back(std::move(*r));
    }
    co_return waiting.size();
}

}  // namespace

// A parsed message weighs the memory its value takes, not its text: 60 KiB
// of `{}` parse to about 1.6 MB, so some twenty fill a connection's 32 MiB,
// where counted by their text all 256 places would fill.
TEST(WsClient, ParsedMessagesWeighTheMemoryTheyTake) {
    constexpr int kFrames = 600;
    const std::string dense = long_text_frame(dense_empty_objects(60 * 1024));
    std::atomic<int> sent{0};
    RawTestServer server([&](RawConn& c) {
        c.send(upgrade_answer(c.read_head()));
        for (int i = 0; i < kFrames; ++i) {
            if (!c.send(dense)) return;
            sent.store(i + 1);
        }
        c.wait_client_gone();
    });
    const std::size_t queued =
        run_for_result(queued_when_full("ws://127.0.0.1:" + std::to_string(server.port()), &sent));
    EXPECT_GE(queued, 5u);
    EXPECT_LE(queued, 48u);
}

namespace {

// Three peers' connections: `a` and `b` send a big JSON text each (b a
// little later), `c` a big message of which only "type" is kept.
asio::awaitable<void> permit_held_until_let_go(std::string a, std::string b, std::string c) {
    const JsonKeepPtr keep = JsonKeep::from(Json{{"type", true}});
    auto a_op = ws_connect(std::move(a), {}, std::nullopt, WsReading::immediate, WsParsing::json);
    auto conn_a = co_await std::move(a_op);
    auto b_op = ws_connect(std::move(b), {}, std::nullopt, WsReading::immediate, WsParsing::json);
    auto conn_b = co_await std::move(b_op);
    if (!conn_a || !conn_b) throw std::runtime_error("connect");
    auto first_op = conn_a->reader.next(5s);
    WsRead first = co_await std::move(first_op);
    EXPECT_EQ(first.what, WsRead::What::message);
    EXPECT_TRUE(first.json && first.json->is_string());
    EXPECT_GT(first.weight, kBigMessageBytes);
    EXPECT_TRUE(first.hold) << "a big value holds the peers' permit until it is let go";
    // The user's own big messages have their own permit, free meanwhile.
    {
        auto own_op = big_message_permit().acquire();
        AsyncPermit::Held own = co_await std::move(own_op);
        EXPECT_TRUE(own);
    }
    auto waiting_op = conn_b->reader.next(700ms);
    WsRead waiting = co_await std::move(waiting_op);
    EXPECT_EQ(waiting.what, WsRead::What::timeout) << "a second big message was parsed while the first was held";
    ws_let_go(std::move(*first.json), first.weight, std::move(first.hold));
    auto second_op = conn_b->reader.next(5s);
    WsRead second = co_await std::move(second_op);
    EXPECT_EQ(second.what, WsRead::What::message);
    EXPECT_TRUE(second.json && second.json->is_string());
    second = WsRead{};  // its hold ends

    // Only what is named is built; the permit goes with the parse.
    auto c_op = ws_connect(std::move(c), {}, std::nullopt, WsReading::immediate, WsParsing::json, keep);
    auto conn_c = co_await std::move(c_op);
    if (!conn_c) throw std::runtime_error("connect");
    auto kept_op = conn_c->reader.next(5s);
    WsRead kept = co_await std::move(kept_op);
    EXPECT_EQ(kept.json, (Json{{"type", "event"}}));
    EXPECT_LT(kept.weight, 4096u);
    EXPECT_FALSE(kept.hold);
    EXPECT_EQ(peer_message_permit().waiting(), 0u);
    auto free_op = peer_message_permit().acquire();
    AsyncPermit::Held free = co_await std::move(free_op);
    EXPECT_TRUE(free);
}

}  // namespace

TEST(WsClient, ABigMessageHoldsThePeersPermitUntilItIsLetGo) {
    const std::string big = "\"" + std::string(std::size_t(2) << 20, 's') + "\"";
    WsScript first, second, third;
    first.on_open = {WsStep::text(big), WsStep::wait(10s)};
    second.on_open = {WsStep::wait(300ms), WsStep::text(big), WsStep::wait(10s)};
    third.on_open = {WsStep::text(R"({"note":)" + dense_empty_objects(std::size_t(2) << 20) + R"(,"type":"event"})"),
                     WsStep::wait(10s)};
    WsTestServer a(first), b(second), c(third);
    run_async(permit_held_until_let_go("ws://" + a.address(), "ws://" + b.address(), "ws://" + c.address()));
}
