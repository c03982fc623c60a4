// What is ordinary on Wi-Fi, on the real host: the phone sits in a network of
// its own behind a veth pair, and its link stops carrying anything for a few
// seconds (both ends drop every packet, as behind a wall or beside a
// microwave) or is slow. None of it is a phone gone: a dropout of up to 5 s
// with a finger on a tile changes nothing the user sees, a phone back after
// 12 s is served on its own connection, a page of photos over a slow link is
// read whole, and an app put in the background for a while is served again
// when it reads. Both kinds of phone: a paired one over TLS and one through
// the phone rig.
#include <cstdio>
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

constexpr const char* kBlipInside = "MORVIK_PHONE_BLIP_INSIDE";

TEST(PhoneBlip, InANetworkOfItsOwn) {
    if (net_namespace_inside(kBlipInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kBlipInside, "EveryPhone/PhoneBlipInside.*", {}, 400s);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class PhoneBlipInside : public PhoneNetworkTest {
protected:
    PhoneBlipInside() : PhoneNetworkTest(kBlipInside) {}
};

// Fingers on a "Hold keys" tile and a safety tile through a dropout of 5 s
// with the phone idle (its last word may be a second before the link went,
// and TCP's back-off keeps its next one away for seconds after the link is
// back), then through one of 4 s with a tap every 400 ms: the key stays down
// all along, the safety tile is never released, every tap runs (those made
// in the dropout once it ends) and the phone keeps its connection. Lifting
// the finger then lets the key go, so the hold was still the phone's.
TEST_P(PhoneBlipInside, DropoutsOfUpToFiveSecondsChangeNothingTheUserSees) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    ASSERT_TRUE(phone.next_of("result", "hk")) << rig->host().err();
    ASSERT_TRUE(eventually([&] { return key_a_down(); }));

    const auto t0 = Clock::now();
    double key_up_at = -1;
    int taps = 0;
    int ts = 10;
    // Each safety hold stays within the 15 s after which it ends by itself.
    struct Spell {
        double hold, down, up, taps_until;
    };
    for (const Spell spell : {Spell{0.0, 1.0, 6.0, 0.0}, Spell{10.0, 12.0, 16.0, 21.0}}) {
        while (seconds_since(t0) < spell.hold) std::this_thread::sleep_for(20ms);
        phone.send(Json{{"t", "down"}, {"c", "hs"}, {"ts", ++ts}});
        ASSERT_TRUE(phone.next_of("result", "hs"));
        bool blipping = false;
        auto next_tap = Clock::now();
        while (seconds_since(t0) < spell.up + 4) {
            const double t = seconds_since(t0);
            if (!blipping && t >= spell.down && t < spell.up) {
                ASSERT_TRUE(rig->net().blip(true));
                blipping = true;
            }
            if (blipping && t >= spell.up) {
                ASSERT_TRUE(rig->net().blip(false));
                blipping = false;
            }
            if (t < spell.taps_until && Clock::now() >= next_tap) {
                phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", ++ts}});
                phone.send(Json{{"t", "up"}, {"c", "add"}, {"ts", ts}});
                ++taps;
                next_tap += 400ms;
            }
            if (key_up_at < 0 && !key_a_down()) key_up_at = t;
            while (phone.receive(0ms)) {
            }
            std::this_thread::sleep_for(20ms);
        }
        phone.send(Json{{"t", "up"}, {"c", "hs"}, {"ts", ts}});
    }
    EXPECT_LT(key_up_at, 0) << "the key went up under the finger " << key_up_at << " s in";
    EXPECT_TRUE(eventually([&] { return rig->var("count") == std::to_string(taps) + ".0"; }, 15s))
        << rig->var("count") << " of " << taps << " taps ran";
    EXPECT_FALSE(phone.closed(0ms)) << "the phone lost its connection";
    EXPECT_FALSE(host_said("link lost mid-hold")) << "the safety tile was released under the finger";
    EXPECT_FALSE(host_said("has not answered"));

    phone.send(Json{{"t", "up"}, {"c", "hk"}, {"ts", 1}});
    EXPECT_TRUE(eventually([&] { return !key_a_down(); }, 5s)) << "the lift did not reach the held key";
}

// An idle phone whose link carries nothing for 12 s: meanwhile the host lets
// go of it (its page no longer counts as shown) but keeps its connection;
// once the link carries again the phone's first tap runs on that connection
// within seconds and its page counts again.
TEST_P(PhoneBlipInside, APhoneBackAfterTwelveSecondsIsServedOnItsConnection) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    ASSERT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }));
    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().blip(true));
    EXPECT_TRUE(rig->host().wait_for_err("has not answered for 9 s", 12s)) << "never went quiet";
    const double quiet_at = seconds_since(down);
    EXPECT_GE(quiet_at, 8.5) << "quiet while a dropout may still end";
    EXPECT_EQ(rig->state("page.main.shown"), "false") << "a phone gone quiet still counts its page as shown";
    std::this_thread::sleep_for(12s - (Clock::now() - down));
    ASSERT_TRUE(rig->net().blip(false));
    const auto back = Clock::now();
    phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", 7}});
    phone.send(Json{{"t", "up"}, {"c", "add"}, {"ts", 7}});
    EXPECT_TRUE(phone.next_of("result", "add", 10s)) << "the tap after the dropout got no answer";
    const double served = seconds_since(back);
    EXPECT_LT(served, 10.0);
    EXPECT_EQ(rig->var("count"), "1.0");
    EXPECT_FALSE(phone.closed(0ms));
    EXPECT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }, 5s));
    std::printf("12 s dropout: quiet after %.1f s; the tap after the return answered in %.1f s\n", quiet_at, served);
}

