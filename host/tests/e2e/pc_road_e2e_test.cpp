// The PC's verbs on the real host under an X display of the test's own:
// held keys that stay down while held and never after (after a press, a lost
// link, a shutdown, a display that went away and came back), hotkeys pressed
// as fast as three surfaces can, file steps on special files, a long key
// sequence beside a hotkey, and a peer of another account on this PC.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/freezing_x_server.hpp"
#include "support/page_surface.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/xvfb_server.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Sixteen chords, each held 200 ms with 200 ms between: over six seconds.
constexpr const char* kSixteen = "a b c d e f g h i j k l m n o p";

json tile(const std::string& id, int x, int y, const std::string& action, const json& settings) {
    return {{"id", id},
            {"cells", {{"up", {x, y, 1, 1}}}},
            {"kind", "button"},
            {"triggers", {{"down", {{{"action", action}, {"settings", settings}}}}}}};
}

std::string deck_text(const std::string& folder) {
    json tiles = json::array();
    tiles.push_back(tile("hk", 0, 0, "system.hold_keys", {{"keys", "shift+f7"}}));
    tiles.push_back(tile("zero", 1, 0, "system.file", {{"do", "read"}, {"path", "/dev/zero"}, {"save", "z"}}));
    tiles.push_back(tile("fifo", 2, 0, "system.file", {{"do", "read"}, {"path", folder + "/fifo"}, {"save", "f"}}));
    tiles.push_back(tile("dir", 3, 0, "system.file", {{"do", "read"}, {"path", folder}, {"save", "d"}}));
    tiles.push_back(tile("fifo_w", 4, 0, "system.file", {{"do", "write"}, {"path", folder + "/fifo"}, {"text", "x"}}));
    for (int i = 0; i < 4; ++i)
        tiles.push_back(tile("seq" + std::to_string(i), i, 1, "system.keys",
                             {{"keys", kSixteen}, {"press_ms", 200}, {"gap_ms", 200}}));
    tiles.push_back(tile("hot", 4, 1, "system.hotkey", {{"keys", "f8"}}));
    tiles.push_back(tile("hot1", 0, 2, "system.hotkey", {{"keys", "shift+x"}}));
    tiles.push_back(tile("hot2", 1, 2, "system.hotkey", {{"keys", "ctrl+y"}}));
    tiles.push_back(tile("hot3", 2, 2, "system.hotkey", {{"keys", "shift+alt+z"}}));
    tiles.push_back(tile("hq", 3, 2, "system.hold_keys", {{"keys", "shift+q"}}));
    json deck = {{"schema", 2},
                 {"name", "PC"},
                 {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}};
    return deck.dump();
}

// The next result frame as it came, or none.
std::optional<ReceivedFrame> result_frame(SurfaceClient& c, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!f) break;
        auto j = json::parse(f->text, nullptr, false);
        if (j.is_object() && j.value("t", "") == "result") return f;
    }
    return std::nullopt;
}

// The next result frame, or null.
json result(SurfaceClient& c, std::chrono::milliseconds limit = 10s) {
    auto f = result_frame(c, limit);
    return f ? json::parse(f->text) : json();
}

class PcRoadE2e : public testing::Test {
protected:
    static void SetUpTestSuite() {
        XInitThreads();
        std::string why;
        session_ = XDisplaySession::start(why).release();
        if (!session_) why_ = why;
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }

    void SetUp() override {
        if (!session_) GTEST_SKIP() << "no X display for this test: " << why_;
        ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
        auto started = host_start(tmp.path(), engine.url(), deck_text(tmp.path().string()),
                                  {"DISPLAY=" + session_->display()});
        host = std::move(started.process);
        port = started.port;
        ASSERT_NE(port, 0) << host->err();
        display = XOpenDisplay(session_->display().c_str());
        ASSERT_TRUE(display);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }

    std::unique_ptr<SurfaceClient> surface() { return page_surface(port); }

