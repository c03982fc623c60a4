// The surface port: its listening line, the handshake with the Origin check,
// the hand-off to the session, and the console events that end serving.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/tcp_listen.hpp"
#include "surface/listener.hpp"
#include "surface/surface_ws.hpp"
#include "support/descriptor_starvation.hpp"
#include "support/eventually.hpp"
#include "support/socket_probe.hpp"
#include "support/log_capture.hpp"

using namespace morvik;
namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Console events as a test decides: `refuse` fails its add, `fire` is what
// the wait gives after `after`.
class FakeSignals final : public ConsoleSignals {
public:
    // An empty `refuse` compares unequal to each event, so with std::nullopt every add succeeds.
    FakeSignals(std::optional<ConsoleEvent> refuse, ConsoleEvent fire, std::chrono::milliseconds after)
        : refuse_(refuse), fire_(fire), after_(after) {}
    // Notes the event before deciding on it, so a refused event still shows up in `added`. The
    // test with a refused Ctrl-Break relies on that to see the full order of the calls.
    Status add(ConsoleEvent e) override {
        added->push_back(e);
        if (refuse_ == e) return fail("refused");
        return {};
    }
    // Logoff is the one event reported as not available, which is why it is missing from the list
    // of adds that the refusal test expects.
    bool has(ConsoleEvent e) const override { return e != ConsoleEvent::logoff; }
    // The delay starts when the caller begins to wait, not when the fake is built, and it runs on
    // the waiting coroutine's own executor.
    asio::awaitable<ConsoleEvent> wait() override {
        asio::steady_timer t(co_await asio::this_coro::executor, after_);
        auto wait_op = t.async_wait(asio::use_awaitable);
        co_await std::move(wait_op);
        co_return fire_;
    }
    // Shared, so that a test can hold on to the list and read it after the code under test has
    // destroyed the fake.
    std::shared_ptr<std::vector<ConsoleEvent>> added = std::make_shared<std::vector<ConsoleEvent>>();

private:
    std::optional<ConsoleEvent> refuse_;
    ConsoleEvent fire_;
    std::chrono::milliseconds after_;
};

// What the port's callbacks and the sessions leave for the test to read. The io threads write it
// and the test thread reads it, so each access takes `mu`.
struct Handed {
    std::mutex mu;
    std::vector<SessionStart> starts;
    // Counts the calls of the port's `accepted` callback, apart from `starts`, which grows only
    // when a session body really begins to run.
    int accepted = 0;
    int background = 0;
};

// The session body of these tests: says "hi" and ends.
asio::awaitable<void> greet(std::unique_ptr<SurfaceWs> ws, SessionStart start, std::shared_ptr<Handed> handed) {
    {
        // The start is recorded before the first write. A client that has read "hi" therefore
        // knows its entry is already in `starts`.
        std::lock_guard lk(handed->mu);
        handed->starts.push_back(start);
    }
    ws->ws.text(true);
    const std::string hi = "hi";  // the write reads it until it is done
    auto write_op = ws->ws.async_write(asio::buffer(hi), asio::use_awaitable);
    co_await std::move(write_op);
    // A WebSocket close also waits for the other side's closing frame. first_frame drops its
    // socket after one read, so this step may end in an exception that leaves the coroutine.
    auto close_op = ws->ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
    co_await std::move(close_op);
}

