// Surfaces on the real host's surface port: greeting, registration with and
// without a deck, requests, unreadable frames, many surfaces at once and a
// close frame without the end of the connection.

#include <poll.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

const std::string kHello = R"({"caps":[],"host":{"app":"morvik-surface","ver":"1.0.3"},"proto":1,"t":"hello"})";

class SessionE2e : public testing::Test {
protected:
    // Starts the host (with `deck` as its read-only deck when given) and
    // returns its surface port.
    std::uint16_t start(const std::string& deck = "") {
        auto started = host_start(tmp.path(), "ws://127.0.0.1:" + std::to_string(closed_local_port()), deck);
        host = std::move(started.process);
        EXPECT_NE(started.port, 0) << host->err();
        return started.port;
    }
    std::string next(SurfaceClient& c) {
        auto f = c.next(20s);  // a ceiling for a loaded machine; answers come at once
        return f ? f->text : std::string("(nothing)");
    }

    TempDir tmp;
    std::unique_ptr<RunningProcess> host;
};

constexpr const char* kDeck = R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom",
  "tiles":[{"id":"b1","kind":"button","triggers":{"down":[{"action":"morvik.mixer.toggle_mute","settings":{"ch":0}}]}}]}]})";

}  // namespace

TEST_F(SessionE2e, WindowWithoutDeck) {
    SurfaceClient c(start());
    EXPECT_EQ(next(c), kHello);  // before the surface says anything
    c.send(R"({"t":"register","surface":{"nickname":"desk"}})");
    EXPECT_EQ(next(c),
              R"({"code":"no_deck","stop":false,"t":"notice","text":"Your PC has no deck yet. Open Morvik Deck on your PC to make one."})");
    c.send(R"({"t":"ping","qid":7})");
    EXPECT_EQ(next(c), R"({"re":7,"t":"pong"})");
    c.send(R"({"t":"ping"})");
    EXPECT_EQ(next(c), R"({"t":"pong"})");
    c.send("not json at all");
    EXPECT_EQ(next(c), R"({"error":"Morvik Deck couldn't read a message from this page. Reload the page.","t":"error"})");
    c.send(R"({"t":"ping","qid":0})");  // the session stayed
    EXPECT_EQ(next(c), R"({"re":0,"t":"pong"})");
    EXPECT_EQ(host->err().find("registered:"), std::string::npos);
}

TEST_F(SessionE2e, RegisterWithDeck) {
    SurfaceClient c(start(kDeck));
    EXPECT_EQ(next(c), kHello);
    c.send(R"({"t":"register","surface":{"nickname":"desk"},"app":{"name":"w","ver":"1","build":"9","platform":"x"}})");
    EXPECT_EQ(next(c), R"({"seq":0,"since":{},"surface_id":"desk","t":"registered"})");
    auto picture = nlohmann::json::parse(next(c));
    EXPECT_EQ(picture["t"], "deck");
    EXPECT_EQ(picture["name"], "D");
    auto snapshot = nlohmann::json::parse(next(c));
    EXPECT_EQ(snapshot["t"], "snapshot");
    EXPECT_TRUE(host->wait_for_err("[surface] 'desk' registered: w 1 (build 9, x), proto 1, pages 0"));
    c.send(R"({"t":"register","caps":{"pages":1}})");  // a surface that shows pages gets the pages document
    EXPECT_EQ(next(c), R"({"seq":0,"since":{"pages":1},"surface_id":"surface","t":"registered"})");
    EXPECT_EQ(nlohmann::json::parse(next(c))["t"], "pages");
}

// A document whose parsed form would pass 256 MiB (here ten million numbers
// in 20 MiB of text) is refused as unreadable without being built; a big
// document that fits is served; the session stays.
TEST_F(SessionE2e, DocumentsTooBigToHoldAreRefusedAsUnreadable) {
    SurfaceClient c(start());
    EXPECT_EQ(next(c), kHello);
    std::string numbers = R"({"t":"ping","qid":1,"x":[0)";
    numbers.reserve(21 << 20);
    while (numbers.size() < (20u << 20)) numbers += ",0";
    numbers += "]}";
    ASSERT_TRUE(c.send(numbers));
    EXPECT_EQ(next(c), R"({"error":"Morvik Deck couldn't read a message from this page. Reload the page.","t":"error"})");
    ASSERT_TRUE(c.send(R"({"t":"ping","qid":2,"x":")" + std::string(20u << 20, 'x') + R"("})"));
    EXPECT_EQ(next(c), R"({"re":2,"t":"pong"})");
}

TEST_F(SessionE2e, SixtyFourSurfacesAtOnce) {
    auto port = start(kDeck);
    std::vector<std::unique_ptr<SurfaceClient>> surfaces;
    for (int i = 0; i < 64; ++i) surfaces.push_back(std::make_unique<SurfaceClient>(port));
    for (int i = 0; i < 64; ++i)
        surfaces[i]->send(R"({"t":"register","surface":{"nickname":"s)" + std::to_string(i) + R"("}})");
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(next(*surfaces[i]), kHello);
        EXPECT_EQ(next(*surfaces[i]),
                  R"({"seq":0,"since":{},"surface_id":"s)" + std::to_string(i) + R"(","t":"registered"})");
    }
    surfaces.clear();  // all go; the host goes on serving
    SurfaceClient late(port);
    EXPECT_EQ(next(late), kHello);
}

namespace {

// Sends a request with `qid` and gives the reply that carries it back.
nlohmann::json ask(SurfaceClient& c, nlohmann::json request, int qid) {
    request["qid"] = qid;
    c.send(request.dump());
    for (;;) {
        auto f = c.next(10s);
        if (!f) return "(no reply)";
        auto reply = nlohmann::json::parse(f->text, nullptr, false);
        if (reply.is_object() && reply.value("re", -1) == qid) return reply;
    }
}

// A surface speaking through a bare TCP socket: it answers nothing on its
// own, so after its close frame the TCP connection stays open for as long as
// the host keeps it.
class BareSurface {
public:
    explicit BareSurface(std::uint16_t port) : socket_(io_) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        boost::asio::streambuf head;
        boost::asio::read_until(socket_, head, "\r\n\r\n");
    }
    // One masked text frame (the mask key is zero, so the bytes go as they are).
    void text(const std::string& payload) {
        std::string f = "\x81";
        f += static_cast<char>(0x80 | payload.size());  // short frames only
        f += std::string(4, '\0') + payload;
        write(f);
    }
    // Close, code 1000.
    void close_frame() { write(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)); }
    // Reads (and drops) what comes until the host ends the connection; false
    // when it is still open after `limit`.
    bool ended_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            boost::system::error_code ec;
            socket_.read_some(boost::asio::buffer(buf), ec);
            if (ec) return true;
        }
    }

