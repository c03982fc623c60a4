// The "twitch." verbs: their checks, settings readers and refusal texts as
// tables, and their requests against a fake Helix on 127.0.0.1.
#include <gtest/gtest.h>

#include "integrations/twitch/client.hpp"
#include "integrations/twitch/keys.hpp"
#include "integrations/twitch/verbs.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;

// Tests the Twitch verbs at two levels. The settings check, the settings readers and the error
// text are called directly with tables of JSON. Whole runs go through VerbRig, which signs a
// client in and points it at a fake Helix. There a test registers replies by method and path, runs
// a verb to its end, and compares the refusal text (nullopt on success), the requests the fake
// recorded and the state keys the verb published. Replies, keys and recorded requests carry over
// from step to step within one test, so the order of the steps matters.
TEST(TwitchVerbs, ChecksNameTheFirstBrokenRule) {
    struct Case {
        std::string_view id;
        // An owned string, because some rows are joined at run time to reach an exact length.
        std::string settings;
        // nullopt means the settings are accepted; otherwise the whole text must match.
        std::optional<std::string> error;
    };
    // One character over the poll title's limit of 60.
    const std::string long_title(61, 't');
    // Limits are tested from both sides and on the cleaned value. A message of 500 letters with a
    // space at each end passes because it is trimmed first, while 501 letters fail. A full channel
    // link passes because it is cut down to the name before the name is judged. Numbers typed as
    // text count too: seconds "29" is refused as below 30. The chat mode's seconds are checked
    // whatever the mode, so emote with 500 is refused.
    const Case cases[] = {
        {"twitch.ad", R"({"length":90})", std::nullopt},
        {"twitch.ad", R"({"length":"90"})", std::nullopt},
        {"twitch.ad", R"({"length":"soon"})", std::nullopt},  // read as 30
        {"twitch.ad", R"({"length":45})", "an ad is 30 to 180 seconds, in steps of 30 (not 45)"},
        {"twitch.ad", R"({"length":200})", "an ad is 30 to 180 seconds, in steps of 30 (not 200)"},
        {"twitch.ad", R"({"length":0})", "an ad is 30 to 180 seconds, in steps of 30 (not 0)"},
        {"twitch.chat", R"({"message":"  "})", "write the message"},
        {"twitch.chat", "{\"message\":\"" + std::string(501, 'm') + "\"}", "the message is at most 500 characters"},
        {"twitch.chat", "{\"message\":\" " + std::string(500, 'm') + " \"}", std::nullopt},
        {"twitch.title", R"({})", "write the title"},
        {"twitch.title", "{\"title\":\"" + std::string(141, 't') + "\"}", "the title is at most 140 characters"},
        {"twitch.marker", R"({})", std::nullopt},
        {"twitch.marker", "{\"description\":\"" + std::string(141, 'd') + "\"}",
         "the description is at most 140 characters"},
        {"twitch.category", R"({"category":""})", "write the category"},
        {"twitch.category", "{\"category\":\"" + std::string(101, 'c') + "\"}", "the category is at most 100 characters"},
        {"twitch.raid", R"({"channel":"https://www.twitch.tv/@Friend_1"})", std::nullopt},
        {"twitch.raid", R"({})", "type the channel to raid"},
        {"twitch.raid", R"({"channel":"two words"})", "type the channel to raid"},
        {"twitch.raid", "{\"channel\":\"" + std::string(26, 'a') + "\"}", "type the channel to raid"},
        {"twitch.shoutout", R"({})", std::nullopt},
        {"twitch.shoutout", R"({"channel":"bad-name"})", "type the channel's name"},
        {"twitch.shield", R"({"do":"toggle"})", std::nullopt},
        {"twitch.shield", R"({"do":"flip"})", "choose what the button does"},
        {"twitch.chat_mode", R"({"mode":"slow"})", std::nullopt},
        {"twitch.chat_mode", R"({"mode":"Slow"})", "choose the chat mode"},
        {"twitch.chat_mode", R"({"mode":"emote","do":"maybe"})", "choose what the button does"},
        {"twitch.chat_mode", R"({"mode":"emote","seconds":500})", "slow mode waits 3 to 120 seconds"},
        {"twitch.poll", R"({"title":"Q","choices":"a, b\nc"})", std::nullopt},
        {"twitch.poll", R"({"choices":"a,b"})", "write the title"},
        {"twitch.poll", "{\"title\":\"" + long_title + "\",\"choices\":\"a,b\"}", "the title is at most 60 characters"},
        {"twitch.poll", R"({"title":"Q","choices":"a"})", "give 2 to 5 choices, one a line"},
        {"twitch.poll", R"({"title":"Q","choices":["a","b","c","d","e","f"]})", "give 2 to 5 choices, one a line"},
        {"twitch.poll", "{\"title\":\"Q\",\"choices\":[\"a\",\"" + std::string(26, 'b') + "\"]}",
         "each of the choices is at most 25 characters"},
        {"twitch.poll", R"({"title":"Q","choices":"a,b","seconds":14})", "it runs 15 to 1800 seconds"},
        {"twitch.prediction", R"({"title":"Q","outcomes":"a,b"})", std::nullopt},
        {"twitch.prediction", "{\"title\":\"" + std::string(46, 'q') + "\",\"outcomes\":\"a,b\"}",
         "the title is at most 45 characters"},
        {"twitch.prediction", R"({"title":"Q","outcomes":"a,b,c,d,e,f,g,h,i,j,k"})", "give 2 to 10 outcomes, one a line"},
        {"twitch.prediction", R"({"title":"Q","outcomes":"a,b","seconds":"29"})", "it runs 30 to 1800 seconds"},
        {"twitch.prediction_end", R"({"do":"lock"})", std::nullopt},
        {"twitch.prediction_end", R"({"do":"win","outcome":2})", std::nullopt},
        {"twitch.prediction_end", R"({"do":"win"})", "choose what the button does to the prediction"},
        {"twitch.prediction_end", R"({"do":"win","outcome":11})", "choose what the button does to the prediction"},
        {"twitch.clip", R"({})", std::nullopt},
        {"twitch.dance", R"({})", "'twitch.dance' is not one of Twitch's actions here"},
    };
    // The id and settings are printed on failure because the rows share this one line.
    for (const Case& c : cases) EXPECT_EQ(twitch_verb_check(c.id, J(c.settings)), c.error) << c.id << " " << c.settings;
}

// The readers turn loose settings into usable values and never report an error here; what they
// can't read becomes a default or is left out.
TEST(TwitchVerbs, SettingsReaders) {
    struct Num {
        std::string_view settings;
        uint64_t want;
    };
    // Spaces and a leading plus are accepted. A negative, a fraction, a boolean, a bare sign or a
    // number past 64 bits falls back to 30. The largest 64-bit value comes back as it is, so the
    // reader keeps no range: 30 to 180 is the check's rule, and a 0 must reach it as 0 to be
    // refused.
    for (const Num& n : {Num{R"({"length":60})", 60}, Num{R"({"length":" +90 "})", 90}, Num{R"({"length":"+"})", 30},
                         Num{R"({"length":"-5"})", 30}, Num{R"({"length":-5})", 30}, Num{R"({"length":2.5})", 30},
                         Num{R"({"length":"99999999999999999999"})", 30}, Num{R"({"length":"18446744073709551615"})", UINT64_MAX},
                         Num{R"({"length":true})", 30}, Num{R"({})", 30}})
        EXPECT_EQ(twitch_arg_length(J(n.settings)), n.want) << n.settings;
    // Text is split at commas and at line breaks, each piece is trimmed, and empty pieces are
    // dropped, including the one after the last comma.
    EXPECT_EQ(twitch_arg_list(J(R"({"c":" a ,b\n\n c ,"})"), "c"), (std::vector<std::string>{"a", "b", "c"}));
    // A JSON array is already split, so the comma in "b,c" stays. The number 3 is skipped, not
    // turned into text.
    EXPECT_EQ(twitch_arg_list(J(R"({"c":[" a ", "", 3, "b,c"]})"), "c"), (std::vector<std::string>{"a", "b,c"}));
    // The link's front, the spaces and each leading @ are removed and the letters lowered, so one
    // channel gives one login however it is typed.
    for (std::string_view typed : {"https://www.twitch.tv/Friend_1", "@friend_1", "  FRIEND_1 ", "@@Friend_1"})
        EXPECT_EQ(twitch_arg_channel(Json{{"channel", typed}}), "friend_1") << typed;
}

// Maps a Helix status and answer to the text shown to the user, or to nullopt when the call
// succeeded.
TEST(TwitchVerbs, RefusalTexts) {
    struct Case {
        uint16_t status;
        std::string_view answer;
        std::optional<std::string> text;
    };
    // A 2xx status is a success even when the answer holds a message, and 299 covers the end of
    // that range. A 401 has two meanings: if its message mentions a scope, in either letter case,
    // the user is told to sign in again; otherwise it gets the general text. An answer that is no
    // object, or whose message is no string, gives "no reason given" instead of failing.
    const Case cases[] = {
        {200, R"({"message":"x"})", std::nullopt},
        {204, "null", std::nullopt},
        {299, "null", std::nullopt},
        {401, R"({"message":"Missing scope: clips:edit"})", "Sign in to Twitch again in Morvik Deck on your PC to allow this button."},
        {401, R"({"message":"SCOPE"})", "Sign in to Twitch again in Morvik Deck on your PC to allow this button."},
        {401, R"({"message":"Invalid OAuth token"})", "Twitch refused twitch.clip (401): Invalid OAuth token"},
        {429, R"({"message":"slow down"})", "Twitch says to wait a moment before doing that again."},
        {403, R"({"message":"not a moderator"})", "Twitch refused twitch.clip (403): not a moderator"},
        {500, R"("oops")", "Twitch refused twitch.clip (500): no reason given"},
        {404, R"({"message":5})", "Twitch refused twitch.clip (404): no reason given"},
    };
    for (const Case& c : cases) EXPECT_EQ(twitch_error_text("twitch.clip", c.status, J(c.answer)), c.text) << c.status;
}

// A signed-in client with its own fake and threads. Members are built in the order declared and
// destroyed in reverse: fake must stand before h, whose initializer asks it for its address, and
// h's reference is given up before the threads and the fake go.
struct VerbRig {
    test::FakeTwitch fake;
    test::IoThreads io;
    // Both HTTP addresses are the fake's, but the socket address is not; the raid test hands its
    // event straight to the event handler instead.
    TwitchRef h = twitch_new_at(state_handle_new(), {fake.base(), fake.base(), "ws://127.0.0.1:1/ws"}, "test-client");
    // The id 1234 set here is what the expected requests carry as broadcaster, moderator, sender
    // and user.
    VerbRig() {
        h->executor.set(io.io().get_executor());
        h->tokens.set(twitch::Tokens{"at1", "rt1", "1234", "streamer", {}});
    }
    // Runs the check and the verb together and returns only once the result is there, so a test
    // can look at requests and keys right after it.
    std::optional<std::string> run(std::string id, std::string_view settings) {
        VerbResult r = io.run(twitch_verb_run(h, std::move(id), J(settings)));
        if (r) return std::nullopt;
        return r.error().text();
    }
    // Sets a key as if the client had learned it earlier. The lambda refers to the arguments and
    // moves v out, so it has to run once, before put returns.
    void put(std::string_view key, Json v) {
        h->state->with([&](StateTree& t) { state_publish(t, key, std::move(v)); });
    }
    Json key(std::string_view k) { return test::key_value(*h->state, k); }
    // The non-GET Helix calls as "METHOD path body".
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        // Cuts the six characters of "/helix", so "/helix/clips" becomes "/clips"; a path shorter
        // than that would throw. A call without a body keeps the space after its path, and
        // expected lines must have it too.
        for (const auto& c : fake.helix_calls()) out.push_back(c.method + " " + c.path.substr(6) + " " + c.body);
        return out;
    }
};

