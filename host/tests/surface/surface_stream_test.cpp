// Messages put straight on a surface's socket, over real loopback sockets:
// the bytes are the WebSocket layer's own, and a message that only partly
// fit is finished before the layer writes again.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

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

}  // namespace
