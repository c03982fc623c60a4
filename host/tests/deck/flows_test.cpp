/*
 * Puts small JSON decks through flows_normalise and checks what becomes of the steps that run a
 * saved flow: replaced in place by the flow's own steps, or left standing. The tests build deck
 * text, read it with deck_of, normalise it and compare action names or raw settings. A refusal
 * shows itself as a logic.run_flow step that remains, in some tests also as a captured log line.
 * Those tests install a log sink that writes to a local vector and clear it before they judge the
 * lines. Where the shared_ptr form is used, comparing pointers tells whether the same deck came
 * back.
 */
#include "deck/flows.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace morvik {
namespace {

// `text` has to parse and to read as a deck, since the value is taken out of both results. The
// messages after << are built only when a check fails, so error() is not called on a good result.
Deck deck_of(std::string_view text) {
    auto j = json_parse(text);
    EXPECT_TRUE(j) << text;
    auto d = deck_read(std::move(*j));
    EXPECT_TRUE(d) << d.error().message();
    return *d;
}

// A deck whose one tile's "down" list is `down` and whose flows are `flows`.
std::string deck_text(std::string_view down, std::string_view flows, std::string_view more = "") {
    // Doubled braces are fmt's escape for a single one. `more` is spliced in raw before "pages",
    // so it must be empty or hold whole members with a comma after the last.
    return fmt::format(R"({{"schema":2,"flows":{},{}"pages":[{{"page_id":"p","tiles":[{{"id":"t","triggers":{{"down":{}}}}}]}}]}})",
                       flows, more, down);
}

// Keeps the names alone so that expected lists stay short. A change to v, settings or extra
// members does not show here; tests that care about those look at the steps themselves.
std::vector<std::string> verbs(std::span<const deck::Action> steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.action);
    return out;
}

// at() throws when "down" is missing, so an expected empty list means that the trigger is still
// there and holds no steps.
std::vector<std::string> down_verbs(const Deck& d) { return verbs(d.pages[0].tiles[0].triggers.at("down")); }

// One step without brackets, so that it can stand between others in a list. It is passed to
// fmt::format as an argument, where its single braces are left alone.
const char* kRunA = R"({"action":"logic.run_flow","settings":{"flow":"a"}})";

TEST(Flows, InlinesBetweenTheStepsAround) {
    Deck d = deck_of(deck_text(fmt::format(R"([{{"action":"before"}},{},{{"action":"after"}}])", kRunA),
                               R"([{"id":"a","steps":[{"action":"s1","v":5,"keep":1},{"action":"s2"}]}])"));
    Deck n = flows_normalise(d);
    EXPECT_EQ(down_verbs(n), (std::vector<std::string>{"before", "s1", "s2", "after"}));
    // Index 1 is s1, because "before" keeps index 0. The copied step must bring along its v of 5
    // and also "keep", which has no field of its own and is held in `extra`.
    EXPECT_EQ(n.pages[0].tiles[0].triggers.at("down")[1].v, 5u);
    EXPECT_EQ(n.pages[0].tiles[0].triggers.at("down")[1].extra.at("keep"), 1);
    EXPECT_EQ(n.extra.at("flows"), d.extra.at("flows"));  // the flows themselves are left alone
}

