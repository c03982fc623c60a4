// The scan of the Bench in a network namespace of its own (nothing reaches
// the machine's network): a real mDNS peer (python3-zeroconf) advertises an
// Elgato light, a Hue bridge and a Nanoleaf controller, and fake LIFX and
// Govee lights answer the broadcast and the multicast at their real
// addresses and ports. The test runs itself again inside the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <regex>

#include "integrations/lights/discovery.hpp"
#include "integrations/lights/settings.hpp"
#include "platform/mdns_browser.hpp"
#include "support/eventually.hpp"
#include "support/peers/fake_lights.hpp"
#include "support/net_namespace.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInside = "MORVIK_LIGHTS_NAMESPACE";

TEST(LightsScan, InANamespace) {
    if (net_namespace_inside(kInside)) GTEST_SKIP() << "the inner run does the scan";
    if (std::optional<std::string> missing = net_namespace_missing()) GTEST_SKIP() << *missing;
    ProcessResult r = net_namespace_rerun(kInside, "LightsScanInside.*", 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(LightsScanInside, FindsEveryKind) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::unique_ptr<RunningProcess> peer = mdns_light_peer_start();
    ASSERT_TRUE(peer) << "the mDNS peer did not start";
    FakeLifx bulb({0xd0, 0x73, 0xd5, 0xaa, 0xbb, 0xcc}, "0.0.0.0", 56700);
    FakeGovee lamp("239.255.255.250", 4001, true);

    boost::asio::io_context ioc;
    auto h = lights_new(state_handle_new());
    // A saved bridge at an old address keeps it; a keyless light moves.
    h->devices.set({Device{"hue_001788fffe123456", "hue", "Bridge", "10.1.1.1", 80, "key", ""},
                    Device{"elgato_key_light_air", "elgato", "Key", "10.1.1.2", 9123, "", ""}});
    std::optional<Json> view;
    const auto t0 = std::chrono::steady_clock::now();
    run_async(ioc, store_result(lights_scan(h), &view));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 12s);

    std::vector<Device> found = h->found.copy();
    std::vector<std::string> ids;
    for (const Device& d : found) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"elgato_key_light_air", "govee_aa_bb_cc", "hue_001788fffe123456",
                                             "lifx_d073d5aabbcc", "nanoleaf_shapes_1a2b"}));
    std::vector<Device> saved = h->devices.copy();
    EXPECT_EQ(saved[0].host, "10.1.1.1");
    EXPECT_EQ(saved[1].host, "127.0.0.1");
    EXPECT_EQ(saved[1].port, 9123);
    std::vector<std::string> offered;
    for (const Json& f : (*view)["found"]) offered.push_back(f["id"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"govee_aa_bb_cc", "hue_001788fffe123456", "lifx_d073d5aabbcc",
                                                 "nanoleaf_shapes_1a2b"}));
    EXPECT_EQ((*view)["found"][1]["host"], "127.0.0.1");
    EXPECT_EQ((*view)["found"][2]["name"], "Desk Lamp");
}

// A run that crashes takes its mDNS peer with it: the peer would otherwise
// live on in the namespace, and its multicast with it.
TEST(LightsScan, ACrashedRunLeavesNoPeer) {
    if (net_namespace_inside(kInside)) GTEST_SKIP() << "the inner run crashes on purpose";
    if (std::optional<std::string> missing = net_namespace_missing()) GTEST_SKIP() << *missing;
    ProcessResult r = net_namespace_rerun(kInside, "LightsPeerInside.*", 60s);
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("peer pid ([0-9]+)"))) << r.out << r.err;
    const int pid = std::stoi(m[1]);
    EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 10s)) << "the peer " << pid << " still runs";
}

TEST(LightsPeerInside, CrashesWithItsPeerRunning) {
    if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    std::unique_ptr<RunningProcess> peer = mdns_light_peer_start();
    ASSERT_TRUE(peer) << "the mDNS peer did not start";
    std::printf("peer pid %d\n", peer->pid());
    std::fflush(stdout);
    std::abort();
}

// A browser that hands out what a test queued and records every call.
struct ScriptedBrowser final : MdnsBrowser {
    std::map<std::string, std::deque<MdnsResolved>> queued;
    std::string refused;  // a type whose browse fails
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    Status browse(std::string_view t) override {
        calls->push_back("browse " + std::string(t));
        if (t == refused) return fail("no");
        return {};
    }
    std::optional<MdnsResolved> next_event(std::string_view t) override {
        auto& q = queued[std::string(t)];
        if (q.empty()) return std::nullopt;
        MdnsResolved e = q.front();
        q.pop_front();
        return e;
    }
    Status stop_browse(std::string_view t) override {
        calls->push_back("stop " + std::string(t));
        return {};
    }
    Status shutdown() override {
        calls->push_back("shutdown");
        return {};
    }
};

