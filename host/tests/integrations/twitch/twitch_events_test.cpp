// Twitch's events: notifications turned into keys and pulses, and the
// EventSub session against a fake EventSub WebSocket and a fake Helix.
#include <gtest/gtest.h>

#include "integrations/common/tool_link.hpp"
#include "integrations/common/ws_writer.hpp"
#include "deck/deck_names.hpp"
#include "integrations/twitch/client.hpp"
#include "integrations/twitch/keys.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/ws_test_server.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::wait_until;
using test::WsScript;
using test::WsStep;

// The keepalive goes in as raw JSON text, not as a number, so a test can choose how it is written,
// such as "1e1" for ten.
std::string welcome(std::string_view keepalive = "10") {
    return R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S1","keepalive_timeout_seconds":)" +
           std::string(keepalive) + "}}}";
}

// The event is pasted in unquoted and must be valid JSON by itself; the type is put in quotes
// here.
std::string notification(std::string_view type, std::string_view event) {
    return R"({"metadata":{"message_type":"notification"},"payload":{"subscription":{"type":")" + std::string(type) +
           R"("},"event":)" + std::string(event) + "}}";
}

// The caller brings the quotes for the address, which lets a test send null in its place.
std::string reconnect(std::string_view url_json) {
    return R"({"metadata":{"message_type":"session_reconnect"},"payload":{"session":{"reconnect_url":)" +
           std::string(url_json) + "}}}";
}

// Holds all that an event needs: a log capture, a fake Twitch for the HTTP calls, threads that run
// the pulses, and a signed-in handle. h is declared last, so the rig lets go of it before the
// threads and the fake are torn down.
struct EventRig {
    LogCapture log;
    test::FakeTwitch fake;
    test::IoThreads io;
    TwitchRef h;
    // The default address serves the tests that feed events in directly and open no socket. The
    // user id "1234" in the tokens is the one the subscription conditions and the reward request
    // must carry.
    explicit EventRig(std::string eventsub = "ws://127.0.0.1:1/ws") {
        h = twitch_new_at(state_handle_new(), {fake.base(), fake.base(), std::move(eventsub)}, "test-client");
        h->executor.set(io.io().get_executor());
        h->tokens.set(twitch::Tokens{"at1", "rt1", "1234", "streamer", {}});
    }
    Json key(std::string_view k) { return test::key_value(*h->state, k); }
    // Hands an event to the handler as if it had arrived over the socket. The keys are set when
    // this returns, but pulses run on the rig's threads, so tests have to wait for those.
    void event(std::string_view type, std::string_view payload) {
        twitch_eventsub_event(h, type, J(payload), io.io().get_executor());
    }
    // Runs a session under the generation current at the call and blocks until it ends, with a
    // limit of 60 seconds. An empty result is a session that ended as a success, such as after a
    // sign-out; otherwise it holds the reason.
    std::optional<ToolEnd> session_end() {
        return io.run(eventsub_session(h, h->session_generation.load()), std::chrono::seconds(60));
    }
    // Keeps only the text of the end, for the tests that do not look at its other fields.
    std::optional<std::string> session() {
        std::optional<ToolEnd> end = session_end();
        if (!end) return std::nullopt;
        return end->text;
    }
};

std::string ws_of(const test::WsTestServer& s) { return "ws://" + s.address() + "/ws"; }