TEST(Flows, WhichFlowsEnterTheTable) {
    struct Case {
        const char* flows;
        std::vector<std::string> down;
    };
    // The tile runs flow "a" in each row, so a remaining logic.run_flow means that no usable flow
    // of that id was found. Of two flows with one id the first wins. A flow without "steps" counts
    // as an empty list and its step vanishes, while steps that cannot be read leave the step in
    // place. An entry that is not an object, such as 5, is passed over and does not spoil the flow
    // after it.
    const Case cases[] = {
        {R"([{"id":"A","steps":[{"action":"x"}]}])", {"logic.run_flow"}},  // upper case
        {R"([{"id":"","steps":[{"action":"x"}]}])", {"logic.run_flow"}},
        {R"([{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","steps":[]}])", {"logic.run_flow"}},
        {R"([{"id":"a","steps":[{"action":"first"}]},{"id":"a","steps":[{"action":"second"}]}])", {"first"}},
        {R"([{"id":"a"}])", {}},                                              // no steps: the step disappears
        {R"([{"id":"a","steps":[{"settings":{}}]}])", {"logic.run_flow"}},    // steps that do not read
        {R"([{"id":"a","steps":{}}])", {"logic.run_flow"}},
        {R"([5,{"id":"a","steps":[{"action":"ok"}]}])", {"ok"}},
        {R"({"a":[]})", {"logic.run_flow"}},
    };
    for (const auto& c : cases) {
        Deck n = flows_normalise(deck_of(deck_text(fmt::format("[{}]", kRunA), c.flows)));
        EXPECT_EQ(down_verbs(n), c.down) << c.flows;
    }
}

// Handing back the same pointer is how the shared form says that nothing changed. Two reasons are
// covered: no step runs a flow, and a step runs one but the deck has no flows.
TEST(Flows, UnchangedDecksAreNotCopied) {
    auto shared = std::make_shared<const Deck>(
        deck_of(deck_text(R"([{"action":"x"}])", R"([{"id":"a","steps":[{"action":"s"}]}])")));
    EXPECT_EQ(flows_normalise(shared).get(), shared.get());
    auto no_flows = std::make_shared<const Deck>(deck_of(deck_text(fmt::format("[{}]", kRunA), "[]")));
    EXPECT_EQ(flows_normalise(no_flows).get(), no_flows.get());
    auto runs = std::make_shared<const Deck>(
        deck_of(deck_text(fmt::format("[{}]", kRunA), R"([{"id":"a","steps":[{"action":"s"}]}])")));
    auto changed = flows_normalise(runs);
    EXPECT_NE(changed.get(), runs.get());
    EXPECT_EQ(down_verbs(*changed), std::vector<std::string>{"s"});
    // The input deck is shared and const, so the inlined steps must appear in a new deck while the
    // old one still holds its run step.
    EXPECT_EQ(down_verbs(*runs), std::vector<std::string>{"logic.run_flow"});
}

TEST(Flows, NestedListsAndAutomations) {
    // The two raw literals are joined before fmt reads them, and {0} puts the same run step in
    // three places: under "then", under "else" and inside "lists". The number 5, the 7 and the
    // {"bad":1} list are there to be met and left as they are.
    std::string step = fmt::format(
        R"([{{"action":"logic.if","settings":{{"then":[{0}],"else":[{{"action":"e"}},{0}],"steps":5,)"
        R"("lists":[[{0}],7,[{{"bad":1}}]]}}}}])",
        kRunA);
    // The second automation mixes a step without an action with a good run step, so that its whole
    // list fails to read. The bare 3 is an automation that is not an object. The trailing comma is
    // needed by deck_text.
    std::string autos = fmt::format(R"("automations":[{{"steps":[{0}]}},{{"steps":[{{"x":1}},{0}]}},3],)", kRunA);
    Deck n = flows_normalise(deck_of(deck_text(step, R"([{"id":"a","steps":[{"action":"s"}]}])", autos)));
    const Json& settings = n.pages[0].tiles[0].triggers.at("down")[0].settings;
    // A nested list that changes is written back from the steps as read, so "v":1 and
    // "settings":{} appear although the flow's text has neither. The "e" step beside an inlined
    // one gains them too.
    const Json s = R"({"action":"s","v":1,"settings":{}})"_json;
    EXPECT_EQ(settings["then"], Json::array({s}));
    EXPECT_EQ(settings["else"], Json::array({R"({"action":"e","v":1,"settings":{}})"_json, s}));
    EXPECT_EQ(settings["steps"], 5);
    // Inner lists are judged one by one: the first is inlined, while 7 and the unreadable list
    // keep their places and their exact contents.
    EXPECT_EQ(settings["lists"], Json::array({Json::array({s}), 7, R"([{"bad":1}])"_json}));
    const Json& autos_out = n.extra.at("automations");
    EXPECT_EQ(autos_out[0]["steps"], Json::array({s}));
    EXPECT_EQ(autos_out[1]["steps"][1]["action"], "logic.run_flow");  // did not read: unchanged
    EXPECT_EQ(autos_out[2], 3);

    // a deck whose only run-flow step is in an automation is still inlined
    Deck only_auto = flows_normalise(deck_of(deck_text("[]", R"([{"id":"a","steps":[{"action":"s"}]}])", autos)));
    EXPECT_EQ(only_auto.extra.at("automations")[0]["steps"], Json::array({s}));
}

