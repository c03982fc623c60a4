// Surfaces on the real host's surface port: greeting, registration with and
// without a deck, requests, unreadable frames and many surfaces at once.

#include <gtest/gtest.h>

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
        auto started = host_start(tmp.path(), "ws://127.0.0.1:" + std::to_string(unused_local_port()), deck);
        host = std::move(started.process);
        EXPECT_NE(started.port, 0) << host->err();
        return started.port;
    }
    std::string next(SurfaceClient& c) {
        auto f = c.next();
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