// A page of twelve photos (about 960 KB) over a 1 Mbit/s link takes some
// 8 s to cross, with nothing coming from the phone meanwhile: it is read
// whole and the phone stays.
TEST_P(PhoneBlipInside, APageOfPhotosOverASlowLinkIsReadWhole) {
    Json saved = rig->save_deck(phone_hold_deck("Photos", 80'000));
    ASSERT_EQ(saved["t"], "deck_saved") << saved;
    ASSERT_TRUE(rig->net().slow("1mbit"));
    const auto t0 = Clock::now();
    PhoneLink phone = phone_on_page(60s);
    ASSERT_TRUE(phone.send) << "the phone did not get its page";
    const double whole = seconds_since(t0);
    EXPECT_GT(whole, 6.0) << "the page crossed too fast to show anything";
    phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", 3}});
    EXPECT_TRUE(phone.next_of("result", "add", 10s));
    EXPECT_FALSE(phone.closed(0ms));
    EXPECT_FALSE(host_said("has not answered")) << "a phone still reading was taken for silent";
    std::printf("960 KB page over 1 Mbit/s: whole after %.1f s\n", whole);
}

// An app that stops reading for 15 s (put in the background) answers no
// ping meanwhile: what it held is let go, but it keeps its connection, and
// once it reads again its tap runs there.
TEST_P(PhoneBlipInside, AnAppThatStopsReadingIsKeptAndServedWhenItReadsAgain) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    ASSERT_TRUE(phone.next_of("result", "hk"));
    ASSERT_TRUE(eventually([&] { return key_a_down(); }));
    const auto paused = Clock::now();
    phone.pause(true);
    // The read under way takes this tap's answer; after it nothing is read,
    // pings included.
    phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", 2}});
    EXPECT_TRUE(eventually([&] { return !key_a_down(); }, 14s)) << "a phone that answers nothing held its key";
    std::this_thread::sleep_until(paused + 15s);
    phone.pause(false);
    phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", 3}});
    EXPECT_TRUE(phone.next_of("result", "add", 10s)) << "the app back from the background was not served";
    EXPECT_TRUE(eventually([&] { return rig->var("count") == "2.0"; }));
    EXPECT_FALSE(phone.closed(0ms));
    EXPECT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneBlipInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