TEST(TwitchVerbs, SignedOutEveryVerbFailsAndSendsNothing) {
    VerbRig r;
    // Undoes the sign-in made by the rig's constructor.
    r.h->tokens.set(std::nullopt);
    // These verbs need no settings, so "{}" passes their check and the run gets as far as the
    // missing sign-in.
    for (std::string_view id : {"twitch.clip", "twitch.raid_cancel", "twitch.clear_chat", "twitch.poll_end"})
        EXPECT_EQ(r.run(std::string(id), "{}"), "Twitch is not signed in") << id;
    // The check comes first.
    EXPECT_EQ(r.run("twitch.chat", "{}"), "write the message");
    // Covers both kinds of refusal above: neither the failed check nor the missing sign-in may
    // reach the network.
    EXPECT_TRUE(r.fake.requests().empty());
}

// Each of these verbs needs nothing looked up first, so one run makes one request.
TEST(TwitchVerbs, TheDirectVerbsSendOneCallEach) {
    VerbRig r;
    // Replies are registered under the method and the path with its query, so a wrong id in the
    // query would miss its reply. The 202 here has to count as success like 200 and 204.
    r.fake.on("POST /helix/clips?broadcaster_id=1234", 202, "");
    r.fake.on("POST /helix/chat/messages", 200, "");
    r.fake.on("POST /helix/channels/commercial", 200, "");
    r.fake.on("PATCH /helix/channels?broadcaster_id=1234", 204, "");
    r.fake.on("POST /helix/streams/markers", 200, "");
    EXPECT_EQ(r.run("twitch.clip", "{}"), std::nullopt);
    // The spaces around the message must be gone from the body compared below.
    EXPECT_EQ(r.run("twitch.chat", R"({"message":"  hi there "})"), std::nullopt);
    // Typed as text, but sent as the number 90.
    EXPECT_EQ(r.run("twitch.ad", R"({"length":"90"})"), std::nullopt);
    EXPECT_EQ(r.run("twitch.title", R"({"title":"New"})"), std::nullopt);
    EXPECT_EQ(r.run("twitch.marker", R"({})"), std::nullopt);  // live not known yet: Twitch decides
    // Bodies are compared as text, so their keys must be in alphabetical order, and the lines must
    // follow the order of the runs. The title change carries its channel in the query, which is
    // why its body holds the title alone.
    EXPECT_EQ(r.calls(), (std::vector<std::string>{
                             "POST /clips?broadcaster_id=1234 ",
                             R"(POST /chat/messages {"broadcaster_id":"1234","message":"hi there","sender_id":"1234"})",
                             R"(POST /channels/commercial {"broadcaster_id":"1234","length":90})",
                             R"(PATCH /channels?broadcaster_id=1234 {"title":"New"})",
                             R"(POST /streams/markers {"description":"","user_id":"1234"})",
                         }));
    // Only a known false stops the marker before it is sent; with the key unset, the run above did
    // send it.
    r.put("twitch.live", false);
    // Without this the five earlier requests would still be recorded and the emptiness below would
    // prove nothing.
    r.fake.clear_requests();
    EXPECT_EQ(r.run("twitch.marker", R"({})"), "Twitch makes a marker only while you're live.");
    EXPECT_TRUE(r.fake.requests().empty());
    // Takes the place of the 202 registered for the same path, to show that a refusal from Helix
    // comes out of a whole run as its text.
    r.fake.on("POST /helix/clips?broadcaster_id=1234", 429, R"({"message":"x"})");
    EXPECT_EQ(r.run("twitch.clip", "{}"), "Twitch says to wait a moment before doing that again.");
}

