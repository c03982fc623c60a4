// Presses from every kind of surface on the real host: the deck window on
// the loopback port, a paired phone that registers over TLS, and a phone
// that goes on as a surface right after its pairing. Each press, hold,
// double press, fader move and page move acts and is answered as on the
// deck window, and a phone is still refused what only the PC may ask.
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/phone_client.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

// Its own namespace: the folder's test files are compiled together.
namespace phone_press_e2e {

// "add" counts presses, "h" holds, "d" tells a double from a single press,
// "next" moves the page, "vol" is a fader the engine hears.
constexpr const char* kDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"add","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[{"action":"var.add","settings":{"name":"count","by":1}}]}},
  {"id":"h","cells":{"up":[1,0,1,1]},"kind":"button","triggers":{
     "hold":[{"action":"var.add","settings":{"name":"held","by":1}}],
     "hold_release":[{"action":"var.add","settings":{"name":"let_go","by":1}}]}},
  {"id":"d","cells":{"up":[2,0,1,1]},"kind":"button","triggers":{
     "down":[{"action":"var.add","settings":{"name":"single","by":1}}],
     "double":[{"action":"var.add","settings":{"name":"twice","by":1}}]}},
  {"id":"next","cells":{"up":[3,0,1,1]},"kind":"button","triggers":{"down":[{"action":"deck.next_page"}]}},
  {"id":"vol","cells":{"up":[4,0,1,1]},"kind":"fader","value":{"read":"mixer.ch.0.volume",
     "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}}}]},
 {"page_id":"two","name":"Two","kind":"custom","tiles":[]}]})";

std::string after(const std::string& err, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(pattern))) return "";
    return m[1];
}

// One surface's link, whatever carries it: frames out, frames in (the
// tick's patches and meters skipped).
struct Link {
    std::function<bool(const Json&)> send;
    std::function<std::optional<Json>(std::chrono::milliseconds)> receive;

    std::optional<Json> next(std::chrono::milliseconds limit = 5s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = receive(left);
            if (!f) return std::nullopt;
            const std::string t = f->is_object() ? f->value("t", "") : "";
            if (t != "patch" && t != "meters" && t != "keyframe") return f;
        }
    }
    // The next frame of type `t`, skipping the others.
    std::optional<Json> next_of(const std::string& t) const {
        for (auto f = next(); f; f = next())
            if (f->value("t", "") == t) return f;
        return std::nullopt;
    }
    std::string type() const {
        auto f = next();
        return f ? f->value("t", "(no type)") : "(nothing)";
    }
};

Link link_of(SurfaceClient& c) {
    return Link{[&c](const Json& j) { return c.send(j.dump()); },
                [&c](std::chrono::milliseconds limit) -> std::optional<Json> {
                    auto f = c.next(limit);
                    if (!f) return std::nullopt;
                    return Json::parse(f->text, nullptr, false);
                }};
}

Link link_of(PhoneClient& p) {
    return Link{[&p](const Json& j) { return p.send(j); },
                [&p](std::chrono::milliseconds limit) { return p.next(limit); }};
}

Json result(const std::string& c, int ts, const std::string& g) {
    return Json{{"t", "result"}, {"c", c}, {"ts", ts}, {"g", g}, {"ok", nullptr}, {"text", ""}};
}

enum class Kind { window, paired_phone, just_paired_phone };

class PhonePressE2e : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        std::vector<std::string> a = host_run_args(tmp.path(), engine.url());
        std::ofstream(tmp.path() / "deck.json") << kDeck;
        a.insert(a.end(), {"--deck", (tmp.path() / "deck.json").string(), "--lan", "--lan-listen", "127.0.0.1:0"});
        std::filesystem::create_directories(tmp.path() / "data");
        if (GetParam() == Kind::paired_phone) {
            const Json paired = {{phone.cert().fingerprint, {{"nickname", "Pixel"}, {"paired_at", "unix:1"}}}};
            ASSERT_TRUE(write_whole_file(tmp.path() / "data" / "surfaces.json", paired.dump(), 0600));
        }
        host = std::make_unique<RunningProcess>(a, host_run_env(tmp.path()));
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        ASSERT_TRUE(host->wait_for_err("[lan] listening on ")) << host->err();
        const std::string err = host->err();
        port = static_cast<std::uint16_t>(std::stoi(after(err, R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        lan_port = static_cast<std::uint16_t>(std::stoi(after(err, R"(\[lan\] listening on 127\.0\.0\.1:([0-9]+))")));
        ASSERT_TRUE(engine.wait_frames(1)) << host->err();
    }
    void TearDown() override {
        host->signal(SIGINT);
        EXPECT_EQ(host->finish().status, 0);
    }

    // The surface under test, hello and (for the pairing) pair_result read.
    Link open() {
        if (GetParam() == Kind::window) {
            window = std::make_unique<SurfaceClient>(port);
            Link l = link_of(*window);
            EXPECT_EQ(l.type(), "hello");
            return l;
        }
        Link l = link_of(phone);
        if (GetParam() == Kind::paired_phone) {
            EXPECT_TRUE(phone.connect(lan_port));
            EXPECT_EQ(l.type(), "hello");
            return l;
        }
        // The PC's window pairs the phone; the phone goes on on the same
        // connection.
        pc = std::make_unique<SurfaceClient>(port);
        Link p = link_of(*pc);
        EXPECT_EQ(p.type(), "hello");
        p.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}});
        p.send(Json{{"t", "pair_begin"}, {"qid", 1}});
        auto info = p.next_of("pair_info");
        EXPECT_TRUE(info) << host->err();
        EXPECT_TRUE(info && phone.pair(lan_port, (*info)["nonce"], "Pixel"));
        EXPECT_TRUE(p.next_of("pair_request"));
        p.send(Json{{"t", "pair_decide"}, {"fp", phone.cert().fingerprint}, {"allow", true}});
        auto paired = l.next();
        EXPECT_TRUE(paired && (*paired)["ok"] == true) << (paired ? paired->dump() : "(nothing)");
        return l;
    }

    // What `state var.` shows for `name`.
    std::string var(const std::string& name) {
        auto r = run_process({surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(port)});
        return after(r.out, "var\\." + name + " = ([^\\n]*)\\n");
    }
    bool engine_heard_volume() {
        for (const auto& f : engine.frames())
            if (Json::parse(f, nullptr, false).value("type", "") == "set_volume") return true;
        return false;
    }

    TempDir tmp;
    FakeEngine engine;
    PhoneClient phone;
    std::unique_ptr<SurfaceClient> window;
    std::unique_ptr<SurfaceClient> pc;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
    std::uint16_t lan_port = 0;
};

