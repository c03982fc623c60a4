// A phone back from a long Wi-Fi dropout on a kernel before 6.15 (Debian 12
// and 13, Ubuntu 24.04), which refuses the retransmission cap: the host's own
// tries fall tens of seconds apart after a long dropout. Stood for by a
// preloaded library that refuses that one socket option. With echo requests
// open (systemd's default), the host sees the return within a second and
// resets a connection that could not carry before its next try, so that no
// tap made 2 s after the return is lost; with echo requests shut, it keeps
// the connection and every tap runs when TCP brings it. Both kinds of phone.
#include <cstdio>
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

constexpr const char* kOldKernelInside = "MORVIK_PHONE_OLD_KERNEL_INSIDE";

TEST(PhoneOldKernel, InANetworkOfItsOwn) {
    if (net_namespace_inside(kOldKernelInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kOldKernelInside, "EveryPhone/PhoneOldKernelInside.*", {}, 800s);
}

class PhoneOldKernelInside : public PhoneNetworkTest {
protected:
    PhoneOldKernelInside() : PhoneNetworkTest(kOldKernelInside) {}

    // The host again, on a system that refuses the cap, with echo requests
    // open or shut; the phone on its page.
    std::optional<PhoneLink> old_kernel(bool echo) {
        rig.reset();
        rig = std::make_unique<PhoneNetworkHost>(GetParam() == PhoneKind::rig, desktop->display(),
                                                 std::vector<PhoneCert>{cert},
                                                 PhoneHostSystem{.rto_cap_refused = true, .echo_refused = !echo});
        EXPECT_EQ(rig->missing(), "");
        if (!rig->missing().empty()) return std::nullopt;
        std::string why;
        auto phone = rig->phone_on_page(cert, why);
        EXPECT_TRUE(phone) << why;
        return phone;
    }

    // A dropout of `length` with a tap 1.5 s into it, then taps after the
    // return.
    TapsAfterReturn through_dropout(std::optional<PhoneLink>& phone, std::chrono::seconds length) {
        const auto down = Clock::now();
        EXPECT_TRUE(rig->net().blip(true));
        std::this_thread::sleep_until(down + 1500ms);
        phone->send(Json{{"t", "down"}, {"c", "late"}, {"ts", 10}});
        phone->send(Json{{"t", "up"}, {"c", "late"}, {"ts", 10}});
        std::this_thread::sleep_until(down + length);
        EXPECT_TRUE(rig->net().blip(false));
        return TapsAfterReturn{Clock::now()};
    }
};

TEST_P(PhoneOldKernelInside, WithEchoRequestsATapTwoSecondsAfterTheReturnIsAnswered) {
    std::optional<PhoneLink> phone = old_kernel(true);
    ASSERT_TRUE(phone);
    TapsAfterReturn taps = through_dropout(phone, 30s);
    taps.run(*rig, cert, phone, 8.0);
    EXPECT_TRUE(host_said("answers on the network again")) << "the return was not seen by its echo";
    taps.expect_answered(2.0, 2.0);
    std::this_thread::sleep_until(taps.back + 10s);
    const std::string late = rig->var("late_count");
    std::this_thread::sleep_until(taps.back + 25s);
    EXPECT_EQ(rig->var("late_count"), late) << "the tap made during the dropout ran long after the return";
    std::printf("no retransmission cap, echo requests open, 30 s dropout: taps after the return:%s\n",
                taps.told().c_str());
}

TEST_P(PhoneOldKernelInside, WithoutEchoRequestsTheConnectionIsKeptAndNoTapIsLost) {
    std::optional<PhoneLink> phone = old_kernel(false);
    ASSERT_TRUE(phone);
    TapsAfterReturn taps = through_dropout(phone, 30s);
    taps.run(*rig, cert, phone, 8.0);
    // What queued behind the phone's tap comes with its next retransmission,
    // some 20 s after the return.
    for (auto end = taps.back + 60s; Clock::now() < end && taps.answered.size() < taps.made.size();) {
        if (phone) taps.read(*phone);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(host_said("neither cap its retransmissions")) << "the log does not say why the return is seen late";
    EXPECT_FALSE(host_said("is reachable again")) << "reset on a return seen late";
    EXPECT_EQ(taps.reconnects, 0);
    taps.expect_answered(0.0, 60.0);
    std::printf("no retransmission cap, echo requests shut, 30 s dropout: taps after the return:%s\n",
                taps.told().c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneOldKernelInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
