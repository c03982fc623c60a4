// The router's last branches: the simulators, "cal.join", the media modes and
// the photo editor, each with the texts it adds, run as a button runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/blocking.hpp"
#include "integrations/calendar/settings.hpp"
#include "integrations/xplane/keys.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "platform/media_session.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/deck_rig.hpp"
#include "support/desktop_session.hpp"
#include "support/mpris_player.hpp"
#include "support/peers/fake_xplane.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

namespace morvik {
namespace {

// Folds both outcomes into one string, "done" or the error's display text, so that a case can be
// checked with a single comparison.
std::string run(HubHandle hub, std::string id, Json settings) {
    VerbResult r = run_held_for_result(run_integration_verb(std::move(hub), std::move(id), std::move(settings)));
    return r ? std::string("done") : r.error().display();
}

// An empty optional removes the variable instead of setting it to an empty string, and the final 1
// makes setenv replace an existing value.
void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

TEST(RouterLastBranches, TextsMadeOnTheRoad) {
    // Fills the family table that verb_families() is asked for near the end of this test.
    verb_families_install();
    HubHandle hub = hub_with_deck(std::nullopt);
    auto pool = blocking_pool_new(2);
    pc_install(*hub, PcRuntime{std::make_shared<PcDeps>(PcDeps{{}, std::make_shared<PasteRestore>()}), pool});
    test::FakeXplane xp;
    // The fake knows this one command, under id 7, and answers 404 when 7 is activated. "xp.press"
    // with "gear" therefore finds its command and fails on activation, while "sim/none" already
    // fails at the lookup.
    xp.command("sim/flight_controls/landing_gear_toggle", 7);
    xp.activate_status(7, 404);
    hub->xplane->port = xp.port();

    TempDir home, saved, local;
    // The Bindings folder exists but stays empty, which stands for a game that is installed with
    // no controls saved yet. Without the folder the answer is that Elite isn't on this PC.
    std::filesystem::create_directories(local.path() / "Frontier Developments/Elite Dangerous/Options/Bindings");

    struct Case {
        std::string id;
        Json settings;
        // The environment for Elite's folders: USERPROFILE, LOCALAPPDATA (none: unset).
        std::optional<std::string> userprofile, localappdata;
        std::string text;
    };
    // Some cases fix the order of checks. "warp" is refused as a choice even though no Elite
    // folder is set, and 600 liters breaks the 0 to 500 range before anyone asks whether iRacing
    // runs. A valid "ir.chat" does get as far as the missing game.
    const Case cases[] = {
        {"elite.press", {{"control", "gear"}}, std::nullopt, std::nullopt, "Elite Dangerous isn't on this PC."},
        {"elite.press",
         {{"control", "gear"}},
         saved.path().string(),
         local.path().string(),
         "Save your controls in Elite (Options, Controls), so Morvik Deck can read your keys."},
        {"elite.press", {{"control", "warp"}}, std::nullopt, std::nullopt, "choose what it presses in Elite"},
        {"ir.chat", {{"macro", 1}}, std::nullopt, std::nullopt, "iRacing isn't running."},
        {"ir.pit", {{"do", "fuel"}, {"liters", 600}}, std::nullopt, std::nullopt, "fuel is 0 to 500 liters"},
        {"xp.command",
         {{"command", "sim/none"}},
         std::nullopt,
         std::nullopt,
         "X-Plane has no command sim/none for this aircraft."},
        {"xp.press",
         {{"control", "gear"}},
         std::nullopt,
         std::nullopt,
         "X-Plane answered 404 to sim/flight_controls/landing_gear_toggle"},
        {"cal.join", Json::object(), std::nullopt, std::nullopt, "Add your calendar in Morvik Deck on your PC first."},
        {"photoshop.action",
         {{"action", "Sepia"}, {"set", "Default Actions"}},
         std::nullopt,
         std::nullopt,
         "Photoshop's Actions run on Windows; they are not available on this platform."},
    };
    // Copied into a string because setenv may invalidate the pointer getenv returned, and the null
    // check is needed because a std::string cannot be built from a null pointer.
    std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    for (const Case& c : cases) {
        // Both variables are set anew for each case, so the folders of the second Elite case do
        // not carry over to the ones after it.
        set_env("USERPROFILE", c.userprofile);
        set_env("LOCALAPPDATA", c.localappdata);
        EXPECT_EQ(run(hub, c.id, c.settings), c.text) << c.id << " " << c.settings.dump();
    }
    unsetenv("USERPROFILE");
    unsetenv("LOCALAPPDATA");
    setenv("HOME", home_before.c_str(), 1);

    // X-Plane's fallback follows its link: not connected now.
    hub->xplane->port = test::closed_local_port();
    // With nothing listening on the port the text is about X-Plane not answering, in contrast to
    // the 404 above, where it did answer.
    EXPECT_EQ(run(hub, "xp.press", {{"control", "gear"}}),
              "X-Plane isn't answering. Open X-Plane 12, and check Settings, Network doesn't block incoming traffic.");
    const VerbFamilyRow* row = verb_families().row(RouterFamily::Xplane);
    // Stops the test here if the row or its connected function is missing, since the next lines
    // call through both.
    ASSERT_TRUE(row && row->connected);
    EXPECT_FALSE(row->connected(*hub));
    // Setting the flag by hand shows that the row reads the hub's current state on each call and
    // keeps no earlier answer.
    hub->xplane->connected = true;
    EXPECT_TRUE(row->connected(*hub));
    pool->shutdown();
}

// The media modes through the router change a real player on a private
// session bus and publish the media keys at once.
TEST(RouterLastBranches, MediaRepeatAndShuffleReachThePlayer) {
    std::string why;
    auto bus = test::DbusSession::start(why);
    // A machine that cannot start a private bus skips the test, whereas a player that fails to
    // start on a working bus is a failure.
    if (!bus) GTEST_SKIP() << "no private D-Bus session: " << why;
    auto player = test::MprisPlayer::start(bus->address(), "deckplayer", why);
    ASSERT_TRUE(player) << why;
    player->with([](test::PlayerState& s) {
        s.status = "Playing";
        s.title = "Song";
    });

    verb_families_install();
    HubHandle hub = hub_with_deck(std::nullopt);
    auto pool = blocking_pool_new(2);
    auto deps = std::make_shared<PcDeps>(PcDeps{{}, std::make_shared<PasteRestore>()});
    // Points the media code at the private bus, so the test never changes a player in the user's
    // own session.
    deps->desktop.media = mpris_media(bus->address());
    pc_install(*hub, PcRuntime{deps, pool});

    EXPECT_EQ(run(hub, "media.repeat", Json::object()), "done");
    // Any repeat mode other than "None" passes, so the test does not fix which mode comes first.
    EXPECT_NE(player->copy().loop, "None");
    EXPECT_FALSE(state_key(*hub, "media.repeat").is_null()) << "published at once";
    EXPECT_EQ(run(hub, "media.shuffle", Json::object()), "done");
    EXPECT_TRUE(player->copy().shuffle);
    // The published key has to agree with the player's own shuffle state, checked just before.
    EXPECT_EQ(state_key(*hub, "media.shuffle"), Json(true));
    pool->shutdown();
}

}  // namespace
}  // namespace morvik