    // The keycodes the X server has down now.
    std::vector<int> keys_down() { return test::keys_down(display); }
    bool wait_keys_up(std::chrono::milliseconds limit = 5s) {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (keys_down().empty()) return true;
        return false;
    }
    bool key_down(KeySym sym) {
        int kc = XKeysymToKeycode(display, sym);
        auto down = keys_down();
        return std::find(down.begin(), down.end(), kc) != down.end();
    }
    bool alive() { return ::kill(host->pid(), 0) == 0 && host->err().find("munmap_chunk") == std::string::npos; }

    static inline XDisplaySession* session_ = nullptr;
    static inline std::string why_;
    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
    Display* display = nullptr;
};

TEST_F(PcRoadE2e, HoldKeysTilePressedAHundredTimesLeavesNoKeyDown) {
    auto c = surface();
    for (int i = 1; i <= 100; ++i) {
        c->send(R"({"t":"down","c":"hk","ts":)" + std::to_string(i) + "}");
        json r = result(*c);
        ASSERT_TRUE(r.is_object()) << "press " << i << " got no answer; alive: " << alive() << "\n" << host->err();
        ASSERT_TRUE(r["ok"].is_null()) << r.dump();
        if (i == 1) {
            EXPECT_TRUE(key_down(XK_F7));  // held while the finger is on the tile
            EXPECT_TRUE(key_down(XK_Shift_L));
        }
        c->send(R"({"t":"up","c":"hk"})");
    }
    EXPECT_TRUE(wait_keys_up()) << keys_down().size() << " keys still down";
    EXPECT_TRUE(alive()) << host->err();
}

TEST_F(PcRoadE2e, ALinkClosedMidPressLetsItsHeldKeysGo) {
    for (int round = 0; round < 3; ++round) {
        {
            auto c = surface();
            c->send(R"({"t":"down","c":"hk","ts":1})");
            json r = result(*c);
            ASSERT_TRUE(r.is_object()) << host->err();
            ASSERT_TRUE(key_down(XK_F7));
        }  // the link goes with the finger still on the tile
        EXPECT_TRUE(wait_keys_up()) << "round " << round << ": " << keys_down().size() << " keys still down";
    }
    // Two surfaces on the same tile: the keys stay down while the other
    // still holds it, and go with the last one.
    auto stays = surface();
    stays->send(R"({"t":"down","c":"hk","ts":1})");
    ASSERT_TRUE(result(*stays).is_object());
    {
        auto goes = surface();
        goes->send(R"({"t":"down","c":"hk","ts":1})");
        ASSERT_TRUE(result(*goes).is_object());
    }
    EXPECT_TRUE(host->wait_for_err("'hk' released, another surface still holds it"));
    EXPECT_TRUE(key_down(XK_F7));
    stays.reset();
    EXPECT_TRUE(wait_keys_up());
    EXPECT_TRUE(alive()) << host->err();
}

// Three surfaces press hotkey tiles as fast as they can send: every press is
// answered as done, the host lives, and no key is down 3 s after the last
// lift (the keys of all three go out on one connection, one job at a time).
TEST_F(PcRoadE2e, ThreeSurfacesPressingHotkeysAtOnceLeaveNoKeyDown) {
    constexpr int kPresses = 300;
    std::vector<std::unique_ptr<SurfaceClient>> surfaces;
    for (int i = 0; i < 3; ++i) surfaces.push_back(surface());
    std::vector<std::thread> pressing;
    for (int i = 0; i < 3; ++i)
        pressing.emplace_back([&, i] {
            const std::string id = "hot" + std::to_string(i + 1);
            for (int n = 1; n <= kPresses; ++n) {
                surfaces[i]->send(R"({"t":"down","c":")" + id + R"(","ts":)" + std::to_string(n) + "}");
                surfaces[i]->send(R"({"t":"up","c":")" + id + R"("})");
            }
        });
    for (auto& t : pressing) t.join();
    const auto last_lift = Clock::now();
    for (int i = 0; i < 3; ++i) {
        for (int n = 1; n <= kPresses; ++n) {
            json r = result(*surfaces[i], 30s);
            ASSERT_TRUE(r.is_object()) << "surface " << i << " press " << n << " got no answer; alive: " << alive()
                                       << "\n"
                                       << host->err();
            ASSERT_TRUE(r["ok"].is_null()) << r.dump();
        }
    }
    // 3 s after the last lift, or at once when the answers came later.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_lift + 3s - Clock::now());
    EXPECT_TRUE(wait_keys_up(std::max(left, 1ms))) << keys_down().size() << " keys still down";
    EXPECT_TRUE(alive()) << host->err();
    EXPECT_EQ(host->err().find("could not let"), std::string::npos) << host->err();
}