TEST(TwitchVerbs, RaidAndShoutoutLookTheChannelUp) {
    VerbRig r;
    // Only the lowercase login has a reply, so each spelling below has to be cleaned to friend_1
    // before the lookup. The id 77 it returns is then part of the raid and shoutout paths.
    r.fake.on("GET /helix/users?login=friend_1", 200, R"({"data":[{"id":"77"}]})");
    r.fake.on("POST /helix/raids?from_broadcaster_id=1234&to_broadcaster_id=77", 200, "");
    r.fake.on("POST /helix/chat/shoutouts?from_broadcaster_id=1234&to_broadcaster_id=77&moderator_id=1234", 204, "");
    for (std::string_view typed : {"https://www.twitch.tv/Friend_1", "@friend_1", "FRIEND_1"})
        EXPECT_EQ(r.run("twitch.raid", Json{{"channel", typed}}.dump()), std::nullopt) << typed;
    // One raid for each of the three spellings.
    EXPECT_EQ(r.fake.requests("POST /helix/raids?from_broadcaster_id=1234&to_broadcaster_id=77").size(), 3u);

    // A shoutout without a channel goes to the last raider, and none is known yet. That is why the
    // check lets empty settings through.
    EXPECT_EQ(r.run("twitch.shoutout", "{}"), "No one has raided you since Morvik Deck started.");
    // Makes friend_1 the last raider; the same empty settings then succeed, through the same
    // lookup to 77.
    twitch_eventsub_event(r.h, "channel.raid", J(R"({"from_broadcaster_user_login":"friend_1",
                                                    "from_broadcaster_user_name":"Friend_1","viewers":5})"),
                          r.io.io().get_executor());
    EXPECT_EQ(r.run("twitch.shoutout", "{}"), std::nullopt);
    // Exactly one, so the refused shoutout before the raid sent nothing.
    EXPECT_EQ(r.fake.requests("POST /helix/chat/shoutouts?from_broadcaster_id=1234&to_broadcaster_id=77&moderator_id=1234").size(), 1u);
    // No reply is registered for this login. The verb must stop at the failed lookup and name the
    // channel in its text.
    EXPECT_EQ(r.run("twitch.raid", R"({"channel":"nobody"})"), "Twitch has no channel named nobody.");
}

