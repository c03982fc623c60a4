// The press road on the real host: presses, holds and double presses answered
// at their real pace, page moves, fader moves reaching the engine, and what a
// surface leaves behind when its link goes.
#include <fstream>
#include <set>
#include <regex>

#include <gtest/gtest.h>

#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using PressClock = std::chrono::steady_clock;

namespace {

// Every button sets one mixer channel's mute, so the fake engine shows which
// list ran: "p" plain (ch 0), "h" with a hold (down ch 1, hold/hold_release
// ch 2), "d" with a double (down ch 3, double ch 4), "ptt" released on link
// loss (ch 5), "keep" not (ch 6); "next" moves the page, "vol" is a fader.
// Every tile has its place on the grid, so presses fire at the down.
constexpr const char* kPressDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"p","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[{"action":"morvik.mixer.set_mute","settings":{"ch":0,"on":true}}]}},
  {"id":"h","cells":{"up":[1,0,1,1]},"kind":"button","triggers":{
     "down":[{"action":"morvik.mixer.set_mute","settings":{"ch":1,"on":true}}],
     "hold":[{"action":"morvik.mixer.set_mute","settings":{"ch":2,"on":true}}],
     "hold_release":[{"action":"morvik.mixer.set_mute","settings":{"ch":2,"on":false}}]}},
  {"id":"d","cells":{"up":[2,0,1,1]},"kind":"button","triggers":{
     "down":[{"action":"morvik.mixer.set_mute","settings":{"ch":3,"on":true}}],
     "double":[{"action":"morvik.mixer.set_mute","settings":{"ch":4,"on":true}}]}},
  {"id":"ptt","cells":{"up":[3,0,1,1]},"kind":"button","safety":{"release_on_link_loss":true},"triggers":{
     "hold":[{"action":"morvik.mixer.set_mute","settings":{"ch":5,"on":true}}],
     "hold_release":[{"action":"morvik.mixer.set_mute","settings":{"ch":5,"on":false}}]}},
  {"id":"keep","cells":{"up":[4,0,1,1]},"kind":"button","triggers":{
     "hold":[{"action":"morvik.mixer.set_mute","settings":{"ch":6,"on":true}}],
     "hold_release":[{"action":"morvik.mixer.set_mute","settings":{"ch":6,"on":false}}]}},
  {"id":"next","cells":{"up":[0,1,1,1]},"kind":"button","triggers":{"down":[{"action":"deck.next_page"}]}},
  {"id":"vol","cells":{"up":[1,1,1,1]},"kind":"fader","value":{"read":"mixer.ch.0.volume",
     "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}}}]},
 {"page_id":"two","name":"Two","kind":"custom","tiles":[
  {"id":"watch","cells":{"up":[0,0,1,1]},"kind":"button","label_from":"page.main.shown"},
  {"id":"back","cells":{"up":[1,0,1,1]},"kind":"button","triggers":{"down":[{"action":"deck.go_page","settings":{"page":"main"}}]}}]}]})";

std::string result(const std::string& c, int ts, const std::string& g, const std::string& ok = "null",
                   const std::string& text = "") {
    return R"({"c":")" + c + R"(","g":")" + g + R"(","ok":)" + ok + R"(,"t":"result","text":")" + text +
           R"(","ts":)" + std::to_string(ts) + "}";
}

class PressE2e : public testing::Test {
protected:
    void SetUp() override {
        auto started = host_start(tmp.path(), engine.url(), kPressDeck);
        host = std::move(started.process);
        port = started.port;
        ASSERT_NE(port, 0) << host->err();
        // The host asks the engine for its state once it is linked.
        ASSERT_TRUE(engine.wait_frames(1)) << host->err();
    }

    // A surface that shows pages, registered and showing `page`.
    std::unique_ptr<SurfaceClient> surface(const std::string& page = "main") {
        auto c = std::make_unique<SurfaceClient>(port);
        c->drop_types({"patch", "meters", "keyframe"});  // the state's changes are not looked at here
        EXPECT_EQ(type_of(*c), "hello");
        c->send(R"({"t":"register","caps":{"pages":1}})");
        EXPECT_EQ(type_of(*c), "registered");
        EXPECT_EQ(type_of(*c), "pages");
        c->send(R"({"t":"view","page_id":")" + page + R"("})");
        EXPECT_EQ(type_of(*c), "layout");
        EXPECT_EQ(type_of(*c), "snapshot");
        return c;
    }
    static std::string type_of(SurfaceClient& c) {
        auto f = c.next();
        if (!f) return "(nothing)";
        auto j = nlohmann::json::parse(f->text, nullptr, false);
        return j.is_object() && j.contains("t") ? j["t"].get<std::string>() : f->text;
    }
    static std::string text(const std::optional<ReceivedFrame>& f) { return f ? f->text : "(nothing)"; }