TEST_F(PcRoadE2e, SpecialFilesFailAtOnceAndTheHostsMemoryStays) {
    auto c = surface();
    long before = rss_kb(host->pid());
    // More presses than the first pool had threads: none may hang.
    std::vector<std::pair<std::string, std::string>> cases{
        {"zero", "zero is not a regular file"}, {"fifo", "fifo is not a regular file"},
        {"fifo", "fifo is not a regular file"}, {"fifo", "fifo is not a regular file"},
        {"fifo", "fifo is not a regular file"}, {"fifo_w", "fifo is not a regular file"},
        {"dir", tmp.path().filename().string() + " is not a regular file"}};
    int ts = 0;
    for (const auto& [tile_id, text] : cases) {
        c->send(R"({"t":"down","c":")" + tile_id + R"(","ts":)" + std::to_string(++ts) + "}");
        json r = result(*c, 5s);
        ASSERT_TRUE(r.is_object()) << tile_id << " got no answer";
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["text"], text) << tile_id;
        c->send(R"({"t":"up","c":")" + tile_id + R"("})");
    }
    long after = rss_kb(host->pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB -> " << after << " KiB";
}

// Ordering, not speed: four sequences of sixteen chords run for seconds on
// four surfaces; a hotkey pressed on a fifth after them is answered before
// any of them, because no sequence holds the thread it needs.
TEST_F(PcRoadE2e, LongKeySequencesDoNotHoldUpAHotkey) {
    std::vector<std::unique_ptr<SurfaceClient>> seqs;
    for (int i = 0; i < 4; ++i) {
        seqs.push_back(surface());
        seqs.back()->send(R"({"t":"down","c":"seq)" + std::to_string(i) + R"(","ts":1})");
    }
    std::this_thread::sleep_for(300ms);  // the sequences are under way
    auto hot = surface();
    hot->send(R"({"t":"down","c":"hot","ts":2})");
    auto answer = result_frame(*hot, 30s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(json::parse(answer->text)["ok"].is_null()) << answer->text;
    auto answered = answer->at;
    for (auto& s : seqs) {
        // Each sequence ends after the hotkey's answer came.
        auto f = result_frame(*s, 30s);
        ASSERT_TRUE(f);
        EXPECT_GT(f->at, answered) << f->text;
        auto j = json::parse(f->text, nullptr, false);
        EXPECT_TRUE(j.value("ok", json(false)).is_null()) << f->text;
    }
    EXPECT_TRUE(wait_keys_up());
}

// A client run as another account: the first frame after the WebSocket
// handshake ("frame"), or the end of the connection ("closed").
constexpr const char* kProbe = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    b = s.recv(1)
    if not b:
        print("no handshake"); sys.exit(0)
    head += b
try:
    rest = s.recv(2)
except socket.timeout:
    print("silent"); sys.exit(0)
print("frame" if rest else "closed")
)PY";

TEST_F(PcRoadE2e, AnotherAccountsLoopbackPeerIsHandledAsAPhone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a second account (setpriv)";
    std::string py = "/usr/bin/python3";
    auto own = run_process({py, "-c", kProbe, std::to_string(port)});
    EXPECT_EQ(own.out, "frame\n") << own.err;  // this account's own window is greeted
    auto other = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", py, "-c",
                              kProbe, std::to_string(port)});
    EXPECT_EQ(other.out, "closed\n") << other.err;  // no phone rig: closed without a frame
    EXPECT_TRUE(host->wait_for_err("belongs to another account (uid 65534)")) << host->err();
}