private:
    void write(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace

// A surface that sends a close frame and keeps its TCP connection open is let
// go 5 s later, and its held button no longer holds back a deck install.
TEST_F(SessionE2e, ACloseFrameWithTheConnectionKeptOpenEndsTheSession) {
    auto port = start();
    SurfaceClient bench(port);
    EXPECT_EQ(next(bench), kHello);
    auto put = ask(bench, {{"t", "deck_put"}, {"deck", nlohmann::json::parse(kDeck)}}, 1);
    ASSERT_EQ(put["t"], "deck_saved") << put;
    // The deck is live once a surface is answered "registered".
    SurfaceClient watcher(port);
    watcher.send(R"({"t":"register","surface":{"nickname":"watcher"}})");
    bool live = false;
    for (int i = 0; i < 10 && !live; ++i) live = next(watcher).find(R"("t":"registered")") != std::string::npos;
    ASSERT_TRUE(live);

    BareSurface held(port);
    held.text(R"({"t":"register","surface":{"nickname":"held"}})");
    held.text(R"({"t":"down","c":"b1"})");
    // Once the host has taken the press, an install waits for its release.
    auto rev = put["rev"];
    int qid = 2;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until; ++qid) {
        std::this_thread::sleep_for(100ms);
        rev = put["rev"];
        put = ask(bench, {{"t", "deck_put"}, {"deck", nlohmann::json::parse(kDeck)}, {"base_rev", rev}}, qid);
        ASSERT_EQ(put["t"], "deck_saved") << put;
        if (put["waiting"] == true) break;
    }
    ASSERT_EQ(put["waiting"], true) << put;  // the button is held

    // The session is gone once its press no longer holds back an install.
    const auto sent = std::chrono::steady_clock::now();
    held.close_frame();
    for (++qid; std::chrono::steady_clock::now() - sent < 7s; ++qid) {
        rev = put["rev"];
        put = ask(bench, {{"t", "deck_put"}, {"deck", nlohmann::json::parse(kDeck)}, {"base_rev", rev}}, qid);
        ASSERT_EQ(put["t"], "deck_saved") << put;
        if (put["waiting"] == false) break;
        std::this_thread::sleep_for(200ms);
    }
    const auto gone = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(put["waiting"], false);
    EXPECT_GE(gone, 4900ms);  // the surface had its 5 s to end the connection itself
    EXPECT_LT(gone, 6000ms);
    EXPECT_TRUE(held.ended_within(1s));
}

