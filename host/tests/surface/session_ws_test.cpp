// A phone reaching the host through the phone rig, over a real socket into
// the real session: the connection task is handed the address a phone on the
// network would have (every real loopback peer is this PC).
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "bench/dispatch.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "surface/session_ws.hpp"
#include "surface/surface_ws.hpp"

using namespace morvik;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The host side offers this through phone_key, and a register frame has to carry the same 32
// characters in "k" to be greeted.
const std::string kKey(32, 'k');
const std::string kWsHello = R"({"caps":[],"host":{"app":"morvik-surface","ver":"1.0.3"},"proto":1,"t":"hello"})";

// The host runs on two background threads over io_, while the phone makes blocking calls from the
// test's own thread, so a test reads as plain send and next steps. Each connect() arms one accept
// and then dials it.
class PhoneRig : public testing::Test {
protected:
    // Port 0 lets the system pick a free port, which connect() reads back from the acceptor. The
    // work guard keeps run() from returning while no accept is pending yet.
    PhoneRig() : work_(io_.get_executor()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_->phone_key = [] { return std::optional<std::string>(kKey); };
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~PhoneRig() override {
        // The threads must be joined before the members go: they still use io_ and the acceptor,
        // and destroying a joinable std::thread ends the process.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    // The next connection is served as a phone at 192.168.1.5 would be.
    void serve_phone() {
        auto run = surface_session_runner(hub_, request_dispatch);
        // Takes one connection only, so another phone needs another call.
        acceptor_.async_accept([this, run](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            asio::co_spawn(io_,
                           surface_ws_connection(std::move(s), {asio::ip::make_address("192.168.1.5"), 50000}, port_,
                                                 run),
                           asio::detached);
        });
    }
    struct Phone {
        // Never run: the phone uses only blocking calls. It is declared before ws, which is built
        // on it.
        asio::io_context io;
        beast::websocket::stream<asio::ip::tcp::socket> ws{io};
        void send(const std::string& t) {
            ws.text(true);
            ws.write(asio::buffer(t));
        }
        // The next frame, or "(closed)".
        std::string next() {
            // Waits without a time limit, and any read error counts as closed, not just a clean
            // close.
            beast::flat_buffer b;
            boost::system::error_code ec;
            ws.read(b, ec);
            return ec ? std::string("(closed)") : beast::buffers_to_string(b.data());
        }
    };
    std::unique_ptr<Phone> connect() {
        // The accept comes first because the blocking handshake below needs a host side to answer
        // it.
        serve_phone();
        auto p = std::make_unique<Phone>();
        p->ws.next_layer().connect(acceptor_.local_endpoint());
        p->ws.handshake("127.0.0.1", "/");
        return p;
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::shared_ptr<SurfacePort> port_ = std::make_shared<SurfacePort>();
    HubHandle hub_ = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
};

TEST_F(PhoneRig, AWrongKeyIsToldAndClosed) {
    auto phone = connect();
    phone->send(R"({"t":"register","k":"guess"})");
    EXPECT_EQ(phone->next(),
              R"({"error":"This link is out of date or incomplete. On your PC, click Phone browser and scan the new QR code.","t":"error"})");
    EXPECT_EQ(phone->next(), "(closed)");
}

TEST_F(PhoneRig, TheRightKeyIsGreetedAndThePcOnlyRequestsAreRefused) {
    auto phone = connect();
    // Nothing is said before the key: the hello comes as the register's answer.
    phone->send(R"({"t":"register","k":")" + kKey + R"(","surface":{"nickname":"pocket"}})");
    // One register frame brings two replies: the hello, then the notice that this hub has no deck.
    EXPECT_EQ(phone->next(), kWsHello);
    EXPECT_EQ(nlohmann::json::parse(phone->next())["code"], "no_deck");
    const std::string refusal = R"({"error":"That can only be done on the PC itself.","t":"error"})";
    for (std::string pc_only : {R"({"t":"deck_get","qid":1})", R"({"t":"deck_put","qid":2,"deck":{}})",
                                R"({"t":"bench_try","qid":3})"}) {
        phone->send(pc_only);
        // The refusal carries no "re", although each request had a "qid".
        EXPECT_EQ(phone->next(), refusal) << pc_only;
    }
    // The three refusals left the session open, so a ping still gets its answer, with qid 9 back
    // as "re".
    phone->send(R"({"t":"ping","qid":9})");
    EXPECT_EQ(phone->next(), R"({"re":9,"t":"pong"})");
}

}  // namespace