// A bare display of the test's own, where the host is the only client most
// of the time: such a server starts afresh (every key up) whenever its last
// client leaves, so keys stay held only while the host keeps its connection.
// The test stops it and starts it again under a held tile.
class PcRoadOwnDisplay : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!x.start(why)) GTEST_SKIP() << "no X display for this test: " << why;
        ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
        auto started = host_start(tmp.path(), engine.url(), deck_text(tmp.path().string()), {"DISPLAY=" + x.display()});
        host = std::move(started.process);
        port = started.port;
        ASSERT_NE(port, 0) << host->err();
    }
    // Waits until no key is down, for at most `limit`.
    bool keys_up_within(std::chrono::milliseconds limit) {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (x.keys_down().empty()) return true;
        return x.keys_down().empty();
    }
    // Puts a finger on the shift+q hold-keys tile, and sees both keys down.
    void hold_hq(SurfaceClient& c) {
        c.send(R"({"t":"down","c":"hq","ts":1})");
        ASSERT_TRUE(result(c).is_object()) << host->err();
        ASSERT_TRUE(x.key_down(XK_q));
        ASSERT_TRUE(x.key_down(XK_Shift_L));
    }
    size_t count_in_log(const std::string& text) {
        std::string err = host->err();
        size_t n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    }

    XvfbServer x;
    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
};

// The lift cannot let the keys go while the display is gone, which is logged
// once however often it happens; once the display is back the release is
// tried again by itself, so the tile's next press holds its keys on the new
// server.
// A held hold-keys tile shows its keys down in the server's keymap for as
// long as the finger stays, and they go with the lift or the host's end.
TEST_F(PcRoadOwnDisplay, AHeldHoldKeysTileKeepsItsKeysDownUntilTheLift) {
    auto c = page_surface(port);
    for (int round = 0; round < 2; ++round) {
        c->send(R"({"t":"down","c":"hq","ts":)" + std::to_string(round + 1) + "}");
        json r = result(*c);
        ASSERT_TRUE(r.is_object()) << host->err();
        ASSERT_TRUE(r["ok"].is_null()) << r.dump();
        for (int look = 0; look < 5; ++look) {
            EXPECT_TRUE(x.key_down(XK_Shift_L)) << "round " << round << ", look " << look;
            EXPECT_TRUE(x.key_down(XK_q)) << "round " << round << ", look " << look;
            std::this_thread::sleep_for(200ms);
        }
        c->send(R"({"t":"up","c":"hq"})");
        EXPECT_TRUE(keys_up_within(3s)) << x.keys_down().size() << " keys still down";
    }
    c->send(R"({"t":"down","c":"hq","ts":3})");
    ASSERT_TRUE(result(*c).is_object()) << host->err();
    ASSERT_TRUE(x.key_down(XK_q));
    // A connection of the test's own keeps the server as it is when the
    // host leaves, so the keys are up because the host let them go.
    Display* watcher = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(watcher);
    host->signal(SIGTERM);
    EXPECT_EQ(host->finish().status, 0);
    bool up = false;
    for (auto end = Clock::now() + 3s; !up && Clock::now() < end; std::this_thread::sleep_for(10ms))
        up = test::keys_down(watcher).empty();
    EXPECT_TRUE(up) << test::keys_down(watcher).size() << " keys still down";
    XCloseDisplay(watcher);
}