    // The mute commands the engine got for channel `ch`, in order.
    std::vector<bool> mutes(int ch) {
        std::vector<bool> out;
        for (const auto& f : engine.frames()) {
            auto j = nlohmann::json::parse(f, nullptr, false);
            if (j.is_object() && j.value("type", "") == "set_mute" && j.value("channel", -1) == ch)
                out.push_back(j["muted"].get<bool>());
        }
        return out;
    }
    // Waits until the engine got `n` mute commands for `ch`.
    bool wait_mutes(int ch, std::size_t n, std::chrono::milliseconds limit = 3s) {
        for (auto end = PressClock::now() + limit; PressClock::now() < end; std::this_thread::sleep_for(5ms))
            if (mutes(ch).size() >= n) return true;
        return false;
    }
    static long ms(PressClock::time_point a, PressClock::time_point b) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
    }

    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(PressE2e, PressHoldAndHoldReleaseAtTheirPace) {
    auto c = surface();
    // A plain press answers at once and runs its list.
    auto sent = PressClock::now();
    c->send(R"({"t":"down","c":"p","ts":1})");
    auto f = c->next();
    EXPECT_EQ(text(f), result("p", 1, "press"));
    if (f) {
        EXPECT_LT(ms(sent, f->at), 300);
    }
    c->send(R"({"t":"up","c":"p"})");
    EXPECT_TRUE(wait_mutes(0, 1));
    EXPECT_EQ(mutes(0), std::vector<bool>{true});

    // Held past 400 ms: "hold" then, "hold_release" at the lift; its down
    // list never runs.
    sent = PressClock::now();
    c->send(R"({"t":"down","c":"h","ts":2})");
    f = c->next();
    EXPECT_EQ(text(f), result("h", 2, "hold"));
    if (f) {
        EXPECT_GE(ms(sent, f->at), 390);
        EXPECT_LT(ms(sent, f->at), 700);
    }
    sent = PressClock::now();
    c->send(R"({"t":"up","c":"h"})");
    f = c->next();
    EXPECT_EQ(text(f), result("h", 2, "hold_release"));
    if (f) {
        EXPECT_LT(ms(sent, f->at), 300);
    }
    EXPECT_TRUE(wait_mutes(2, 2));
    EXPECT_EQ(mutes(2), (std::vector<bool>{true, false}));
    EXPECT_TRUE(mutes(1).empty());

    // Lifted before 400 ms: its down list runs at the lift, no hold.
    c->send(R"({"t":"down","c":"h","ts":3})");
    std::this_thread::sleep_for(150ms);
    sent = PressClock::now();
    c->send(R"({"t":"up","c":"h"})");
    f = c->next();
    EXPECT_EQ(text(f), result("h", 3, "press"));
    if (f) {
        EXPECT_LT(ms(sent, f->at), 300);
    }
    EXPECT_FALSE(c->next(600ms)) << "no hold after the lift";
    EXPECT_EQ(mutes(1), std::vector<bool>{true});
    EXPECT_EQ(mutes(2).size(), 2u);

    // A second down without an up changes nothing.
    c->send(R"({"t":"down","c":"p","ts":4})");
    EXPECT_EQ(text(c->next()), result("p", 4, "press"));
    c->send(R"({"t":"down","c":"p","ts":5})");
    EXPECT_FALSE(c->next(300ms));
    c->send(R"({"t":"up","c":"p"})");
    EXPECT_TRUE(wait_mutes(0, 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mutes(0).size(), 2u);
}

TEST_F(PressE2e, DoubleTileTappedOnceAndTwice) {
    auto c = surface();
    // Once: the press runs 250 ms after the lift, when no second down came.
    c->send(R"({"t":"down","c":"d","ts":1})");
    auto lifted = PressClock::now();
    c->send(R"({"t":"up","c":"d"})");
    auto f = c->next();
    EXPECT_EQ(text(f), result("d", 1, "press"));
    if (f) {
        EXPECT_GE(ms(lifted, f->at), 245);
        EXPECT_LT(ms(lifted, f->at), 600);
    }
    EXPECT_TRUE(wait_mutes(3, 1));

    // Twice within the window: the double list runs at the second down, and
    // the single press never comes.
    c->send(R"({"t":"down","c":"d","ts":2})");
    c->send(R"({"t":"up","c":"d"})");
    std::this_thread::sleep_for(100ms);
    auto second = PressClock::now();
    c->send(R"({"t":"down","c":"d","ts":3})");
    f = c->next();
    EXPECT_EQ(text(f), result("d", 3, "press"));
    if (f) {
        EXPECT_LT(ms(second, f->at), 300);
    }
    c->send(R"({"t":"up","c":"d"})");
    EXPECT_FALSE(c->next(500ms)) << "the first tap must not run as well";
    EXPECT_EQ(mutes(3), std::vector<bool>{true});
    EXPECT_EQ(mutes(4), std::vector<bool>{true});
}

TEST_F(PressE2e, PageMovesAndUnknownOrUnavailableTiles) {
    auto c = surface();
    c->send(R"({"t":"down","c":"next","ts":7})");
    EXPECT_EQ(text(c->next()), R"({"c":"next","page_id":"two","t":"goto","tile_id":null,"ts":7})");
    EXPECT_EQ(text(c->next()), result("next", 7, "press"));
    c->send(R"({"t":"up","c":"next"})");
    c->send(R"({"t":"view","page_id":"two"})");
    EXPECT_EQ(type_of(*c), "layout");
    EXPECT_EQ(type_of(*c), "snapshot");
    c->send(R"({"t":"down","c":"back","ts":"x"})");
    EXPECT_EQ(text(c->next()), R"({"c":"back","page_id":"main","t":"goto","tile_id":null,"ts":"x"})");
    c->send(R"({"t":"up","c":"back"})");
    EXPECT_EQ(nlohmann::json::parse(text(c->next()))["g"], "press");
    // A tile of the page left behind is not on this page.
    c->send(R"({"t":"down","c":"p","ts":8})");
    EXPECT_EQ(text(c->next()),
              result("p", 8, "press", "false", "This button isn't on this page anymore."));
    EXPECT_TRUE(host->wait_for_err("[surface] down on unknown control 'p'"));
    // A page that is not served: the surface learns the pages there are.
    c->send(R"({"t":"view","page_id":7})");
    EXPECT_EQ(type_of(*c), "pages");
    EXPECT_TRUE(mutes(0).empty());
    // No page named: the deck's open page.
    c->send(R"({"t":"view","page_id":null})");
    EXPECT_EQ(nlohmann::json::parse(text(c->next()))["page_id"], "main");
    EXPECT_EQ(nlohmann::json::parse(text(c->next()))["t"], "snapshot");
    c->send(R"({"t":"down","c":"p","ts":9})");
    EXPECT_EQ(text(c->next()), result("p", 9, "press"));
    EXPECT_TRUE(wait_mutes(0, 1));

    // Before it registers, a surface's view is not taken: it is told once.
    SurfaceClient early(port);
    EXPECT_EQ(type_of(early), "hello");
    early.send(R"({"t":"view","page_id":"main"})");
    EXPECT_EQ(text(early.next()), R"({"error":"register first","t":"error"})");
    early.send(R"({"t":"view","page_id":"main"})");
    EXPECT_FALSE(early.next(300ms));
}

TEST_F(PressE2e, FaderMovesAndTheirErrors) {
    auto c = surface();
    c->send(R"({"t":"abs","c":"vol","v":1.7})");
    ASSERT_TRUE(engine.wait_frames(2));
    auto last = nlohmann::json::parse(engine.frames().back());
    EXPECT_EQ(last["type"], "set_volume");
    EXPECT_EQ(last["channel"], 0);
    const double top = last["value"].get<double>();
    c->send(R"({"t":"abs","c":"vol","v":0})");
    ASSERT_TRUE(engine.wait_frames(3));
    last = nlohmann::json::parse(engine.frames().back());
    EXPECT_EQ(last["type"], "set_volume");
    EXPECT_LT(last["value"].get<double>(), top);

    // No frame goes to the engine for these; the session stays.
    const auto before = engine.frames().size();
    for (auto [frame, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"t":"delta","c":"vol","v":0.1})",
              "cannot nudge 'vol': no value for mixer.ch.0.volume yet (the engine has not answered state_snapshot)"},
             {R"({"t":"abs","c":"p","v":0.5})", "control 'p' has no value binding"},
             {R"({"t":"abs","c":"nope","v":0.5})", "unknown control 'nope'"},
         }) {
        c->send(frame);
        EXPECT_EQ(text(c->next()), R"({"error":")" + error + R"(","t":"error"})") << frame;
    }
    c->send(R"({"t":"abs","c":"vol","v":"loud"})");  // not a number: refused, not run
    EXPECT_EQ(text(c->next()), R"({"error":"v must be a number","t":"error"})");
    c->send(R"({"t":"ping","qid":1})");
    EXPECT_EQ(text(c->next()), R"({"re":1,"t":"pong"})");
    EXPECT_EQ(engine.frames().size(), before);
}