// Runs a whole port on two io threads while the test thread plays the client, with blocking calls
// on an io_context of its own. A test builds a port with port_with, starts it with serve, and then
// connects to the number that serve returns.
class SurfacePortLive : public testing::Test {
protected:
    // The work guard is in place before the threads start. Without it run() would return at once,
    // as nothing has been spawned yet, and the coroutine from serve would have no thread to run
    // on.
    SurfacePortLive() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // stop() drops whatever is still waiting, so a test that is done early does not sit out the
    // rest of its fake signal's delay. The joins must come before the members go: destroying a
    // joinable std::thread ends the process, and the threads still use io_.
    ~SurfacePortLive() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    // Builds a port whose callbacks record into handed_ and whose sessions run greet. An empty
    // `window` stands for a host without a window server. The lambdas hold the shared record
    // itself, not the fixture.
    std::shared_ptr<SurfacePort> port_with(std::optional<WindowAddress> window) {
        auto port = std::make_shared<SurfacePort>();
        port->window_address = [window] { return window; };
        auto handed = handed_;
        port->start_background = [handed] {
            std::lock_guard lk(handed->mu);
            ++handed->background;
        };
        // Gives back the body to run for a connection. The lock ends with the inner block, before
        // that body is made.
        port->accepted = [handed]() -> SurfaceSessionRun {
            {
                std::lock_guard lk(handed->mu);
                ++handed->accepted;
            }
            return [handed](std::unique_ptr<SurfaceWs> ws, SessionStart s) { return greet(std::move(ws), s, handed); };
        };
        return port;
    }
    // Serves until the fake signal; returns the port from the listening line.
    unsigned short serve(std::shared_ptr<SurfacePort> port, std::chrono::milliseconds run_for) {
        // The signal refuses nothing and ends serving with Ctrl-Break. `run_for` has to cover all
        // the client steps of the test, since the port stops listening after it.
        auto signals = std::make_unique<FakeSignals>(std::nullopt, ConsoleEvent::ctrl_break, run_for);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The choice is known only from the log line read below.
        served_ = asio::co_spawn(io_, serve_until_signal("127.0.0.1:0", port, std::move(signals)), asio::use_future);
        // Polls for up to 200 times 10 ms, about 2 s, as the listener starts on another thread.
        for (int i = 0; i < 200; ++i) {
            auto lines = log_.matching("listening on ws://127.0.0.1:");
            if (!lines.empty()) {
                std::string l = lines[0];
                size_t colon = l.find(':', l.find("127.0.0.1"));
                return static_cast<unsigned short>(std::stoi(l.substr(colon + 1)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no listening line";
        // No listener can have port 0, so callers can assert on it to stop before they try to
        // connect.
        return 0;
    }
    // Sends a handshake written by hand and returns the raw reply, headers and body. `extra` must
    // be whole header lines, each with its own line end, because the blank line that closes the
    // request is added right after it. It returns only when the host closes the connection, so it
    // suits refused requests.
    std::string raw_upgrade(unsigned short port, const std::string& extra) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                    extra + "\r\n"));
        std::string out;
        char buf[2048];
        boost::system::error_code ec;
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            // The end of the stream arrives as an error too, so this is the normal way out of the
            // loop and not only the failing one.
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }
    // A WebSocket client with an optional Origin: the first frame it gets.
    std::string first_frame(unsigned short port, std::optional<std::string> origin) {
        asio::io_context io;
        beast::websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        // The decorator edits the request just before it is sent. Without an origin the header is
        // left out altogether, which is not the same as sending it empty.
        ws.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& req) {
            if (origin) req.set(beast::http::field::origin, *origin);
        }));
        // This form throws when the host refuses the upgrade, so a client turned away by mistake
        // fails the test here and not at the comparison of the frame.
        ws.handshake("127.0.0.1", "/");
        beast::flat_buffer buf;
        ws.read(buf);
        return beast::buffers_to_string(buf.data());
    }

    // Being declared first, it is destroyed after io_ and so outlives the coroutines that io_
    // destroys with itself.
    LogCapture log_;
    asio::io_context io_;
    // Held in an optional so that the destructor can drop the guard early: `work_.reset()` empties
    // the optional, which destroys the guard.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<Handed> handed_ = std::make_shared<Handed>();
    // A future made by use_future does not block when it is destroyed, so tests that do not care
    // how serving ended can leave it unread.
    std::future<Result<std::string>> served_;
};