namespace {

// How often `part` shows in the host's log so far.
std::size_t log_count(RunningProcess& host, const std::string& part) {
    const std::string err = host.err();
    std::size_t n = 0;
    for (auto at = err.find(part); at != std::string::npos; at = err.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

// A member of the wrong type is refused with its name and the type it must
// have, in the request's own error reply (with "re"), and nothing of the
// request runs; a null member counts as absent; the session goes on.
TEST_F(SessionE2e, WrongTypedMembersAreRefusedByName) {
    SurfaceClient c(start(kDeck));
    EXPECT_EQ(next(c), kHello);
    c.send(R"({"t":"register"})");
    ASSERT_EQ(next(c), R"({"seq":0,"since":{},"surface_id":"surface","t":"registered"})");
    next(c);  // the picture
    next(c);  // its values
    struct Case {
        const char* frame;
        const char* error;
    };
    const Case requests[] = {
        {R"({"t":"state_get","prefix":["tile."]})", "prefix must be text"},
        {R"({"t":"state_get","prefix":7})", "prefix must be text"},
        {R"({"t":"integrations_set","id":"obs","added":"yes"})", "added must be true or false"},
        {R"({"t":"pair_decide","fp":"ab","allow":1})", "allow must be true or false"},
        {R"({"t":"osc_in_set","port":"9000"})", "port must be a port number from 0 to 65535"},
        {R"({"t":"osc_in_set","port":70000})", "port must be a port number from 0 to 65535"},
        {R"({"t":"midi_set","listen":"in"})", "listen must be a list of texts"},
        {R"({"t":"midi_set","listen":["in",2]})", "listen must be a list of texts"},
        {R"({"t":"deck_export","page_id":{"id":"main"}})", "page_id must be text"},
        {R"({"t":"calendar_remove","index":-1})", "index must be a whole number"},
        {R"({"t":"act","verb":"mixer.toggle_mute","params":[0]})", "params must be an object"},
        {R"({"t":"press","control":true})", "control must be text"},
        {R"({"t":"bench_log","text":["x"]})", "text must be text"},
    };
    int qid = 100;
    for (const Case& k : requests) {
        auto reply = ask(c, nlohmann::json::parse(k.frame), ++qid);
        EXPECT_EQ(reply, (nlohmann::json{{"t", "error"}, {"error", k.error}, {"re", qid}})) << k.frame;
    }
    // The gestures have no "qid": their error frame comes next.
    const Case gestures[] = {
        {R"({"t":"down","c":5,"ts":1})", "c must be text"},
        {R"({"t":"up","c":{}})", "c must be text"},
        {R"({"t":"cancel","c":[]})", "c must be text"},
        {R"({"t":"abs","c":"b1","v":"0.5"})", "v must be a number"},
        {R"({"t":"delta","c":false,"v":0.1})", "c must be text"},
        {R"({"t":"touch","c":1})", "c must be text"},
        {R"({"t":"release","c":1})", "c must be text"},
        {R"({"t":"view","have":3})", "have must be text"},
    };
    for (const Case& k : gestures) {
        c.send(k.frame);
        EXPECT_EQ(next(c), R"({"error":")" + std::string(k.error) + R"(","t":"error"})") << k.frame;
    }
    // Text, or null, is taken: a prefix that matches nothing gives no keys,
    // a null one the whole tree.
    auto none = ask(c, {{"t", "state_get"}, {"prefix", "nothing."}}, 1);
    EXPECT_EQ(none["t"], "state");
    EXPECT_EQ(none["v"], nlohmann::json::object());
    auto all = ask(c, {{"t", "state_get"}, {"prefix", nullptr}}, 2);
    EXPECT_EQ(all["t"], "state");
    EXPECT_EQ(all["v"], ask(c, {{"t", "state_get"}}, 3)["v"]);
    // Nothing was removed: obs is still not set up, and no integration line.
    EXPECT_EQ(host->err().find("integration 'obs'"), std::string::npos);
}

// Gestures before the first "register" are not run: the first is answered
// "register first", the others are dropped without a word.
TEST_F(SessionE2e, GesturesBeforeRegisterAreToldOnce) {
    SurfaceClient c(start(kDeck));
    EXPECT_EQ(next(c), kHello);
    c.send(R"({"t":"down","c":"b1"})");
    EXPECT_EQ(next(c), R"({"error":"register first","t":"error"})");
    c.send(R"({"t":"up","c":"b1"})");
    c.send(R"({"t":"view","page_id":"main"})");
    c.send(R"({"t":"ping","qid":3})");
    EXPECT_EQ(next(c), R"({"re":3,"t":"pong"})");  // nothing came in between
    c.send(R"({"t":"register"})");
    EXPECT_EQ(next(c), R"({"seq":0,"since":{},"surface_id":"surface","t":"registered"})");
}

// A surface that repeats what the host logs cannot fill the log: 20,000
// downs on a tile that does not exist and 40 registers give one line each,
// and the counts are told when the session ends.
TEST_F(SessionE2e, RepeatedLinesOfASessionAreLoggedOnceASpell) {
    auto port = start(kDeck);
    std::size_t lines_before = 0;
    {
        SurfaceClient c(port);
        EXPECT_EQ(next(c), kHello);
        lines_before = log_count(*host, "[surface] ");
        c.drop_types({"deck", "snapshot", "registered", "patch", "keyframe"});
        for (int i = 0; i < 40; ++i) c.send(R"({"t":"register","surface":{"nickname":"desk"}})");
        for (int i = 0; i < 20000; ++i) ASSERT_TRUE(c.send(R"({"t":"down","c":"gone"})"));
        c.send(R"({"t":"ping","qid":1})");
        EXPECT_EQ(next(c), R"({"re":1,"t":"pong"})");  // every down has been handled
        EXPECT_EQ(log_count(*host, "down on unknown control"), 1u);
        EXPECT_EQ(log_count(*host, "registered"), 1u);
    }
    EXPECT_TRUE(host->wait_for_err("[surface] down on unknown control 20000 times (only the first was logged)\n", 20s));
    EXPECT_TRUE(host->wait_for_err("[surface] a surface registered 40 times (only the first was logged)\n", 20s));
    EXPECT_EQ(log_count(*host, "[surface] down on unknown control 'gone'\n"), 1u);
    // The first of each and its count; the engine's own lines do not count.
    EXPECT_EQ(log_count(*host, "[surface] ") - lines_before, 4u) << host->err();
}
