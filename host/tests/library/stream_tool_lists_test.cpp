// What the stream tools' library groups rely on and do not redo: the lists as
// the integrations hand them over. Firebot's and Mix It Up's are empty while
// their last poll failed; Mix It Up's commands come sorted by Type then Name
// without regard to case and capped at 500; VTube Studio's hotkeys and
// Streamlabs' lists are capped at 300.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integrations/firebot/settings.hpp"
#include "integrations/mixitup/client.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/streamlabs/keys.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/vtubestudio/keys.hpp"
#include "integrations/vtubestudio/settings.hpp"

using namespace morvik;

// Fills integration handles and reads their lists back through the same accessors that the library
// groups use. The polled integrations have their stored list set by hand, with an empty optional
// in the place of a failed poll. The other tests feed JSON to the real readers and publishers and
// count what is kept. Callers can therefore treat an empty list as nothing to show and need no
// limit of their own.
TEST(StreamToolLists, PolledListsEmptyWhilePollFails) {
    auto fb = firebot_new(state_handle_new());
    FirebotLists got;
    got.counters = {{"c1", "Deaths", 1}};
    got.variables = {{"Score", "1"}};
    fb->lists.set(got);
    // Shows that the list was there first, so the emptiness below comes from the failed poll.
    EXPECT_EQ(firebot_lists(*fb).counters.size(), 1u);
    fb->lists.set(std::nullopt);
    // The earlier lists must not linger: counters and variables were filled a moment ago and have
    // to be gone too.
    const FirebotLists gone = firebot_lists(*fb);
    EXPECT_TRUE(gone.presets.empty() && gone.counters.empty() && gone.timers.empty() && gone.variables.empty() &&
                gone.queues.empty());

    auto mx = mixitup_new(state_handle_new());
    MixitupLists m;
    m.commands = {{"id", "a", "Chat", true}};
    m.counters = {{"Deaths", 1}};
    mx->lists.set(m);
    EXPECT_EQ(mixitup_lists(*mx).commands.size(), 1u);
    mx->lists.set(std::nullopt);
    EXPECT_TRUE(mixitup_lists(*mx).commands.empty());
    EXPECT_TRUE(mixitup_lists(*mx).counters.empty());
}

TEST(StreamToolLists, MixitupCommandsSortedCaseBlindAndCapped) {
    Json commands = Json::array();
    // Sorted byte by byte, capitals would come first: Chat C, Chat a, Timer a, chat b. Without
    // regard to case, "chat" falls among the "Chat" entries and "C" comes after "b".
    const std::pair<const char*, const char*> few[] = {{"chat", "b"}, {"Timer", "a"}, {"Chat", "C"}, {"Chat", "a"}};
    for (size_t i = 0; i < std::size(few); ++i)
        commands.push_back({{"ID", fmt::format("0a1b2c3d-0000-4000-8000-{:012}", i)}, {"Name", few[i].second},
                            {"Type", few[i].first}});
    // The index is padded to twelve digits in each ID, so the commands stay distinct even where
    // Name or Type repeat.
    std::vector<MixitupCommand> read = mixitup_commands_read(Json{{"Commands", commands}});
    std::vector<std::pair<std::string, std::string>> order;
    for (const MixitupCommand& c : read) order.emplace_back(c.Type, c.Name);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                         {"Chat", "a"}, {"chat", "b"}, {"Chat", "C"}, {"Timer", "a"}}));

    Json many = Json::array();
    // Twenty more than the cap. Just the count is checked, not which commands are dropped.
    for (int i = 0; i < 520; ++i)
        many.push_back({{"ID", fmt::format("0a1b2c3d-0000-4000-8000-{:012}", i)}, {"Name", fmt::format("n{}", i)},
                        {"Type", "Chat"}});
    EXPECT_EQ(mixitup_commands_read(Json{{"Commands", many}}).size(), 500u);
}

TEST(StreamToolLists, VtsHotkeysAndStreamlabsListsCappedAt300) {
    auto vts = vts_new(state_handle_new());
    Json hotkeys = Json::array();
    // The hotkeys all share one name and differ by id, so a result of 300 also shows that equal
    // names are not merged.
    for (int i = 0; i < 320; ++i) hotkeys.push_back({{"hotkeyID", fmt::format("hk{}", i)}, {"name", "Wave"}});
    vts_read_hotkeys(*vts, Json{{"modelLoaded", true}, {"modelName", "Aria"}, {"availableHotkeys", hotkeys}});
    const VtsLists l = vts_lists(*vts);
    EXPECT_EQ(l.hotkeys.size(), 300u);
    // The model name comes through with the hotkeys, from the same reply.
    EXPECT_EQ(l.loaded_model, std::optional<std::string>("Aria"));

    auto slobs = streamlabs_new(state_handle_new());
    Json scenes = Json::array(), sources = Json::array();
    // Both lists go over the cap in one loop, but each is published and cut by itself.
    for (int i = 0; i < 320; ++i) {
        scenes.push_back({{"id", fmt::format("scene_{}", i)}, {"name", "S"}});
        sources.push_back({{"sourceId", fmt::format("src_{}", i)}, {"name", "M"}, {"audio", true}, {"muted", false}});
    }
    streamlabs_publish_scenes(*slobs, scenes);
    streamlabs_publish_sources(*slobs, sources);
    const StreamlabsLists sl = streamlabs_lists(*slobs);
    EXPECT_EQ(sl.scenes.size(), 300u);
    EXPECT_EQ(sl.sources.size(), 300u);
}