// Both kinds of local client get in: one that sends no Origin, and a page whose Origin is exactly
// the window server's address and port.
TEST_F(SurfacePortLive, APcPeerIsHandedToItsSessionAndTheEventEndsServing) {
    auto port = serve(port_with(WindowAddress{asio::ip::make_address("127.0.0.1"), 9003}), std::chrono::seconds(2));
    ASSERT_NE(port, 0);
    EXPECT_EQ(first_frame(port, std::nullopt), "hi");
    EXPECT_EQ(first_frame(port, "http://127.0.0.1:9003"), "hi");
    {
        // No wait is needed here. Both clients have read their "hi", and greet stores the start
        // before it writes that.
        std::lock_guard lk(handed_->mu);
        // Two connections, yet the background work was started once: it belongs to the port and
        // not to a connection.
        EXPECT_EQ(handed_->background, 1);
        EXPECT_EQ(handed_->accepted, 2);
        ASSERT_EQ(handed_->starts.size(), 2u);
        EXPECT_EQ(handed_->starts[0].required_key, std::nullopt);
        EXPECT_FALSE(handed_->starts[0].phone);
        EXPECT_TRUE(handed_->starts[0].greet_at_once);
    }
    // Blocks until the fake signal fires, up to 2 s after serving began. A failure to listen would
    // show up here as an error result.
    auto end = served_.get();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "Ctrl-Break");
    // The listener is closed once serving has ended.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // Uses the error code form, since a refused connection is the expected outcome and must not
    // throw.
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec);
}

// The Origin differs from the window's only in its port, 9004 against 9003, so the host part alone
// must not be enough to get in.
TEST_F(SurfacePortLive, AForeignOriginGets403AndNoSession) {
    auto port = serve(port_with(WindowAddress{asio::ip::make_address("127.0.0.1"), 9003}), std::chrono::seconds(2));
    std::string reply = raw_upgrade(port, "Origin: http://127.0.0.1:9004\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    // The blank line in front pins the body down to exactly this sentence, with nothing before or
    // after it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\nOnly the Morvik Deck window on this PC may connect here.")) << reply;
    EXPECT_EQ(log_.matching("refused a WebSocket"),
              std::vector<std::string>{"[host] refused a WebSocket from the web page at \"http://127.0.0.1:9004\""});
    // Not an upgrade at all: no session either, and nothing logged.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    char buf[512];
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    EXPECT_THAT(std::string(buf, n), StartsWith("HTTP/1.1 400"));
    // Gives a session started by mistake time to reach greet and record itself. Checked at once,
    // the empty list would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(handed_->mu);
    EXPECT_TRUE(handed_->starts.empty());
}

// With no window address there is nothing an Origin could match, so even the port that the other
// tests accept is refused. A client that sends no Origin is not a web page and still gets its
// session.
TEST_F(SurfacePortLive, WithoutAWindowServerEveryPageIsRefused) {
    auto port = serve(port_with(std::nullopt), std::chrono::seconds(2));
    EXPECT_THAT(raw_upgrade(port, "Origin: http://127.0.0.1:9003\r\n"), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(first_frame(port, std::nullopt), "hi");
}

// Uses up the process's file descriptors, lets one connection wait in that state, and then checks
// both the log and that the connection is still served. The 3 s run leaves room for the starved
// spell and the handshake after it.
TEST_F(SurfacePortLive, OutOfFileDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
    auto port = serve(port_with(std::nullopt), std::chrono::seconds(3));
    ASSERT_NE(port, 0);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.open(asio::ip::tcp::v4());  // its descriptor is taken before the limit
    test::DescriptorStarvation starved;
    ASSERT_TRUE(starved.active());
    // The kernel completes this connection from the listening socket's backlog, so it succeeds
    // although the host cannot accept it yet.
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    // Read while descriptors are still short, which shows that the line is logged when the trouble
    // starts and not just when it ends.
    const auto failures = log_.matching("accept failed");
    starved.restore();
    // One line for the whole spell, however many tries it takes.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].find("[host] accept failed (transient, continuing): "), 0u);
    // Once descriptors are free again the waiting connection is served.
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(client));
    // The same connection made during the shortage is used here, so a host that had dropped it
    // would fail the handshake.
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "hi");
    // The spell's end says how many tries failed: one every 100 ms, about six
    // in 550 ms, not thousands.
    EXPECT_EQ(log_.matching("accept failed").size(), 1u);
    // The band around the expected six is wide on both sides: a slow machine may fit in fewer
    // tries, while a loop that did not pause would be far above eight.
    const int tries = test::accept_spell_tries(log_.matching("accepting again"), "host");
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 8);
}

