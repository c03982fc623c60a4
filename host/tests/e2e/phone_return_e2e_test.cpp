// A phone back from a Wi-Fi dropout, on the real host, where TCP's back-off
// on either end decides when the return is seen: the phone sits in a network
// of its own behind a veth pair and each end loses what reaches it, as over
// the air. An idle phone back after 8 s keeps its holds and is served at
// once, and so does one with a finger down whose own ping is stuck; one that
// cannot answer after a long dropout is reset within two seconds of the
// return, so that no tap made after it is lost; one still taking a big page
// is not; a PC whose own link is down for 40 s serves its phones after. Both
// kinds of phone: a paired one over TLS and one through the phone rig.
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/net_namespace.hpp"
#include "support/phone_network_fixture.hpp"
#include "support/phone_taps.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kReturnInside = "MORVIK_PHONE_RETURN_INSIDE";

TEST(PhoneReturn, InANetworkOfItsOwn) {
    if (net_namespace_inside(kReturnInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kReturnInside, "EveryPhone/PhoneReturnInside.*", {}, 800s);
}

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
    while (seconds_since(down) < 8.0) {
        if (key_up_at < 0 && !key_a_down()) key_up_at = seconds_since(down);
        while (phone.receive(0ms)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(rig->net().blip(false));
    const auto back = Clock::now();
    // The phone says nothing of its own meanwhile: only the host's
    // retransmissions can find the link back.
    while (seconds_since(back) < 3.0) {
        if (key_up_at < 0 && !key_a_down()) key_up_at = seconds_since(down);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(key_up_at, 0) << "the key went up under the finger " << key_up_at << " s after the link went";
    const auto tapped = Clock::now();
    tap(phone, 3);
    EXPECT_TRUE(phone.next_of("result", "add", 2s)) << "the tap 3 s after the return was not answered at once";
    const double served = seconds_since(tapped);
    EXPECT_FALSE(host_said("link lost mid-hold")) << "the safety tile was released under the finger";
    EXPECT_FALSE(host_said("has not answered")) << "taken for silent through an 8 s dropout";
    EXPECT_FALSE(phone.closed(0ms));
    phone.send(Json{{"t", "up"}, {"c", "hk"}, {"ts", 1}});
    phone.send(Json{{"t", "up"}, {"c", "hs"}, {"ts", 2}});
    EXPECT_TRUE(eventually([&] { return !key_a_down(); }, 5s)) << "the lift did not reach the held key";
    std::printf("8 s dropout: a tap 3 s after the return answered %.1f s after it\n", served);
}

// A tap 1.5 s into a dropout of 20 s waits on the phone's own back-off (its
// next try falls some 10 s after the return) and everything the phone says
// later queues behind it. The host sees the return within a second, finds
// that a ping which reached the phone gets no answer and resets the
// connection, so an app that only connects again when its connection ends
// loses no tap made 2 s or more after the return, and each is answered
// within 2 s; the page counts as shown only once the phone is served, and
// the tap made during the dropout never runs later than 10 s after the
// return.
TEST_P(PhoneReturnInside, NoTapMadeTwoSecondsAfterALongDropoutsReturnIsLost) {
    std::optional<PhoneLink> phone = phone_on_page();
    ASSERT_TRUE(phone->send);
    ASSERT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }));
    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().blip(true));
    std::this_thread::sleep_until(down + 1500ms);
    phone->send(Json{{"t", "down"}, {"c", "late"}, {"ts", 10}});
    phone->send(Json{{"t", "up"}, {"c", "late"}, {"ts", 10}});
    EXPECT_TRUE(rig->host().wait_for_err("has not answered for 9 s", 12s)) << "never went quiet";
    std::this_thread::sleep_until(down + 20s);
    EXPECT_NE(rig->state("page.main.shown"), "true") << "a quiet phone's page counted as shown";
    ASSERT_TRUE(rig->net().blip(false));
    TapsAfterReturn taps{Clock::now()};
    taps.run(*rig, cert, phone, 8.0);
    const std::string log = rig->host().err();
    EXPECT_NE(log.find("is reachable again"), std::string::npos) << "the phone that cannot answer was not reset";
    taps.expect_answered(2.0, 2.0);
    EXPECT_GE(taps.reconnects, 1);
    EXPECT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }, 5s));
    // No tap ran twice: the count is at most the taps made after the return.
    const std::string count = rig->var("count");
    ASSERT_FALSE(count.empty());
    EXPECT_LE(std::stod(count), static_cast<double>(taps.made.size()));
    EXPECT_GE(std::stod(count), static_cast<double>(taps.answered.size()));
    // The tap made during the dropout ran by now or never runs.
    std::this_thread::sleep_until(taps.back + 10s);
    const std::string late = rig->var("late_count");
    std::this_thread::sleep_until(taps.back + 25s);
    EXPECT_EQ(rig->var("late_count"), late) << "the tap made during the dropout ran long after the return";
    std::printf("20 s dropout with a tap in it, taps after the return (made: answered after):%s; %d new "
                "connections\n",
                taps.told().c_str(), taps.reconnects);
}

