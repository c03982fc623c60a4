// Bench requests of the real host that wait: a light scan inside a network
// namespace of its own (a real mDNS peer and the LIFX and Govee fakes at
// their real addresses), during which another window's session is still
// answered, and the ninth calendar, refused after its fetch with nothing
// saved.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "integrations/lights/settings.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/peers/fake_lights.hpp"
#include "support/net_namespace.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kScanInside = "MORVIK_BENCH_SCAN_NAMESPACE";

// The reply that carries `qid` back, without it; frames without it are
// passed over.
Json reply_of(SurfaceClient& c, uint64_t qid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto f = c.next(500ms);
        if (!f) continue;
        Json reply = json_try_parse(f->text).value_or(Json());
        if (reply.is_object() && reply.value("re", Json()) == qid) {
            reply.erase("re");
            return reply;
        }
    }
    return Json("(no reply)");
}

// A reply's type, or what came instead of an object.
std::string type_of(const Json& reply) { return reply.is_object() ? reply.value("t", "") : reply.dump(); }

Json reply_to(SurfaceClient& c, Json request, uint64_t qid, std::chrono::milliseconds limit = 15s) {
    request["qid"] = qid;
    c.send(json_dump(request));
    return reply_of(c, qid, limit);
}

TEST(BenchScanE2e, InANamespace) {
    if (net_namespace_inside(kScanInside)) GTEST_SKIP() << "the inner run scans";
    if (std::optional<std::string> missing = net_namespace_missing()) GTEST_SKIP() << *missing;
    ProcessResult r = net_namespace_rerun(kScanInside, "BenchScanInside.*", 240s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The host, its peers and the test all live in the namespace.
TEST(BenchScanInside, FindsTheFakesWhileAnotherWindowIsAnswered) {
    if (!net_namespace_inside(kScanInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::unique_ptr<RunningProcess> peer = mdns_light_peer_start();
    ASSERT_TRUE(peer) << "the mDNS peer did not start";
    FakeLifx bulb({0xd0, 0x73, 0xd5, 0xaa, 0xbb, 0xcc}, "0.0.0.0", 56700);
    FakeGovee lamp("239.255.255.250", 4001, true);

    TempDir tmp;
    FakeEngine engine;
    engine.set_snapshot(Json::parse(R"({"channels":[],"outputs":[]})"));
    fs::create_directories(tmp.path() / "data");
    // A bridge saved at an address the scan will not confirm.
    lights::Settings saved{{Device{"hue_001788fffe123456", "hue", "Bridge", "10.1.1.1", 80, "key", ""}}};
    std::ofstream(tmp.path() / "data" / "lights.json") << lights::settings_text(saved);
    HostUnderTest host = host_start(tmp.path(), engine.url(), "");
    ASSERT_NE(host.port, 0) << host.process->err();

    // More scans at once than the host has I/O threads: were a scan's
    // browse to block the thread it runs on, none would be left for a ping.
    // (Capped: the scans take turns on the one Govee socket, 3 s each.)
    const unsigned scans = std::min(std::max(1u, std::thread::hardware_concurrency()) + 1, 17u);
    std::vector<std::unique_ptr<SurfaceClient>> scanners;
    for (unsigned i = 0; i < scans; ++i) {
        scanners.push_back(std::make_unique<SurfaceClient>(host.port));
        ASSERT_TRUE(scanners.back()->next());  // hello
    }
    SurfaceClient other(host.port);
    ASSERT_TRUE(other.next());

    const auto t0 = std::chrono::steady_clock::now();
    for (auto& s : scanners) ASSERT_TRUE(s->send(R"({"t":"lights_scan","qid":100})"));
    for (uint64_t qid = 1; qid <= 3; ++qid) {
        Json pong = reply_to(other, Json{{"t", "ping"}}, qid, 3s);
        EXPECT_EQ(type_of(pong), "pong");
    }
    const auto pinged = std::chrono::steady_clock::now() - t0;
    // The scans share the one Govee socket, 3 s each, so the last ends late.
    std::vector<Json> views;
    for (auto& s : scanners) views.push_back(reply_of(*s, 100, std::chrono::seconds(20 + 4 * scans)));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(pinged, 3500ms) << "the pings waited for the scans";
    EXPECT_GE(took, 4s);
    for (const Json& v : views) EXPECT_EQ(type_of(v), "lights");
    const Json& view = views.front();
    ASSERT_EQ(type_of(view), "lights");
    std::vector<std::string> offered;
    for (const Json& f : view["found"]) offered.push_back(f["id"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"elgato_key_light_air", "govee_aa_bb_cc", "hue_001788fffe123456",
                                                 "lifx_d073d5aabbcc", "nanoleaf_shapes_1a2b"}));
    ASSERT_EQ(view["added"].size(), 1u);
    EXPECT_EQ(view["added"][0]["host"], "10.1.1.1");
    EXPECT_EQ(view["found"][2]["host"], "127.0.0.1");
    EXPECT_EQ(view["found"][3]["name"], "Desk Lamp");
}

// Eight calendars are kept; the ninth is fetched, then refused, and the
// saved list is the eight.
TEST(BenchCalendarE2e, TheNinthCalendarIsRefusedAfterItsFetch) {
    const CalTime now = now_seconds();
    CalendarServer feed([&](const std::string& line) {
        if (line.starts_with("GET /cal")) return http_answer(200, ics_calendar(ics_event("Standup", now + 2h, now + 3h)));
        return http_answer(404, "");
    });
    TempDir tmp;
    FakeEngine engine;
    engine.set_snapshot(Json::parse(R"({"channels":[],"outputs":[]})"));
    HostUnderTest host = host_start(tmp.path(), engine.url(), "", {"MORVIK_DECK_RIG_CALENDAR=1"});
    ASSERT_NE(host.port, 0) << host.process->err();
    SurfaceClient bench(host.port);
    ASSERT_TRUE(bench.next());
    const fs::path file = tmp.path() / "data" / "calendars.json";
    for (int i = 1; i <= 8; ++i) {
        Json list = reply_to(bench,
                             Json{{"t", "calendar_add"},
                                  {"name", "Cal " + std::to_string(i)},
                                  {"url", "http://" + feed.base() + "/cal" + std::to_string(i) + ".ics"}},
                             static_cast<uint64_t>(i));
        ASSERT_EQ(type_of(list), "calendar") << list;
        ASSERT_EQ(list["list"].size(), static_cast<size_t>(i));
        EXPECT_NE(list["list"].back().value("said", "").find("Standup"), std::string::npos) << list;
    }
    const std::string eight = read_file(file).value_or("");
    ASSERT_FALSE(eight.empty());
    Json refused = reply_to(bench,
                            Json{{"t", "calendar_add"}, {"name", "Nine"}, {"url", "http://" + feed.base() + "/cal9.ics"}},
                            9);
    EXPECT_EQ(refused, (Json{{"t", "error"}, {"error", "Morvik Deck keeps up to 8 calendars."}}));
    const std::vector<std::string> lines = feed.request_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("GET /cal9.ics"); }),
              lines.end())
        << "the ninth is fetched before it is refused";
    EXPECT_TRUE(read_file(file).value_or("") == eight) << "calendars.json changed";
    Json kept = reply_to(bench, Json{{"t", "calendar_get"}}, 10);
    EXPECT_EQ(kept["list"].size(), 8u) << kept;
}

}  // namespace
