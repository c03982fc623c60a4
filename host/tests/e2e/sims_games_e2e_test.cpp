// The simulators on the real host with a "game" the test plays: Assetto
// Corsa Competizione's two pages written as shared memory under the names
// the host reads, and X-Plane's web API faked at its own address. Both names
// are the machine's own, so the test runs again inside namespaces of its
// own: a network with only loopback (X-Plane on 127.0.0.1:8086) and a
// private /dev/shm (ACC's pages, unseen by every other test).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "support/host_e2e.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/fake_xplane.hpp"
#include "support/shm_segment.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSimsInside = "MORVIK_SIMS_NAMESPACE";

class SimsGamesInside : public HostE2eTest {
protected:
    void SetUp() override {
        if (!net_namespace_inside(kSimsInside)) GTEST_SKIP() << "runs only inside its own namespaces";
    }
    std::string state(const std::string& prefix) { return cli({"state", prefix}).out; }
};

TEST(SimsGamesE2e, InTheirOwnNamespaces) {
    if (net_namespace_inside(kSimsInside)) GTEST_SKIP() << "the inner run does the work";
    namespace_rerun_expect(kSimsInside, "SimsGamesInside.*", NamespaceSetup{.private_shm = true});
}

// ---- Assetto Corsa Competizione ----

// A car on track, P3 on lap 5 after a 1:23.456, 12.25 litres, under blue.
void write_acc(ShmSegment& physics, ShmSegment& graphics, int32_t completed_laps) {
    std::vector<unsigned char> p(796), g(1580);
    put_f32(p, 12, 12.25f);      // fuel
    put_i32(p, 248, 1);          // pit limiter
    put_i32(p, 772, 1);          // ignition
    put_i32(g, 4, 2);            // status: live
    put_i32(g, 132, completed_laps);
    put_i32(g, 136, 3);          // position
    put_i32(g, 144, 83456);      // last lap, ms
    put_i32(g, 1224, 1);         // flag: blue
    ASSERT_TRUE(physics.write(p));
    ASSERT_TRUE(graphics.write(g));
}

TEST_F(SimsGamesInside, AccPagesBecomeKeysAndGoWithTheGame) {
    // The names as the game makes them: "Local\acpmf_physics" and "Local\acpmf_graphics".
    ShmSegment physics("Local\\acpmf_physics"), graphics("Local\\acpmf_graphics");
    start(deck_of(Json::array({button("lap", 0, "{acc.lap} {acc.last_lap} {acc.fuel}")})));
    ASSERT_TRUE(state_has("acc.", "acc.running = false")) << state("acc.") << host->err();

    write_acc(physics, graphics, 4);
    ASSERT_TRUE(state_has("acc.", "acc.running = true")) << state("acc.") << host->err();
    std::string keys = state("acc.");
    for (const char* line : {"acc.lap = 5", "acc.position = 3", "acc.last_lap = \"1:23.456\"", "acc.fuel = 12.3",
                             "acc.live = true", "acc.flag.blue = true", "acc.pit_limiter = true"})
        EXPECT_NE(keys.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << keys;

    // A new lap between passes.
    write_acc(physics, graphics, 5);
    EXPECT_TRUE(state_has("acc.", "acc.lap = 6")) << state("acc.");

    // The game goes: the keys fall back, the booleans to false.
    physics.remove();
    graphics.remove();
    ASSERT_TRUE(state_has("acc.", "acc.running = false")) << state("acc.");
    keys = state("acc.");
    EXPECT_EQ(keys.find("= true"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("acc.lap = 6"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("1:23.456"), std::string::npos) << keys;
}

// ---- X-Plane ----

TEST_F(SimsGamesInside, XplaneLinkCommandsAndRetry) {
    FakeXplane xp(8086);
    xp.dataref("sim/cockpit2/controls/gear_handle_down", 17);
    xp.dataref("sim/cockpit2/controls/flap_handle_deploy_ratio", 18);
    xp.command("sim/lights/beacon_lights_toggle", 42);
    start(deck_of(Json::array(
        {button("gear", 0, "{xp.gear_down} {xp.flaps}"),
         button("beacon", 1, "", {{"action", "xp.command"}, {"settings", {{"command", "sim/lights/beacon_lights_toggle"}}}})})));

    // The subscription names the datarefs X-Plane knows, by id.
    ASSERT_TRUE(xp.wait_ws_messages(1, 15s)) << host->err();
    Json sub = Json::parse(xp.ws_messages()[0], nullptr, false);
    EXPECT_EQ(sub["type"], "dataref_subscribe_values") << sub.dump();
    ASSERT_TRUE(sub["params"]["datarefs"].is_array()) << sub.dump();
    std::vector<uint64_t> ids;
    for (const Json& d : sub["params"]["datarefs"]) ids.push_back(d.value("id", uint64_t(0)));
    EXPECT_EQ(ids, (std::vector<uint64_t>{17, 18})) << sub.dump();
    ASSERT_TRUE(state_has("xp.", "xp.connected = true")) << state("xp.");

    xp.push(R"({"type":"dataref_update_values","data":{"17":1,"18":[0.25,0]}})");
    ASSERT_TRUE(state_has("xp.", "xp.gear_down = true")) << state("xp.");
    EXPECT_TRUE(state_has("xp.", "xp.flaps = 25.0")) << state("xp.");

    // A command: looked up once, then only activated.
    xp.clear_requests();
    ProcessResult first = cli({"press", "beacon"});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(xp.requests(), (std::vector<std::string>{"GET /api/v3/commands?filter[name]=sim/lights/beacon_lights_toggle",
                                                       "POST /api/v3/command/42/activate"}));
    xp.clear_requests();
    ProcessResult second = cli({"press", "beacon"});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(xp.requests(), std::vector<std::string>{"POST /api/v3/command/42/activate"});

    // The link ends: the keys reset, and the host comes back 3 s later.
    const auto closed_at = std::chrono::steady_clock::now();
    xp.close_link();
    ASSERT_TRUE(state_has("xp.", "xp.connected = false")) << state("xp.");
    std::string keys = state("xp.");
    EXPECT_EQ(keys.find("xp.gear_down = true"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("xp.flaps = 25.0"), std::string::npos) << keys;
    ASSERT_TRUE(xp.wait_ws_messages(2, 20s)) << host->err();
    const auto gap = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GE(gap, 2900ms);
    EXPECT_LT(gap, 15s);
    EXPECT_TRUE(state_has("xp.", "xp.connected = true")) << state("xp.");
}

}  // namespace
