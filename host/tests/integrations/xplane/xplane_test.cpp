/*
 * Runs the X-Plane client against a fake server on a local port and checks what reaches the hub's
 * state, the log and the server's request list. Tests of the link look up datarefs over HTTP,
 * subscribe over a WebSocket and then follow pushed values into "xp." keys until the link closes.
 * Tests of the verbs go the other way: a command name is looked up for its id, and that id is
 * activated. Both directions share one handle, which holds the port, the connected flag and the
 * command cache. Work on other threads is awaited by polling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integrations/xplane/client.hpp"
#include "integrations/xplane/keys.hpp"
#include "integrations/xplane/verbs.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/deck_rig.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_xplane.hpp"
#include "support/run_async.hpp"
#include "support/task_runner.hpp"
#include "support/ws_test_server.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using K = XplaneValueKind;

TEST(XplaneValues, KindsAndMemberNames) {
    struct Case {
        K kind;
        Json value;
        Json want;
    };
    const Case cases[] = {
        {K::On, 1, true},          {K::On, 0, false},          {K::On, 2, true},
        {K::Half, 0.5, true},      {K::Half, 0.49, false},     {K::Percent, Json::array({0.25, 0}), 25.0},
        {K::Whole, 1234.5, 1235.0}, {K::Whole, 1234.4, 1234.0}, {K::Whole, -2.5, -3.0},
        {K::Whole, "1234", nullptr}, {K::On, Json::array(), nullptr}, {K::On, Json::array({"x"}), nullptr},
        {K::On, true, nullptr},
    };
    for (const Case& c : cases) {
        Json got = xplane_value(c.kind, c.value);
        EXPECT_EQ(got, c.want) << c.value.dump();
        // JSON equality treats 25 and 25.0 as equal, so the number type needs a check of its own.
        if (c.want.is_number_float()) {
            EXPECT_TRUE(got.is_number_float());
        }
    }
    EXPECT_EQ(xplane_id_of("17"), 17u);
    EXPECT_EQ(xplane_id_of("+17"), 17u);
    EXPECT_EQ(xplane_id_of("18446744073709551615"), 18446744073709551615ull);
    // The largest 64-bit id parses, and one more overflows to nullopt instead of wrapping. A
    // leading plus is accepted, but a minus, a space or trailing letters are not.
    for (std::string bad : {"17a", "", "+", "-1", "18446744073709551616", " 17"})
        EXPECT_EQ(xplane_id_of(bad), std::nullopt) << bad;
}

// X-Plane knows the first datarefs as ids 17, 18, …
void know_datarefs(test::FakeXplane& xp) {
    // Only gear_down and flaps get fixed ids, since the tests push values to them by number. The
    // rest count up from 118 (++id gives 18, plus 100), clear of 17 and 18. vspeed is left
    // unregistered so that one lookup finds nothing.
    uint64_t id = 17;
    for (const XplaneDataref& row : xplane_datarefs()) {
        if (row.name == "gear_down") xp.dataref(std::string(row.dataref), 17);
        else if (row.name == "flaps") xp.dataref(std::string(row.dataref), 18);
        else if (row.name != "vspeed") xp.dataref(std::string(row.dataref), ++id + 100);
    }
}

TEST(XplaneLink, SubscribesPublishesAndResetsWhenTheLinkEnds) {
    test::FakeXplane xp;
    know_datarefs(xp);
    HubHandle hub = hub_with_deck(std::nullopt);
    auto handle = xplane_new(hub->state, xp.port());
    {
        // Seeds a stale id so that the check after connecting can tell a cleared cache from one
        // that was always empty.
        std::lock_guard hold(handle->cache_mutex);
        handle->command_ids["sim/old"] = 5;
    }
    // The outer optional says whether the link call has returned, the inner one holds its failure
    // text. A clean end is therefore an engaged outer value with nullopt inside.
    std::optional<std::optional<std::string>> ended;
    // The call returns only when the link ends, so it runs on its own thread while the test plays
    // the server's part.
    std::thread link([&] { ended = run_for_result(xplane_link_once(handle)); });

    ASSERT_TRUE(xp.wait_ws_messages(1));
    Json sub = Json::parse(xp.ws_messages()[0]);
    EXPECT_EQ(sub["req_id"], 1);
    EXPECT_EQ(sub["type"], "dataref_subscribe_values");
    EXPECT_EQ(sub["params"]["datarefs"].size(), 14u) << "vspeed is unknown and skipped";
    auto lookups = xp.requests();
    // One lookup for each dataref, including the unknown vspeed: 15 requests for 14 subscriptions.
    ASSERT_EQ(lookups.size(), 15u);
    EXPECT_EQ(lookups[0], "GET /api/v3/datarefs?filter[name]=sim/cockpit2/controls/gear_handle_down");
    // The link thread publishes this on its own time, so the arrival of the subscribe message
    // doesn't prove that the state is out yet.
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "xp.connected") == Json(true); }));
    EXPECT_TRUE(handle->connected);
    {
        std::lock_guard hold(handle->cache_mutex);
        EXPECT_TRUE(handle->command_ids.empty()) << "a new link empties the command cache";
    }

    // Keys are dataref ids as text. 99999 was not subscribed and "x" is no id; both are passed
    // over without losing the other values in the message. Id 18 is flaps, a Percent value, so
    // [0.25,0] shows as 25.0.
    xp.push(R"({"type":"dataref_update_values","data":{"17":1,"18":[0.25,0],"99999":4,"x":1}})");
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "xp.flaps") == Json(25.0); }));
    EXPECT_EQ(state_key(*hub, "xp.gear_down"), Json(true));
    xp.push(R"({"type":"other","data":{"17":0}})");
    xp.push("not json");
    // This update must still arrive after a message of another type and one that isn't JSON, which
    // shows that neither ends the link. Its key "+17" resolves to id 17.
    xp.push(R"({"type":"dataref_update_values","data":{"+17":0}})");
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "xp.gear_down") == Json(false); }));

    xp.close_link();
    link.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::nullopt) << "a closed link is no failure";
    EXPECT_FALSE(handle->connected);
    EXPECT_EQ(state_key(*hub, "xp.connected"), Json(false));
    EXPECT_EQ(state_key(*hub, "xp.gear_down"), Json(false));
    // Flaps was 25.0 a moment ago; the end of the link takes it back to null, so the deck doesn't
    // keep showing an old reading.
    EXPECT_EQ(state_key(*hub, "xp.flaps"), Json());
}

TEST(XplaneLink, FailuresAndTheirLogLines) {
    HubHandle hub = hub_with_deck(std::nullopt);
    uint16_t closed = test::closed_local_port();
    auto handle = xplane_new(hub->state, closed);
    auto failure = run_for_result(xplane_link_once(handle));
    ASSERT_TRUE(failure);
    std::string prefix = "X-Plane isn't answering at ws://127.0.0.1:" + std::to_string(closed) + "/api/v3: ";
    // Only the prefix is fixed; the reason after it is left open.
    EXPECT_TRUE(failure->starts_with(prefix)) << *failure;
    EXPECT_EQ(state_key(*hub, "xp.connected"), Json()) << "a link that never came up resets nothing";

    test::FakeXplane xp;
    xp.lookup_status(503);
    // The first lookup that is refused ends the attempt, and the failure names the dataref being
    // looked up.
    auto refused = run_for_result(xplane_link_once(xplane_new(hub->state, xp.port())));
    EXPECT_EQ(refused, "X-Plane answered 503 looking up sim/cockpit2/controls/gear_handle_down");

    LogCapture log;
    xplane_log_failure(*handle, "a");
    xplane_log_failure(*handle, "a");
    xplane_log_failure(*handle, "b");
    xplane_log_failure(*handle, "a");
    // A failure is logged only when it differs from the one before it: a, a, b, a gives the lines
    // a, b, a.
    EXPECT_EQ(log.matching("[x-plane] ").size(), 3u);
    EXPECT_EQ(log.matching("[x-plane] a").size(), 2u);
}

// The task at its real pace: a link that ends is tried again 3 s later, and
// a deck without "xp." makes no attempt.
TEST(XplaneTask, RetriesEveryThreeSecondsWhileTheDeckMentionsIt) {
    test::FakeXplane xp;
    know_datarefs(xp);
    HubHandle hub = hub_with_deck(deck_of("no planes"));
    // The task receives only the hub, so the handle for the fake server's port must be in place
    // before the runner starts.
    hub->xplane = xplane_new(hub->state, xp.port());
    test::TaskRunner runner(xplane_task(hub));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(xp.requests().empty());

    deck_swap(*hub, deck_of("xp.gear_down"));
    ASSERT_TRUE(xp.wait_ws_messages(1, 10s)) << "connects within 3 s of the deck naming it";
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "xp.connected") == Json(true); }));
    // Taken before the close, so the gap covers the whole pause. It ends at the second subscribe
    // message, so it also includes the new lookups; the lower bound leaves 100 ms for timer slack.
    auto closed_at = std::chrono::steady_clock::now();
    xp.close_link();
    ASSERT_TRUE(xp.wait_ws_messages(2, 15s));
    auto gap = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GE(gap, 2900ms);
    EXPECT_LE(gap, 10s);
}

// ---- commands ----

struct XPlaneVerbRig {
    test::FakeXplane xp;
    HubHandle hub = hub_with_deck(std::nullopt);
    // Members are initialised in declaration order, so this must stay below xp and hub, which it
    // uses.
    std::shared_ptr<XplaneHandle> handle = xplane_new(hub->state, xp.port());
    // Turns success and failure into one string, so a test can compare either with a single
    // expectation.
    std::string run(std::string id, Json settings) {
        auto r = run_for_result(xplane_verb_run(handle, std::move(id), std::move(settings)));
        return r ? "done" : r.error().display();
    }
};

TEST(XplaneVerbs, Checks) {
    struct Case {
        std::string id;
        Json settings;
        std::optional<std::string> error;
    };
    const std::string name_it = "name X-Plane's command, like sim/lights/beacon_lights_toggle";
    // A command name is trimmed before it is checked, needs a slash, and may not hold inner spaces
    // or characters such as "?". The length limit is 200: "sim/" with 196 letters passes, with 197
    // it fails.
    const Case cases[] = {
        {"xp.press", {{"control", "gear"}}, std::nullopt},
        {"xp.press", {{"control", "warp"}}, "choose what it does in X-Plane"},
        {"xp.press", Json::object(), "choose what it does in X-Plane"},
        {"xp.command", {{"command", "  sim/lights/beacon_lights_toggle "}}, std::nullopt},
        {"xp.command", {{"command", "sim/lights/beacon lights"}}, name_it},
        {"xp.command", {{"command", "beacon_toggle"}}, name_it},
        {"xp.command", {{"command", "sim/" + std::string(197, 'a')}}, name_it},
        {"xp.command", {{"command", "sim/" + std::string(196, 'a')}}, std::nullopt},
        {"xp.command", {{"command", "sim/x?y=1"}}, name_it},
        {"xp.command", {{"command", 7}}, name_it},
        {"xp.fly", Json::object(), "'xp.fly' is not one of X-Plane's actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(xplane_verb_check(c.id, c.settings), c.error) << c.settings.dump();
    EXPECT_EQ(xplane_controls().size(), 16u);
    // A control that shows a state must name a known "xp." key; an empty state means it shows
    // none.
    for (const XplaneControl& c : xplane_controls())
        if (!c.state.empty()) {
            EXPECT_TRUE(key_kind("xp." + std::string(c.state)).known()) << c.id;
        }
}

TEST(XplaneVerbs, LooksUpOnceAndAgainAfterARefusal) {
    XPlaneVerbRig rig;
    rig.xp.command("sim/flight_controls/landing_gear_toggle", 42);
    EXPECT_EQ(rig.run("xp.press", {{"control", "gear"}}), "done");
    EXPECT_EQ(rig.xp.requests(), (std::vector<std::string>{
                                      "GET /api/v3/commands?filter[name]=sim/flight_controls/landing_gear_toggle",
                                      "POST /api/v3/command/42/activate"}));
    rig.xp.clear_requests();
    EXPECT_EQ(rig.run("xp.press", {{"control", "gear"}}), "done");
    EXPECT_EQ(rig.xp.requests(), std::vector<std::string>{"POST /api/v3/command/42/activate"});

    // A refused activation is reported as it stands, without a retry, but it drops the cached id.
    // The next press therefore needs two requests again, a lookup and an activation.
    rig.xp.activate_status(42, 404);
    rig.xp.clear_requests();
    EXPECT_EQ(rig.run("xp.press", {{"control", "gear"}}),
              "X-Plane answered 404 to sim/flight_controls/landing_gear_toggle");
    rig.xp.activate_status(42, 200);
    rig.xp.clear_requests();
    EXPECT_EQ(rig.run("xp.press", {{"control", "gear"}}), "done");
    EXPECT_EQ(rig.xp.requests().size(), 2u) << "looked up again";

    rig.xp.clear_requests();
    // A name that isn't found is not remembered, so the second run asks again. The message carries
    // the trimmed name.
    EXPECT_EQ(rig.run("xp.command", {{"command", " sim/lights/none "}}),
              "X-Plane has no command sim/lights/none for this aircraft.");
    EXPECT_EQ(rig.run("xp.command", {{"command", "sim/lights/none"}}),
              "X-Plane has no command sim/lights/none for this aircraft.");
    EXPECT_EQ(rig.xp.requests().size(), 2u) << "two lookups, no activation";
}

TEST(XplaneVerbs, NoXplaneThroughTheRouter) {
    verb_families_install();
    HubHandle hub = hub_with_deck(std::nullopt);
    ASSERT_TRUE(hub->xplane);
    // Changes the port on the hub's own handle, because the router reaches X-Plane through it. A
    // closed port keeps the result the same even if a simulator is running on this PC.
    hub->xplane->port = test::closed_local_port();
    auto r = run_for_result(run_integration_verb(hub, "xp.press", Json{{"control", "gear"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kXplaneNotAnsweringText);
    // The settings check needs no connection: "x" has no slash and is refused on its form alone.
    EXPECT_EQ(check_action_settings("xp.command", Json{{"command", "x"}}),
              "name X-Plane's command, like sim/lights/beacon_lights_toggle");
}

}  // namespace
}  // namespace morvik
