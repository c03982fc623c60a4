/*
 * Checks how a phone that connects again gets back its story, and how a story answers button
 * presses that are sent twice. PhoneStories::take hands out a story with a token and a connection
 * number, and `ended` takes those two back, which starts the time the story is kept. PhoneStory
 * remembers the downs it was given and their results, and passes late results to the connection
 * that asked last. Each time is passed in as an argument, so the tests move the clock by adding to
 * t0 and don't sleep.
 */
#include "hub/phone_stories.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace morvik;
using namespace std::chrono_literals;

namespace {

using Texts = std::vector<std::string>;
// A fixed base, one hour past the clock's epoch, so the results don't depend on when the tests
// run.
const auto t0 = StoryClock::time_point{} + 1h;

TEST(PhoneStories, ARigPhoneContinuesItsStoryWithItsTokenWithinTheTimeKept) {
    PhoneStories stories;
    int dropped = 0;
    // No certificate means a rig phone, and the null pointer means it sent no token. The callback
    // runs when a later connection takes the story over.
    StoryTaken first = stories.take(std::nullopt, nullptr, [&] { ++dropped; }, t0);
    EXPECT_FALSE(first.continued);
    EXPECT_TRUE(story_token_valid(first.token)) << first.token;

    // Presented while the first connection is still open: the same story,
    // and the first connection is dropped at once.
    const Json token = first.token;
    StoryTaken second = stories.take(std::nullopt, &token, nullptr, t0 + 1s);
    EXPECT_TRUE(second.continued);
    EXPECT_EQ(second.story, first.story);
    EXPECT_EQ(second.token, first.token);
    EXPECT_NE(second.connection, first.connection);
    EXPECT_EQ(dropped, 1);
    // The first connection's end comes later and changes nothing.
    stories.ended(first.token, first.connection, t0 + 2s);
    stories.ended(second.token, second.connection, t0 + 10s);

    // The time kept runs from the second connection's end at 10 s, so this is one second before
    // the limit.
    StoryTaken back = stories.take(std::nullopt, &token, nullptr, t0 + 10s + kStoryKept - 1s);
    EXPECT_TRUE(back.continued);
    EXPECT_EQ(back.story, first.story);
    EXPECT_EQ(dropped, 1) << "an ended connection is not dropped again";
    stories.ended(back.token, back.connection, t0 + 20s);

    // Past the time kept the token names nothing: a new story, silently.
    StoryTaken late = stories.take(std::nullopt, &token, nullptr, t0 + 20s + kStoryKept);
    EXPECT_FALSE(late.continued);
    EXPECT_NE(late.token, first.token);
    EXPECT_NE(late.story, first.story);
}

TEST(PhoneStories, UnknownOrMalformedTokensStartANewStory) {
    PhoneStories stories;
    StoryTaken kept = stories.take(std::nullopt, nullptr, nullptr, t0);
    std::string upper = kept.token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The list runs from an unknown token to the right one wrapped in a list. The story in `kept`
    // is there throughout, so only an exact match of the token text would find it.
    for (const Json& token : {Json(std::string(32, 'a')), Json(upper), Json(kept.token.substr(1)),
                              Json(kept.token + "0"), Json(7), Json(nullptr), Json::array({kept.token})}) {
        StoryTaken got = stories.take(std::nullopt, &token, nullptr, t0);
        EXPECT_FALSE(got.continued) << token.dump();
        EXPECT_NE(got.story, kept.story) << token.dump();
    }
}

TEST(PhoneStories, APairedPhonesStoryFollowsItsCertificateAndNeverAToken) {
    PhoneStories stories;
    StoryTaken a = stories.take(std::string("fp-a"), nullptr, nullptr, t0);
    StoryTaken b = stories.take(std::string("fp-b"), nullptr, nullptr, t0);
    EXPECT_NE(a.token, b.token);
    stories.ended(a.token, a.connection, t0);
    const Json a_token = a.token, b_token = b.token, junk = "junk";

    // The certificate decides, whatever token comes with it.
    StoryTaken again = stories.take(std::string("fp-a"), &junk, nullptr, t0 + 1s);
    EXPECT_TRUE(again.continued);
    EXPECT_EQ(again.story, a.story);
    EXPECT_EQ(again.token, a.token);
    // Both stories exist here, and the certificate for a wins over a token that names b's story.
    StoryTaken swapped = stories.take(std::string("fp-a"), &b_token, nullptr, t0 + 2s);
    EXPECT_EQ(swapped.story, a.story) << "a token moved a story to another certificate";
    StoryTaken other = stories.take(std::string("fp-c"), &a_token, nullptr, t0 + 3s);
    EXPECT_FALSE(other.continued);
    EXPECT_NE(other.story, a.story);
    // A rig phone never takes a paired phone's story by its token.
    StoryTaken rig = stories.take(std::nullopt, &a_token, nullptr, t0 + 4s);
    EXPECT_FALSE(rig.continued);
    EXPECT_NE(rig.story, a.story);
}

TEST(PhoneStories, AnAppThatReconnectsAThousandTimesKeepsTheTableBounded) {
    PhoneStories stories;
    StoryTaken first = stories.take(std::nullopt, nullptr, nullptr, t0);
    stories.ended(first.token, first.connection, t0);
    std::set<std::string> tokens;
    StoryTaken last;
    // All 1000 stories end within one second, far inside the time kept, so only the limit on their
    // number can shrink the table.
    for (int i = 1; i <= 1000; ++i) {
        last = stories.take(std::nullopt, nullptr, nullptr, t0 + std::chrono::milliseconds(i));
        tokens.insert(last.token);
        stories.ended(last.token, last.connection, t0 + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(tokens.size(), 1000u);
    EXPECT_EQ(stories.size(), kStoriesMax);
    const Json first_token = first.token, last_token = last.token;
    EXPECT_FALSE(stories.take(std::nullopt, &first_token, nullptr, t0 + 2s).continued) << "the oldest goes first";
    EXPECT_TRUE(stories.take(std::nullopt, &last_token, nullptr, t0 + 2s).continued);
    // Five minutes after they ended, every other story is forgotten.
    stories.take(std::nullopt, nullptr, nullptr, t0 + 2s + kStoryKept);
    EXPECT_EQ(stories.size(), 3u) << "the two taken at 2 s are open, and the new one";
}

TEST(PhoneStories, AStoryKeepsItsLatestDownsAndTheirResults) {
    PhoneStory story;
    // An empty result means that the down is new and may run. A list means that it was seen before
    // and holds its results so far, so an empty list is a repeat without a result yet.
    EXPECT_EQ(story.down_claim("add", 1, 1, t0), std::nullopt);
    story.result_record("add", 1, "r1", 1);
    story.result_record("add", 2, "stray", 1);  // no such down: nothing kept
    EXPECT_EQ(story.down_claim("add", 1, 2, t0 + 1s), Texts{"r1"});
    EXPECT_EQ(story.down_claim("other", 1, 2, t0 + 1s), std::nullopt) << "another tile with the same ts";
    EXPECT_EQ(story.down_claim("add", Json("1"), 2, t0 + 1s), std::nullopt) << "a text ts is another stamp";
    // Claimed but answered without running: free to run when sent again.
    EXPECT_EQ(story.down_claim("gone", 5, 2, t0 + 1s), std::nullopt);
    story.down_unclaim("gone", 5);
    EXPECT_EQ(story.down_claim("gone", 5, 2, t0 + 1s), std::nullopt);

    // At most 64 downs, the oldest going first.
    for (int ts = 100; ts < 200; ++ts) story.down_claim("add", ts, 2, t0 + 2s);
    EXPECT_EQ(story.downs_kept(), kStoryDownsMax);
    EXPECT_EQ(story.down_claim("add", 199, 2, t0 + 2s), Texts{});
    EXPECT_EQ(story.down_claim("add", 100, 2, t0 + 2s), std::nullopt) << "pushed out by later downs";
    // None older than 30 s.
    EXPECT_EQ(story.down_claim("add", 199, 2, t0 + 2s + kStoryDownsAge), Texts{});
    EXPECT_EQ(story.down_claim("late", 1, 2, t0 + 3s + kStoryDownsAge), std::nullopt);
    EXPECT_EQ(story.downs_kept(), 1u);
}

TEST(PhoneStories, AResultThatComesAfterTheDownWasSentAgainReachesTheNewConnection) {
    PhoneStory story;
    Texts second;
    story.live_set(1, [](std::string) { return true; });
    story.down_claim("add", 1, 1, t0);
    story.down_claim("add", 2, 1, t0);
    // The phone connects again and sends the first down again, not the second.
    story.live_set(2, [&](std::string text) {
        second.push_back(std::move(text));
        return true;
    });
    // The repeat binds this down to connection 2. The result recorded next still names connection
    // 1 but reaches the new sender; "add" 2 was never sent again, so its result does not.
    EXPECT_EQ(story.down_claim("add", 1, 2, t0 + 1s), Texts{});
    story.result_record("add", 1, "r1", 1);
    story.result_record("add", 2, "r2", 1);
    EXPECT_EQ(second, Texts{"r1"});
    story.live_end(1);  // an older connection's end leaves the new one
    story.result_record("add", 1, "r1b", 1);
    EXPECT_EQ(second, (Texts{"r1", "r1b"}));
    story.live_end(2);
    story.result_record("add", 1, "r1c", 1);
    EXPECT_EQ(second.size(), 2u);
}

}  // namespace
