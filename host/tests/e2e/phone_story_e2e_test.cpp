// A phone whose connection ended connects again, on the real host, the way
// an app does after the host reset its connection or its app was killed:
// it registers with the token it was given (a paired phone is known by its
// certificate anyway), is shown the page it was on, and sends again the tap
// whose result it never saw, which runs once and is answered on the new
// connection. Both kinds of phone: a paired one over TLS and one through
// the phone rig, each on a network of its own.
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

namespace {

constexpr const char* kStoryInside = "MORVIK_PHONE_STORY_INSIDE";

TEST(PhoneStory, InANetworkOfItsOwn) {
    if (net_namespace_inside(kStoryInside)) GTEST_SKIP() << "the inner run has the phones";
    namespace_rerun_expect(kStoryInside, "EveryPhone/PhoneStoryInside.*", {}, 200s);
}

class PhoneStoryInside : public PhoneNetworkTest {
protected:
    PhoneStoryInside() : PhoneNetworkTest(kStoryInside) {}

    std::optional<PhoneRegistered> registered(const Json& extra) {
        std::string why;
        auto r = rig->phone_registered(cert, extra, why);
        EXPECT_TRUE(r) << why << "\n" << rig->host().err();
        return r;
    }
    static void tap(PhoneLink& phone, const std::string& c, int ts) {
        phone.send(Json{{"t", "down"}, {"c", c}, {"ts", ts}});
        phone.send(Json{{"t", "up"}, {"c", c}});
    }
    static bool shows(PhoneLink& phone, const std::string& page) {
        phone.send(Json{{"t", "view"}, {"page_id", page}});
        auto snapshot = phone.next_of("snapshot");
        return snapshot && (*snapshot)["page_id"] == page;
    }
};

TEST_P(PhoneStoryInside, APhoneThatConnectsAgainIsBackOnItsPageAndItsTapRunsOnce) {
    std::optional<PhoneRegistered> first = registered(Json::object());
    ASSERT_TRUE(first);
    const Json token = first->registered["resume"];
    ASSERT_TRUE(token.is_string() && token.get<std::string>().size() == 32) << first->registered;
    EXPECT_EQ(first->pages["open"], "main");
    ASSERT_TRUE(shows(first->link, "other"));
    tap(first->link, "add2", 5);
    ASSERT_TRUE(eventually([&] { return rig->var("count2") == "1.0"; })) << rig->host().err();
    // The phone's end of the connection goes, before it read the result.
    first.reset();

    std::optional<PhoneRegistered> second = registered(Json{{"resume", token}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->registered["resume"], token);
    EXPECT_EQ(second->pages["open"], "other");
    ASSERT_TRUE(shows(second->link, "other"));
    tap(second->link, "add2", 5);
    auto again = second->link.next_of("result", "add2", 5s);
    ASSERT_TRUE(again) << "the tap sent again was not answered\n" << rig->host().err();
    EXPECT_EQ((*again)["ts"], 5);
    tap(second->link, "add2", 6);
    auto next = second->link.next_of("result", "add2", 5s);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["ts"], 6);
    EXPECT_EQ(rig->var("count2"), "2.0") << "the tap sent again ran again, or the new one did not run";
}

// Killed with the tap still on its way: the app connects again at once,
// while the host may not yet have seen the first connection end, and its
// tap is answered once whichever connection ran it.
TEST_P(PhoneStoryInside, AnAppKilledAfterATapIsAnsweredOnceOnItsNextConnection) {
    std::optional<PhoneRegistered> first = registered(Json::object());
    ASSERT_TRUE(first);
    const Json token = first->registered["resume"];
    ASSERT_TRUE(shows(first->link, "main"));
    tap(first->link, "add", 9);
    first.reset();
    std::optional<PhoneRegistered> second = registered(Json{{"resume", token}});
    ASSERT_TRUE(second);
    ASSERT_TRUE(shows(second->link, "main"));
    tap(second->link, "add", 9);
    EXPECT_TRUE(second->link.next_of("result", "add", 5s)) << rig->host().err();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig->var("count"), "1.0");
}

INSTANTIATE_TEST_SUITE_P(EveryPhone, PhoneStoryInside, testing::Values(PhoneKind::paired, PhoneKind::rig),
                         phone_kind_name);

}  // namespace
