// The PC's own network gone for two minutes (a router restarting, the PC's
// Wi-Fi off, a cable pulled) while the engine sends levels twenty times a
// second and two phones show a page with a meter: one idle, one whose app
// taps every 2 s, pings every 5 s and connects again when its connection
// ends. The meter frames fill what waits for each phone and the kernel's
// next try can be minutes away; the host pushes what waits at once when the
// PC is back, so both phones are served within 2 s of the return, every tap
// made 2 s or more after it is answered within 2 s, and the taps made
// meanwhile run within 2 s of the return or never. Both kinds of phone.
#include <atomic>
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

constexpr const char* kOfflineInside = "MORVIK_PHONE_PC_OFFLINE_INSIDE";

TEST(PhonePcOffline, InANetworkOfItsOwn) {
    if (net_namespace_inside(kOfflineInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kOfflineInside, "EveryPhone/PhonePcOfflineInside.*", {}, 800s);
}

class PhonePcOfflineInside : public PhoneNetworkTest {
protected:
    PhonePcOfflineInside() : PhoneNetworkTest(kOfflineInside) {}
};

TEST_P(PhonePcOfflineInside, TwoMinutesOfflineWithMetersMovingEveryPhoneIsServedWithinTwoSeconds) {
    const PhoneCert second = phone_cert_new();
    rig.reset();
    rig = std::make_unique<PhoneNetworkHost>(GetParam() == PhoneKind::rig, desktop->display(),
                                             std::vector<PhoneCert>{cert, second});
    ASSERT_EQ(rig->missing(), "");
    std::string why;
    std::optional<PhoneLink> idle = rig->phone_on_page(cert, why);
    ASSERT_TRUE(idle) << why;
    std::optional<PhoneLink> tapping = rig->phone_on_page(second, why);
    ASSERT_TRUE(tapping) << why;

    std::atomic<bool> levels_on{true};
    std::thread levels([&] {
        for (int i = 0; levels_on; ++i) {
            rig->engine().send_json(Json{{"type", "levels"}, {"input_peak_db", Json::array({-60.0 + (i % 50)})}});
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Stop {
        std::atomic<bool>& on;
        std::thread& t;
        ~Stop() {
            on = false;
            t.join();
        }
    } stop{levels_on, levels};
    std::this_thread::sleep_for(2s);

    const auto down = Clock::now();
    ASSERT_TRUE(rig->net().pc_offline(true));
    // The tapping phone taps and pings on during the outage; what it sends
    // is lost and waits on its own back-off.
    int ts = 1000;
    auto next_tap = down + 2s;
    auto next_ping = down + 5s;
    while (seconds_since(down) < 120.0) {
        if (Clock::now() >= next_tap) {
            ++ts;
            tapping->send(Json{{"t", "down"}, {"c", "late"}, {"ts", ts}});
            tapping->send(Json{{"t", "up"}, {"c", "late"}, {"ts", ts}});
            next_tap += 2s;
        }
        if (Clock::now() >= next_ping) {
            tapping->send(Json{{"t", "ping"}});
            next_ping += 5s;
        }
        while (idle->receive(0ms)) {
        }
        while (tapping->receive(0ms)) {
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(rig->net().pc_offline(false));
    const auto back = Clock::now();

    // The idle phone: frames again within 2 s.
    std::optional<double> idle_served;
    TapsAfterReturn taps{back};
    std::thread idle_watch([&] {
        while (seconds_since(back) < 10.0 && !idle_served) {
            if (idle->receive(100ms)) idle_served = seconds_since(back);
        }
    });
    std::string late;
    std::thread late_look([&] {
        std::this_thread::sleep_until(back + 2500ms);
        late = rig->var("late_count");
    });
    taps.run(*rig, second, tapping, 10.0);
    idle_watch.join();
    late_look.join();
    ASSERT_TRUE(idle_served) << "the idle phone was sent nothing for 10 s after the PC's return\n"
                             << rig->host().err();
    EXPECT_LE(*idle_served, 2.0);
    // The tapping phone's own taps from the outage wait on its back-off, so
    // it may be reset after the return: an app that only connects again
    // then loses nothing made 2 s or more after the return.
    taps.expect_answered(2.0, 2.0);
    // The taps made during the outage ran within 2 s of the return or never.
    std::this_thread::sleep_until(back + 30s);
    EXPECT_EQ(rig->var("late_count"), late) << "taps made during the outage ran long after the return";
    std::printf("the PC offline 120 s with meters moving: the idle phone served %.2f s after the return; taps "
                "after it:%s; %d new connections; taps during the outage run: %s\n",
                *idle_served, taps.told().c_str(), taps.reconnects, late.empty() ? "0" : late.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhonePcOfflineInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