TEST(TwitchEvents, NotificationsBecomeKeys) {
    // keys are the values expected after the event, with "absent" standing for a key that does not
    // exist. pulsed is the full set of pulses owed, so an empty list means none at all.
    struct Case {
        std::string_view type;
        std::string_view event;
        std::vector<std::pair<std::string_view, Json>> keys;
        std::vector<std::string_view> pulsed;
    };
    const std::string long_name = std::string(70, 'n') + "  ";
    // A gifted subscription sets nothing by itself, and an anonymous cheer hides the name even
    // when one is sent. Control characters and blanks alone leave an empty name; negative bits and
    // 12.5 viewers become 0. A reward id is turned into a slug, "AB-cd-1" to "ab_cd_1", and
    // without an id only the general redeem keys and pulse remain. An event type that is not
    // handled changes nothing.
    const Case cases[] = {
        {"channel.follow", R"({"user_name":"Ann"})", {{"twitch.last.follower", "Ann"}}, {"twitch.follow"}},
        {"channel.subscribe", R"({"user_name":"Bo","is_gift":true})", {{"twitch.last.subscriber", "absent"}}, {}},
        {"channel.subscribe", R"({"user_name":"Bo","is_gift":false})", {{"twitch.last.subscriber", "Bo"}}, {"twitch.sub"}},
        {"channel.subscription.message", R"({"user_name":"Cy"})", {{"twitch.last.subscriber", "Cy"}}, {"twitch.sub"}},
        {"channel.subscription.gift", R"({"user_name":"Di","total":5})",
         {{"twitch.last.gifter", "Di"}, {"twitch.last.gifts", 5}}, {"twitch.gift"}},
        {"channel.cheer", R"({"user_name":"Ed","is_anonymous":true,"bits":100})",
         {{"twitch.last.cheerer", "Anonymous"}, {"twitch.last.bits", 100}}, {"twitch.cheer"}},
        {"channel.cheer", R"({"user_name":"\u0001 \u0002 ","bits":-3})",
         {{"twitch.last.cheerer", ""}, {"twitch.last.bits", 0}}, {"twitch.cheer"}},
        {"channel.raid", R"({"from_broadcaster_user_name":"Fay","viewers":12.5})",
         {{"twitch.last.raider", "Fay"}, {"twitch.last.raid_viewers", 0}}, {"twitch.raid"}},
        {"channel.channel_points_custom_reward_redemption.add",
         R"({"user_name":"Gil","reward":{"id":"AB-cd-1","title":"Hydrate"}})",
         {{"twitch.last.redeemer", "Gil"}, {"twitch.last.reward", "Hydrate"}, {"twitch.reward.ab_cd_1.name", "Hydrate"}},
         {"twitch.reward.ab_cd_1.redeemed", "twitch.redeem"}},
        {"channel.channel_points_custom_reward_redemption.add", R"({"user_name":"Hal","reward":{"title":"X"}})",
         {{"twitch.last.reward", "X"}}, {"twitch.redeem"}},
        {"stream.online", "{}", {{"twitch.live", true}}, {}},
        {"stream.offline", "null", {{"twitch.live", false}}, {}},
        {"channel.ban", R"({"user_name":"Ivy"})", {}, {}},
    };
    for (const Case& c : cases) {
        // A new rig for each row, so that keys and pulses of one row cannot satisfy the next.
        EventRig r;
        r.event(c.type, c.event);
        for (const auto& [k, v] : c.keys) EXPECT_EQ(r.key(k), v) << c.type << " " << k;
        // Read right after the event, while the first pulse is still on: a pulse stays in this map
        // until it has run. Comparing the size as well catches pulses the row does not list.
        auto owed = r.h->pulses.copy();
        EXPECT_EQ(owed.size(), c.pulsed.size()) << c.type;
        for (std::string_view p : c.pulsed) EXPECT_EQ(owed.count(std::string(p)), 1u) << c.type << " " << p;
    }
    EventRig r;
    // 70 letters and two trailing blanks come out as 64 letters, the longest name that is kept.
    r.event("channel.follow", Json{{"user_name", long_name}}.dump());
    EXPECT_EQ(r.key("twitch.last.follower"), std::string(64, 'n'));
    r.event("channel.raid", R"({"from_broadcaster_user_login":"fay"})");
    EXPECT_EQ(r.h->last_raider.copy(), "fay");
    // A raid without a login empties the last raider rather than leaving the one before, so
    // nothing later acts on the wrong channel.
    r.event("channel.raid", R"({})");
    EXPECT_EQ(r.h->last_raider.copy(), "");
}

TEST(TwitchEvents, PulsesAreBoundedPerKey) {
    EventRig r;
    // 25 requests leave 20 owed. A pulse takes over a second, so none has finished by the time the
    // loop ends and the count is the cap itself.
    for (int i = 0; i < 25; ++i) twitch_pulse(r.h, "twitch.gift", r.io.io().get_executor());
    EXPECT_EQ(r.h->pulses.copy().at("twitch.gift"), 20u);
}