TEST(Flows, SelfRunningFlowUnrollsFourTimes) {
    Deck n = flows_normalise(
        deck_of(deck_text(fmt::format("[{}]", kRunA), fmt::format(R"([{{"id":"a","steps":[{{"action":"x"}},{}]}}])", kRunA))));
    // Each level turns the run step into x and a new run step: [run], [x, run], [x, x, run] and so
    // on. After four levels there are four x and the last run step stays, so the unrolling ends.
    EXPECT_EQ(down_verbs(n), (std::vector<std::string>{"x", "x", "x", "x", "logic.run_flow"}));
}

// Log lines written while `f` runs.
template <class F>
std::vector<std::string> logged_by(F&& f) {
    // The sink gets this vector through its `user` pointer. The lambda captures nothing because it
    // is handed over together with that pointer.
    std::vector<std::string> lines;
    log_set_sink([](std::string_view line, void* user) { static_cast<std::vector<std::string>*>(user)->emplace_back(line); },
                 &lines);
    f();
    // The sink holds the address of the local `lines`, so it has to be cleared before the function
    // returns.
    log_set_sink(nullptr, nullptr);
    return lines;
}

// A deck of `tiles` tiles, each of whose "down" list is `down`.
std::string many_tiles(int tiles, std::string_view down, std::string_view flows) {
    // Ids run t0, t1, t2 and on, so no two tiles share one. The comma goes before each tile except
    // the first.
    std::string list;
    for (int i = 0; i < tiles; ++i)
        list += fmt::format(R"({}{{"id":"t{}","triggers":{{"down":{}}}}})", i ? "," : "", i, down);
    return fmt::format(R"({{"schema":2,"flows":{},"pages":[{{"page_id":"p","tiles":[{}]}}]}})", flows, list);
}

// Counts the top level of the "down" lists on the first page; steps nested in settings are not
// counted.
size_t all_steps(const Deck& d) {
    size_t n = 0;
    for (const auto& tile : d.pages[0].tiles) n += tile.triggers.at("down").size();
    return n;
}

// Gives the inside of a list without brackets. The std::string is needed because two char pointers
// cannot be added.
std::string self_runs(int n) {
    std::string steps;
    for (int i = 0; i < n; ++i) steps += (i ? "," : "") + std::string(kRunA);
    return steps;
}

TEST(Flows, BudgetCapsAFlowThatMultipliesItself) {
    // Twenty self-runs per level would give 20^4 = 160,000 steps in one list.
    std::string flows = fmt::format(R"([{{"id":"a","steps":[{}]}}])", self_runs(20));
    // Declared outside the lambda so that the deck outlives the logged call.
    Deck n;
    auto lines = logged_by([&] { n = flows_normalise(deck_of(deck_text(fmt::format("[{0},{0}]", kRunA), flows))); });
    size_t size = n.pages[0].tiles[0].triggers.at("down").size();
    // Run steps that were refused stay in the list, hence the small allowance of 20 over the
    // budget. The lower bound shows that the budget was put to use rather than the whole list
    // being given up.
    EXPECT_LE(size, kFlowInlineSteps + 20);
    EXPECT_GE(size, kFlowInlineSteps / 2);
    // Many run steps of "a" are refused here, yet the flow is reported once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[deck] flow 'a' was not inlined: a deck inlines at most 100000 steps and 16 MiB of settings");
}

