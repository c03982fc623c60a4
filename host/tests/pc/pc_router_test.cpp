// The PC families of the router: media, webcam and Photoshop verbs reach
// their modules, and their settings checks give the modules' texts.
#include <gtest/gtest.h>

#include "core/blocking.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "support/deck_rig.hpp"
#include "support/run_async.hpp"

using namespace morvik;

namespace {

std::string run(HubHandle hub, std::string id, Json settings) {
    VerbResult r = run_for_result(run_integration_verb(std::move(hub), std::move(id), std::move(settings)));
    return r ? std::string() : r.error().display();
}

}  // namespace

TEST(PcFamilies, ChecksAndRunsReachTheirModules) {
    EXPECT_EQ(check_action_settings("media.shuffle", {{"do", "flip"}}), "choose what the button does to shuffle");
    EXPECT_EQ(check_action_settings("media.repeat", Json::object()), std::nullopt);
    EXPECT_EQ(check_action_settings("webcam.adjust", Json::object()), "choose the setting");
    EXPECT_EQ(check_action_settings("photoshop.action", {{"action", "A"}}),
              "name the set it is in (Default Actions, or your own)");

    auto hub = hub_with_deck(std::nullopt);
    auto pool = blocking_pool_new(1);
    pc_install(*hub, PcRuntime{std::make_shared<PcDeps>(PcDeps{{}, std::make_shared<PasteRestore>()}), pool});
    EXPECT_EQ(run(hub, "media.repeat", {{"mode", "twice"}}), "choose what the button does to repeat");
    EXPECT_EQ(run(hub, "webcam.adjust", {{"control", "zoom"}, {"do", "set"}}), "the amount is 0 to 100 percent");
    EXPECT_EQ(run(hub, "photoshop.action", {{"action", "Sepia"}, {"set", "Default Actions"}}),
              "Photoshop's Actions run on Windows; they are not available on this platform.");
    // Without a media session or cameras on this desktop, the verbs cannot run.
    EXPECT_EQ(run(hub, "media.shuffle", Json::object()), "action 'media.shuffle' is not one this PC can run");
    pool->shutdown();
}