// Looks at the option on the host's side of a connection. The client never sends its handshake, so
// the accepted socket is still there when it is inspected.
TEST_F(SurfacePortLive, AcceptedSocketsSendWithoutDelay) {
    auto port = serve(port_with(std::nullopt), std::chrono::seconds(3));
    ASSERT_NE(port, 0);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});  // it stays in the handshake, open
    std::vector<int> accepted;
    // The connect can return before the host has accepted, so the look-up is repeated until at
    // least one socket is found.
    ASSERT_TRUE(test::eventually([&] {
        accepted = test::tcp_nodelay_of_sockets(port);
        return !accepted.empty();
    }));
    // Compares with a list of ones of the same length, so each socket found must have the option
    // on. The wait above has already ruled out an empty list, which would match trivially.
    EXPECT_EQ(accepted, std::vector<int>(accepted.size(), 1));
}

// The rule that turns a peer's address into the terms of its session, tested without a network.
// This PC needs no key, any other address needs one, and without a key to ask for there is no
// session.
TEST(SurfacePeers, ThisPcAPhoneRigOrNobody) {
    auto key = [] { return std::optional<std::string>("k123"); };
    auto none = [] { return std::optional<std::string>(); };
    for (std::string pc : {"127.0.0.1", "127.0.0.5", "127.255.0.1", "::1"}) {
        auto s = session_start_for(asio::ip::make_address(pc), key);
        ASSERT_TRUE(s) << pc;
        EXPECT_EQ(s->required_key, std::nullopt) << pc;
        EXPECT_FALSE(s->phone) << pc;
    }
    for (std::string other : {"192.168.1.5", "::ffff:127.0.0.1", "128.0.0.1", "fe80::1"}) {
        EXPECT_EQ(session_start_for(asio::ip::make_address(other), none), std::nullopt) << other;
        // A missing key function must act like one that returns no key, and must not be called.
        EXPECT_EQ(session_start_for(asio::ip::make_address(other), nullptr), std::nullopt) << other;
        auto s = session_start_for(asio::ip::make_address(other), key);
        ASSERT_TRUE(s) << other;
        EXPECT_EQ(s->required_key, "k123");
        EXPECT_TRUE(s->phone);
        EXPECT_TRUE(s->greet_at_once);
    }
}

