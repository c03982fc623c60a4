// Library-reply load driver. It starts the real host (`run` with a temporary
// data folder and a deck of N tiles), connects one PC window over 127.0.0.1
// with a WebSocket read frame by frame off the socket, asks for the Bench's
// library R times one after another, and prints one JSON line: the reply's
// size, how many frames each reply came in, and how long each took from the
// request's last byte sent to the reply's last byte read.
//
//   library_reply_load [--tiles N] [--requests R] [--bin PATH]
//
// Defaults: 1,000 tiles, 20 requests. It talks only to 127.0.0.1 and stops
// by itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/big_deck.hpp"

using namespace morvik;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// A WebSocket client that sees the frames themselves: the handshake by hand,
// then every frame's head read off the socket.
class FrameClient {
public:
    explicit FrameClient(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        // As a browser's socket: no delay on the window's own requests.
        socket_.set_option(tcp::no_delay(true));
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(socket_, asio::buffer(head));
        const std::size_t end = asio::read_until(socket_, asio::dynamic_buffer(held_), "\r\n\r\n");
        if (held_.rfind("HTTP/1.1 101", 0) != 0) load::die("the host refused the WebSocket: " + held_.substr(0, end));
        held_.erase(0, end);
    }

    // One masked text frame.
    void send_text(const std::string& text) {
        std::string f;
        f += static_cast<char>(0x81);
        if (text.size() < 126) {
            f += static_cast<char>(0x80 | text.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(text.size() >> 8);
            f += static_cast<char>(text.size() & 0xff);
        }
        char mask[4];
        for (char& m : mask) m = static_cast<char>(rng_());
        f.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
        asio::write(socket_, asio::buffer(f));
    }

    // The next whole message and the number of frames it came in.
    std::pair<std::string, int> next_message() {
        std::string message;
        for (int frames = 1;; ++frames) {
            need(2);
            const auto b0 = static_cast<unsigned char>(held_[0]);
            std::uint64_t len = static_cast<unsigned char>(held_[1]) & 0x7f;
            std::size_t at = 2;
            if (len >= 126) {
                const std::size_t extra = len == 126 ? 2 : 8;
                need(2 + extra);
                len = 0;
                for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(held_[2 + i]);
                at += extra;
            }
            need(at + len);
            message.append(held_, at, len);
            held_.erase(0, at + len);
            if ((b0 & 0x0f) >= 0x8) {  // a control frame between fragments is not part of the message
                --frames;
                message.resize(message.size() - len);
                continue;
            }
            if (b0 & 0x80) return {std::move(message), frames};
        }
    }

private:
    void need(std::size_t n) {
        while (held_.size() < n) {
            char buf[65536];
            held_.append(buf, socket_.read_some(asio::buffer(buf)));
        }
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string held_;
    std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "library_reply_load";
    int tiles = 1000;
    int requests = 20;
    load::parse_options(argc, argv, "library_reply_load [--tiles N] [--requests R] [--bin PATH]",
                        {{"--tiles", &tiles}, {"--requests", &requests}});
    load::LoadHost host({}, test::big_deck(tiles).dump());
    FrameClient client(host.port());

    std::vector<double> ms;
    std::vector<int> frames;
    std::size_t reply_bytes = 0;
    for (int q = 1; q <= requests; ++q) {
        const auto sent = Clock::now();
        client.send_text(json{{"t", "bench_library"}, {"qid", q}}.dump());
        for (;;) {
            auto [text, count] = client.next_message();
            json reply = json::parse(text, nullptr, false);
            if (!reply.is_object() || reply.value("re", json()) != json(q)) continue;  // the greeting, broadcasts
            if (reply.value("t", "") != "library") load::die("the reply is not the library: " + text.substr(0, 200));
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            frames.push_back(count);
            reply_bytes = text.size();
            break;
        }
        host.drain();
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    json out = {{"tiles", tiles},
                {"requests", requests},
                {"reply_bytes", reply_bytes},
                {"frames_per_reply", frames},
                {"ms", ms},
                {"ms_median", sorted[sorted.size() / 2]},
                {"ms_max", sorted.back()}};
    std::cout << out.dump() << "\n";
    return 0;
}
