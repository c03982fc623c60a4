// What the real host does with a peer's message longer than it takes: the
// log says so once, with the message's size, the limit and what to do, and
// the host does not connect again and again to be sent the same message.
// Home Assistant's state list, a reply the host asks for whole, has the room
// of a big home: one just past the ordinary limit is read.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/common/ws_writer.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/tool_peers.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

class PeerMessageLimitE2e : public HostE2eTest {
protected:
    std::size_t count(const std::string& text) {
        const std::string err = host->err();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = err.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }
};

// A Home Assistant state list of one entity padded to exactly `bytes`.
Json ha_list_of(std::uint64_t bytes) {
    Json entity = {{"entity_id", "light.desk_lamp"}, {"state", "on"}, {"attributes", {{"friendly_name", "Desk"}, {"note", ""}}}};
    const std::size_t bare =
        json_dump(Json{{"id", 1}, {"type", "result"}, {"success", true}, {"result", Json::array({entity})}}).size();
    entity["attributes"]["note"] = std::string(bytes - bare, 'x');
    return Json::array({entity});
}

TEST_F(PeerMessageLimitE2e, AMessageTooBigIsToldOnceAndNotFetchedAgainAndAgain) {
    // Streamer.bot's action list one byte past 16 MiB.
    FakeStreamerbot bot;
    Json actions = Json::array({{{"id", "id1"}, {"name", "Raid"}, {"note", ""}}});
    const std::size_t bare = json_dump(Json{{"actions", actions}, {"id", "list"}, {"status", "ok"}}).size();
    actions[0]["note"] = std::string(kIntegrationMessageLimit + 1 - bare, 'x');
    bot.set_actions(actions);
    write_settings("streamerbot.json", {{"url", bot.url("/")}, {"password", ""}});
    // Home Assistant's state list one byte past its own room.
    FakeHa ha("tok");
    ha.set_states(ha_list_of(kIntegrationWholeReplyLimit + 1));
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();

    const std::string bot_says =
        "[streamerbot] Streamer.bot sent a message of 16,777,217 bytes (16.0 MiB), more than the 16,777,216 bytes "
        "(16 MiB) Morvik Deck takes in one message, so it closed the connection. If Streamer.bot holds very many "
        "items (entities, scenes, sources, actions), remove those you don't need there. Morvik Deck tries again in 5 "
        "minutes, or at once when you save these settings.";
    const std::string ha_says = "[homeassistant] Home Assistant sent a message of 33,554,433 bytes (32.0 MiB), more "
                                "than the 33,554,432 bytes (32 MiB) Morvik Deck takes in one message";
    ASSERT_TRUE(host->wait_for_err(bot_says, 30s)) << host->err();
    ASSERT_TRUE(host->wait_for_err(ha_says, 30s)) << host->err();
    // The ordinary back-off would have connected three more times by now.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(count("[streamerbot] Streamer.bot sent a message of"), 1u) << host->err();
    EXPECT_EQ(count("[homeassistant] Home Assistant sent a message of"), 1u) << host->err();
    EXPECT_EQ(count("[homeassistant] Connected to Home Assistant."), 1u) << host->err();
    EXPECT_EQ(bot.connections(), 1u);
    EXPECT_EQ(ha.connections(), 1u);
    EXPECT_TRUE(state_has("streamerbot.", "streamerbot.connected = false")) << cli({"state", "streamerbot."}).out;
    EXPECT_TRUE(state_has("ha.", "ha.connected = false")) << cli({"state", "ha."}).out;
}

TEST_F(PeerMessageLimitE2e, AStateListPastTheOrdinaryLimitIsRead) {
    FakeHa ha("tok");
    ha.set_states(ha_list_of(kIntegrationMessageLimit + 1));
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();
    EXPECT_TRUE(state_has("ha.entity.light_desk_lamp.", "ha.entity.light_desk_lamp.name = \"Desk\"", 30s))
        << host->err();
}

// What Home Assistant's Python may write: a name cut inside an emoji (a
// lone surrogate escape), one in a member nobody reads, and the state list's
// id written 1.0. The real host reads the list, the character as U+FFFD.
TEST_F(PeerMessageLimitE2e, ACutEmojiAndAnIdWrittenAsAFractionCostNoMessage) {
    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", "light.desk_lamp"}, {"state", "on"},
                                {"attributes", {{"friendly_name", "Desk PARTY"}, {"note", "NOTE"}}}}}));
    ha.rewrite([](std::string t) {
        for (auto [from, to] : {std::pair{std::string("PARTY"), std::string(R"(\ud83c)")},
                                std::pair{std::string("NOTE"), std::string(R"(\udf89)")},
                                std::pair{std::string(R"({"id":1,)"), std::string(R"({"id":1.0,)")}})
            if (auto at = t.find(from); at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    });
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();
    EXPECT_TRUE(state_has("ha.entity.light_desk_lamp.", "ha.entity.light_desk_lamp.name = \"Desk \xEF\xBF\xBD\"", 20s))
        << cli({"state", "ha."}).out << host->err();
}

}  // namespace
