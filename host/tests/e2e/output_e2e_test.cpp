// State changes on the real host: an engine change reaches the surfaces that
// watch it as a patch within one tick, meters every third tick, and a surface
// that stops reading falls behind alone and comes back with a fresh picture;
// surfaces that show pages get only their own page's keys.
#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using OutputClock = std::chrono::steady_clock;

namespace {

// The strip watches channel 0 (mute lamp, fader and meter). Ten more pages
// watch its mute too, so each change makes eleven broadcasts; "other"
// watches only channel 1.
std::string output_deck_text() {
    Json pages = Json::array();
    pages.push_back(Json::parse(R"({"page_id":"strip","name":"Strip","kind":"custom","strip":true,"tiles":[
        {"id":"mute","kind":"button","feedback":[{"when":"mixer.ch.0.muted","set":{"lit":true}}]},
        {"id":"vol","kind":"fader","value":{"read":"mixer.ch.0.volume",
           "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}},"meter":{"read":"mixer.ch.0.peak_db"}}]})"));
    pages.push_back(Json::parse(R"({"page_id":"other","name":"Other","kind":"custom","tiles":[
        {"id":"mute1","kind":"button","feedback":[{"when":"mixer.ch.1.muted","set":{"lit":true}}]}]})"));
    for (int i = 0; i < 10; ++i)
        pages.push_back(Json{{"page_id", "p" + std::to_string(i)}, {"name", "P" + std::to_string(i)}, {"kind", "custom"},
                             {"tiles", Json::array({Json::parse(R"({"id":"m)" + std::to_string(i) +
                                                                R"(","kind":"button","feedback":[{"when":"mixer.ch.0.muted","set":{"lit":true}}]})")})}});
    return Json{{"schema", 2}, {"name", "D"}, {"pages", pages}}.dump();
}

Json mute_change(int ch, bool on) {
    return Json{{"type", "state_changed"}, {"change", {{"type", "set_mute"}, {"channel", ch}, {"muted", on}}}};
}

double ms(OutputClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

class OutputE2e : public testing::Test {
protected:
    void SetUp() override {
        engine.set_snapshot(Json{{"channels", Json::array()}});
        std::ofstream(tmp.path() / "deck.json") << output_deck_text();
        host = std::make_unique<RunningProcess>(
            std::vector<std::string>{surface_bin(), "run", "--engine", engine.url(), "--listen", "127.0.0.1:0",
                                     "--window", "127.0.0.1:0", "--data-dir", (tmp.path() / "data").string(),
                                     "--window-dir", (tmp.path() / "window").string(), "--deck",
                                     (tmp.path() / "deck.json").string()},
            std::vector<std::string>{"XDG_STATE_HOME=" + (tmp.path() / "state").string()});
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        std::smatch m;
        std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        ASSERT_TRUE(engine.wait_connections(1));
    }

    // A surface without pages, registered: its hello, "registered", picture
    // and snapshot are read. Gives the strip's slot numbers by key.
    std::unique_ptr<SurfaceClient> strip_surface() {
        auto c = std::make_unique<SurfaceClient>(port);
        c->send(R"({"t":"register"})");
        for (std::string_view t : {"hello", "registered", "deck", "snapshot"}) {
            auto f = c->next();
            EXPECT_TRUE(f) << t;
            if (!f) break;
            Json frame = Json::parse(f->text);
            EXPECT_EQ(frame["t"], t);
            if (t == "deck") slots = slots_of(frame);
        }
        return c;
    }

    // The picture's "slots" (key -> slot number), numbers as member names.
    static std::map<std::string, std::string> slots_of(const Json& picture) {
        std::map<std::string, std::string> by_key;
        if (const Json* s = json_member(picture, "slots"); s && s->is_object())
            for (const auto& [key, slot] : s->items()) by_key[key] = slot.dump();
        return by_key;
    }

    // Frames of type `t` that come within `limit`, others dropped.
    static std::vector<std::pair<Json, OutputClock::time_point>> frames_of(SurfaceClient& c, std::string_view t,
                                                                     std::chrono::milliseconds limit) {
        std::vector<std::pair<Json, OutputClock::time_point>> got;
        for (auto end = OutputClock::now() + limit; OutputClock::now() < end;) {
            auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - OutputClock::now()) + 1ms);
            if (!f) break;
            Json frame = Json::parse(f->text);
            if (frame["t"] == t) got.emplace_back(std::move(frame), f->at);
        }
        return got;
    }

    FakeEngine engine;
    TempDir tmp;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
    std::map<std::string, std::string> slots;
};

// Waits for the patch that carries `slot`; its arrival time, or none.
std::optional<std::pair<Json, OutputClock::time_point>> patch_with(SurfaceClient& c, const std::string& slot,
                                                             std::chrono::milliseconds limit = 500ms) {
    for (auto end = OutputClock::now() + limit; OutputClock::now() < end;) {
        auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - OutputClock::now()) + 1ms);
        if (!f) break;
        Json frame = Json::parse(f->text);
        if (frame["t"] == "patch" && frame["v"].contains(slot)) return std::make_pair(frame, f->at);
    }
    return std::nullopt;
}

}  // namespace

TEST_F(OutputE2e, EngineChangeReachesWatchingSurfacesWithinOneTick) {
    auto a = strip_surface();
    auto b = strip_surface();
    ASSERT_TRUE(slots.contains("mixer.ch.0.muted")) << "strip slots";
    const std::string mute = slots["mixer.ch.0.muted"];

    // 30 changes, 30 ms apart: each reaches both surfaces as a patch with a
    // newer number, within one tick of 16 ms (plus the way through).
    std::vector<double> latency;
    std::uint64_t last_seq = 0;
    for (int i = 0; i < 30; ++i) {
        const bool on = i % 2 == 0;
        const auto sent = OutputClock::now();
        engine.send_json(mute_change(0, on));
        for (SurfaceClient* c : {a.get(), b.get()}) {
            auto p = patch_with(*c, mute);
            ASSERT_TRUE(p) << "change " << i;
            EXPECT_EQ(p->first["v"][mute], on);
            EXPECT_FALSE(p->first.contains("page_id"));
            latency.push_back(ms(p->second - sent));
            if (c == a.get()) {
                EXPECT_GT(p->first["seq"].get<std::uint64_t>(), last_seq);
                last_seq = p->first["seq"].get<std::uint64_t>();
            }
        }
        std::this_thread::sleep_until(sent + 30ms);
    }
    std::sort(latency.begin(), latency.end());
    const auto late = std::count_if(latency.begin(), latency.end(), [](double l) { return l > 16 + 8; });
    EXPECT_LE(late, 6) << "median " << quantile(latency, 0.5) << " ms, max " << latency.back() << " ms";
    EXPECT_LT(quantile(latency, 0.9), 64);  // not the maximum: one late wake on a busy machine is no fault

    // A key the strip does not watch: nothing for either surface.
    engine.send_json(mute_change(5, true));
    EXPECT_TRUE(frames_of(*a, "patch", 150ms).empty());
    EXPECT_TRUE(frames_of(*b, "patch", 10ms).empty());
}

TEST_F(OutputE2e, MetersEveryThirdTick) {
    auto a = strip_surface();
    ASSERT_TRUE(slots.contains("mixer.ch.0.peak_db"));
    const std::string peak = slots["mixer.ch.0.peak_db"];
    const std::string mute = slots["mixer.ch.0.muted"];
    // The engine sends levels every 4 ms and a mute change every 8 ms, for a
    // second: patches every tick, meters every third.
    std::thread feed([&] {
        const auto start = OutputClock::now();
        for (int i = 0; i < 250; ++i) {
            engine.send_json(Json{{"type", "levels"}, {"input_peak_db", Json::array({-60.0 + i * 0.1})}});
            if (i % 2 == 0) engine.send_json(mute_change(0, i % 4 == 0));
            std::this_thread::sleep_until(start + (i + 1) * 4ms);
        }
    });
    std::vector<std::pair<Json, OutputClock::time_point>> meters, patches;
    for (auto end = OutputClock::now() + 1100ms; OutputClock::now() < end;) {
        auto f = a->next(200ms);
        if (!f) break;
        Json frame = Json::parse(f->text);
        if (frame["t"] == "meters") meters.emplace_back(frame, f->at);
        if (frame["t"] == "patch") patches.emplace_back(frame, f->at);
    }
    feed.join();
    ASSERT_GE(meters.size(), 10u);
    std::vector<double> meter_gaps, patch_gaps;
    for (std::size_t i = 1; i < meters.size(); ++i) {
        // A surface without pages gets the tick's meter number: one more for
        // every tick that sent meters.
        EXPECT_EQ(meters[i].first["ts"].get<std::uint64_t>(), meters[i - 1].first["ts"].get<std::uint64_t>() + 1);
        EXPECT_TRUE(meters[i].first["m"].contains(peak));
        meter_gaps.push_back(ms(meters[i].second - meters[i - 1].second));
    }
    for (std::size_t i = 1; i < patches.size(); ++i) patch_gaps.push_back(ms(patches[i].second - patches[i - 1].second));
    EXPECT_NEAR(quantile(meter_gaps, 0.5), 48, 8);
    EXPECT_NEAR(quantile(patch_gaps, 0.5), 16, 5);
    // About a second of levels: some 20 meter frames and 60 patches.
    EXPECT_NEAR(static_cast<double>(meters.size()), 20, 4);
    EXPECT_GE(patches.size(), 45u);
}

TEST_F(OutputE2e, StalledSurfaceLagsAloneAndGetsAFreshPicture) {
    auto healthy = strip_surface();
    auto stalled = strip_surface();
    const std::string mute = slots["mixer.ch.0.muted"];

    // The stalled surface stops reading and asks for an answer bigger than
    // the sockets' buffers, so the host's write to it waits and its session
    // stops taking broadcasts.
    stalled->pause_reading();
    // The read under way ends on the next frame: a small answer, so that it
    // is not the big one below that it takes whole.
    ASSERT_TRUE(stalled->send(R"({"t":"ping","qid":2,"ts":"x"})"));
    ASSERT_TRUE(stalled->reading_stopped(30s));
    ASSERT_TRUE(stalled->send(R"({"t":"ping","qid":1,"ts":")" + std::string(16 << 20, 'x') + R"("})"));
    // The changes must meet a session already stuck in that write: on a busy
    // machine the host may still be reading the ping when they start, and a
    // session that is not yet writing takes them in as they come.
    for (auto end = OutputClock::now() + 60s; OutputClock::now() < end && stalled->unread_bytes() < (64u << 10);)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(stalled->unread_bytes(), 64u << 10) << "the host never began its answer to the stalled surface";

    // Meanwhile a change every 20 ms: eleven broadcasts each, far more than
    // the channel holds. The healthy surface keeps its timing.
    std::vector<double> latency;
    for (int i = 0; i < 40; ++i) {
        const bool on = i % 2 == 0;
        const auto sent = OutputClock::now();
        engine.send_json(mute_change(0, on));
        auto p = patch_with(*healthy, mute);
        ASSERT_TRUE(p) << "change " << i;
        EXPECT_EQ(p->first["v"][mute], on);
        latency.push_back(ms(p->second - sent));
        std::this_thread::sleep_until(sent + 20ms);
    }
    EXPECT_LE(quantile(latency, 0.5), 16 + 8);
    EXPECT_LT(quantile(latency, 0.9), 64);
    EXPECT_EQ(host->err().find("surface lagged"), std::string::npos);  // nobody has noticed yet

    // It reads again: its answer, one lag line and one fresh picture
    // with the newest value, then patches as before.
    stalled->resume_reading();
    int pongs = 0;
    std::vector<Json> snapshots;
    for (auto end = OutputClock::now() + 30s; OutputClock::now() < end && (pongs < 1 || snapshots.empty());) {
        auto f = stalled->next(1s);
        if (!f) continue;
        Json frame = Json::parse(f->text);
        if (frame["t"] == "pong" && f->text.size() > (1u << 20)) ++pongs;
        if (frame["t"] == "snapshot") snapshots.push_back(frame);
    }
    EXPECT_EQ(pongs, 1);
    ASSERT_EQ(snapshots.size(), 1u) << "pongs " << pongs << "\n" << host->err();
    EXPECT_EQ(snapshots[0]["v"][mute], false);  // the last change (i = 39)
    ASSERT_TRUE(host->wait_for_err("-- fresh snapshot, backlog dropped", 1s));
    std::string err = host->err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\[host\] surface lagged ([0-9]+) frames -- fresh snapshot)")));
    EXPECT_GT(std::stoul(m[1]), 0u);
    engine.send_json(mute_change(0, true));
    auto after = patch_with(*stalled, mute);
    ASSERT_TRUE(after);
    EXPECT_GT(after->first["seq"].get<std::uint64_t>(), snapshots[0]["seq"].get<std::uint64_t>());
    ASSERT_TRUE(patch_with(*healthy, mute));
    // One lag line in all: the healthy surface never lagged.
    err = host->err();
    std::size_t lines = 0;
    for (auto at = err.find("surface lagged"); at != std::string::npos; at = err.find("surface lagged", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST_F(OutputE2e, PagesSurfacesGetOnlyTheirPagesKeys) {
    auto next_json = [](SurfaceClient& c) {
        auto f = c.next();
        return f ? Json::parse(f->text) : Json();
    };
    // A surface that shows `page`: its slots by key.
    auto pages_surface = [&](const std::string& page, std::map<std::string, std::string>& page_slots) {
        auto c = std::make_unique<SurfaceClient>(port);
        c->send(R"({"t":"register","caps":{"pages":1}})");
        for (std::string_view t : {"hello", "registered", "pages"}) EXPECT_EQ(next_json(*c)["t"], t);
        c->send(R"({"t":"view","page_id":")" + page + R"("})");
        Json layout = next_json(*c);
        EXPECT_EQ(layout["t"], "layout");
        page_slots = slots_of(layout);
        EXPECT_EQ(next_json(*c)["t"], "snapshot");
        return c;
    };
    std::map<std::string, std::string> p0_slots, other_slots;
    auto on_p0 = pages_surface("p0", p0_slots);
    auto on_other = pages_surface("other", other_slots);
    ASSERT_TRUE(p0_slots.contains("mixer.ch.0.muted") && other_slots.contains("mixer.ch.1.muted"));

    engine.send_json(mute_change(0, true));
    auto p = patch_with(*on_p0, p0_slots["mixer.ch.0.muted"]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first["page_id"], "p0");
    EXPECT_TRUE(frames_of(*on_other, "patch", 150ms).empty());  // "other" does not watch channel 0

    engine.send_json(mute_change(1, true));
    p = patch_with(*on_other, other_slots["mixer.ch.1.muted"]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first["page_id"], "other");
    EXPECT_TRUE(frames_of(*on_p0, "patch", 150ms).empty());
}