// Three follows pulse "twitch.follow" three times: one second on and 200 ms
// off each, at their real pace.
TEST(TwitchEvents, ThreeFollowsPulseThreeTimes) {
    EventRig r;
    const auto start = std::chrono::steady_clock::now();
    // The events arrive at once, so the name already shows the third follower while the pulses are
    // still played one after another.
    for (std::string_view name : {"One", "Two", "Three"}) r.event("channel.follow", Json{{"user_name", name}}.dump());
    EXPECT_EQ(r.key("twitch.last.follower"), "Three");
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.follow") == true; }));
    ASSERT_TRUE(wait_until([&] { return r.h->pulses.copy().empty(); }, 15s));
    const auto took = std::chrono::steady_clock::now() - start;
    // Three pulses of 1.2 s each take 3.6 s; the bound leaves 50 ms for timer differences.
    EXPECT_GE(took, 3550ms);  // two pulses would end after 2.4 s
    EXPECT_LE(took, 10s);
    EXPECT_EQ(r.key("twitch.follow"), false);
}

// Redemptions of ever new rewards keep the keys of the most recent ones
// only; the others' keys leave, and their pulses do not bring them back.
TEST(TwitchEvents, RewardKeysAreCappedMostRecentFirst) {
    EventRig r;
    const std::string_view type = "channel.channel_points_custom_reward_redemption.add";
    auto redeem = [&](int i) {
        r.event(type, Json{{"user_name", "V"}, {"reward", {{"id", "R-" + std::to_string(i)}, {"title", "T"}}}}.dump());
    };
    const int over = 50;
    // With N rewards kept, ids 0 to N+49 are redeemed. After the loop the kept ones are 50 to
    // N+49. Redeeming 0 again pushes out 50, so 51 is the oldest left, which is what the checks on
    // over and over + 1 look at.
    const int total = static_cast<int>(kTwitchRewardsKept) + over;
    redeem(0);
    for (int i = 1; i < total; ++i) redeem(i);
    redeem(0);  // redeemed again: the most recent now, so R-1 leaves instead
    // Counts the kept rewards by their ".name" keys, since a reward can have a ".redeemed" key as
    // well. Retired keys have to be dropped first: no tick runs here to do it, and they would be
    // counted too.
    auto reward_names = [&] {
        return r.h->state->with([](StateTree& t) {
            state_retired_drop(t);  // as the tick does
            size_t n = 0;
            for (const std::string& k : state_keys_with_prefix(t, "twitch.reward."))
                n += k.ends_with(".name") ? 1 : 0;
            return n;
        });
    };
    EXPECT_EQ(reward_names(), kTwitchRewardsKept);
    EXPECT_EQ(r.key("twitch.reward.r_0.name"), "T");
    EXPECT_EQ(r.key("twitch.reward.r_1.name"), "absent");
    EXPECT_EQ(r.key("twitch.reward.r_1.redeemed"), "absent");
    EXPECT_EQ(r.key("twitch.reward.r_" + std::to_string(over) + ".name"), "absent");
    EXPECT_EQ(r.key("twitch.reward.r_" + std::to_string(over + 1) + ".name"), "T");
    // The kept list runs from the most recent to the oldest, and each entry's second member is its
    // slug.
    EXPECT_EQ(r.h->rewards.copy().kept.front().second, "r_0");
    EXPECT_EQ(r.h->pulses.copy().count("twitch.reward.r_1.redeemed"), 0u);
    // Once the kept rewards' pulses are off, the gone ones have not come back.
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.reward.r_" + std::to_string(total - 1) + ".redeemed") == false; }));
    EXPECT_EQ(reward_names(), kTwitchRewardsKept);
    EXPECT_EQ(r.key("twitch.reward.r_1.redeemed"), "absent");
    EXPECT_EQ(r.key("twitch.reward.r_2.redeemed"), "absent");
}

// Reward ids that differ only in case or in "-" and "_" are different
// rewards: each keeps its own name and pulse, and the reward redeemed first
// keeps the plain slug it was given, whatever is redeemed after it.
TEST(TwitchEvents, RewardsSharingASlugKeepKeysOfTheirOwn) {
    EventRig r;
    const std::string_view type = "channel.channel_points_custom_reward_redemption.add";
    auto redeem = [&](const std::string& id, const std::string& title) {
        r.event(type, Json{{"user_name", "V"}, {"reward", {{"id", id}, {"title", title}}}}.dump());
    };
    redeem("R-1", "Hydrate");
    EXPECT_EQ(r.key("twitch.reward.r_1.name"), "Hydrate");  // alone: the key it always had
    // Both ids come down to the slug "r_1". The second one to arrive must not take over the first
    // one's keys, so it gets a segment of its own.
    redeem("r_1", "Stretch");
    // Computed with the same function the keys use, so the test does not depend on how the
    // distinct segment is spelled.
    const std::string lower = key_segment("r_1", true);
    EXPECT_EQ(r.key("twitch.reward.r_1.name"), "Hydrate");  // the first keeps it
    EXPECT_EQ(r.key("twitch.reward." + lower + ".name"), "Stretch");
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.reward." + lower + ".redeemed") == false; }));
    // Redeeming the first reward again, now after the second, must not swap the two: the slug
    // belongs to the id and not to whichever came last.
    redeem("R-1", "Hydrate");
    EXPECT_EQ(r.key("twitch.reward.r_1.name"), "Hydrate");
    EXPECT_EQ(r.key("twitch.reward." + lower + ".name"), "Stretch");
}

