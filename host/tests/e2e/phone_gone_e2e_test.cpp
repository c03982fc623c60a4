// A phone that leaves without a word, on the real host: the phone sits in a
// network of its own behind a veth pair, as on the PC's Wi-Fi, and its link
// goes down with fingers on its tiles (a battery that dies, a walk out of
// range). The host finds out within seconds, lets go of what the phone held
// (keys up, a safety tile's release, a save that waited on the holds sent to
// the deck window) and keeps no session of it once it comes back with
// another address; a phone that only says nothing while its link answers
// stays. Both kinds of phone: a paired one over TLS and one through the
// phone rig.
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/host_e2e.hpp"
#include "support/net_namespace.hpp"
#include "support/phone_network_host.hpp"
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

namespace {

constexpr const char* kInside = "MORVIK_PHONE_GONE_INSIDE";

TEST(PhoneGone, InANetworkOfItsOwn) {
    if (net_namespace_inside(kInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kInside, "EveryPhone/PhoneGoneInside.*", {}, 280s);
}

enum class Kind { paired, rig };

class PhoneGoneInside : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
        XInitThreads();
        std::string why;
        desktop = XDisplaySession::start(why);
        ASSERT_TRUE(desktop) << "no X display: " << why;
        rig = std::make_unique<PhoneNetworkHost>(GetParam() == Kind::rig, desktop->display(),
                                                 std::vector<PhoneCert>{cert});
        ASSERT_EQ(rig->missing(), "");
        display = XOpenDisplay(desktop->display().c_str());
        ASSERT_TRUE(display);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        if (rig && rig->missing().empty()) host_log_on_failure(rig->host().err());
    }

    PhoneLink phone_on_page() {
        std::string why;
        auto link = rig->phone_on_page(cert, why);
        EXPECT_TRUE(link) << why << "\n" << rig->host().err();
        return link ? *link : PhoneLink{};
    }
    bool key_a_down() { return key_held(display, XK_a); }

    std::unique_ptr<XDisplaySession> desktop;
    PhoneCert cert = phone_cert_new();
    std::unique_ptr<PhoneNetworkHost> rig;
    Display* display = nullptr;
};

// Holds on three tiles and a save that waits on them; then the phone's link
// goes. Within the ping bound (a few seconds; a generous limit here) the key
// is up, the safety tile has run its release, the ordinary hold tile is let
// go without one, and the waiting save reaches the deck window. The phone
// comes back with another address and is served; its old session is gone.
TEST_P(PhoneGoneInside, ALinkGoneWithFingersDownLetsGoWithinSeconds) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    ASSERT_TRUE(phone.next_of("result", "hk")) << rig->host().err();
    phone.send(Json{{"t", "down"}, {"c", "h"}, {"ts", 2}});
    phone.send(Json{{"t", "down"}, {"c", "hs"}, {"ts", 3}});
    ASSERT_TRUE(phone.next_of("result", "h"));
    ASSERT_TRUE(phone.next_of("result", "hs"));
    ASSERT_TRUE(eventually([&] { return key_a_down(); }));
    Json saved = rig->save("After");
    ASSERT_EQ(saved["t"], "deck_saved") << saved;
    ASSERT_EQ(saved["waiting"], true) << saved;
    EXPECT_FALSE(rig->window_shows("After", 500ms));

    const auto gone = Clock::now();
    ASSERT_TRUE(rig->net().link_down());
    EXPECT_TRUE(eventually([&] { return !key_a_down(); }, 25s)) << "the key is still down";
    const auto key_up = Clock::now() - gone;
    EXPECT_TRUE(rig->host().wait_for_err("link lost mid-hold: releasing 'hs'", 5s));
    EXPECT_TRUE(rig->window_shows("After", 10s)) << "the waiting save never reached the deck window";
    const auto saved_out = Clock::now() - gone;
    std::printf("link down -> key up %.1f s, -> save on the deck window %.1f s\n",
                std::chrono::duration<double>(key_up).count(), std::chrono::duration<double>(saved_out).count());
    EXPECT_TRUE(eventually([&] { return rig->var("hs_let_go") == "1.0"; }));
    EXPECT_EQ(rig->var("h_held"), "1.0");
    EXPECT_EQ(rig->var("h_let_go"), "") << "an ordinary hold tile runs no release of its own when the link goes";

    // Back with another address: served, and the old session is not kept.
    ASSERT_TRUE(rig->net().link_up("10.78.0.3"));
    PhoneLink again = phone_on_page();
    ASSERT_TRUE(again.send);
    again.send(Json{{"t", "down"}, {"c", "add"}, {"ts", 4}});
    EXPECT_TRUE(again.next_of("result", "add"));
    EXPECT_TRUE(eventually([&] { return rig->phone_connections() == 1; }, 5s))
        << rig->phone_connections() << " connections";
}

// A phone that sends nothing for well past the ping bound, its link up: it
// answers the host's pings by itself, so it stays and is served.
TEST_P(PhoneGoneInside, AQuietPhoneWhoseLinkAnswersStays) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    std::this_thread::sleep_for(20s);
    ASSERT_FALSE(phone.closed(0ms)) << rig->host().err();
    phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", 1}});
    EXPECT_TRUE(phone.next_of("result", "add")) << rig->host().err();
    EXPECT_EQ(rig->phone_connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneGoneInside, testing::Values(Kind::paired, Kind::rig),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::paired ? "PairedPhone" : "PhoneRig");
                         });

}  // namespace