// A peer from the network, as the connection task sees it, over a real
// loopback socket: the task is handed the peer address a phone would have.
class NetworkPeer : public testing::Test {
protected:
    // The acceptor takes any free port on loopback; clients read the number from its local
    // endpoint. The key function is set before the io thread starts, so that thread finds it in
    // place.
    NetworkPeer() : work_(io_.get_executor()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_->phone_key = [] { return std::optional<std::string>("k123"); };
        threads_.emplace_back([this] { io_.run(); });
    }
    ~NetworkPeer() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    // Accepts one connection and runs the connection task on it as if it came
    // from `peer`; the session reports the size of each message it reads and
    // ends at the first read error.
    void serve_one(const std::string& peer) {
        // Takes exactly one connection per call. A test calls it before each connect, so
        // connections meet the made-up addresses in the order of the calls.
        acceptor_.async_accept([this, peer](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            auto sizes = sizes_;
            SurfaceSessionRun run = [sizes](std::unique_ptr<SurfaceWs> ws, SessionStart) -> asio::awaitable<void> {
                beast::flat_buffer buf;
                for (;;) {
                    // With as_tuple a failed read comes back as a value. The session can then
                    // record the error and end normally, where a plain use_awaitable would throw.
                    auto read_op = ws->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
                    auto [rec, n] = co_await std::move(read_op);
                    // The lock is taken after the read has finished and is released at the end of
                    // the turn, so it is not held while the coroutine waits for the next message.
                    std::lock_guard lk(sizes->mu);
                    // -1 stands for the read error that ends the session; any other entry is the
                    // size of one message in bytes.
                    sizes->seen.push_back(rec ? -1 : static_cast<long>(n));
                    if (rec) co_return;
                    // Reads append to the buffer, so without this it would keep all the earlier
                    // messages.
                    buf.consume(n);
                }
            };
            // A peer from the network is made up; this PC's own is the real
            // one, whose socket the host finds owned by its own account.
            asio::ip::tcp::endpoint from{asio::ip::make_address(peer), 50000};
            if (is_loopback_peer(from.address())) from = s.remote_endpoint(ec);
            asio::co_spawn(io_, surface_ws_connection(std::move(s), from, port_, run), asio::detached);
        });
    }
    std::vector<long> seen() {
        std::lock_guard lk(sizes_->mu);
        return sizes_->seen;
    }
    // Held by shared pointer in both the fixture and the session, as either may be the last to use
    // it.
    struct Sizes {
        std::mutex mu;
        std::vector<long> seen;
    };
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::shared_ptr<SurfacePort> port_ = std::make_shared<SurfacePort>();
    std::shared_ptr<Sizes> sizes_ = std::make_shared<Sizes>();
};