// A reward let go ends its pulse task only at the task's next wake: a flood
// of ever new rewards waits on a bounded number of tasks, not on a second's
// worth of the flood. Other pulses go on, and once the flood's tasks have
// ended a new reward pulses again.
TEST(TwitchEvents, AFloodOfNewRewardsKeepsItsPulseTasksBounded) {
    EventRig r;
    const std::string_view type = "channel.channel_points_custom_reward_redemption.add";
    auto redeem = [&](int i) {
        r.event(type, Json{{"user_name", "V"}, {"reward", {{"id", "R-" + std::to_string(i)}, {"title", "T"}}}}.dump());
    };
    const auto start = std::chrono::steady_clock::now();
    // The highest number of tasks seen after any one redemption. Reading it only after the loop
    // could miss a peak.
    std::size_t most = 0;
    // Five times as many rewards as there are places, so most of them find every place taken.
    for (int i = 0; i < 5 * static_cast<int>(kTwitchRewardPulseTasksMost); ++i) {
        redeem(i);
        most = std::max(most, r.h->reward_pulse_tasks.load());
    }
    EXPECT_LE(most, kTwitchRewardPulseTasksMost);
    // No task wakes within the first second: the flood filled every place.
    if (std::chrono::steady_clock::now() - start < 900ms) {
        EXPECT_EQ(most, kTwitchRewardPulseTasksMost);
    }
    // A follow's pulse does not compete for the rewards' places, so it must turn on even while
    // they are all in use.
    r.event("channel.follow", R"({"user_name":"F"})");
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.follow") == true; }));
    // Waiting for zero shows that each task gives its place back when it ends. Without that, the
    // new reward below would find no room and never pulse.
    ASSERT_TRUE(wait_until([&] { return r.h->reward_pulse_tasks.load() == 0; }, 15s));
    redeem(100000);
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.reward.r_100000.redeemed") == true; }));
}

TEST(TwitchEventSub, WelcomeSubscribesInOrderAndNotificationsFollow) {
    // The ping and the text that is not JSON stand before the follow on purpose: the session has
    // to get past both without ending. The revocation comes last and is only logged.
    test::WsTestServer server(WsScript{{WsStep::text(welcome("30")), WsStep::ping("p"), WsStep::text("not json"),
                                        WsStep::text(notification("channel.follow", R"({"user_name":"Ann"})")),
                                        WsStep::text(R"({"metadata":{"message_type":"revocation"},"payload":{"subscription":{"type":"channel.cheer"}}})")}});
    EventRig r(ws_of(server));
    r.fake.on("POST /helix/eventsub/subscriptions", 202, "{}");
    // Of the three rewards only the first has both an id and a title. The other two are skipped,
    // so "r_2" must not get a name key.
    r.fake.on("GET /helix/channel_points/custom_rewards?broadcaster_id=1234", 200,
              R"({"data":[{"id":"R-1","title":"Hydrate"},{"id":"","title":"skip"},{"id":"R-2","title":""}]})");
    std::optional<std::string> ended;
    // The session blocks until it ends, so it runs on a thread of its own while the test watches
    // its effects from here.
    std::thread run([&] { ended = r.session(); });
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.last.follower") == "Ann"; }, 10s));
    ASSERT_TRUE(wait_until([&] { return !r.log.matching("[twitch] events: Twitch stopped sending channel.cheer").empty(); }));
    EXPECT_EQ(r.key("twitch.reward.r_1.name"), "Hydrate");
    EXPECT_EQ(r.key("twitch.reward.r_2.name"), "absent");
    auto subs = r.fake.requests("POST /helix/eventsub/subscriptions");
    // One request for each event type, sent in the order listed below. ASSERT stops the test here
    // when the count is wrong, before subs[0] and subs[5] are read.
    ASSERT_EQ(subs.size(), 9u);
    std::vector<std::string> types;
    for (const auto& s : subs) types.push_back(J(s.body)["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"channel.follow", "channel.subscribe", "channel.subscription.message",
                                               "channel.subscription.gift", "channel.cheer", "channel.raid",
                                               "channel.channel_points_custom_reward_redemption.add", "stream.online",
                                               "stream.offline"}));
    EXPECT_EQ(J(subs[0].body), J(R"({"type":"channel.follow","version":"2","condition":{"broadcaster_user_id":"1234",
        "moderator_user_id":"1234"},"transport":{"method":"websocket","session_id":"S1"}})"));
    // A raid is subscribed to by its target: the user's id goes into "to_broadcaster_user_id", so
    // raids arriving at the channel are reported and not those it starts.
    EXPECT_EQ(J(subs[5].body)["condition"], J(R"({"to_broadcaster_user_id":"1234"})"));
    EXPECT_EQ(r.log.matching("[twitch] events: listening for channel.follow, channel.subscribe, "
                             "channel.subscription.message, channel.subscription.gift, channel.cheer, channel.raid, "
                             "channel.channel_points_custom_reward_redemption.add, stream.online, stream.offline")
                  .size(),
              1u);
    // A sign-out ends the session as a success.
    ASSERT_TRUE(twitch_sign_out(*r.h));
    // ended is written by the other thread, so it may only be read after the join.
    run.join();
    EXPECT_EQ(ended, std::nullopt);
}