TEST(Flows, BudgetCoversTheWholeDeck) {
    // Forty tiles each running a flow that unrolls to 10^4 steps: 400,000
    // steps if every list had a budget of its own.
    std::string flows = fmt::format(R"([{{"id":"a","steps":[{}]}},{{"id":"b","steps":[{}]}}])", self_runs(10),
                                    R"({"action":"x"})");
    // Flow "a" comes first in each list and "b" second, so both draw on the same budget and both
    // are refused at some point.
    std::string down = fmt::format(R"([{},{{"action":"logic.run_flow","settings":{{"flow":"b"}}}}])", kRunA);
    Deck n;
    auto lines = logged_by([&] { n = flows_normalise(deck_of(many_tiles(40, down, flows))); });
    // The 40 * 2 allows for the two run steps that each of the 40 lists began with.
    EXPECT_LE(all_steps(n), kFlowInlineSteps + 40 * 2);
    EXPECT_GE(all_steps(n), kFlowInlineSteps / 2);
    // Once for the deck and flow "a"; "b" was cut too, late in the deck, and has its own line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[deck] flow 'a' was not inlined: a deck inlines at most 100000 steps and 16 MiB of settings",
                         "[deck] flow 'b' was not inlined: a deck inlines at most 100000 steps and 16 MiB of settings"}));

    // Settings bytes count too: a 100 KB step copied into 300 tiles would be 30 MB.
    std::string big(100'000, 'z');
    std::string heavy = fmt::format(R"([{{"id":"a","steps":[{{"action":"x","settings":{{"blob":"{}"}}}}]}}])", big);
    lines = logged_by([&] { n = flows_normalise(deck_of(many_tiles(300, fmt::format("[{}]", kRunA), heavy))); });
    size_t copied = 0, kept = 0;
    for (const auto& tile : n.pages[0].tiles) {
        const auto& step = tile.triggers.at("down").at(0);
        // Each tile ends with one step: either the copied x with its blob, or the run step that
        // was kept because the budget had run out.
        if (step.action == "x") copied += json_dump(step.settings).size();
        else ++kept;
    }
    EXPECT_LE(copied, kFlowInlineBytes);
    // One copy dumps to 100,011 bytes, the blob and 11 around it. Of the 16 MiB named in the
    // message, 16,777,216 bytes, at most 167 copies fit, so at least 133 of the 300 tiles keep
    // their run step. The slack of 200,000 is about two copies.
    EXPECT_GE(copied, kFlowInlineBytes - 200'000);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[deck] flow 'a' was not inlined: a deck inlines at most 100000 steps and 16 MiB of settings"});
}

TEST(Flows, TwoFlowsThatRunEachOtherUnrollFourLevels) {
    const char* flows = R"([{"id":"a","steps":[{"action":"x"},{"action":"logic.run_flow","settings":{"flow":"b"}}]},
                            {"id":"b","steps":[{"action":"y"},{"action":"logic.run_flow","settings":{"flow":"a"}}]}])";
    Deck n = flows_normalise(deck_of(deck_text(fmt::format("[{}]", kRunA), flows)));
    // The four levels are counted across both flows, not for each: [run a], [x, run b], [x, y, run
    // a], [x, y, x, run b], [x, y, x, y, run a]. The step left over therefore runs "a", which the
    // next check confirms.
    EXPECT_EQ(down_verbs(n), (std::vector<std::string>{"x", "y", "x", "y", "logic.run_flow"}));
    EXPECT_EQ(n.pages[0].tiles[0].triggers.at("down").back().settings, Json({{"flow", "a"}}));
}