TEST_P(PhonePressE2e, GesturesActWithTheirResultFrames) {
    Link s = open();
    s.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}});
    EXPECT_EQ(s.type(), "registered") << host->err();
    EXPECT_EQ(s.type(), "pages");
    s.send(Json{{"t", "view"}, {"page_id", "main"}});
    EXPECT_EQ(s.type(), "layout");
    EXPECT_EQ(s.type(), "snapshot");

    // Two presses: two results, the count at 2.
    for (int ts : {1, 2}) {
        s.send(Json{{"t", "down"}, {"c", "add"}, {"ts", ts}});
        EXPECT_EQ(s.next(), result("add", ts, "press")) << host->err();
        s.send(Json{{"t", "up"}, {"c", "add"}});
    }
    // A hold past its 400 ms, then the lift.
    s.send(Json{{"t", "down"}, {"c", "h"}, {"ts", 3}});
    EXPECT_EQ(s.next(), result("h", 3, "hold"));
    s.send(Json{{"t", "up"}, {"c", "h"}});
    EXPECT_EQ(s.next(), result("h", 3, "hold_release"));
    // A double press within its 250 ms: the double list only.
    s.send(Json{{"t", "down"}, {"c", "d"}, {"ts", 4}});
    s.send(Json{{"t", "up"}, {"c", "d"}});
    s.send(Json{{"t", "down"}, {"c", "d"}, {"ts", 5}});
    EXPECT_EQ(s.next(), result("d", 5, "press"));
    s.send(Json{{"t", "up"}, {"c", "d"}});
    // A fader move reaches the engine.
    s.send(Json{{"t", "abs"}, {"c", "vol"}, {"v", 0.5}});
    for (auto end = std::chrono::steady_clock::now() + 3s; !engine_heard_volume() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(engine_heard_volume());
    // A page move: the surface is sent on, then the press is answered.
    s.send(Json{{"t", "down"}, {"c", "next"}, {"ts", 6}});
    EXPECT_EQ(s.next(), (Json{{"t", "goto"}, {"c", "next"}, {"page_id", "two"}, {"tile_id", nullptr}, {"ts", 6}}));
    EXPECT_EQ(s.next(), result("next", 6, "press"));
    s.send(Json{{"t", "up"}, {"c", "next"}});

    // What only the PC may ask: the window is answered, a phone refused.
    for (const Json& ask : {Json{{"t", "state_get"}, {"prefix", "var."}, {"qid", 7}},
                            Json{{"t", "pair_list"}, {"qid", 8}}}) {
        s.send(ask);
        auto answer = s.next();
        ASSERT_TRUE(answer) << ask.dump();
        if (GetParam() == Kind::window)
            EXPECT_EQ((*answer)["re"], ask["qid"]) << answer->dump();
        else
            EXPECT_EQ(*answer, (Json{{"t", "error"}, {"error", "That can only be done on the PC itself."}}));
    }
    EXPECT_FALSE(s.next(300ms)) << "nothing more: no single press after the double";

    EXPECT_EQ(var("count"), "2.0");
    EXPECT_EQ(var("held"), "1.0");
    EXPECT_EQ(var("let_go"), "1.0");
    EXPECT_EQ(var("twice"), "1.0");
    EXPECT_EQ(var("single"), "");
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfSurface, PhonePressE2e,
                         testing::Values(Kind::window, Kind::paired_phone, Kind::just_paired_phone),
                         [](const testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::window: return std::string("DeckWindow");
                             case Kind::paired_phone: return std::string("PairedPhone");
                             case Kind::just_paired_phone: return std::string("PhoneRightAfterPairing");
                             }
                             return std::string("?");
                         });

}  // namespace phone_press_e2e