// What a JavaScript or Python relay may write into Twitch's events, each
// alone in an ordinary notification: a name cut inside an emoji (a lone
// surrogate escape, read as U+FFFD), such an escape in a member nobody
// reads, and whole numbers written with a fraction or an exponent. Every
// notification counts; then a message longer than the host takes ends the
// session with the text that says so.
TEST(TwitchEventSub, CutEmojiAndWholeNumbersAsFractionsAreRead) {
    // U+FFFD in UTF-8, the character that takes the place of half an emoji.
    const std::string R = "\xEF\xBF\xBD";
    const std::string too_big_head = R"({"metadata":{"message_type":"notification"},"note":")";
    // Each notification carries one odd but readable value: 100.0 is 100, 1.2e1 is 12 and 5E0 is
    // 5, and the keepalive 1e1 is 10. The last message is filled up to one byte over the limit:
    // the head, the filler and the two closing characters add up to kIntegrationMessageLimit + 1.
    test::WsTestServer server(WsScript{{
        WsStep::text(welcome("1e1")),
        WsStep::text(notification("channel.follow", R"({"user_name":"Ann","user_login":"ann\udf89"})")),
        WsStep::text(notification("channel.cheer", R"({"user_name":"Ed \ud83c","bits":100.0})")),
        WsStep::text(notification("channel.raid", R"({"from_broadcaster_user_name":"Fay","viewers":1.2e1})")),
        WsStep::text(notification("channel.subscription.gift", R"({"user_name":"Di","total":5E0})")),
        WsStep::wait(500ms),
        WsStep::text(too_big_head + std::string(kIntegrationMessageLimit + 1 - too_big_head.size() - 2, 'x') + R"("})"),
    }});
    EventRig r(ws_of(server));
    r.fake.on("POST /helix/eventsub/subscriptions", 202, "{}");
    // No sign-out is needed here, as the message that is too long ends the session. The keys are
    // checked afterwards and must still hold what came before it.
    const std::optional<ToolEnd> ended = r.session_end();
    EXPECT_EQ(r.key("twitch.last.follower"), "Ann");
    EXPECT_EQ(r.key("twitch.last.cheerer"), "Ed " + R);
    EXPECT_EQ(r.key("twitch.last.bits"), 100);
    EXPECT_EQ(r.key("twitch.last.raider"), "Fay");
    EXPECT_EQ(r.key("twitch.last.raid_viewers"), 12);
    EXPECT_EQ(r.key("twitch.last.gifts"), 5);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text, tool_too_big_text("Twitch", WsOversize{kIntegrationMessageLimit + 1, false, kIntegrationMessageLimit}));
    // The flag marks this kind of end for callers, so they need not search the text for it.
    EXPECT_TRUE(ended->too_big);
}