TEST_F(PcRoadOwnDisplay, AReleaseThatFailedIsTriedAgainOnceTheDisplayIsBack) {
    auto c = page_surface(port);
    ASSERT_NO_FATAL_FAILURE(hold_hq(*c));
    x.stop();
    c->send(R"({"t":"up","c":"hq"})");
    const std::string stuck = "'hq' could not let its keys go: this PC refused sent keys: the X display " +
                              x.display() + " could not be opened";
    ASSERT_TRUE(host->wait_for_err(stuck)) << host->err();
    // While it is gone the tile presses nothing new and logs nothing new.
    for (int ts = 2; ts <= 3; ++ts) {
        c->send(R"({"t":"down","c":"hq","ts":)" + std::to_string(ts) + "}");
        ASSERT_TRUE(result(*c).is_object()) << host->err();
        c->send(R"({"t":"up","c":"hq"})");
    }

    std::string why;
    ASSERT_TRUE(x.start(why)) << why;
    ASSERT_TRUE(host->wait_for_err("the X display " + x.display() + " is back for keys and the mouse", 20s))
        << host->err();
    ASSERT_TRUE(host->wait_for_err("'hq' let its keys go once the display was back")) << host->err();
    EXPECT_EQ(count_in_log("'hq' could not let its keys go"), 1u) << host->err();

    c->send(R"({"t":"down","c":"hq","ts":4})");
    ASSERT_TRUE(result(*c).is_object()) << host->err();
    EXPECT_TRUE(x.key_down(XK_q));
    EXPECT_TRUE(x.key_down(XK_Shift_L));
    c->send(R"({"t":"up","c":"hq"})");
    EXPECT_TRUE(keys_up_within(3s)) << x.keys_down().size() << " keys still down";
    EXPECT_EQ(::kill(host->pid(), 0), 0) << host->err();
}


// A display frozen in place (SIGSTOP) answers nothing but keeps every
// connection: a hotkey pressed meanwhile answers with the reason within
// seconds, is not typed once the display runs again, and keys work again by
// themselves with none left down.
TEST_F(PcRoadOwnDisplay, AHotkeyPressedOnAFrozenDisplayAnswersWithTheReasonAndIsNeverTyped) {
    auto c = page_surface(port);
    // The test's own client keeps the bare server as it is, and hears every
    // key press (with no window manager the keys go to the root window).
    Display* watcher = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(watcher);
    XSelectInput(watcher, DefaultRootWindow(watcher), KeyPressMask);
    XSync(watcher, False);
    const int y = XKeysymToKeycode(watcher, XK_y);
    int y_presses = 0;
    auto count_y = [&] {
        while (XPending(watcher)) {
            XEvent e;
            XNextEvent(watcher, &e);
            if (e.type == KeyPress && int(e.xkey.keycode) == y) ++y_presses;
        }
        return y_presses;
    };
    x.freeze();
    for (int ts = 1; ts <= 20; ++ts) {
        auto asked = Clock::now();
        c->send(R"({"t":"down","c":"hot2","ts":)" + std::to_string(ts) + "}");
        json r = result(*c, 5s);
        if (!r.is_object()) x.thaw();
        ASSERT_TRUE(r.is_object()) << "press " << ts << " got no answer within 5 s\n" << host->err();
        EXPECT_LT(Clock::now() - asked, 5s) << "press " << ts;
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_NE(r.value("text", "").find("the X display isn't answering"), std::string::npos) << r.dump();
        c->send(R"({"t":"up","c":"hot2"})");
    }
    x.thaw();
    ASSERT_TRUE(host->wait_for_err("the X display " + x.display() + " is back for keys and the mouse", 10s))
        << host->err();
    c->send(R"({"t":"down","c":"hot2","ts":21})");
    json r = result(*c);
    ASSERT_TRUE(r.is_object()) << host->err();
    EXPECT_TRUE(r["ok"].is_null()) << r.dump();
    c->send(R"({"t":"up","c":"hot2"})");
    EXPECT_TRUE(eventually([&] { return count_y() >= 1; })) << host->err();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_y(), 1) << "presses made while the display was frozen were typed when it ran again";
    EXPECT_TRUE(eventually([&] { return test::keys_down(watcher).empty(); }, 3s))
        << test::keys_down(watcher).size() << " keys still down";
    EXPECT_EQ(::kill(host->pid(), 0), 0) << host->err();
    XCloseDisplay(watcher);
}