// Blocks until the other side acts. An orderly end and a reset both count as closed, since which
// of them arrives depends on timing; a byte of data or another error does not.
bool closed_by_peer(asio::ip::tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Two peers share one deadline rule: the first connects and stays silent, the second completes its
// handshake. Only the first may be cut off.
TEST_F(NetworkPeer, AHandshakeThatNeverComesIsCutOffAtItsDeadline) {
    asio::io_context io;
    serve_one("192.168.1.5");
    asio::ip::tcp::socket silent(io);
    silent.connect(acceptor_.local_endpoint());
    serve_one("192.168.1.6");
    beast::websocket::stream<asio::ip::tcp::socket> phone(io);
    phone.next_layer().connect(acceptor_.local_endpoint());
    phone.handshake("127.0.0.1", "/");
    // The silent peer connected before this moment, so its deadline began a little earlier than
    // t0. That is what the 200 ms of slack in the lower bound is for.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_peer(silent));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, kPhoneHandshakeDeadline - std::chrono::milliseconds(200));
    EXPECT_LE(waited, kPhoneHandshakeDeadline + std::chrono::seconds(2));
    // The deadline ends with the handshake: the phone that finished it is
    // still served after it.
    phone.text(true);
    phone.write(asio::buffer(std::string("after")));
    for (int i = 0; i < 200 && seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The five bytes of "after" arrived as one message, with no -1 for a cut connection.
    EXPECT_EQ(seen(), std::vector<long>{5});
}

// Sends a message of exactly the limit and then one a byte longer. The local peer goes first and
// has both accepted; the phone has the first accepted and is closed at the second.
TEST_F(NetworkPeer, APhoneMaySendOnlySmallMessagesAndThisPcLargeOnes) {
    asio::io_context io;
    for (std::string peer : {"::1", "192.168.1.5"}) {
        serve_one(peer);
        beast::websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect(acceptor_.local_endpoint());
        ws.handshake("127.0.0.1", "/");
        ws.text(true);
        boost::system::error_code ec;
        ws.write(asio::buffer(std::string(kPhoneMessageMax, 'a')), ec);
        // The error code is taken but not checked: the host may close the phone's connection while
        // this write is still under way. The outcome is judged by the close code and the sizes.
        ws.write(asio::buffer(std::string(kPhoneMessageMax + 1, 'b')), ec);
        if (peer != "::1") {
            // The host closes the phone's connection as too big.
            beast::flat_buffer buf;
            ws.read(buf, ec);
            // A received closing frame makes the read fail with `closed`; only then does reason()
            // hold the code that the host gave.
            EXPECT_EQ(ec, beast::websocket::error::closed);
            EXPECT_EQ(ws.reason().code, beast::websocket::close_code::too_big);
        }
        for (int i = 0; i < 200 && seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (peer == "::1") {
            EXPECT_EQ(seen(), (std::vector<long>{65536, 65537}));
            ws.close(beast::websocket::close_code::normal, ec);
            // The close makes the session record a third entry, -1. Waiting for it keeps that
            // entry from landing after the clear and being counted in the phone's turn.
            for (int i = 0; i < 200 && seen().size() < 3; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sizes_->seen.clear();
        } else {
            // The message over the limit is never recorded with its size: the read fails, which
            // gives the -1.
            EXPECT_EQ(seen(), (std::vector<long>{65536, -1}));
        }
    }
}

// Serves with a null port, as these tests look only at listening and at the console events.
// `listen` is taken by value, so the coroutine keeps its own copy after the caller's temporary is
// gone.
asio::awaitable<Result<std::string>> serve_with(std::string listen, std::unique_ptr<ConsoleSignals> s) {
    auto serve_until_signal_op = serve_until_signal(std::move(listen), nullptr, std::move(s));
    co_return co_await std::move(serve_until_signal_op);
}

// The fake refuses Ctrl-Break and would report a shutdown after 10 ms. An end called "Ctrl-C"
// therefore shows that its wait was not what ended serving.
TEST(ServeUntilSignal, AnEventThatCannotBeTakenLeavesCtrlCAlone) {
    LogCapture log;
    asio::io_context io;
    auto fake = std::make_unique<FakeSignals>(ConsoleEvent::ctrl_break, ConsoleEvent::shutdown,
                                              std::chrono::milliseconds(10));
    auto seen = fake->added;  // the fake itself is let go once refused
    // Ctrl-C comes from the platform then; the real one is raised here.
    auto fut = asio::co_spawn(io, serve_with("127.0.0.1:0", std::move(fake)), asio::use_future);
    // Runs on its own thread because this one polls the log and raises the signal. The spawned
    // coroutine is already pending, so run() has work and needs no guard.
    std::thread runner([&] { io.run(); });
    // The signal must not be raised before the host handles it, as SIGINT would by default end the
    // test process. The listening line is the sign to go on.
    for (int i = 0; i < 200 && log.matching("listening").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Shutdown comes after the refused Ctrl-Break in the list, so one refusal does not stop the
    // remaining events from being tried.
    EXPECT_EQ(*seen, (std::vector<ConsoleEvent>{ConsoleEvent::ctrl_c, ConsoleEvent::close,
                                                      ConsoleEvent::ctrl_break, ConsoleEvent::shutdown}));
    EXPECT_EQ(log.matching("could not register"),
              std::vector<std::string>{"[host] could not register every console signal; only Ctrl-C will exit cleanly"});
    ::raise(SIGINT);
    auto end = fut.get();
    runner.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "Ctrl-C");
}

// A second listener is asked to use a port that `holder` has open for the whole test. The failure
// must come back as the result of serving, with no listening line logged before it.
TEST(ServeUntilSignal, APortInUseIsTheError) {
    LogCapture log;
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    auto fake = std::make_unique<FakeSignals>(std::nullopt, ConsoleEvent::ctrl_c, std::chrono::seconds(30));
    auto fut = asio::co_spawn(io, serve_with(address, std::move(fake)), asio::use_future);
    // Runs on this thread and returns once the coroutine has ended, so the get() below finds its
    // result ready. The fake's 30 s would pass only if listening had succeeded.
    io.run();
    auto end = fut.get();
    ASSERT_FALSE(end);
    EXPECT_THAT(end.error().what(), HasSubstr("in use"));
    EXPECT_TRUE(log.matching("listening").empty());
}

}  // namespace
