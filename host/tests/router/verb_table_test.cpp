// The table of verb families: a family that no module gave a row is refused
// alike by the router, the deck compile and the Bench's press, and the rows
// that are there are the ones the router runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/dispatch.hpp"
#include "deck/verb_ids.hpp"
#include "pages/compile.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/hub_rig.hpp"
#include "support/run_async.hpp"

namespace morvik {
namespace {

namespace asio = boost::asio;

// One id of several families; the test takes the first whose family has no row.
std::optional<std::string> id_without_row() {
    for (std::string id : {"obs.scene", "ts.mute", "cal.join", "elite.press", "nvb.effect", "osc.send", "midi.send",
                           "vmix.function", "streamerbot.run", "light.power"}) {
        auto family = router_family(id);
        EXPECT_TRUE(family) << id;
        if (family && !verb_families().row(*family)) return id;
    }
    return std::nullopt;
}

Deck deck_with(const std::string& verb, const Json& settings) {
    Json doc = {{"schema", 2},
                {"name", "D"},
                {"pages", Json::array({Json{{"page_id", "main"},
                                            {"name", "Main"},
                                            {"kind", "custom"},
                                            {"strip", true},
                                            {"tiles", Json::array({Json{{"id", "x"},
                                                                        {"kind", "button"},
                                                                        {"triggers", {{"down", Json::array({Json{
                                                                                          {"action", verb},
                                                                                          {"settings", settings}}})}}}}})}}})}};
    auto d = deck_read(doc);
    EXPECT_TRUE(d) << d.error().what();
    return d ? *d : Deck{};
}

TEST(VerbTable, FamilyWithoutRowIsNotRunnableOnEveryRoad) {
    auto id = id_without_row();
    if (!id) GTEST_SKIP() << "every sampled family has a row";
    const std::string text = not_runnable_text(*id);

    asio::io_context ioc;
    auto [hub, commands] = hub_with_engine_queue(ioc.get_executor());

    // The router and its settings check.
    std::optional<VerbResult> ran;
    run_async(ioc, store_result(run_integration_verb(hub, *id, Json{{"name", "A"}}), &ran));
    ASSERT_TRUE(ran && !ran->has_value());
    EXPECT_EQ(ran->error().display(), text);
    EXPECT_EQ(check_action_settings(*id, Json{{"name", "A"}}), text);

    // The deck compile refuses the tile with the same sentence.
    const Deck deck = deck_with(*id, Json{{"name", "A"}});
    auto compiled = compile_deck(deck);
    ASSERT_TRUE(compiled->why.contains("x"));
    EXPECT_EQ(compiled->why.at("x"), text);

    // The Bench's press runs the tile's list through the router.
    hub->live_deck.set(std::make_shared<const Deck>(deck));
    std::optional<Json> reply;
    run_async(ioc, store_result(request_dispatch(hub, Json{{"t", "press"}, {"control", "x"}}), &reply));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"t", "act_result"},
                            {"ok", false},
                            {"error", "action 0 (" + *id + ") failed: " + text}}));
    std::optional<EngineCommand> nothing;
    EXPECT_NE(commands.try_receive(nothing), TryReceive::value);  // nothing reached the engine
}

TEST(VerbTable, RowsRunTheirFamily) {
    // The PC's and the timers' families have rows; the compile sees their checks.
    for (RouterFamily f : {RouterFamily::Media, RouterFamily::Webcam, RouterFamily::Photoshop, RouterFamily::Timer,
                           RouterFamily::Mac})
        EXPECT_NE(verb_families().row(f), nullptr) << static_cast<int>(f);
    EXPECT_EQ(check_action_settings("timer.reset", {{"name", "Bad Name"}}), "name the timer (letters, numbers and _)");
    const Deck deck = deck_with("timer.stopwatch", Json{{"name", "sw"}});
    EXPECT_FALSE(compile_deck(deck)->why.contains("x"));

    // A table fills rows by family; a later row for one family replaces the first.
    VerbFamilyTable table;
    EXPECT_EQ(table.row(RouterFamily::Obs), nullptr);
    VerbFamilyRow first;
    first.check = [](std::string_view, const Json&) -> std::optional<std::string> { return "first"; };
    table.add(RouterFamily::Obs, first);
    VerbFamilyRow second;
    second.check = [](std::string_view, const Json&) -> std::optional<std::string> { return "second"; };
    table.add(RouterFamily::Obs, second);
    ASSERT_NE(table.row(RouterFamily::Obs), nullptr);
    EXPECT_EQ(table.row(RouterFamily::Obs)->check("obs.scene", Json()), "second");
    EXPECT_EQ(table.row(RouterFamily::Meld), nullptr);
}

}  // namespace
}  // namespace morvik