// Ctrl-C with a held tile while the display is frozen. A connection of the
// test's own keeps the server as it is (a bare server starts afresh when its
// last client leaves), so keys are up only where the host let them go: it
// keeps its connection until the server has read the releases, within the
// stop's deadline, and when the display answers within it no key stays
// down; when it never does, the host still ends in time and names the keys
// that may still be down.
TEST_F(PcRoadOwnDisplay, CtrlCWithAKeyHeldOnAFrozenDisplayLetsItGoOnceTheDisplayRunsWithinTheStop) {
    Display* watcher = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(watcher);
    auto c = page_surface(port);
    ASSERT_NO_FATAL_FAILURE(hold_hq(*c));
    x.freeze();
    auto asked = Clock::now();
    host->signal(SIGINT);
    // Past the two seconds a key job waits for an answer.
    std::this_thread::sleep_until(asked + 2250ms);
    x.thaw();
    auto ended = host->finish(10s);
    auto took = Clock::now() - asked;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_LT(took, 3500ms) << ended.err;
    EXPECT_NE(ended.err.find("shutting down (Ctrl-C)"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("could not let its keys go"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("may still be down"), std::string::npos) << ended.err;
    EXPECT_TRUE(eventually([&] { return test::keys_down(watcher).empty(); }, 3s))
        << test::keys_down(watcher).size() << " keys still down after the stop\n"
        << ended.err;
    XCloseDisplay(watcher);
}

TEST_F(PcRoadOwnDisplay, CtrlCWithAKeyHeldOnADisplayFrozenForGoodEndsInTimeAndNamesTheKeys) {
    auto c = page_surface(port);
    ASSERT_NO_FATAL_FAILURE(hold_hq(*c));
    x.freeze();
    auto asked = Clock::now();
    host->signal(SIGINT);
    auto ended = host->finish(10s);
    auto took = Clock::now() - asked;
    x.thaw();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_LT(took, 3500ms) << ended.err;
    EXPECT_EQ(ended.err.find("could not let its keys go"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("ending anyway"), std::string::npos) << "a thread held the stop:\n" << ended.err;
    const std::string named = "[pc] the X display " + x.display() +
                              " did not answer before the host ended: Shift_L, q may still be down";
    EXPECT_NE(ended.err.find(named), std::string::npos) << ended.err;
}

// An X server that froze while the host opened its connection (it answered
// the host's first look, then never the connection itself): a hotkey press
// answers with the reason once the open's deadline has passed, and Ctrl-C
// still ends the host in time.
TEST(PcRoadFreezingDisplay, AServerFrozenWhileTheConnectionOpensHoldsNeitherAPressNorTheStop) {
    FreezingXServer x;
    TempDir tmp;
    FakeEngine engine;
    auto started = host_start(tmp.path(), engine.url(), deck_text(tmp.path().string()), {"DISPLAY=" + x.display()});
    auto host = std::move(started.process);
    ASSERT_NE(started.port, 0) << host->err();
    auto c = page_surface(started.port);
    auto asked = Clock::now();
    c->send(R"({"t":"down","c":"hot","ts":1})");
    json r = result(*c, 5s);
    auto took = Clock::now() - asked;
    ASSERT_TRUE(r.is_object()) << "the press got no answer within 5 s\n" << host->err();
    EXPECT_GE(took, 2s - 50ms) << "the open had its two seconds";
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_NE(r.value("text", "").find("the X display isn't answering"), std::string::npos) << r.dump();
    EXPECT_GE(x.connections(), 2) << "the host never opened its own connection";
    c->send(R"({"t":"up","c":"hot"})");

    asked = Clock::now();
    host->signal(SIGINT);
    auto ended = host->finish(10s);
    took = Clock::now() - asked;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_LT(took, 5s) << ended.err;
    EXPECT_EQ(ended.err.find("ending anyway"), std::string::npos) << "a thread held the stop:\n" << ended.err;
}

}  // namespace
