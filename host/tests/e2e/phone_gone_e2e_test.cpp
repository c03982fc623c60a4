// A phone that leaves without a word, on the real host: the phone sits in a
// network of its own behind a veth pair, as on the PC's Wi-Fi, and its link
// goes down with fingers on its tiles (a battery that dies, a walk out of
// range). The host finds out within about ten seconds, lets go of what the
// phone held (keys up, a safety tile's release, a save that waited on the
// holds sent to the deck window) and keeps no session of it that holds or
// counts anything once it comes back with another address; a phone that
// only says nothing while its link answers stays. Both kinds of phone: a
// paired one over TLS and one through the phone rig.
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/net_namespace.hpp"
#include "support/phone_network_fixture.hpp"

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

class PhoneGoneInside : public PhoneNetworkTest {
protected:
    PhoneGoneInside() : PhoneNetworkTest(kInside) {}
};

// Holds on three tiles and a save that waits on them; then the phone's link
// goes. After the silence a dropout may last (9 s) and within about ten
// seconds the key is up, the safety tile has run its release, the ordinary
// hold tile is let go without one, and the waiting save reaches the deck
// window. The phone comes back with another address and is served; its old
// session holds and counts nothing.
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
    EXPECT_GT(key_up, 8s) << "taken for gone while a dropout may still end";
    EXPECT_LT(key_up, 11s) << "a phone gone for good held its key too long";
    EXPECT_TRUE(rig->host().wait_for_err("link lost mid-hold: releasing 'hs'", 5s));
    EXPECT_TRUE(rig->window_shows("After", 10s)) << "the waiting save never reached the deck window";
    const auto saved_out = Clock::now() - gone;
    std::printf("link down -> key up %.1f s, -> save on the deck window %.1f s\n",
                std::chrono::duration<double>(key_up).count(), std::chrono::duration<double>(saved_out).count());
    EXPECT_TRUE(eventually([&] { return rig->var("hs_let_go") == "1.0"; }));
    EXPECT_EQ(rig->var("h_held"), "1.0");
    EXPECT_EQ(rig->var("h_let_go"), "") << "an ordinary hold tile runs no release of its own when the link goes";

    // Back with another address, on another page: served, and the old
    // session holds nothing and counts for nothing (its page is not shown).
    // A paired phone is known by its certificate: registering again drops
    // its old connection at once.
    ASSERT_TRUE(rig->net().link_up("10.78.0.3"));
    PhoneLink again = phone_on_page();
    ASSERT_TRUE(again.send);
    again.send(Json{{"t", "view"}, {"page_id", "other"}});
    ASSERT_TRUE(again.next_of("snapshot"));
    again.send(Json{{"t", "down"}, {"c", "add2"}, {"ts", 4}});
    EXPECT_TRUE(again.next_of("result", "add2"));
    EXPECT_EQ(rig->state("page.other.shown"), "true");
    EXPECT_EQ(rig->state("page.main.shown"), "false") << "the old session still counts as showing its page";
    if (GetParam() == PhoneKind::paired) {
        EXPECT_TRUE(eventually([&] { return rig->phone_connections() == 1; }, 5s))
            << rig->phone_connections() << " connections";
    }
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

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneGoneInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
