// The WebSocket reader over a real loopback connection: whole messages as
// they were sent, whether they came as one frame or in fragments with control
// frames between them, and the end of the stream on a message over the limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "support/run_async.hpp"
#include "support/ws_test_server.hpp"

namespace morvik {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One unmasked frame as a server writes it.
std::string frame(unsigned opcode, bool fin, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    return out + payload;
}

std::string pattern(std::size_t n) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
}

asio::awaitable<std::vector<WsFrame>> read_all(uint16_t port, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    beast::websocket::stream<beast::tcp_stream> ws(ex);
    auto connect_op = beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                                 asio::use_awaitable);
    co_await std::move(connect_op);
    auto handshake_op = ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    co_await std::move(handshake_op);
    ws.read_message_max(limit);
    auto [tx, rx] = make_channel<WsFrame>(ex, 16);
    asio::co_spawn(ex, ws_read_loop(ws, std::move(tx)), asio::detached);
    std::vector<WsFrame> got;
    for (;;) {
        auto receive_op = rx.receive();
        std::optional<WsFrame> f = co_await std::move(receive_op);
        if (!f) break;  // the loop ended
        got.push_back(std::move(*f));
    }
    co_return got;
}

TEST(WsReadLoop, WholeMessagesFromOneFrameOrFragmentsThenTheLimitEndsIt) {
    const std::string big = pattern(std::size_t(3) << 20);
    const std::string fragmented_tail = pattern(70000);
    test::WsScript script;
    script.on_open = {
        test::WsStep::raw(frame(0x1, true, big)),
        // Fragments with a ping between them, the last one longer than a first read.
        test::WsStep::raw(frame(0x1, false, "hello ") + frame(0x9, true, "p") + frame(0x0, false, "big ") +
                          frame(0x0, true, fragmented_tail)),
        test::WsStep::raw(frame(0x2, true, std::string("\x01\x00\x02", 3))),
        test::WsStep::raw(frame(0x1, true, "")),
        test::WsStep::raw(frame(0x1, true, "after")),
        // Over the reader's limit of 4 MiB: the stream ends here.
        test::WsStep::raw(frame(0x1, true, std::string((std::size_t(4) << 20) + 1, 'x'))),
        test::WsStep::raw(frame(0x1, true, "never read")),
    };
    test::WsTestServer server(script);
    auto got = run_for_result(read_all(server.port(), std::size_t(4) << 20));

    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[0].text);
    EXPECT_TRUE(got[0].data == big);
    // Sized once from the frame's header, not grown by doubling.
    EXPECT_LT(got[0].data.capacity(), big.size() + 8192);
    EXPECT_TRUE(got[1].data == "hello big " + fragmented_tail);
    EXPECT_FALSE(got[2].text);
    EXPECT_EQ(got[2].data, std::string("\x01\x00\x02", 3));
    EXPECT_EQ(got[3].data, "");
    EXPECT_EQ(got[4].data, "after");
}

}  // namespace
}  // namespace morvik