// A toggle sends the opposite of what the key holds, then publishes the new state, so each step
// here depends on the one before.
TEST(TwitchVerbs, SwitchesFollowTheirKeys) {
    VerbRig r;
    // The signed-in user acts as moderator of their own channel, so both ids are the same.
    const std::string q = "broadcaster_id=1234&moderator_id=1234";
    r.fake.on("PUT /helix/moderation/shield_mode?" + q, 200, R"({"data":[{"is_active":false}]})");
    r.put("twitch.shield", true);
    EXPECT_EQ(r.run("twitch.shield", R"({"do":"toggle"})"), std::nullopt);
    EXPECT_EQ(r.key("twitch.shield"), false);
    // This answer names no state, so the key has to take the value that was asked for.
    r.fake.on("PUT /helix/moderation/shield_mode?" + q, 200, "{}");
    EXPECT_EQ(r.run("twitch.shield", R"({"do":"toggle"})"), std::nullopt);  // false now: switched on
    EXPECT_EQ(r.key("twitch.shield"), true);

    // This reply stays in place for the three mode changes that follow, and it says nothing about
    // follower mode, whose key therefore stays unset.
    r.fake.on("PATCH /helix/chat/settings?" + q, 200, R"({"data":[{"slow_mode":true,"emote_mode":false}]})");
    EXPECT_EQ(r.run("twitch.chat_mode", R"({"mode":"slow","do":"on"})"), std::nullopt);
    EXPECT_EQ(r.key("twitch.chat.slow"), true);
    // The seconds matter only when slow mode goes on: the expected body has no wait time. The run
    // above gave none and sent the default of 30.
    EXPECT_EQ(r.run("twitch.chat_mode", R"({"mode":"slow","do":"off","seconds":10})"), std::nullopt);
    // Unknown state: the settings are read first; the mode is on there, so it goes off.
    r.fake.on("GET /helix/chat/settings?broadcaster_id=1234", 200, R"({"data":[{"follower_mode":true}]})");
    // No "do" is given, which works as a toggle.
    EXPECT_EQ(r.run("twitch.chat_mode", R"({"mode":"follower"})"), std::nullopt);
    // The settings read does not appear because calls() leaves GET requests out.
    EXPECT_EQ(r.calls(), (std::vector<std::string>{
                             R"(PUT /moderation/shield_mode?broadcaster_id=1234&moderator_id=1234 {"is_active":false})",
                             R"(PUT /moderation/shield_mode?broadcaster_id=1234&moderator_id=1234 {"is_active":true})",
                             R"(PATCH /chat/settings?broadcaster_id=1234&moderator_id=1234 {"slow_mode":true,"slow_mode_wait_time":30})",
                             R"(PATCH /chat/settings?broadcaster_id=1234&moderator_id=1234 {"slow_mode":false})",
                             R"(PATCH /chat/settings?broadcaster_id=1234&moderator_id=1234 {"follower_mode":false})",
                         }));
}