TEST(LightsMdnsLeg, TurnsResolvedServicesIntoFinds) {
    auto b = std::make_unique<ScriptedBrowser>();
    auto calls = b->calls;
    b->refused = "_nanoleafapi._tcp.local.";
    b->queued["_elg._tcp.local."] = {{"No Address._elg._tcp.local.", "_elg._tcp.local.", 9123, {}, {}},
                                     {"Key Light._elg._tcp.local.", "_elg._tcp.local.", 9123, {"10.0.0.5"}, {}}};
    b->queued["_hue._tcp.local."] = {
        {"Philips hue - 1._hue._tcp.local.", "_hue._tcp.local.", 443, {"10.0.0.7", "10.0.0.8"},
         {{"bridgeid", "001788FFFE123456"}}},
        {"Philips hue - 2._hue._tcp.local.", "_hue._tcp.local.", 80, {"10.0.0.9"}, {{"bridgeid", "001788FFFE123456"}}},
        {"No Id._hue._tcp.local.", "_hue._tcp.local.", 80, {"10.0.0.10"}, {{"bridgeid", ""}}}};
    MdnsBrowserPlace asked;
    std::unique_ptr<MdnsBrowser> slot = std::move(b);
    MdnsBrowserStart start = [&](const MdnsBrowserPlace& p) -> Result<std::unique_ptr<MdnsBrowser>> {
        asked = p;
        return std::move(slot);
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Device> found = mdns_lights_browse(start, {"239.1.2.3", 5454}, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(asked.group, "239.1.2.3");
    EXPECT_EQ(asked.port, 5454);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (Device{"elgato_key_light", "elgato", "Key Light", "10.0.0.5", 9123, "", ""}));
    // The first of two services with one id stays.
    EXPECT_EQ(found[1], (Device{"hue_001788fffe123456", "hue", "Philips hue - 1", "10.0.0.7", 443, "", ""}));
    EXPECT_EQ(found[2].id, "hue_no_id");
    // The refused type is neither polled nor stopped; the browser ends last.
    EXPECT_EQ(*calls, (std::vector<std::string>{"browse _elg._tcp.local.", "browse _hue._tcp.local.",
                                                "browse _nanoleafapi._tcp.local.", "stop _elg._tcp.local.",
                                                "stop _hue._tcp.local.", "shutdown"}));
}

// Two lights whose instance names slug alike are two finds with ids of their
// own; the id a light was found with first stays its id.
TEST(LightsMdnsLeg, LightsWhoseNamesSlugAlikeAreBothFound) {
    auto scan = [](std::vector<MdnsResolved> services) {
        auto b = std::make_unique<ScriptedBrowser>();
        b->queued["_elg._tcp.local."] = {services.begin(), services.end()};
        std::unique_ptr<MdnsBrowser> slot = std::move(b);
        MdnsBrowserStart start = [&](const MdnsBrowserPlace&) -> Result<std::unique_ptr<MdnsBrowser>> {
            return std::move(slot);
        };
        return mdns_lights_browse(start, {}, 100ms);
    };
    const MdnsResolved first{"Key Light._elg._tcp.local.", "_elg._tcp.local.", 9123, {"10.0.0.5"}, {}};
    const MdnsResolved second{"Key-Light._elg._tcp.local.", "_elg._tcp.local.", 9123, {"10.0.0.6"}, {}};
    std::vector<Device> found = scan({first});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "elgato_key_light");
    found = scan({second, first, second});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Key-Light");
    EXPECT_EQ(found[0].host, "10.0.0.6");
    EXPECT_EQ(found[1].id, "elgato_key_light");
    EXPECT_NE(found[0].id, found[1].id);
    EXPECT_TRUE(found[0].id.starts_with("elgato_key_light__")) << found[0].id;
}

TEST(LightsMdnsLeg, ABrowserThatCannotStartGivesNoFinds) {
    MdnsBrowserStart start = [](const MdnsBrowserPlace&) -> Result<std::unique_ptr<MdnsBrowser>> {
        return fail("no socket");
    };
    EXPECT_TRUE(mdns_lights_browse(start, {}, 4000ms).empty());
}

}  // namespace
