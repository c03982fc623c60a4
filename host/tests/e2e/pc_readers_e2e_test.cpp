// The PC's background readers and automations on the real host: a deck that
// shows the clock and statistics sees them on a surface, and an automation
// runs its steps when a press turns its condition true.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using ReadersClock = std::chrono::steady_clock;

namespace {

// Pressing "go" sets var.go to 1, which turns the automation's condition true, and its step sets
// var.done to 7. No tile sets var.done, so a 7 on the "done" tile can come only from the
// automation.
constexpr const char* kReadersDeck = R"({"schema":2,"name":"D",
 "automations":[{"id":"mark","when":"var.go > 0","steps":[{"action":"var.set","settings":{"name":"done","value":7}}]}],
 "pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"time","cells":{"up":[0,0,1,1]},"kind":"button","label_from":"clock.time24"},
  {"id":"mem","cells":{"up":[1,0,1,1]},"kind":"button","label_from":"stats.memory"},
  {"id":"done","cells":{"up":[2,0,1,1]},"kind":"button","label_from":"var.done"},
  {"id":"go","cells":{"up":[3,0,1,1]},"kind":"button","triggers":{"down":[{"action":"var.set","settings":{"name":"go","value":1}}]}}]}]})";

class PcReadersE2e : public testing::Test {
protected:
    void SetUp() override {
        auto started = host_start(tmp.path(), engine.url(), kReadersDeck);
        host = std::move(started.process);
        port = started.port;
        ASSERT_NE(port, 0) << host->err();
        client = std::make_unique<SurfaceClient>(port);
        // These frames would fall between the ones the tests count on. SetUp and shown() read by
        // position, so a stray patch would be taken for the snapshot.
        client->drop_types({"patch", "meters", "keyframe"});
        next_json();  // hello
        client->send(R"({"t":"register","caps":{"pages":1}})");
        next_json();  // registered
        next_json();  // pages
    }

    // Gives null when no frame came, and a discarded value, which is no object either, when the
    // text is not JSON.
    nlohmann::json next_json() {
        auto f = client->next();
        return f ? nlohmann::json::parse(f->text, nullptr, false) : nlohmann::json();
    }

    // The value a tile's label shows now: the page viewed afresh.
    nlohmann::json shown(const std::string& tile) {
        // Viewing the page brings a layout and then a snapshot. The layout gives the tile's
        // label_slot, and the snapshot's "v" holds the values under slot numbers written as text,
        // so slot 3 is read from v["3"].
        client->send(R"({"t":"view","page_id":"main"})");
        // Frames before the layout (a press's result) are passed over.
        nlohmann::json layout = nlohmann::json::object();
        for (int i = 0; i < 5 && layout.value("t", "") != "layout"; ++i) {
            layout = next_json();
            // The failures come back as words, not null, so wait_shown() stops at once and the
            // caller's check prints them.
            if (!layout.is_object()) return "no layout";
        }
        auto snapshot = next_json();
        if (!layout.contains("controls") || !snapshot.is_object() || !snapshot.contains("v")) return "no layout";
        for (const auto& c : layout["controls"])
            if (c.value("id", "") == tile && c.contains("label_slot"))
                return snapshot["v"].value(std::to_string(c["label_slot"].get<int>()), nlohmann::json());
        // Reached too when the tile exists but has no label_slot.
        return "no such tile";
    }

    // Waits until the tile shows something that is not null.
    nlohmann::json wait_shown(const std::string& tile, std::chrono::milliseconds limit = 4s) {
        nlohmann::json v;
        // Null means the value has not arrived yet. When the time runs out the last null is
        // returned and the caller's own check fails.
        for (auto end = ReadersClock::now() + limit; ReadersClock::now() < end; std::this_thread::sleep_for(100ms)) {
            v = shown(tile);
            if (!v.is_null()) return v;
        }
        return v;
    }

    // Members are destroyed from the last to the first: the client closes, then the host goes,
    // then the engine, and the folder the host uses is removed last.
    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::unique_ptr<SurfaceClient> client;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(PcReadersE2e, ClockAndStatisticsReachTheSurface) {
    auto time = wait_shown("time");
    ASSERT_TRUE(time.is_string()) << time.dump() << host->err();
    // regex_match needs the whole text to fit, so seconds or an AM/PM mark would fail. The shape
    // is checked, not the time itself.
    EXPECT_TRUE(std::regex_match(time.get<std::string>(), std::regex(R"([0-2][0-9]:[0-5][0-9])"))) << time.dump();
    auto mem = wait_shown("mem");
    // The label carries a number rather than text, a whole one from 0 to 100.
    ASSERT_TRUE(mem.is_number_integer()) << mem.dump();
    EXPECT_GE(mem.get<int64_t>(), 0);
    EXPECT_LE(mem.get<int64_t>(), 100);
}

TEST_F(PcReadersE2e, AnAutomationRunsWhenAPressTurnsItsConditionTrue) {
    // Shows that the variable has no value before the press, so the 7 seen later is new.
    EXPECT_TRUE(shown("done").is_null());
    client->send(R"({"t":"down","c":"go","ts":1})");
    // The press's own result is the next frame, because shown() has already read the layout and
    // the snapshot.
    auto answer = next_json();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.value("t", ""), "result") << answer.dump();
    // The default "?" tells a missing text from an empty one, and only the empty one passes.
    EXPECT_EQ(answer.value("text", "?"), "") << answer.dump();
    auto done = wait_shown("done");
    EXPECT_EQ(done, 7) << host->err();
    // The log line ties the value to the automation by its id and to the moment its condition
    // changed.
    EXPECT_NE(host->err().find("[automation] 'mark' runs: var.go > 0 became true"), std::string::npos) << host->err();
}
