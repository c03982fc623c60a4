// The library's fixed-table groups over the PC window's session of the real
// host: with no simulator and a deck that mentions none; with a calendar
// served on loopback; and, in a namespace of its own (a private /dev/shm and
// loopback, where NVIDIA Broadcast's port is free), with ACC's pages written
// and removed and a fake NVIDIA Broadcast gateway answering on the port its
// port file names.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "integrations/acc/keys.hpp"
#include "support/library_fixture.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/peers/fake_nvb_gateway.hpp"
#include "support/process.hpp"
#include "support/shm_segment.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInside = "MORVIK_TABLE_GROUPS_NAMESPACE";

const std::string kXplaneNote = "X-Plane isn't connected. Open X-Plane 12: its buttons light once it is.";
const std::string kAccNote = "ACC isn't running. Its buttons light once you're on track.";
const std::string kNvbNote =
    "Lit once NVIDIA Broadcast (2.3 or later) answers on this PC; open it to use these buttons.";
const std::string kCalendarNote = "Add your calendar's private address with the gear beside Calendar.";

// The real host and one session on its surface port, asking for the library.
class Host {
public:
    Host(const fs::path& folder, const std::string& deck, std::vector<std::string> env) {
        const std::string engine = "ws://127.0.0.1:" + std::to_string(closed_local_port());
        started_ = host_start(folder, engine, deck, env);
        if (started_.port == 0) return;
        client_ = std::make_unique<SurfaceClient>(started_.port);
        client_->drop_types({"patch"});
        if (!client_->next()) client_.reset();  // the hello
    }
    bool up() const { return client_ != nullptr; }
    std::string err() const { return started_.process ? started_.process->err() : std::string(); }

    Json ask(Json request) {
        request["qid"] = ++qid_;
        client_->send(json_dump(request));
        const std::string re = "\"re\":" + std::to_string(qid_);
        for (;;) {
            auto f = client_->next(10s);
            if (!f) return Json();
            if (f->text.find(re) == std::string::npos) continue;
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object()) reply.erase("re");
            return reply;
        }
    }
    Json groups() { return ask(Json{{"t", "bench_library"}})["groups"]; }
    // The group's note once it is `want`, or as it is after `limit`.
    std::string note_once(const std::string& group, const std::string& want, std::chrono::seconds limit = 20s) {
        std::string note;
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            note = by_id(groups(), group).value("note", std::string("(no group)"));
            if (note == want) break;
        }
        return note;
    }

private:
    HostUnderTest started_;
    std::unique_ptr<SurfaceClient> client_;
    int qid_ = 100;
};

const Json& item_of(const Json& group, const std::string& row, const std::string& item) {
    static const Json none;
    for (const Json& r : group["rows"])
        if (r["id"] == row)
            for (const Json& i : r["items"])
                if (i["id"] == item) return i;
    return none;
}

}  // namespace

