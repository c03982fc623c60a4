// A phone back from a Wi-Fi dropout, on the real host, where TCP's back-off
// on either end decides when the return is seen: the phone sits in a network
// of its own behind a veth pair and each end loses what reaches it, as over
// the air. An idle phone back after 8 s keeps its holds and is served at
// once; one that tapped during a dropout of 30 s is served within seconds of
// the return, and the tap it made meanwhile never runs in a burst later; a
// PC whose own link is down for 40 s serves its phones after. Both kinds of
// phone: a paired one over TLS and one through the phone rig.
#include <cstdio>
#include <map>
#include <optional>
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

constexpr const char* kReturnInside = "MORVIK_PHONE_RETURN_INSIDE";

TEST(PhoneReturn, InANetworkOfItsOwn) {
    if (net_namespace_inside(kReturnInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kReturnInside, "EveryPhone/PhoneReturnInside.*", {}, 400s);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class PhoneReturnInside : public PhoneNetworkTest {
protected:
    PhoneReturnInside() : PhoneNetworkTest(kReturnInside) {}

    void tap(PhoneLink& phone, int ts) {
        phone.send(Json{{"t", "down"}, {"c", "add"}, {"ts", ts}});
        phone.send(Json{{"t", "up"}, {"c", "add"}, {"ts", ts}});
    }
};

// Fingers on a "Hold keys" tile and a safety tile, the phone idle, its link
// gone for 8 s and the fingers kept down 3 s after: the host sees the return
// within about a second, so nothing is let go, and a tap then is answered
// at once. Left to the kernel's back-off, the host's next try would fall
// some 12.6 s after the link went, after the phone was taken for gone.
TEST_P(PhoneReturnInside, AnIdlePhoneBackAfterEightSecondsKeepsItsHolds) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    phone.send(Json{{"t", "down"}, {"c", "hs"}, {"ts", 2}});
    ASSERT_TRUE(phone.next_of("result", "hs")) << rig->host().err();
    ASSERT_TRUE(eventually([&] { return key_a_down(); }));

    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().blip(true));
    double key_up_at = -1;
    while (since(down) < 8.0) {
        if (key_up_at < 0 && !key_a_down()) key_up_at = since(down);
        while (phone.receive(0ms)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(rig->net().blip(false));
    const auto back = Clock::now();
    // The phone says nothing of its own meanwhile: only the host's
    // retransmissions can find the link back.
    while (since(back) < 3.0) {
        if (key_up_at < 0 && !key_a_down()) key_up_at = since(down);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(key_up_at, 0) << "the key went up under the finger " << key_up_at << " s after the link went";
    const auto tapped = Clock::now();
    tap(phone, 3);
    EXPECT_TRUE(phone.next_of("result", "add", 2s)) << "the tap 3 s after the return was not answered at once";
    const double served = since(tapped);
    EXPECT_FALSE(host_said("link lost mid-hold")) << "the safety tile was released under the finger";
    EXPECT_FALSE(host_said("has not answered")) << "taken for silent through an 8 s dropout";
    EXPECT_FALSE(phone.closed(0ms));
    phone.send(Json{{"t", "up"}, {"c", "hk"}, {"ts", 1}});
    phone.send(Json{{"t", "up"}, {"c", "hs"}, {"ts", 2}});
    EXPECT_TRUE(eventually([&] { return !key_a_down(); }, 5s)) << "the lift did not reach the held key";
    std::printf("8 s dropout: a tap 3 s after the return answered %.1f s after it\n", served);
}

// A tap 1.5 s into a dropout of 30 s waits on the phone's own back-off (its
// next try falls some 22 s after the return) and everything the phone says
// later queues behind it. Then a tap every second, the app keeping its
// connection while the host keeps it and connecting again at once when the
// host ends it: the first tap after the return is answered within 10 s, the
// page counts as shown only once the phone is served, and the tap made
// during the dropout never runs later than 10 s after the return.
TEST_P(PhoneReturnInside, APhoneThatTappedDuringALongDropoutIsServedSoonAfterItsReturn) {
    std::optional<PhoneLink> phone = phone_on_page();
    ASSERT_TRUE(phone->send);
    ASSERT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }));
    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().blip(true));
    std::this_thread::sleep_until(down + 1500ms);
    phone->send(Json{{"t", "down"}, {"c", "late"}, {"ts", 10}});
    phone->send(Json{{"t", "up"}, {"c", "late"}, {"ts", 10}});
    EXPECT_TRUE(rig->host().wait_for_err("has not answered for 9 s", 12s)) << "never went quiet";
    std::this_thread::sleep_until(down + 30s);
    ASSERT_TRUE(rig->net().blip(false));
    const auto back = Clock::now();

    int ts = 100;
    std::optional<double> first_answer;  // seconds after the tap it answers
    std::optional<double> served;        // the phone's first frame after the return
    int reconnects = 0;
    bool shown_unserved = false;
    auto next_tap = back;
    std::map<int, Clock::time_point> made;
    while (since(back) < 10.0) {
        if (phone && phone->closed(0ms)) phone.reset();
        if (!phone) {
            std::string why;
            phone = rig->phone_on_page(cert, why);
            if (phone) {
                ++reconnects;
                if (!served) served = since(back);
            }
        }
        if (phone && Clock::now() >= next_tap) {
            tap(*phone, ++ts);
            made[ts] = Clock::now();
            next_tap += 1s;
        }
        while (phone) {
            std::optional<Json> f = phone->receive(0ms);
            if (!f) break;
            if (!served) served = since(back);
            if (!first_answer && (*f)["t"] == "result" && (*f)["c"] == "add" && f->contains("ts") &&
                (*f)["ts"].is_number() && made.count((*f)["ts"].get<int>()))
                first_answer = std::chrono::duration<double>(Clock::now() - made[(*f)["ts"].get<int>()]).count();
        }
        if (!served && rig->state("page.main.shown") == "true") shown_unserved = true;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(first_answer) << "no tap made after the return was answered within 10 s\n" << rig->host().err();
    EXPECT_LT(*first_answer, 10.0);
    EXPECT_FALSE(shown_unserved) << "the page counted as shown before the phone was served";
    // The tap made during the dropout ran by now or never runs: whatever
    // still waits on the phone's back-off must not run in a burst later.
    std::this_thread::sleep_until(back + 10s);
    const std::string late = rig->var("late_count");
    std::this_thread::sleep_until(back + 12s);
    const std::string settled = rig->var("count");
    std::this_thread::sleep_until(back + 30s);
    EXPECT_EQ(rig->var("late_count"), late) << "the tap made during the dropout ran long after the return";
    EXPECT_EQ(rig->var("count"), settled) << "taps ran in a burst long after the return";
    std::printf("30 s dropout with a tap in it: served %.1f s after the return, first tap answered %.1f s after it, "
                "%d new connections\n",
                served.value_or(-1), *first_answer, reconnects);
}

// The PC's own link down for 40 s (its sends fail at once): the kernel's
// probes must not run out meanwhile (counted, they would after 15), so the
// phone keeps its connection and is served as soon as the PC is back.
TEST_P(PhoneReturnInside, APhoneOutlastsThePcsOwnLinkDownForFortySeconds) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().pc_offline(true));
    std::this_thread::sleep_until(down + 40s);
    ASSERT_TRUE(rig->net().pc_offline(false));
    const auto back = Clock::now();
    tap(phone, 5);
    EXPECT_TRUE(phone.next_of("result", "add", 5s)) << "the tap after the PC's return was not answered\n"
                                                     << rig->host().err();
    const double served = since(back);
    EXPECT_FALSE(phone.closed(0ms)) << "the phone lost its connection";
    EXPECT_FALSE(host_said("broke off"));
    EXPECT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }, 5s));
    std::printf("the PC's link down 40 s: the tap after its return answered %.1f s after it\n", served);
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneReturnInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
