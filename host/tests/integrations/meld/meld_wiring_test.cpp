// Meld Studio as the rest of the host meets it: the hub's handle and its
// place among the set-up integrations, the verb family's check, its run
// without a connection, and the press road's texts that follow the
// connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "hub/hub.hpp"
#include "integrations/meld/settings.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/run_async.hpp"

namespace morvik {
namespace {

TEST(MeldWiring, HubFamilyAndTexts) {
    verb_families_install();
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    ASSERT_TRUE(hub->meld);
    EXPECT_EQ(hub->meld->state, hub->state);
    EXPECT_TRUE(integrations_set_up(*hub).empty());
    hub->meld->settings.put_for_tests(meld::Settings{"ws://127.0.0.1:13376"});
    EXPECT_EQ(integrations_set_up(*hub), std::vector<std::string_view>{"meld"});

    EXPECT_EQ(check_action_settings("meld.mute", Json{{"track", " "}}), "choose the audio track");
    EXPECT_EQ(check_action_settings("meld.camera", Json::object()), std::nullopt);

    VerbResult r = run_for_result(run_integration_verb(hub, "meld.stream", Json::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Meld Studio is not connected");
    EXPECT_EQ(action_fallback_text(*hub, "meld.stream"), "Meld Studio isn't connected. Open Meld Studio on your PC.");

    boost::asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
    hub->meld->sender.set(std::move(tx));
    EXPECT_EQ(action_fallback_text(*hub, "meld.stream"),
              "Meld Studio couldn't do that. Check the button in Morvik Deck on your PC.");
}

}  // namespace
}  // namespace morvik
