/*
 * Finds the programs that a deck's steps name and tells which of them are running. running_targets
 * walks the deck's JSON and gives each program an id and a name, running_check compares those
 * names with a list of processes, and running_watcher publishes the outcome under "running.<id>"
 * keys. The last two tests use the real process list, with this test program as the one that is
 * sure to be running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "deck/deck.hpp"
#include "deck/deck_names.hpp"
#include "core/text.hpp"
#include "pc/running.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "platform/process_info.hpp"
#include "state/state.hpp"
#include "support/deck_rig.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

Json open_step(std::string_view target) { return {{"action", "system.open"}, {"settings", {{"target", target}}}}; }
Json app_step(std::string_view verb, std::string_view app) { return {{"action", verb}, {"settings", {{"app", app}}}}; }

}  // namespace

TEST(RunningTargets, OpenTargetsName) {
    EXPECT_EQ(target_app_name(R"(C:\Program Files\obs-studio\bin\64bit\obs64.exe)"), "obs64");
    // Spaces around the target and a slash at its end are dropped before the ending is looked at,
    // and ".EXE" counts as ".exe".
    EXPECT_EQ(target_app_name(" /usr/bin/Thing.EXE/ "), "Thing");
    EXPECT_EQ(target_app_name("/Applications/Spotify.app/"), "Spotify");
    // A web address names no program, even when it ends in ".exe".
    EXPECT_EQ(target_app_name("https://example.com/setup.exe"), std::nullopt);
    EXPECT_EQ(target_app_name(R"(C:\notes\todo.txt)"), std::nullopt);
    EXPECT_EQ(target_app_name(".exe"), "");  // 4 bytes: an empty name, dropped by the walk
}

TEST(RunningTargets, WalkFindsFirstOfEachIdAnywhereUpToSixtyFour) {
    Json deck = Json::object();
    // Of these four steps only obs64 and Spotify name a program; the address and the text file do
    // not.
    deck["a"] = Json::array({open_step(R"(C:\bin\obs64.exe)"), open_step("https://x.org"),
                             open_step("notes.txt"), app_step("system.focus", "Spotify")});
    // Nested deeper, and later in key order.
    deck["b"] = {{"x", {{"steps", Json::array({app_step("system.close", "Spotify.exe"),
                                               app_step("system.close", std::string(65, 'a')),
                                               app_step("system.close", "   "),
                                               app_step("system.keys", "ignored")})}}}};
    // Under "b", "Spotify.exe" is the Spotify already found, the name of 65 characters and the
    // blank one are dropped, and system.keys is not a step about a program. The first spelling
    // found is the one kept.
    auto targets = running_targets(deck);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], (RunningTarget{"obs64", "obs64"}));
    EXPECT_EQ(targets[1], (RunningTarget{"spotify", "Spotify"}));

    Json many = Json::array();
    // Of 70 different programs the first 64 are kept, app0 to app63, and the rest are left out
    // without an error.
    for (int i = 0; i < 70; ++i) many.push_back(app_step("system.focus", "app" + std::to_string(i)));
    auto capped = running_targets(many);
    ASSERT_EQ(capped.size(), 64u);
    EXPECT_EQ(capped.back().name, "app63");
}

// Programs whose names give one slug are different programs: each is
// watched under keys of its own; one named twice (case, ".exe") is one.
TEST(RunningTargets, ProgramsSharingASlugGetKeysOfTheirOwn) {
    const std::string long_a = "Stream deck companion tool for the studio desk alpha";
    const std::string long_b = "Stream deck companion tool for the studio desk beta";
    // Six steps give five targets, because "My_App.exe" is my_app again.
    Json deck = Json::array({app_step("system.focus", "my-app"), app_step("system.focus", "my_app"),
                             app_step("system.focus", "My_App.exe"), app_step("system.focus", long_a),
                             app_step("system.focus", long_b), app_step("system.focus", "Spotify")});
    auto targets = running_targets(deck);
    ASSERT_EQ(targets.size(), 5u);
    // "my-app" comes first, yet the plain id goes to "my_app", whose name already is that slug.
    // The other gets the longer form, so the two never publish over each other.
    EXPECT_EQ(targets[0].id, key_segment("my-app", true));
    EXPECT_EQ(targets[1], (RunningTarget{"my_app", "my_app"}));
    EXPECT_EQ(targets[2].id, key_segment(app_name_of_path(long_a)));
    EXPECT_EQ(targets[3].id, key_segment(app_name_of_path(long_b)));
    EXPECT_NE(targets[2].id, targets[3].id);
    EXPECT_EQ(targets[4], (RunningTarget{"spotify", "Spotify"}));
    for (const RunningTarget& t : targets) EXPECT_TRUE(is_slug(t.id)) << t.id;
}

TEST(RunningCheck, PrefixNotFollowedByALetter) {
    // The third target's id and name differ on purpose: the match goes by name, with ".exe" left
    // off, so a process called "zoom" is found.
    std::vector<RunningTarget> t{{"obs", "obs"}, {"code", "Code"}, {"x", "zoom.exe"}, {"gone", "gone"}};
    // "obsidian" begins with "obs" but goes on with a letter, so it is another program. A digit, a
    // dot or a hyphen after the name still matches, as in "obs64.exe" and "obs-studio".
    EXPECT_EQ(running_check(t, {"obsidian", "bash"}), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(running_check(t, {"obs64.exe", "Code.EXE", "zoom"}), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(running_check(t, {"obs-studio"}), (std::vector<bool>{true, false, false, false}));
    // The letter test must cover more than ASCII: é is a letter, so this is not "code".
    EXPECT_EQ(running_check(t, {"codeé"}), (std::vector<bool>{false, false, false, false}));
}

// This test program's own name (the test build links several test files into
// one program).
std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

TEST(RunningProcesses, TheRealListHoldsThisTest) {
    auto names = running_processes();
    ASSERT_FALSE(names.empty());
    // The program's own name is looked up by process id and compared with the link in /proc, so
    // that the search below looks for the right entry.
    auto self = process_program_name(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, this_program());
    EXPECT_NE(std::find(names.begin(), names.end(), *self), names.end());
}

// The watcher over the real process list: names always, flags only while
// the deck mentions "running.".
boost::asio::awaitable<void> watch_real_processes(HubHandle hub, std::string actions) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, running_watcher(hub), boost::asio::detached);
    boost::asio::steady_timer t(ex);
    // Time for the watcher's first pass, which begins when it is started.
    t.expires_after(200ms);
    auto wait_op = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op);
    const std::string me = this_program();
    // The name is used as the id without any change, which works only as long as this program's
    // name is a slug itself.
    EXPECT_EQ(state_key(*hub, "running." + me + ".name"), me);
    EXPECT_TRUE(state_key(*hub, "running." + me + ".on").is_null());  // not mentioned: no flags
    // The steps stay the same, so the targets do too; only the tile's text changes, and that
    // mention is what turns the flags on.
    deck_swap(*hub, deck_of("{running." + me + ".on}", actions));
    t.expires_after(2300ms);  // the next pass, 2 s after the first
    auto wait_op2 = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op2);
    EXPECT_EQ(state_key(*hub, "running." + me + ".on"), true);
    // A watched program that isn't running has false, not null. The hyphens of
    // "no-such-program-here" became underscores in its id.
    EXPECT_EQ(state_key(*hub, "running.no_such_program_here.on"), false);
}

TEST(RunningWatcher, PublishesNamesAndFlagsOfTheRealProcesses) {
    std::string actions = Json::array({app_step("system.focus", this_program()),
                                       app_step("system.close", "no-such-program-here")})
                              .dump();
    // The deck starts with a text that mentions no key, so the first pass has a reason to leave
    // the flags out.
    auto hub = hub_with_deck(deck_of("plain", actions));
    boost::asio::io_context ioc;
    auto pool = blocking_pool_new(2);
    pc_install(*hub, PcRuntime{std::make_shared<PcDeps>(PcDeps{{}, std::make_shared<PasteRestore>()}), pool});
    run_async(ioc, watch_real_processes(hub, actions));
    pool->shutdown();
}
