// NVIDIA Broadcast on the real host against a fake gateway. The gateway's
// port is one of NVIDIA Broadcast's own (the host takes no other), so the
// test runs again inside a network namespace of its own, where the fake
// binds that port and the host runs beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/host_e2e.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/fake_nvb_gateway.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNvbInside = "MORVIK_NVB_NAMESPACE";
constexpr uint16_t kGatewayPort = 18104;
// NVIDIA Broadcast's port file naming it: base64 of {"port": 18104}.
constexpr const char* kPortFile = "eyJwb3J0IjogMTgxMDR9";

Json toggle(const std::string& effect) {
    return Json{{"action", "nvb.effect"}, {"settings", {{"effect", effect}}}};
}

class NvbE2eInside : public HostE2eTest {
protected:
    void SetUp() override {
        if (!net_namespace_inside(kNvbInside)) GTEST_SKIP() << "runs only inside its own network namespace";
        fs::create_directories(tmp.path() / "appdata" / "nvidia-broadcast");
        std::ofstream(tmp.path() / "appdata" / "nvidia-broadcast" / "gateway.json") << kPortFile;
    }
    void start_with(const std::string& deck) { start(deck, {"APPDATA=" + (tmp.path() / "appdata").string()}); }
    // The "enabled" of each "set_effects" call the gateway got, in order.
    static std::vector<bool> sets_of(const FakeNvbGateway& gw, const std::string& effect) {
        std::vector<bool> out;
        for (const FakeNvbRequest& r : gw.requests()) {
            if (r.body.value("method", "") != "tools/call" || r.body["params"].value("name", "") != "set_effects")
                continue;
            for (const Json& e : r.body["params"]["arguments"]["effects"])
                if (e.value("effectId", "") == effect) out.push_back(e.value("enabled", false));
        }
        return out;
    }
    static std::size_t count_method(const FakeNvbGateway& gw, const std::string& method) {
        std::size_t n = 0;
        for (const FakeNvbRequest& r : gw.requests()) n += r.body.value("method", "") == method;
        return n;
    }
};

TEST(NvbE2e, InItsOwnNamespace) {
    if (net_namespace_inside(kNvbInside)) GTEST_SKIP() << "the inner run does the work";
    namespace_rerun_expect(kNvbInside, "NvbE2eInside.*", NamespaceSetup{});
}

TEST_F(NvbE2eInside, QuietUntilTheDeckMentionsIt) {
    FakeNvbGateway gw(FakeNvbScript{}, kGatewayPort);
    start_with(deck_of(Json::array({button("plain", 0, "Hello")})));
    // More than one poll period with the task running: not one request.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(gw.requests().empty()) << gw.requests().size() << " requests";
    EXPECT_EQ(cli({"state", "nvb."}).out.find("= true"), std::string::npos);
}

TEST_F(NvbE2eInside, PollPublishesAndAPressToggles) {
    FakeNvbScript script;
    script.state = {{"microphone", {{"noise_removal", {{"enabled", false}}}}},
                    {"camera", {{"background_blur", {{"enabled", true}}}}}};
    FakeNvbGateway gw(script, kGatewayPort);
    start_with(deck_of(Json::array({button("nr", 0, "{nvb.noise_removal.on}", toggle("noise_removal")),
                                    button("blur", 1, "{nvb.background_blur.on}", toggle("background_blur"))})));
    ASSERT_TRUE(state_has("nvb.", "nvb.connected = true")) << host->err();
    EXPECT_TRUE(state_has("nvb.", "nvb.noise_removal.on = false"));
    EXPECT_TRUE(state_has("nvb.", "nvb.background_blur.on = true"));
    // The session: initialize with id 0 and no session header, then the
    // notification and the first tool call, both carrying the session.
    auto seen = gw.requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].body["method"], "initialize");
    EXPECT_EQ(seen[0].body["id"], 0);
    EXPECT_EQ(seen[0].head.find("Mcp-Session-Id"), std::string::npos) << seen[0].head;
    EXPECT_EQ(seen[1].body["method"], "notifications/initialized");
    EXPECT_EQ(seen[2].body["params"]["name"], "get_broadcast_state");
    EXPECT_EQ(seen[2].body["id"], 1);
    EXPECT_NE(seen[2].head.find("\r\nMcp-Session-Id: s-1"), std::string::npos) << seen[2].head;

    ProcessResult pressed = cli({"press", "blur"});
    EXPECT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    EXPECT_EQ(sets_of(gw, "background_blur"), std::vector<bool>{false});
    EXPECT_TRUE(state_has("nvb.", "nvb.background_blur.on = false")) << cli({"state", "nvb."}).out;

    // The gateway forgets the session: that call fails, the next opens a new one.
    gw.end_session();
    ASSERT_TRUE(state_has("nvb.", "nvb.connected = false")) << host->err();
    ASSERT_TRUE(state_has("nvb.", "nvb.connected = true")) << host->err();
    EXPECT_EQ(count_method(gw, "initialize"), 2u);

    // The gateway answers as an event stream from now on.
    FakeNvbScript streamed = script;
    streamed.event_stream = true;
    streamed.state = gw.state();
    gw.script(streamed);
    pressed = cli({"press", "blur"});
    EXPECT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    EXPECT_EQ(sets_of(gw, "background_blur"), (std::vector<bool>{false, true}));
    EXPECT_TRUE(state_has("nvb.", "nvb.background_blur.on = true")) << cli({"state", "nvb."}).out;
    EXPECT_EQ(gw.most_calls_at_once(), 1);
}

// Two toggles of one effect pressed at once on two buttons: the second
// waits for the first (its call and its refresh), so it reads the state the
// first made and turns the effect back; without the wait both would read
// "off" and both send "on".
TEST_F(NvbE2eInside, TwoQuickTogglesTakeTurns) {
    FakeNvbScript script;
    script.state = {{"microphone", {{"noise_removal", {{"enabled", false}}}}}};
    script.call_delay = 300ms;
    FakeNvbGateway gw(script, kGatewayPort);
    start_with(deck_of(Json::array({button("a", 0, "{nvb.noise_removal.on}", toggle("noise_removal")),
                                    button("b", 1, "", toggle("noise_removal"))})));
    ASSERT_TRUE(state_has("nvb.", "nvb.noise_removal.on = false")) << host->err();

    ProcessResult first, second;
    std::thread one([&] { first = cli({"press", "a"}); });
    std::thread two([&] { second = cli({"press", "b"}); });
    one.join();
    two.join();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(sets_of(gw, "noise_removal"), (std::vector<bool>{true, false}));
    EXPECT_EQ(gw.state()["microphone"]["noise_removal"]["enabled"], false);
    EXPECT_TRUE(state_has("nvb.", "nvb.noise_removal.on = false"));
    EXPECT_EQ(gw.most_calls_at_once(), 1) << "never two calls at the gateway at once";
}

}  // namespace