TEST_F(PressE2e, LeavingAPageLetsGoOfItsPresses) {
    auto c = surface();
    c->send(R"({"t":"down","c":"h","ts":2})");
    EXPECT_EQ(text(c->next()), result("h", 2, "hold"));
    // Another page: the held control is let go on the page it began on.
    c->send(R"({"t":"view","page_id":"two"})");
    std::multiset<std::string> got;
    std::string rev;
    for (int i = 0; i < 3; ++i) {
        auto j = nlohmann::json::parse(text(c->next()), nullptr, false);
        got.insert(j.is_object() ? j.value("t", "?") : "(nothing)");
        if (j.is_object() && j.value("t", "") == "result") {
            EXPECT_EQ(j.dump(), result("h", 2, "hold_release"));
        }
        if (j.is_object() && j.value("t", "") == "layout") rev = j.value("rev", "");
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"layout", "result", "snapshot"}));
    EXPECT_TRUE(wait_mutes(2, 2));
    EXPECT_EQ(mutes(2), (std::vector<bool>{true, false}));
    // The same page again, with the rev the surface has: only the values.
    c->send(R"({"t":"view","page_id":"two","have":")" + rev + R"("})");
    auto snapshot = nlohmann::json::parse(text(c->next()));
    EXPECT_EQ(snapshot["t"], "snapshot");
    EXPECT_EQ(snapshot["page_id"], "two");
    EXPECT_FALSE(c->next(200ms));
    // Back on "main", the hold is gone: a lift there runs nothing.
    c->send(R"({"t":"view","page_id":"main"})");
    EXPECT_EQ(type_of(*c), "layout");
    EXPECT_EQ(type_of(*c), "snapshot");
    c->send(R"({"t":"up","c":"h"})");
    EXPECT_FALSE(c->next(300ms));
    EXPECT_EQ(mutes(2).size(), 2u);
}