// An app that does what a phone app should after a reconnect (registers
// with its token, sends again the taps of the last 10 s that got no answer),
// through dropouts of 8 and 20 s with a tap 1.5 s into each: no tap made
// after the return is lost or runs twice, each is answered within 2 s of
// when it was made or of the return, and the tap made during the dropout
// runs at most once.
TEST_P(PhoneReturnInside, AnAppThatSendsAgainLosesNoTapAfterTheReturn) {
    for (const auto length : {8s, 20s}) {
        TapsAfterReturn taps{Clock::now()};
        taps.resend = true;
        std::optional<PhoneLink> phone = taps.connect(*rig, cert);
        ASSERT_TRUE(phone) << rig->host().err();
        const std::string before = rig->var("count");
        const std::string late_before = rig->var("late_count");
        const auto down = Clock::now();
        ASSERT_TRUE(rig->net().blip(true));
        std::this_thread::sleep_until(down + 1500ms);
        phone->send(Json{{"t", "down"}, {"c", "late"}, {"ts", 10}});
        phone->send(Json{{"t", "up"}, {"c", "late"}, {"ts", 10}});
        std::this_thread::sleep_until(down + length);
        ASSERT_TRUE(rig->net().blip(false));
        taps.back = Clock::now();
        taps.run(*rig, cert, phone, 8.0);
        taps.expect_answered(0.0, 2.0);
        auto number = [](const std::string& v) { return v.empty() ? 0.0 : std::stod(v); };
        EXPECT_EQ(number(rig->var("count")) - number(before), static_cast<double>(taps.made.size()))
            << "taps after a " << length.count() << " s dropout lost or run twice:" << taps.told();
        EXPECT_LE(number(rig->var("late_count")) - number(late_before), 1.0);
        std::printf("%lld s dropout, an app that sends again: taps after the return:%s; %d new connections\n",
                    static_cast<long long>(length.count()), taps.told().c_str(), taps.reconnects);
        phone.reset();
        std::this_thread::sleep_for(1s);
    }
}

// A phone whose app pings every 5 s, a finger down on "Hold keys", its link
// gone for 8 s with the app's ping in the dropout: the ping waits on the
// phone's back-off, so the phone cannot answer for some seconds after the
// return; it is not reset for that (the hold would go), and its ping and
// then the lift arrive when its retransmission falls.
TEST_P(PhoneReturnInside, AFingerDownThroughAnEightSecondDropoutIsNotLetGoForAPingStuckOnThePhone) {
    PhoneLink phone = phone_on_page();
    ASSERT_TRUE(phone.send);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    ASSERT_TRUE(phone.next_of("result", "hk")) << rig->host().err();
    ASSERT_TRUE(eventually([&] { return key_a_down(); }));
    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().blip(true));
    std::this_thread::sleep_until(down + 1s);
    phone.send(Json{{"t", "ping"}});
    double key_up_at = -1;
    bool back = false;
    while (seconds_since(down) < 16.0) {
        if (!back && seconds_since(down) >= 8.0) {
            back = true;
            ASSERT_TRUE(rig->net().blip(false));
        }
        if (key_up_at < 0 && !key_a_down()) key_up_at = seconds_since(down);
        while (phone.receive(0ms)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(key_up_at, 0) << "the key went up under the finger " << key_up_at << " s after the link went";
    EXPECT_FALSE(host_said("is reachable again")) << "reset with a finger down";
    EXPECT_FALSE(phone.closed(0ms));
    phone.send(Json{{"t", "up"}, {"c", "hk"}, {"ts", 1}});
    EXPECT_TRUE(eventually([&] { return !key_a_down(); }, 5s)) << "the lift did not reach the held key";
}

// A page of twelve photos (about 980 KB) over a 1 Mbit/s link, the link gone
// for 10 s two seconds into it: the host's pings wait behind the page, so
// the phone owes no answer until the page is through; it keeps its
// connection and reads the page whole.
TEST_P(PhoneReturnInside, APhoneStillTakingABigPageIsNotResetAfterADropout) {
    Json saved = rig->save_deck(phone_hold_deck("Photos", 80'000));
    ASSERT_EQ(saved["t"], "deck_saved") << saved;
    ASSERT_TRUE(rig->net().slow("1mbit"));
    std::optional<PhoneLink> phone;
    std::string why;
    std::thread dropout([&] {
        std::this_thread::sleep_for(2s);
        (void)rig->net().blip(true);
        std::this_thread::sleep_for(10s);
        (void)rig->net().blip(false);
    });
    const auto t0 = Clock::now();
    phone = rig->phone_on_page(cert, why, 60s);
    dropout.join();
    ASSERT_TRUE(phone) << "the page never came whole: " << why << "\n" << rig->host().err();
    const double whole = seconds_since(t0);
    EXPECT_FALSE(host_said("is reachable again")) << "a phone that could answer was reset";
    EXPECT_FALSE(phone->closed(0ms));
    phone->send(Json{{"t", "down"}, {"c", "add"}, {"ts", 3}});
    EXPECT_TRUE(phone->next_of("result", "add", 10s));
    std::printf("980 KB page over 1 Mbit/s with a 10 s dropout 2 s into it: whole after %.1f s\n", whole);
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
    const double served = seconds_since(back);
    EXPECT_FALSE(phone.closed(0ms)) << "the phone lost its connection";
    EXPECT_FALSE(host_said("broke off"));
    EXPECT_TRUE(eventually([&] { return rig->state("page.main.shown") == "true"; }, 5s));
    std::printf("the PC's link down 40 s: the tap after its return answered %.1f s after it\n", served);
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneReturnInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
