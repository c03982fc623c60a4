// Messages put straight on a surface's socket, over real loopback sockets:
// the bytes are the WebSocket layer's own, and a message that only partly
// fit is finished before the layer writes again.
#include <sys/socket.h>

#include <string>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "surface/surface_ws.hpp"

using namespace morvik;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A surface's WebSocket after its handshake, and the client's end.
struct Pair {
    asio::io_context io;
    std::unique_ptr<SurfaceWs> server;
    beast::websocket::stream<tcp::socket> client{io};

    Pair() {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        std::thread shake([this, port = acceptor.local_endpoint().port()] {
            client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
            client.handshake("127.0.0.1", "/");
        });
        server = std::make_unique<SurfaceWs>(acceptor.accept());
        bool accepted = false;
        server->ws.async_accept([&](boost::system::error_code ec) { accepted = !ec; });
        io.run();
        io.restart();
        shake.join();
        EXPECT_TRUE(accepted);
        server->ws.text(true);
    }

    void layer_write(const std::string& text) {
        bool done = false;
        server->ws.async_write(asio::buffer(text), [&](boost::system::error_code ec, std::size_t) { done = !ec; });
        io.run();
        io.restart();
        EXPECT_TRUE(done);
    }

    // Every byte the client's socket gets until the server stops sending.
    std::string wire() {
        server->ws.next_layer().socket().shutdown(tcp::socket::shutdown_send);
        std::string bytes;
        boost::system::error_code ec;
        asio::read(client.next_layer(), asio::dynamic_buffer(bytes), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return bytes;
    }
};

std::string text_of(std::size_t size) {
    std::string s(size, 'x');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(SurfaceStream, QuickMessagesAreTheBytesTheLayerWrites) {
    // Around each length form and where the layer cuts a long message.
    const std::vector<std::size_t> sizes = {0, 1, 125, 126, 127, 4095, 4096, 4097, 8192, 10000, 65535};
    Pair by_layer, quick;
    for (std::size_t n : sizes) {
        const std::string text = text_of(n);
        by_layer.layer_write(text);
        EXPECT_EQ(quick.server->ws.next_layer().write_now(quick.server->ws, text), QuickWrite::whole) << n;
    }
    // Over the quick limit: left to the layer.
    EXPECT_EQ(quick.server->ws.next_layer().write_now(quick.server->ws, text_of(65536)), QuickWrite::unable);
    const std::string expected = by_layer.wire();
    EXPECT_GT(expected.size(), 90000u);
    EXPECT_EQ(quick.wire(), expected);
}

// The frames of a server's bytes: whether each is final, its opcode and length.
struct FrameHead {
    bool fin;
    int opcode;
    std::uint64_t length;
    bool operator==(const FrameHead&) const = default;
};

std::vector<FrameHead> frame_heads(const std::string& wire) {
    std::vector<FrameHead> out;
    std::size_t at = 0;
    while (at + 2 <= wire.size()) {
        const auto b0 = static_cast<unsigned char>(wire[at]);
        std::uint64_t len = static_cast<unsigned char>(wire[at + 1]) & 0x7f;
        at += 2;
        const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (extra) {
            len = 0;
            for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(wire[at + i]);
            at += extra;
        }
        out.push_back({(b0 & 0x80) != 0, b0 & 0x0f, len});
        at += len;
    }
    EXPECT_EQ(at, wire.size());
    return out;
}

TEST(SurfaceStream, EveryMessageIsOneFrame) {
    // A library reply's size through the layer, a patch's through the quick
    // path, and one just over the layer's 4 KB buffer.
    Pair p;
    p.layer_write(text_of(450'000));
    EXPECT_EQ(p.server->ws.next_layer().write_now(p.server->ws, text_of(20'000)), QuickWrite::whole);
    p.layer_write(text_of(4097));
    EXPECT_EQ(frame_heads(p.wire()), (std::vector<FrameHead>{{true, 1, 450'000}, {true, 1, 20'000}, {true, 1, 4097}}));
}

TEST(SurfaceStream, TheRestGoesOutBeforeTheLayerWritesAgain) {
    Pair p;
    int small = 4096;
    ::setsockopt(p.server->ws.next_layer().socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(p.client.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto& stream = p.server->ws.next_layer();

    // Messages go until one fits only in part; the client reads one whenever
    // none fits at all.
    std::vector<std::string> sent, got;
    auto read_one = [&] {
        beast::flat_buffer b;
        boost::system::error_code ec;
        p.client.read(b, ec);
        if (!ec) got.push_back(beast::buffers_to_string(b.data()));
        return !ec;
    };
    QuickWrite last = QuickWrite::whole;
    for (int i = 0; i < 500 && last != QuickWrite::rest; ++i) {
        std::string text = std::to_string(i) + ":" + text_of(20000 + 997 * (i % 7));
        last = stream.write_now(p.server->ws, text);
        if (last != QuickWrite::unable) sent.push_back(std::move(text));
        else if (!read_one()) break;
    }
    ASSERT_EQ(last, QuickWrite::rest) << sent.size();
    EXPECT_EQ(stream.write_now(p.server->ws, "not now"), QuickWrite::unable);

    // A write of the layer meanwhile waits for the rest.
    bool after_written = false, finished = false;
    const std::string after = "after the rest";
    p.server->ws.async_write(asio::buffer(after), [&](boost::system::error_code ec, std::size_t) { after_written = !ec; });
    stream.async_finish([&](boost::system::error_code ec) { finished = !ec; });
    sent.push_back(after);

    std::thread reader([&] {
        while (got.size() < sent.size() && read_one()) {
        }
    });
    p.io.run();
    reader.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(after_written);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
    EXPECT_EQ(stream.write_now(p.server->ws, "again"), QuickWrite::whole);
}


// A frame as a surface's page sends it: masked with a key that changes every
// byte, unless `masked` is false.
std::string client_frame(unsigned char first, const std::string& payload, bool masked = true) {
    std::string f(1, static_cast<char>(first));
    const char bit = masked ? static_cast<char>(0x80) : 0;
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(bit | static_cast<char>(n));
    } else {
        f += static_cast<char>(bit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    }
    const unsigned char key[4] = {0x9a, 0x3c, 0x55, 0xe1};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i)
        f += masked ? static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i & 3]) : payload[i];
    return f;
}
std::string text_frame(const std::string& p) { return client_frame(0x81, p); }

// The messages the session's reader hands on from what the client wrote,
// and how the server's side ended.
struct ReadRun {
    std::vector<WsFrame> frames;
    std::string wire;               // what the server wrote back
    boost::system::error_code end;  // how the client's reading of it ended
};

asio::awaitable<void> collect(ChannelReceiver<WsFrame> rx, std::vector<WsFrame>& out) {
    for (;;) {
        auto op = rx.receive();
        std::optional<WsFrame> f = co_await std::move(op);
        if (!f) co_return;
        out.push_back(std::move(*f));
    }
}

// Each piece of `writes` is written on its own, the server's reader running
// in between; then the client ends its side.
ReadRun read_through(Pair& p, const std::vector<std::string>& writes) {
    ReadRun run;
    auto [tx, rx] = make_channel<WsFrame>(p.io.get_executor(), 16);
    asio::co_spawn(p.io, surface_read_loop(p.server->ws, std::move(tx)), asio::detached);
    asio::co_spawn(p.io, collect(std::move(rx), run.frames), asio::detached);
    for (const std::string& w : writes) {
        asio::write(p.client.next_layer(), asio::buffer(w));
        // Let the server take what came before the next piece is written.
        for (int i = 0; i < 50; ++i) p.io.poll();
        p.io.run_for(std::chrono::milliseconds(20));
    }
    p.client.next_layer().shutdown(tcp::socket::shutdown_send);
    p.io.run();
    // As the session does once its reader has ended.
    boost::system::error_code ignored;
    p.server->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    p.server->ws.next_layer().socket().close(ignored);
    asio::read(p.client.next_layer(), asio::dynamic_buffer(run.wire), run.end);
    return run;
}

std::vector<std::string> texts(const ReadRun& run) {
    std::vector<std::string> out;
    for (const auto& f : run.frames) out.push_back(f.text ? f.data : "(binary) " + f.data);
    return out;
}

TEST(SurfaceRead, MessagesKeepTheirOrderWhateverReadsThem) {
    const std::string big = text_of(6000);          // more than one read of the stream
    const std::string over = text_of(20000);        // left to the layer for its size
    const std::string utf8 = "caf\xc3\xa9 \xf0\x9f\x8e\xa4";
    const std::string a = text_frame(R"({"t":"down","c":"t1","ts":1})");
    const std::string b = text_frame(R"({"t":"up","c":"t1"})");
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> want;
        std::string back = "";
    } cases[] = {
        {"several in one segment", {a + b + text_frame("") + text_frame(utf8)}, {R"({"t":"down","c":"t1","ts":1})", R"({"t":"up","c":"t1"})", "", utf8}},
        {"cut in its head", {a.substr(0, 1), a.substr(1) + b}, {R"({"t":"down","c":"t1","ts":1})", R"({"t":"up","c":"t1"})"}},
        {"cut in its payload", {a + b.substr(0, 9), b.substr(9)}, {R"({"t":"down","c":"t1","ts":1})", R"({"t":"up","c":"t1"})"}},
        {"over several reads", {text_frame(big) + b}, {big, R"({"t":"up","c":"t1"})"}},
        {"a big one between", {a + text_frame(over) + b}, {R"({"t":"down","c":"t1","ts":1})", over, R"({"t":"up","c":"t1"})"}},
        {"a ping between", {a + client_frame(0x89, "hi") + b}, {R"({"t":"down","c":"t1","ts":1})", R"({"t":"up","c":"t1"})"}, std::string("\x8a\x02hi", 4)},
        {"fragments between",
         {a + client_frame(0x01, "fr") + client_frame(0x89, "") + client_frame(0x80, "ag") + b},
         {R"({"t":"down","c":"t1","ts":1})", "frag", R"({"t":"up","c":"t1"})"},
         std::string("\x8a\x00", 2)},
        // What came after the ping in the same read is not kept back while
        // a later read is taken.
        {"a ping, then more later",
         {a + client_frame(0x89, "hi") + b + text_frame("c"), text_frame("d")},
         {R"({"t":"down","c":"t1","ts":1})", R"({"t":"up","c":"t1"})", "c", "d"},
         std::string("\x8a\x02hi", 4)},
        {"binary between", {a + client_frame(0x82, "bin") + b}, {R"({"t":"down","c":"t1","ts":1})", "(binary) bin", R"({"t":"up","c":"t1"})"}},
        {"a cut fragment", {a + client_frame(0x01, "fr"), client_frame(0x80, "ag") + b}, {R"({"t":"down","c":"t1","ts":1})", "frag", R"({"t":"up","c":"t1"})"}},
    };
    for (const auto& c : cases) {
        Pair p;
        ReadRun run = read_through(p, c.writes);
        EXPECT_EQ(texts(run), c.want) << c.name;
        EXPECT_EQ(run.wire, c.back) << c.name;  // a pong for each ping, and no close frame
    }
}

TEST(SurfaceRead, FaultsAreRefusedWithTheLayersCloseCodes) {
    Pair limited;
    limited.server->ws.read_message_max(100);
    const std::string a = text_frame("first");
    struct Case {
        const char* name;
        Pair* pair;
        std::string bad;
        std::uint16_t code;
    } cases[] = {
        {"unmasked", nullptr, client_frame(0x81, "plain", false), 1002},
        {"invalid UTF-8", nullptr, text_frame("\xc3\x28"), 1007},
        {"a reserved bit", nullptr, client_frame(0xC1, "x"), 1002},
        {"a continuation first", nullptr, client_frame(0x80, "x"), 1002},
        {"over the message limit", &limited, text_frame(std::string(101, 'x')), 1009},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Pair> own;
        Pair* p = c.pair;
        if (!p) {
            own = std::make_unique<Pair>();
            p = own.get();
        }
        // What follows the fault is never handed on.
        ReadRun run = read_through(*p, {a + c.bad + text_frame("after")});
        EXPECT_EQ(texts(run), std::vector<std::string>{"first"}) << c.name;
        const std::string close{'\x88', '\x02', static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
        EXPECT_EQ(run.wire, close) << c.name;
    }
}

}  // namespace