TEST(TwitchVerbs, PollsPredictionsAndCategory) {
    VerbRig r;
    r.fake.on("POST /helix/polls", 200, "{}");
    EXPECT_EQ(r.run("twitch.poll", R"({"title":"Best?","choices":"a, b\nc"})"), std::nullopt);
    // The empty answer is enough: a poll that started counts as active.
    EXPECT_EQ(r.key("twitch.poll.active"), true);
    auto polls = r.fake.requests("POST /helix/polls");
    // Stops the test here if no poll was sent, as polls[0] would then read past the end.
    ASSERT_EQ(polls.size(), 1u);
    // The one text of choices has become three objects, and 60 is the duration used when no
    // seconds are given.
    EXPECT_EQ(polls[0].body,
              R"({"broadcaster_id":"1234","choices":[{"title":"a"},{"title":"b"},{"title":"c"}],"duration":60,"title":"Best?"})");
    // The key says a poll is active, but Helix is asked and shows none. The verb refuses and
    // corrects the key to false.
    EXPECT_EQ(r.run("twitch.poll_end", "{}"), "No poll is running on your channel.");
    EXPECT_EQ(r.key("twitch.poll.active"), false);
    // Now the lookup finds an active poll, and its id lets the verb end it.
    r.fake.on("GET /helix/polls?broadcaster_id=1234&first=1", 200, R"({"data":[{"id":"p1","status":"ACTIVE"}]})");
    r.fake.on("PATCH /helix/polls", 200, "{}");
    EXPECT_EQ(r.run("twitch.poll_end", "{}"), std::nullopt);

    // Already locked, with two outcomes: the three runs below each meet this same prediction.
    r.fake.on("GET /helix/predictions?broadcaster_id=1234&first=1", 200,
              R"({"data":[{"id":"x1","status":"LOCKED","outcomes":[{"id":"o1"},{"id":"o2"}]}]})");
    // Drops the poll requests, so that from here on calls() holds only predictions and categories.
    r.fake.clear_requests();
    EXPECT_EQ(r.run("twitch.prediction_end", R"({"do":"lock"})"), std::nullopt);
    EXPECT_TRUE(r.calls().empty());  // already locked
    // Outcomes are counted from 1. The check can't know how many there are, so 3 passes it and is
    // refused only after the lookup; 2 picks "o2".
    EXPECT_EQ(r.run("twitch.prediction_end", R"({"do":"win","outcome":3})"), "This prediction has no outcome 3.");
    // The status in this answer is what ends the prediction for the key.
    r.fake.on("PATCH /helix/predictions", 200, R"({"data":[{"status":"RESOLVED"}]})");
    EXPECT_EQ(r.run("twitch.prediction_end", R"({"do":"win","outcome":2})"), std::nullopt);
    EXPECT_EQ(r.key("twitch.prediction.active"), false);

    // The name is trimmed and then encoded, so " Just Chatting " asks for Just%20Chatting. The id
    // found goes into the channel change.
    r.fake.on("GET /helix/games?name=Just%20Chatting", 200, R"({"data":[{"id":"509658"}]})");
    r.fake.on("PATCH /helix/channels?broadcaster_id=1234", 204, "");
    EXPECT_EQ(r.run("twitch.category", R"({"category":" Just Chatting "})"), std::nullopt);
    EXPECT_EQ(r.run("twitch.category", R"({"category":"Nothing"})"),
              "Twitch has no category named Nothing. Type it as Twitch spells it.");
    // Two changes from five runs: the lock that was already in place, the missing outcome and the
    // unknown category sent none.
    EXPECT_EQ(r.calls(), (std::vector<std::string>{
                             R"(PATCH /predictions {"broadcaster_id":"1234","id":"x1","status":"RESOLVED","winning_outcome_id":"o2"})",
                             R"(PATCH /channels?broadcaster_id=1234 {"game_id":"509658"})",
                         }));
}

}  // namespace
}  // namespace morvik