TEST(TwitchEventSub, RefusedSubscriptionsAreLoggedAndTheSessionListens) {
    test::WsTestServer server(WsScript{{WsStep::text(welcome())}});
    EventRig r(ws_of(server));
    // Every subscription is refused with the same reply. The session must log each reason and stay
    // open rather than treat the refusals as its own failure.
    r.fake.on("POST /helix/eventsub/subscriptions", 403, R"({"message":"subscription missing proper authorization"})");
    std::optional<std::string> ended;
    std::thread run([&] { ended = r.session(); });
    ASSERT_TRUE(wait_until([&] { return !r.log.matching("[twitch] events: listening for").empty(); }, 10s));
    // The list of accepted types is empty, so the line ends right after its blank.
    EXPECT_EQ(r.log.matching("[twitch] events: listening for").at(0), "[twitch] events: listening for ");
    // The reason is taken from the "message" member of the reply, next to the status code.
    EXPECT_EQ(r.log.matching("[twitch] events: channel.raid refused (403): subscription missing proper authorization").size(), 1u);
    ASSERT_TRUE(twitch_sign_out(*r.h));
    run.join();
    // An empty end shows that the sign-out ended the session, not one of the refusals.
    EXPECT_EQ(ended, std::nullopt);
}

TEST(TwitchEventSub, AReconnectMovesWithoutSubscribingAgain) {
    // The second server has to exist first, because the first one's script contains its address.
    test::WsTestServer next(WsScript{{WsStep::text(welcome()),
                                      WsStep::text(notification("channel.follow", R"({"user_name":"Moved"})"))}});
    test::WsTestServer first(WsScript{{WsStep::text(welcome()), WsStep::wait(100ms),
                                       WsStep::text(reconnect("\"" + ws_of(next) + "\""))}});
    EventRig r(ws_of(first));
    r.fake.on("POST /helix/eventsub/subscriptions", 202, "{}");
    std::thread run([&] { r.session(); });
    // Only the second server sends this name, so seeing it proves the move took place.
    ASSERT_TRUE(wait_until([&] { return r.key("twitch.last.follower") == "Moved"; }, 10s));
    EXPECT_TRUE(first.wait_ended(1, 5s));  // the old connection closes after the new welcome
    // Nine requests are one full pass. The subscriptions carry over to the new connection, and a
    // second pass would make it 18.
    EXPECT_EQ(r.fake.requests("POST /helix/eventsub/subscriptions").size(), 9u);
    EXPECT_EQ(r.log.matching("[twitch] events: listening for").size(), 1u);
    ASSERT_TRUE(twitch_sign_out(*r.h));
    run.join();
}

TEST(TwitchEventSub, ReconnectsOnlyWithinTwitchsOwnHost) {
    const std::string_view twitch = "wss://eventsub.wss.twitch.tv/ws";
    // home is the address the session was opened with, and to is the one a reconnect message asks
    // for.
    struct Case {
        std::string_view home, to;
        bool allowed;
    };
    // Scheme and host must match without regard to case, while path and query are free, and so is
    // the port between two loopback addresses. A name that merely begins with the right host is
    // another host, and whatever stands before "@" is not the host at all. User names,
    // backslashes, control characters and an empty host are refused outright. Hosts are compared
    // as written: "localhost" does not match 127.0.0.1.
    const Case cases[] = {
        {twitch, "wss://eventsub.wss.twitch.tv/ws?challenge=abc", true},
        {twitch, "wss://EventSub.WSS.twitch.tv:443/ws", true},
        {twitch, "WSS://eventsub.wss.twitch.tv", true},
        {twitch, "ws://eventsub.wss.twitch.tv/ws", false},  // no falling back to plain text
        {twitch, "wss://eventsub.wss.twitch.tv.example.com/ws", false},
        {twitch, "wss://example.com/ws", false},
        {twitch, "wss://eventsub.wss.twitch.tv@example.com/ws", false},
        {twitch, "wss://user@eventsub.wss.twitch.tv/ws", false},
        {twitch, "wss://example.com\\@eventsub.wss.twitch.tv/ws", false},
        {twitch, "wss://eventsub.wss.twitch.tv\t/ws", false},
        {twitch, "wss:///ws", false},
        {twitch, "https://eventsub.wss.twitch.tv/ws", false},
        {"ws://127.0.0.1:4100/ws", "ws://127.0.0.1:4200/ws", true},  // the test variable's loopback host
        {"ws://127.0.0.1:4100/ws", "ws://127.0.0.2:4100/ws", false},
        {"ws://127.0.0.1:4100/ws", "ws://localhost:4100/ws", false},
        {"ws://[::1]:4100/ws", "ws://[::1]:4200/ws", true},
        {"ws://[::1]:4100/ws", "ws://[::2]:4100/ws", false},
    };
    for (const Case& c : cases) EXPECT_EQ(eventsub_reconnect_allowed(c.home, c.to), c.allowed) << c.home << " -> " << c.to;
}