TEST(TableGroupsE2e, NoSimulatorThenACalendarOnLoopback) {
    TempDir tmp;
    Host host(tmp.path(), "", {"MORVIK_DECK_RIG_CALENDAR=1", "APPDATA=" + (tmp.path() / "appdata").string()});
    ASSERT_TRUE(host.up()) << host.err();
    const Json groups = host.groups();

    // X-Plane shows its note unless it is connected; the others only when
    // their game is known to have stopped, which no reader says here.
    const Json xp = by_id(groups, "xplane");
    EXPECT_EQ(xp["note"], kXplaneNote);
    EXPECT_EQ(ids_of(xp["rows"]),
              (std::vector<std::string>{"xp_aircraft", "xp_lights", "xp_autopilot", "xp_sim", "xp_readings"}));
    const Json& readings = xp["rows"].at(4)["items"];
    ASSERT_FALSE(readings.empty());
    EXPECT_EQ(readings.back()["id"], "xp_any");
    EXPECT_EQ(readings.back()["setup"], true);
    EXPECT_EQ(item_of(xp, "xp_aircraft", "xp_gear")["tile"]["feedback"].at(0)["when"], "xp.gear_down");
    EXPECT_EQ(item_of(xp, "xp_sim", "xp_pause")["tile"]["feedback"].at(0)["when"], "xp.paused");

    const Json elite = by_id(groups, "elite");
    EXPECT_EQ(elite["note"], "");
    EXPECT_EQ(ids_of(elite["rows"]), (std::vector<std::string>{"elite_ship", "elite_defense", "elite_travel",
                                                               "elite_power", "elite_readings"}));
    EXPECT_EQ(item_of(elite, "elite_ship", "elite_flight_assist")["tile"]["feedback"].at(0)["when"],
              "elite.flight_assist_off");
    EXPECT_EQ(item_of(elite, "elite_travel", "elite_jump")["tile"]["feedback"].at(0)["when"], "elite.fsd_charging");
    for (const char* row : {"elite_defense", "elite_power"}) {
        const Json items = by_id(elite["rows"], row)["items"];
        ASSERT_FALSE(items.empty()) << row;
        for (const Json& i : items) EXPECT_FALSE(i["tile"].contains("feedback")) << i["id"];
    }

    const Json ir = by_id(groups, "iracing");
    EXPECT_EQ(ir["note"], "");
    const std::vector<std::string> ids = ids_of(by_id(ir["rows"], "ir_readings")["items"]);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
              (std::vector<std::string>{"ir_time", "ir_flag", "ir_limiter"}));
    EXPECT_EQ(item_of(ir, "ir_readings", "ir_flag")["tile"]["feedback"].size(), 7u);
    EXPECT_FALSE(item_of(ir, "ir_pit", "ir_pit_clear")["tile"].contains("feedback"));
    const Json chat = by_id(ir["rows"], "ir_chat")["items"];
    EXPECT_EQ(chat.size(), 4u);
    for (const Json& i : chat) EXPECT_FALSE(i["tile"].contains("feedback")) << i["id"];

    EXPECT_EQ(by_id(groups, "acc")["note"], "");

    const Json nvb = by_id(groups, "nvbroadcast");
    EXPECT_EQ(nvb["note"], kNvbNote);
    EXPECT_EQ(ids_of(nvb["rows"]), (std::vector<std::string>{"nvb_microphone", "nvb_speaker", "nvb_camera"}));
    EXPECT_EQ(nvb["rows"].at(1)["name"], "Speakers");
    std::vector<size_t> counts;
    for (const Json& r : nvb["rows"]) counts.push_back(r["items"].size());
    EXPECT_EQ(counts, (std::vector<size_t>{3, 2, 8}));

    const Json cal = by_id(groups, "calendar");
    EXPECT_EQ(cal["note"], kCalendarNote);
    const Json view = item_of(cal, "cal_view", "cal_view");
    EXPECT_EQ(view["size"], Json::parse("[5,3]"));
    EXPECT_EQ(view["tile"], Json::parse(R"({"kind":"calendar","from":"calendar"})"));
    EXPECT_EQ(item_of(cal, "cal_next", "cal_join")["tile"]["feedback"],
              Json::parse(R"([{"when":"cal.next.soon && cal.next.has_link","set":{"on":true,"bg":"#3DE0A0"}}])"));

    // A calendar with a meeting, read once added: the note goes.
    CalTime now = now_seconds();
    CalendarServer feed(
        [now](const std::string&) { return http_answer(200, ics_calendar(ics_event("Standup", now + 10min, now + 1h))); });
    Json added = host.ask(Json{{"t", "calendar_add"}, {"name", "Work"}, {"url", "http://" + feed.base() + "/cal.ics"}});
    ASSERT_EQ(added["list"].size(), 1u) << added;
    EXPECT_EQ(host.note_once("calendar", ""), "");
    // Everything else stays as it was.
    EXPECT_EQ(by_id(host.groups(), "xplane")["note"], kXplaneNote);
}

// Runs the test below inside a namespace of its own.
TEST(TableGroupsE2e, AccAndNvidiaBroadcastInANamespace) {
    if (std::getenv(kInside)) GTEST_SKIP() << "the inner run does the work";
    namespace_rerun_expect(kInside, "TableGroupsInside.*", NamespaceSetup{.private_shm = true}, 120s);
}

TEST(TableGroupsInside, AccPagesComeAndGoAndTheGatewayAnswers) {
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    TempDir tmp;
    // NVIDIA Broadcast's port file: base64 of {"port":18107}.
    fs::create_directories(tmp.path() / "appdata" / "nvidia-broadcast");
    std::ofstream(tmp.path() / "appdata" / "nvidia-broadcast" / "gateway.json") << "eyJwb3J0IjoxODEwN30=";
    // ACC's two pages under the game's own names, in this namespace's /dev/shm.
    ShmSegment physics{std::string(kAccPhysicsName)}, graphics{std::string(kAccGraphicsName)};
    std::vector<unsigned char> graphics_page(kAccGraphicsBytes);
    put_i32(graphics_page, 4, 2);  // live
    ASSERT_TRUE(physics.write(std::vector<unsigned char>(kAccPhysicsBytes)));
    ASSERT_TRUE(graphics.write(graphics_page));

    const std::string deck = R"({"schema":2,"name":"D","pages":[
     {"page_id":"main","name":"Main","kind":"custom","tiles":[
      {"id":"lap","cells":{"up":[0,0,1,1]},"kind":"button","label":"{acc.lap}"},
      {"id":"nr","cells":{"up":[1,0,1,1]},"kind":"button",
       "feedback":[{"when":"nvb.noise_removal.on","set":{"on":true}}]}]}]})";
    Host host(tmp.path(), deck, {"APPDATA=" + (tmp.path() / "appdata").string()});
    ASSERT_TRUE(host.up()) << host.err();

    // The game runs: no ACC note. Nothing answers for NVIDIA Broadcast yet.
    EXPECT_EQ(host.note_once("acc", ""), "");
    const Json groups = host.groups();
    EXPECT_EQ(by_id(groups, "nvbroadcast")["note"], kNvbNote);
    const Json acc = by_id(groups, "acc");
    ASSERT_EQ(acc["rows"].size(), 2u);
    for (const Json& key : acc["rows"].at(0)["items"]) {
        EXPECT_EQ(key["setup"], true) << key["id"];
        EXPECT_EQ(key["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"hold_ms":80,"keys":""})"))
            << key["id"];
    }
    const Json flag = item_of(acc, "acc_readings", "acc_flag")["tile"]["feedback"];
    ASSERT_EQ(flag.size(), 8u);
    EXPECT_EQ(flag.at(6), Json::parse(R"({"when":"acc.flag.penalty","set":{"on":true,"bg":"#EF4444","label":"Penalty"}})"));

    // The pages go: "acc.running" turns false and the note shows.
    physics.remove();
    graphics.remove();
    EXPECT_EQ(host.note_once("acc", kAccNote), kAccNote) << host.err();

    // The gateway answers on the port file's port: the note goes.
    FakeNvbScript script;
    script.state = Json::parse(R"({"microphone":{"noise_removal":{"enabled":true}}})");
    FakeNvbGateway gateway(script, 18107);
    EXPECT_EQ(host.note_once("nvbroadcast", ""), "") << host.err();
    EXPECT_FALSE(gateway.requests().empty());
}
