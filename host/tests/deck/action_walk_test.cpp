#include "deck/action_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "deck/deck.hpp"

namespace morvik {
namespace {

using Met = std::vector<std::pair<std::string, std::string>>;  // action, settings as text ("-" for none)

ActionVisit record_into(Met& met) {
    return [&met](const std::string& action, const Json* settings) {
        met.emplace_back(action, settings ? json_dump(*settings) : "-");
    };
}

Met from_json_form(const Deck& deck) {
    Met met;
    auto value = deck_to_value(deck);
    if (value) json_actions_walk(*value, record_into(met));
    return met;
}

Met from_records(const Deck& deck, bool* made = nullptr) {
    Met met;
    const bool ok = deck_actions_walk(deck, record_into(met));
    if (made) *made = ok;
    return met;
}

// Steps in every place a deck can hold them: trigger lists (names out of
// order), a value binding's write, page settings, a tile's style and cells,
// feedback "set" values, the deck's own members ("automations", "flows"),
// unknown members of every record sorting before and after the known ones,
// records whose unknown members make them look like steps, nested lists
// inside settings, and "action" members that are not texts.
constexpr std::string_view kEverywhere = R"({"schema":2,"deck_id":"d","name":"D",
  "action":"deck.top","settings":{"at":"deck"},
  "automations":[{"id":"a1","steps":[{"action":"timer.stopwatch","settings":{"name":"auto"}}]}],
  "aaa":[{"action":"first.of.all"}],
  "flows":{"f":{"steps":[{"action":"logic.if","settings":{"then":[{"action":"system.open","settings":{"target":"C:/x/Obs64.exe"}}]}}]}},
  "zzz":{"action":7,"inner":{"action":"last.of.all","settings":null}},
  "pages":[
    {"page_id":"p1","name":"P1","settings":{"action":"page.settings.step","settings":{"k":1}},"action":"page.extra",
     "zz_extra":[{"action":"page.after.tiles"}], "aa_extra":[{"action":"page.before.settings"}],
     "tiles":[
       {"id":"t1","kind":"button","cells":{"up":[0,0,1,1],"x":[{"action":"in.cells"}]},
        "style":{"label":"L","deep":{"action":"in.style","settings":{"s":[1,2]}}},
        "feedback":[{"when":"true","set":{"action":"in.feedback.set"},"note":{"action":"in.feedback.extra"}}],
        "value":{"read":"var.v","write":{"action":"system.focus","settings":{"app":"Spotify"},"extra_on_step":[{"action":"on.write.extra"}]},
                 "side":{"action":"on.value.extra"}},
        "meter":{"read":"var.m","other":{"action":"on.meter.extra"}},
        "safety":{"release_on_link_loss":true,"x":{"action":"on.safety.extra"}},
        "triggers":{"up":[{"action":"timer.countdown","settings":{"name":"c","minutes":1}}],
                    "down":[{"action":"timer.pomodoro"},{"action":"system.close","settings":{"app":"obs"}}],
                    "action":[{"action":"trigger.named.action"}]},
        "action":"tile.extra.step","bbb":[{"action":"tile.extra.before"}],"zzz":[{"action":"tile.extra.after"}]},
       {"id":"t2","kind":"fader","order":2,"rect":[0,1,1,1],"pickup":true}
     ]},
    {"page_id":"p2","name":"P2","strip":false}
  ]})";

TEST(ActionWalk, TheRecordsGiveWhatTheJsonFormGivesInItsOrder) {
    auto deck = deck_read(Json::parse(kEverywhere));
    ASSERT_TRUE(deck) << deck.error().message();
    const Met expected = from_json_form(*deck);
    ASSERT_GE(expected.size(), 25u);  // the fixture reaches every place
    bool made = false;
    EXPECT_EQ(from_records(*deck, &made), expected);
    EXPECT_TRUE(made);

    // Unknown members that share a known member's name stand in its place,
    // as they do in the JSON form.
    Deck shadowed = *deck;
    shadowed.pages[0].extra["tiles"] = Json::array({Json{{"action", "shadow.tiles"}}});
    shadowed.pages[0].tiles[0].triggers["down"][0].extra["action"] = "shadow.action";
    shadowed.pages[0].tiles[0].triggers["down"][1].extra["settings"] = Json{{"app", "Shadow"}};
    shadowed.pages[0].tiles[0].extra["style"] = 5;
    EXPECT_EQ(from_records(shadowed), from_json_form(shadowed));
}

TEST(ActionWalk, ADeckTooDeepToWriteGivesNothing) {
    auto deck = deck_read(Json::parse(kEverywhere));
    ASSERT_TRUE(deck);
    Json deep = Json{{"action", "too.deep"}};
    for (int i = 0; i < kJsonMaxDepth - 6; ++i) deep = Json::array({std::move(deep)});
    deck->pages[0].tiles[0].style = Json{{"deep", deep}};
    ASSERT_FALSE(deck_to_value(*deck));
    bool made = true;
    EXPECT_TRUE(from_records(*deck, &made).empty());
    EXPECT_FALSE(made);

    // One level less is written, and walked.
    deck->pages[0].tiles[0].style = deep;
    ASSERT_TRUE(deck_to_value(*deck));
    EXPECT_EQ(from_records(*deck, &made), from_json_form(*deck));
    EXPECT_TRUE(made);
}

}  // namespace
}  // namespace morvik