// A reconnect elsewhere ends the session before any connection is tried:
// the supervisor starts over at Twitch's own address.
TEST(TwitchEventSub, AReconnectElsewhereIsNotFollowed) {
    // This server is real and would answer with a welcome, so its empty connection list proves
    // that no attempt was made, not that one failed.
    test::WsTestServer elsewhere(WsScript{{WsStep::text(welcome())}});
    const std::string to = "ws://localhost:" + std::to_string(elsewhere.port()) + "/ws";
    test::WsTestServer server(WsScript{{WsStep::text(welcome()), WsStep::text(reconnect("\"" + to + "\""))}});
    EventRig r(ws_of(server));
    EXPECT_EQ(r.session(), "Twitch's events asked to move to " + to + ", which is not Twitch's events address");
    EXPECT_TRUE(elsewhere.connections().empty());
}

TEST(TwitchEventSub, EndsWithItsErrorTexts) {
    struct Case {
        std::string reconnect_url;
        std::string_view error;
    };
    // An address that is not a WebSocket one, an empty one and null all count as no address. The
    // strings carry their own JSON quotes because reconnect() pastes them in as they are.
    for (const Case& c : {Case{R"("https://x/ws")", "Twitch asked to reconnect without saying where"},
                          Case{R"("")", "Twitch asked to reconnect without saying where"},
                          Case{"null", "Twitch asked to reconnect without saying where"}}) {
        test::WsTestServer server(WsScript{{WsStep::text(welcome()), WsStep::text(reconnect(c.reconnect_url))}});
        EventRig r(ws_of(server));
        EXPECT_EQ(r.session(), c.error) << c.reconnect_url;
    }
    test::WsTestServer closing(WsScript{{WsStep::text(welcome()), WsStep::close()}});
    EventRig closed(ws_of(closing));
    EXPECT_EQ(closed.session(), "Twitch closed its events");
    // Nothing listens on this port, so the connection itself fails, before any welcome.
    EventRig refused("ws://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/ws");
    auto failed = refused.session();
    ASSERT_TRUE(failed);
    // Only the beginning is compared, since the rest comes from the system's error and differs
    // between platforms.
    EXPECT_TRUE(failed->starts_with("Twitch's events didn't open: ")) << *failed;
}

// The subscription pass is not Twitch's silence: a pass slower than the
// keepalive does not end the session; real silence afterwards does, once
// keepalive plus 5 seconds have passed (at their real values).
TEST(TwitchEventSub, ASlowPassIsNotSilenceButSilenceEndsTheSession) {
    test::WsTestServer server(WsScript{{WsStep::text(welcome("3"))}});  // raised to 10 s
    EventRig r(ws_of(server));
    // Nine requests of 1.8 s make about 16.2 s, longer than the 15 s of silence allowed (10 plus
    // 5). A session that counted the pass as silence would end before the "listening for" line.
    r.fake.on("POST /helix/eventsub/subscriptions", FakeReply{202, "{}", 1800ms});  // about 16 s in all
    std::optional<std::string> ended;
    std::chrono::steady_clock::time_point end_at;
    std::thread run([&] {
        ended = r.session();
        // Taken on the session's own thread the moment it returns, so the measured time does not
        // include waiting for the join.
        end_at = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(wait_until([&] { return !r.log.matching("[twitch] events: listening for").empty(); }, 40s));
    // The line is seen a little after it was written, so this start is slightly late. That is why
    // the lower bound below is 14.5 s and not the full 15.
    const auto pass_end = std::chrono::steady_clock::now();
    run.join();
    EXPECT_EQ(ended, "Twitch's events went quiet");
    EXPECT_GE(end_at - pass_end, 14500ms);
    EXPECT_LE(end_at - pass_end, 25s);
}

}  // namespace
}  // namespace morvik