TEST_F(PressE2e, AReleasedFaderGetsItsValuesBackAfterTheLinger) {
    auto c = surface();
    c->send(R"({"t":"release","c":"vol"})");  // never touched: nothing
    c->send(R"({"t":"touch","c":"vol"})");
    EXPECT_FALSE(c->next(400ms)) << "no end while the finger is on it";
    auto released = PressClock::now();
    c->send(R"({"t":"release","c":"vol"})");
    auto f = c->next();
    ASSERT_TRUE(f);
    auto j = nlohmann::json::parse(f->text);
    EXPECT_EQ(j["t"], "snapshot");
    EXPECT_EQ(j["page_id"], "main");
    EXPECT_GE(ms(released, f->at), 195);
    EXPECT_LT(ms(released, f->at), 500);
    EXPECT_FALSE(c->next(300ms)) << "once";
}

TEST_F(PressE2e, ShownPageKeysGoWithTheSession) {
    auto watcher = surface("two");
    // The snapshot of page "two" holds "page.main.shown" under the slot its
    // picture names for the "watch" tile.
    auto shown = [&]() -> nlohmann::json {
        watcher->send(R"({"t":"view","page_id":"two"})");
        auto layout = nlohmann::json::parse(text(watcher->next()));
        auto snapshot = nlohmann::json::parse(text(watcher->next()));
        for (const auto& tile : layout["controls"])
            if (tile.value("id", "") == "watch") return snapshot["v"].value(std::to_string(tile["label_slot"].get<int>()), nlohmann::json());
        return "no watch tile";
    };
    EXPECT_NE(shown(), true);  // no value before any surface showed "main"
    {
        auto main = surface("main");
        EXPECT_EQ(shown(), true);
    }
    nlohmann::json now = true;
    for (auto end = PressClock::now() + 3s; now == true && PressClock::now() < end; std::this_thread::sleep_for(20ms)) now = shown();
    EXPECT_EQ(now, false);
}

