/*
 * Holds the rules for a list of steps to their exact answers, where no answer means that the list
 * may run. A case goes through check(), which asks both steps_check and steps_check_settings and
 * demands the same answer, the same waited flag and the same calls to the caller's checker. The
 * later tests look closer at what that checker is handed, at how branches are read compared with
 * actions_deserialize, and at conditions that are met repeatedly. Test lists are written as JSON
 * and read by steps().
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "deck/logic_check.hpp"

using namespace morvik;

namespace {

// `trigger` matters because some rules depend on it: the same step can pass under "hold" and be
// refused under "event". An empty `answer` means that the list is accepted.
struct Case {
    std::string trigger;
    std::string list;
    std::optional<std::string> answer;
};

// A list that does not read fails the test and comes back empty, so the checks after it run on no
// steps rather than on a missing value.
std::vector<deck::Action> steps(std::string_view text) {
    auto r = actions_deserialize(Json::parse(text));
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : std::vector<deck::Action>{};
}

// The per-step checker of a caller: every step it sees passes, except
// "bad.x", and it records what it was asked.
struct Recorder {
    // Names in the order asked, which lets two checkers be compared call by call.
    std::vector<std::string> seen;
    StepChecker checker() {
        // The lambda keeps a pointer to this Recorder, so the Recorder must outlive the checker it
        // gives out.
        return [this](std::string_view f, const deck::Action&) -> std::optional<std::string> {
            seen.emplace_back(f);
            // The one name refused is obs.bad; its text must come out of the whole check
            // unaltered.
            if (f == "obs.bad") return "the caller's rule";
            return std::nullopt;
        };
    }
};

// The answer through the whole-step checker; the settings-only checker
// (which checks branch steps where they stand in the JSON) must agree.
std::optional<std::string> check(const Case& c) {
    // Each of the two runs starts with its own false flag and its own record, so neither can lean
    // on what the other left behind.
    Recorder r;
    bool waited = false;
    const auto list = steps(c.list);
    auto answer = steps_check(list, c.trigger, 0, waited, r.checker());
    bool waited_too = false;
    std::vector<std::string> seen;
    // Does the same as Recorder's checker but takes the settings as JSON. The two must refuse the
    // same name with the same text, or the comparison below would fail for a reason of its own.
    const StepSettingsChecker by_settings = [&](std::string_view f, const Json&) -> std::optional<std::string> {
        seen.emplace_back(f);
        if (f == "obs.bad") return "the caller's rule";
        return std::nullopt;
    };
    EXPECT_EQ(steps_check_settings(list, c.trigger, 0, waited_too, by_settings), answer) << c.list;
    EXPECT_EQ(waited_too, waited) << c.list;
    // Equal records mean that both walks visit the steps in the same order and stop at the same
    // one.
    EXPECT_EQ(seen, r.seen) << c.list;
    return answer;
}

std::string nest(int levels) {
    // logic.if > logic.random > logic.cycle > logic.repeat > logic.if ..., each holding the next.
    std::string inner = R"({"action":"obs.scene"})";
    // The shapes are used from the inside out: i = 0 wraps in logic.if, then repeat, cycle and
    // random, and i = 4 is logic.if again. Cycle and random get a second, empty list because they
    // need at least two. Each shape has to be valid by itself, so that depth is the one thing
    // nest() can fail on.
    const char* shapes[] = {
        R"({{"action":"logic.if","settings":{{"when":"var.x > 1","then":[{}]}}}})",
        R"({{"action":"logic.repeat","settings":{{"times":2,"steps":[{}]}}}})",
        R"({{"action":"logic.cycle","settings":{{"lists":[[{}],[]]}}}})",
        R"({{"action":"logic.random","settings":{{"lists":[[{}],[]]}}}})",
    };
    // fmt::runtime is needed because the format is picked while running. The doubled braces turn
    // single on each pass, while `inner` goes in as an argument and is not read as a format.
    for (int i = 0; i < levels; ++i) inner = fmt::format(fmt::runtime(shapes[i % 4]), inner);
    return "[" + inner + "]";
}

TEST(StepsCheck, RulesAndTheirTexts) {
    // Limits are tried on and just past their edge: a wait of 60000 ms passes and 60001 fails,
    // 1001 repeats fail, and held repeats start at 50 ms. Order counts as well: a page move before
    // a wait passes and one after it fails. That carries into branches, as a repeat followed by an
    // if with a page move in its "else" is refused too. The hold_keys rows show one action with a
    // different text for each trigger.
    const std::vector<Case> cases = {
        {"down", nest(4), std::nullopt},
        {"down", nest(5), "steps nest at most 4 deep"},
        {"down", R"([{"action":"nope.x"}])", "action 'nope.x' is not one this PC can run"},
        {"down", R"([{"action":"OBS.scene"}])", "action 'OBS.scene' is not one this PC can run"},
        {"down", R"([{"action":"logic.if","settings":{"when":"  "}}])", "an if needs its condition"},
        {"down", R"([{"action":"logic.if","settings":{"when":"(var.x"}}])", "its condition: missing ')'"},
        {"down", R"([{"action":"logic.if","settings":{"when":"var.x","then":5}}])",
         "its steps are not steps: invalid type: integer `5`, expected a sequence"},
        {"down", R"([{"action":"deck.wait","settings":{"ms":0}}])", "a wait is 1 ms to 60 seconds"},
        {"down", R"([{"action":"deck.wait","settings":{"ms":60001}}])", "a wait is 1 ms to 60 seconds"},
        {"down", R"([{"action":"deck.wait","settings":{"ms":"5"}}])", "a wait needs its length in ms"},
        {"down", R"([{"action":"deck.wait","settings":{"ms":60000}}])", std::nullopt},
        {"down", R"([{"action":"logic.repeat","settings":{"times":0,"steps":[{"action":"obs.scene"}]}}])",
         "a repeat runs 1 to 1000 times"},
        {"down", R"([{"action":"logic.repeat","settings":{"times":1001,"steps":[{"action":"obs.scene"}]}}])",
         "a repeat runs 1 to 1000 times"},
        {"down", R"([{"action":"logic.repeat","settings":{"times":3,"steps":[{"action":"obs.scene"}]}}])",
         std::nullopt},
        {"down",
         R"([{"action":"logic.repeat","settings":{"times":3,"every_ms":60001,"steps":[{"action":"obs.scene"}]}}])",
         "a repeat comes round every 0 ms to a minute"},
        {"down", R"([{"action":"logic.repeat","settings":{"times":3,"steps":[]}}])", "a repeat needs steps to repeat"},
        {"event", R"([{"action":"logic.while_held","settings":{"every_ms":100,"steps":[{"action":"obs.scene"}]}}])",
         "repeat while held belongs in the steps run when held"},
        {"hold", R"([{"action":"logic.while_held","settings":{"steps":[{"action":"obs.scene"}]}}])",
         "a repeat comes round every 50 ms to a minute"},
        {"hold", R"([{"action":"logic.while_held","settings":{"every_ms":50,"steps":[{"action":"obs.scene"}]}}])",
         std::nullopt},
        {"down", R"([{"action":"logic.cycle","settings":{"lists":[[]]}}])", "a toggle has 2 to 8 lists"},
        {"down", R"([{"action":"logic.random","settings":{"lists":[[],[],[],[],[],[],[],[],[]]}}])",
         "a random pick has 2 to 8 lists"},
        {"down", R"([{"action":"logic.random"}])", "a toggle needs its lists"},
        {"down", R"([{"action":"logic.stop","settings":{"button":"Big"}}])", "choose the button whose steps it stops"},
        {"down", R"([{"action":"logic.stop","settings":{"button":null}}])", std::nullopt},
        {"down", R"([{"action":"var.set","settings":{"name":"x"}}])", "set a variable to a number"},
        {"down", R"([{"action":"var.add","settings":{"name":"x","by":"1"}}])", "add a number to a variable"},
        {"down", R"([{"action":"var.toggle","settings":{"name":"X"}}])",
         "a variable's name is 1 to 32 of a-z, 0-9 and _"},
        {"down", R"([{"action":"var.set_text","settings":{"name":"x"}}])", "give the text"},
        {"down", R"([{"action":"var.clear_text","settings":{"name":"x"}}])", std::nullopt},
        {"down", R"([{"action":"var.set_text","settings":{"name":"x","text":")" + std::string(201, 'a') + R"("}}])",
         "a text is at most 200 characters"},
        {"down", R"([{"action":"var.set_text","settings":{"name":"x","text":"{nope.key}"}}])",
         "its text reads \"nope.key\", which is nothing Morvik Deck knows"},
        {"down", R"([{"action":"logic.run_flow","settings":{"flow":""}}])", "choose the saved list it runs"},
        {"down", R"([{"action":"logic.run_flow","settings":{"flow":"f"}}])",
         "its saved list isn't in this deck, or runs itself"},
        {"down", R"([{"action":"deck.wait","settings":{"ms":5}},{"action":"deck.next_page"}])",
         "a page move comes before any wait or repeat in the same list"},
        {"down",
         R"([{"action":"logic.repeat","settings":{"times":2,"steps":[{"action":"obs.scene"}]}},
             {"action":"logic.if","settings":{"when":"var.x","else":[{"action":"deck.go_page"}]}}])",
         "a page move comes before any wait or repeat in the same list"},
        {"down", R"([{"action":"deck.next_page"},{"action":"deck.wait","settings":{"ms":5}}])", std::nullopt},
        {"event", R"([{"action":"system.hold_keys"}])",
         "keys held down belong in the steps run when pressed (or held), which the lift lets go"},
        {"tap", R"([{"action":"system.hold_keys"}])",
         "this press runs when the finger lifts (a tap on a press and hold button, or any press on a page that "
         "scrolls), so keys can't be held: put them in the held list of a press and hold button"},
        {"hold", R"([{"action":"deck.wait","settings":{"ms":5}},{"action":"system.hold_keys"}])",
         "keys held down come before any wait or repeat"},
        {"down", R"([{"action":"obs.scene"},{"action":"obs.bad"}])", "the caller's rule"},
    };
    // The trigger and list are printed on failure, since many rows share the same expected text.
    for (const Case& c : cases) EXPECT_EQ(check(c), c.answer) << c.trigger << " " << c.list;
}

// Steps inside branches reach the settings-only checker with their own
// settings, an absent one read as an empty object.
TEST(StepsCheck, BranchStepsHandTheirSettings) {
    // Records the name together with the dumped settings, so that an absent object and a null can
    // be told apart.
    std::vector<std::string> seen;
    const StepSettingsChecker by_settings = [&](std::string_view f, const Json& settings) -> std::optional<std::string> {
        seen.push_back(fmt::format("{} {}", f, settings.dump()));
        return std::nullopt;
    };
    // Three levels in one list: an if, a step under "then", and a cycle under "else" whose two
    // lists hold one step each. One step has settings, one has none and one has an explicit null.
    auto list = steps(R"([{"action":"logic.if","settings":{"when":"var.x","then":[{"action":"obs.scene","settings":{"scene":"A"}}],
                          "else":[{"action":"logic.cycle","settings":{"lists":[[{"action":"obs.mute"}],[{"action":"obs.x","settings":null}]]}}]}}])");
    bool waited = false;
    EXPECT_EQ(steps_check_settings(list, "down", 0, waited, by_settings), std::nullopt);
    // The logic steps themselves are not handed over, just the steps inside them, with "then"
    // before "else" and the cycle's lists in order. Absent settings arrive as {}, but a null that
    // was written stays null.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(obs.scene {"scene":"A"})", "obs.mute {}", "obs.x null"}));
}

TEST(StepsCheck, CallerDecidesTheRestWithTheFamily) {
    Recorder r;
    bool waited = false;
    auto list = steps(R"([{"action":"morvik.mixer.toggle_mute"},{"action":"system.hold_keys"},
                          {"action":"deck.go_page"},{"action":"var.set","settings":{"name":"x","value":1}}])");
    EXPECT_EQ(steps_check(list, "down", 0, waited, r.checker()), std::nullopt);
    // The "morvik." prefix is gone by the time the caller is asked. var.set is missing because
    // steps_check settles it by its own rules, while hold_keys and go_page pass the rules on order
    // first and are then handed on.
    EXPECT_EQ(r.seen, (std::vector<std::string>{"mixer.toggle_mute", "system.hold_keys", "deck.go_page"}));
    // None of the four steps waits or repeats, so the flag the caller passed in must still be
    // false.
    EXPECT_FALSE(waited);
}

TEST(StepsCheck, BranchesReadAsTheDeckReaderReadsThem) {
    // Every shape of a branch step, read for the check as the deck reader
    // reads the same list: the same steps, or the same error.
    const std::vector<std::string> lists = {
        R"([{"action":"obs.scene","v":2,"settings":{"scene":"A"},"note":"kept"}])",
        R"([{"action":"obs.scene"},{"action":"obs.scene","settings":null}])",
        R"([{"action":"obs.scene","v":4294967295}])",
        R"([{"action":"obs.scene","v":4294967296}])",
        R"([{"action":"obs.scene","v":-1}])",
        R"([{"action":"obs.scene","v":1.5}])",
        R"([{"action":7}])",
        R"([{"settings":{}}])",
        R"([[]])",
        R"({"action":"obs.scene"})",
        R"(null)",
    };
    // The numbers for v sit around the 32-bit unsigned limit: 4294967295 is its largest value and
    // 4294967296 is one past it. The rows carry no verdict of their own; the expected result is
    // what actions_deserialize makes of the same text.
    for (const std::string& list : lists) {
        deck::Action step;
        step.action = "logic.if";
        // The list goes in as parsed JSON under "then", and "else" is left out on purpose, which
        // the last check of the loop relies on.
        step.settings = Json{{"when", "var.x"}, {"then", Json::parse(list)}};
        auto read = branch_parse(step);
        // A null branch is the one exception to the comparison: it stands for no steps, so the
        // expected value is an empty list and not what the deck reader would say of null.
        auto want = Json::parse(list).is_null() ? Result<std::vector<deck::Action>>(std::vector<deck::Action>{})
                                                : actions_deserialize(Json::parse(list));
        ASSERT_EQ(read.has_value(), want.has_value()) << list;
        if (!want) {
            // The reader's message is passed on whole behind a fixed opening, so the user learns
            // both where the fault is and what it is.
            EXPECT_EQ(read.error().message(), "its steps are not steps: " + want.error().message()) << list;
            // Both sides failed alike, so there are no steps to compare.
            continue;
        }
        // An if gives two branches, "then" at 0 and "else" at 1. The second is there and empty
        // even though the settings lack it.
        ASSERT_EQ(read->size(), 2u) << list;
        EXPECT_EQ((*read)[0], *want) << list;
        EXPECT_TRUE((*read)[1].empty()) << list;
    }
}

TEST(StepsCheck, ConditionAnswersFollowTheirText) {
    // Texts one letter apart, met again and again: each keeps its own answer.
    for (int round = 0; round < 2; ++round) {
        // The second round meets texts that were already answered in the first, so an answer
        // remembered from one text and given to a near neighbour would show up here. The four
        // differ by a missing letter, a trailing space, which is accepted, and an opening bracket
        // without its partner.
        for (const Case& c : std::vector<Case>{
                 {"down", R"([{"action":"logic.if","settings":{"when":"obs.streaming"}}])", std::nullopt},
                 {"down", R"([{"action":"logic.if","settings":{"when":"obs.streamin"}}])",
                  "its condition: 'obs.streamin' is not a state key (see PROTOCOL.md section 2.2) -- a bare word or "
                  "a misspelled name here is usually a typo'd operand"},
                 {"down", R"([{"action":"logic.if","settings":{"when":"obs.streaming "}}])", std::nullopt},
                 {"down", R"([{"action":"logic.if","settings":{"when":"(obs.streaming"}}])",
                  "its condition: missing ')'"},
             })
            EXPECT_EQ(check(c), c.answer) << round << " " << c.list;
    }
}

}  // namespace