TEST(Flows, InliningThatWouldNestTooDeeplyLeavesTheDeckAlone) {
    // Forty nested "then" lists fit where the flow is kept but not three levels
    // deeper, inside a tile's trigger.
    std::string steps = R"([{"action":"x"}])";
    // Each pass wraps the text so far in one more logic.if, from the inside out, and puts it in as
    // an argument so that its braces are not read again.
    for (int i = 0; i < 40; ++i) steps = fmt::format(R"([{{"action":"logic.if","settings":{{"then":{}}}}}])", steps);
    std::string text = deck_text(fmt::format("[{}]", kRunA), fmt::format(R"([{{"id":"a","steps":{}}}])", steps));
    // The deck must be within the depth limit as written; otherwise the test would fail at reading
    // and say nothing about inlining.
    ASSERT_LE(json_text_depth(text), kJsonMaxDepth);
    std::vector<std::string> lines;
    log_set_sink([](std::string_view line, void* user) { static_cast<std::vector<std::string>*>(user)->emplace_back(line); },
                 &lines);
    auto shared = std::make_shared<const Deck>(deck_of(text));
    // Both forms are tried on one deck. The shared form must give back the same pointer, and the
    // plain form an equal deck that still has its run step and can still be written out.
    EXPECT_EQ(flows_normalise(shared).get(), shared.get());
    Deck n = flows_normalise(*shared);
    log_set_sink(nullptr, nullptr);
    EXPECT_EQ(down_verbs(n), std::vector<std::string>{"logic.run_flow"});
    EXPECT_TRUE(deck_to_string(n));
    // Two equal lines, one from each call above. Reading the deck happens under the same sink, so
    // it must log nothing.
    EXPECT_EQ(lines, std::vector<std::string>(2, "[deck] saved flows were not inlined: the deck would nest too deeply"));
}

TEST(Flows, DecksNestedPastTheJsonLimitAreHandedBack) {
    Deck deck = deck_of(deck_text(fmt::format("[{}]", kRunA), R"([{"id":"a","steps":[{"action":"s"}]}])"));
    // Built in place (nlohmann copies recursively) and never copied.
    auto deep = [] {
        // `cur` stays valid because each array gets a single element and does not grow again after
        // the pointer into it is taken.
        Json root = Json::array();
        Json* cur = &root;
        for (int i = 0; i < 50000; ++i) {
            cur->push_back(Json::array());
            cur = &cur->back();
        }
        return root;
    };
    // Round 0 puts the deep value among the deck's extra members, round 1 in a tile's style, so
    // both places must be noticed.
    for (int where = 0; where < 2; ++where) {
        auto d = std::make_shared<Deck>();
        d->schema = 2;
        d->pages.emplace_back();
        // The tile and the flows are copied while they are still shallow, and the deep value is
        // moved in last. They give the deck a run step that could be inlined, so an unchanged
        // pointer is not merely a lack of work.
        d->pages[0].tiles.push_back(deck.pages[0].tiles[0]);
        d->extra["flows"] = deck.extra.at("flows");
        if (where == 0) d->extra["look"] = deep();
        else d->pages[0].tiles[0].style = deep();
        std::shared_ptr<const Deck> shared = d;
        EXPECT_EQ(flows_normalise(shared).get(), shared.get()) << where;
    }
}

TEST(Flows, IdsOfSteps) {
    auto ids = flow_ids_of_steps(
        R"([{"action":"logic.run_flow","settings":{"flow":"b","x":{"action":"logic.run_flow","settings":{"flow":"c"}}}},
            {"action":"Logic.run_flow","settings":{"flow":"no"}},
            {"z":[{"action":"logic.run_flow","settings":{"flow":"d"}}],"a":{"action":"logic.run_flow","settings":{"flow":"b"}}},
            {"action":"logic.run_flow","settings":{"flow":5}}])"_json);
    // A step's own flow comes before those nested in its settings, and repeats are kept. Object
    // members are visited in key order, so in the third entry "a" gives b before "z" gives d. An
    // action in another case and a flow that is not a string add nothing.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "b", "d"}));
    EXPECT_TRUE(flow_ids_of_steps(Json("logic.run_flow")).empty());
}

}  // namespace
}  // namespace morvik