// The hold cap runs at its real 15 s: a held control released when the link
// went must not be released a second time when the cap comes.
TEST_F(PressE2e, LinkLossMidHoldReleasesExactlyOnce) {
    auto down = PressClock::now();
    {
        auto c = surface();
        c->send(R"({"t":"down","c":"ptt","ts":1})");
        c->send(R"({"t":"down","c":"keep","ts":2})");
        EXPECT_EQ(nlohmann::json::parse(text(c->next()))["g"], "hold");
        EXPECT_EQ(nlohmann::json::parse(text(c->next()))["g"], "hold");
        EXPECT_TRUE(wait_mutes(5, 1));
        EXPECT_TRUE(wait_mutes(6, 1));
    }  // the link goes with the fingers still down
    EXPECT_TRUE(host->wait_for_err("[surface] link lost mid-hold: releasing 'ptt'"));
    EXPECT_TRUE(wait_mutes(5, 2));
    std::this_thread::sleep_until(down + 15500ms);
    EXPECT_EQ(mutes(5), (std::vector<bool>{true, false}));
    EXPECT_EQ(mutes(6), std::vector<bool>{true}) << "a hold without the safety runs no release list";
    const std::string err = host->err();
    EXPECT_EQ(err.find("hold cap: forcing release"), std::string::npos) << err;
    EXPECT_EQ(err.find("releasing 'keep'"), std::string::npos);
}

// A list with more than one walk's worth of logic steps before its action:
// the walk gives its thread back on the way, and the press still runs the
// whole list and answers with how its action went (here: no engine).
TEST(PressE2eLongLists, ManyLogicStepsBeforeAnActionStayOnThePress) {
    TempDir tmp;
    const std::string adds = R"({"action":"var.add","settings":{"name":"n","by":1}})";
    std::string inner = adds;
    for (int i = 0; i < 4; ++i) inner += "," + adds;
    const std::string deck = R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
      {"id":"long","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[
        {"action":"logic.repeat","settings":{"times":1000,"steps":[)" + inner + R"(]}},
        {"action":"morvik.mixer.set_mute","settings":{"ch":0,"on":true}}]}}]}]})";
    auto started = host_start(tmp.path(), "ws://127.0.0.1:" + std::to_string(closed_local_port()), deck);
    ASSERT_NE(started.port, 0) << started.process->err();
    SurfaceClient c(started.port);
    c.drop_types({"patch", "meters", "keyframe", "hello", "registered", "pages", "layout", "snapshot"});
    c.send(R"({"t":"register","caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    std::this_thread::sleep_for(300ms);
    c.send(R"({"t":"down","c":"long","ts":1})");
    auto f = c.next(5s);
    ASSERT_TRUE(f) << started.process->err();
    auto j = nlohmann::json::parse(f->text, nullptr, false);
    EXPECT_EQ(j.value("t", ""), "result") << f->text;
    EXPECT_EQ(j.value("ok", nlohmann::json()), false) << f->text;
    EXPECT_EQ(started.process->err().find("(after a wait) failed"), std::string::npos) << started.process->err();
}

// Ids from a surface are cut in log lines: a 4 MB control id makes a line
// of 200 characters and a mark, not a 4 MB line.
TEST_F(PressE2e, HugeIdsAreCutInLogLines) {
    auto c = surface();
    const std::string huge(4 << 20, 'x');
    c->send(R"({"t":"down","c":")" + huge + R"(","ts":1})");
    auto f = c->next();
    ASSERT_TRUE(f);
    EXPECT_NE(f->text.find(R"("ok":false)"), std::string::npos);
    EXPECT_TRUE(host->wait_for_err("[surface] down on unknown control '" + std::string(200, 'x') + "\u2026'\n"));
    EXPECT_LT(host->err().size(), std::size_t(1) << 20);
}
