// A tile made from the library shows its own thing: outside names that give
// one slug, or are cut at 48 characters, run through each integration's
// real publisher and then through its library group; every key a tile reads
// must hold that tile's own item.
#include <gtest/gtest.h>

#include <set>

#include "integrations/firebot/keys.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/homeassistant/keys.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/mixitup/keys.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/soundboard/keys.hpp"
#include "integrations/streamlabs/keys.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/vmix/keys.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/vtubestudio/keys.hpp"
#include "integrations/vtubestudio/settings.hpp"
#include "library/groups/firebot.hpp"
#include "library/groups/homeassistant.hpp"
#include "library/groups/meld.hpp"
#include "library/groups/mixitup.hpp"
#include "library/groups/soundboard.hpp"
#include "library/groups/streamlabs.hpp"
#include "library/groups/vtubestudio.hpp"
#include "library/groups/vmix.hpp"
#include "support/library_fixture.hpp"
#include "support/peers/tool_peers.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Every item of a group's rows, by its "label".
std::map<std::string, Json> items_by_label(const GroupBody& body) {
    // A label that occurs twice keeps the later item, so the tests give colliding things different
    // names. Looking up a missing label with at() throws, which fails the test.
    std::map<std::string, Json> out;
    for (const Json& row : body.rows)
        for (const Json& item : row["items"]) out[item["label"].get<std::string>()] = item;
    return out;
}

// Takes the key of the first light, so it is meant for items that have feedback.
std::string feedback_key(const Json& item) { return item["tile"]["feedback"][0]["when"].get<std::string>(); }

// "{ha.entity.x.state}" -> "ha.entity.x.state"
std::string label_key(const Json& item) {
    // Takes the text between a leading brace and the first closing one. For "{a.b}%" the closing
    // brace is at 4, so 3 characters are taken from position 1, giving "a.b"; what follows the
    // brace is ignored. The label must begin with the brace.
    std::string label = item["tile"]["style"]["label"].get<std::string>();
    return label.substr(1, label.find('}') - 1);
}

}  // namespace

// The pattern of these tests: the real publisher writes values into the integration's own state,
// the group is built from the fixture, and each key found in a tile is looked up in the
// integration's state. A publisher and a group that name a colliding item differently therefore
// fail here.
TEST(PublisherKeys, HomeAssistantEntitiesSharingASlug) {
    auto h = ha_new(state_handle_new());
    // The two ids agree for their first 53 characters and part at "temperature" and "humidity", so
    // a cut at 48 makes them the same.
    const std::string temp = "sensor.aqara_temperature_and_humidity_sensor_bedroom_temperature";
    const std::string hum = "sensor.aqara_temperature_and_humidity_sensor_bedroom_humidity";
    auto entity = [](const std::string& id, const char* state, const char* name) {
        return Json{{"entity_id", id}, {"state", state}, {"attributes", {{"friendly_name", name}}}};
    };
    // The lamps collide in another way, through the doubled underscore. In each pair the states
    // differ, so a tile that reads its neighbour's key shows the wrong value.
    ha_read_states(*h, Json::array({entity(temp, "22.0", "Temperature"), entity(hum, "56", "Humidity"),
                                    entity("light.a_b", "on", "Lamp one"), entity("light.a__b", "off", "Lamp two")}));
    LibraryFixture f;
    // This goes into the fixture's tree, which is separate from h->state where the entity values
    // were written.
    f.set("ha.connected", true);
    f.lists.homeassistant = ha_entities(*h);
    const auto items = items_by_label(f.group(&homeassistant_group));
    EXPECT_EQ(key_value(*h->state, label_key(items.at("Temperature"))), "22.0");
    EXPECT_EQ(key_value(*h->state, label_key(items.at("Humidity"))), "56");
    EXPECT_EQ(key_value(*h->state, feedback_key(items.at("Lamp one"))), true);
    EXPECT_EQ(key_value(*h->state, feedback_key(items.at("Lamp two"))), false);
    // Item ids must stay apart as well as keys, or the two lamps would be one entry to by-id
    // lookups.
    EXPECT_NE(items.at("Lamp one")["id"], items.at("Lamp two")["id"]);
}

TEST(PublisherKeys, MeldIdsSharingASlug) {
    auto h = meld_new(state_handle_new());
    // The ids are the member names: "Mic" and "mic" differ in case, "Cam-1" and "cam_1" in case
    // and dash. The second of each pair leaves out its flag, which must be published as false and
    // not pick up the first one's true.
    meld_model_apply(*h, Json{{"items",
                               {{"Mic", {{"type", "track"}, {"name", "Mic"}, {"muted", true}}},
                                {"mic", {{"type", "track"}, {"name", "Desk mic"}}},
                                {"Cam-1", {{"type", "scene"}, {"name", "Cam"}, {"current", true}}},
                                {"cam_1", {{"type", "scene"}, {"name", "Cam two"}}}}}});
    LibraryFixture f;
    f.set("meld.connected", true);
    f.lists.meld = meld_lists(*h);
    const auto items = items_by_label(f.group(&meld_group));
    EXPECT_EQ(key_value(*h->state, feedback_key(items.at("Mute Mic"))), true);
    EXPECT_EQ(key_value(*h->state, feedback_key(items.at("Mute Desk mic"))), false);
    EXPECT_EQ(key_value(*h->state, feedback_key(items.at("Show Cam"))), true);
    EXPECT_EQ(key_value(*h->state, feedback_key(items.at("Show Cam two"))), false);
}

TEST(PublisherKeys, VmixAndFirebotItemsSharingASlug) {
    auto vm = vmix_new(state_handle_new());
    VmixState s;
    // The mute flags are opposite, so swapped keys show up in both checks.
    s.inputs = {{"Cam-1", "Camera one", 1, true}, {"cam_1", "Camera two", 2, false}};
    // Matches the input by its number, so Camera two is the one on air although both keys give one
    // slug.
    s.active = 2;
    vmix_publish(*vm, s);
    LibraryFixture f;
    f.set("vmix.connected", true);
    f.lists.vmix = vmix_lists(*vm);
    auto items = items_by_label(f.group(&vmix_group));
    EXPECT_EQ(key_value(*vm->state, feedback_key(items.at("Mute Camera one"))), true);
    EXPECT_EQ(key_value(*vm->state, feedback_key(items.at("Mute Camera two"))), false);
    EXPECT_EQ(key_value(*vm->state, feedback_key(items.at("Cut to Camera two"))), true);

    auto fb = firebot_new(state_handle_new());
    FirebotLists l;
    // Sixty equal characters with the telling digit at position 61, past the cut at 48, so the
    // slugs of the two long timers cannot tell them apart.
    const std::string long_id(60, 'q');
    l.timers = {{"T-1", "Hydrate", true}, {"t_1", "Stretch", false}, {long_id + "1", "Long one", true},
                {long_id + "2", "Long two", false}};
    l.counters = {{"Deaths", "Deaths", 3}, {"deaths", "Deaths too", 5}};
    firebot_publish(*fb, l);
    f.set("firebot.connected", true);
    // This is the plain list, not one read back from fb, so firebot_publish and the group must
    // reach the same keys from the same ids on their own.
    f.lists.firebot = l;
    items = items_by_label(f.group(&firebot_group));
    // Covers both kinds of collision: the first two timers share a slug through case and dash, the
    // last two through the cut.
    for (const auto& [label, on] : std::vector<std::pair<std::string, bool>>{
             {"Hydrate", true}, {"Stretch", false}, {"Long one", true}, {"Long two", false}})
        EXPECT_EQ(key_value(*fb->state, feedback_key(items.at(label))), on) << label;
    EXPECT_EQ(key_value(*fb->state, label_key(items.at("Show Deaths"))), 3.0);
    EXPECT_EQ(key_value(*fb->state, label_key(items.at("Show Deaths too"))), 5.0);
}

TEST(PublisherKeys, StreamToolsItemsSharingASlug) {
    LibraryFixture f;
    auto sl = streamlabs_new(state_handle_new());
    streamlabs_publish_scenes(*sl, Json::array({{{"id", "Scene-A"}, {"name", "Scene A"}},
                                                {{"id", "scene_a"}, {"name", "Other A"}}}));
    streamlabs_publish_sources(*sl, Json::array({{{"sourceId", "Mic"}, {"name", "Mic"}, {"muted", true}},
                                                 {{"sourceId", "MIC"}, {"name", "Desk"}, {"muted", false}}}));
    // The active scene is named by its raw id. Matching on the slug would light Scene A as well,
    // which the checks below rule out.
    streamlabs_set_active_scene(*sl, "scene_a");
    f.set("slobs.connected", true);
    f.lists.streamlabs = streamlabs_lists(*sl);
    auto items = items_by_label(f.group(&streamlabs_group));
    EXPECT_EQ(key_value(*sl->state, feedback_key(items.at("Mute Mic"))), true);
    EXPECT_EQ(key_value(*sl->state, feedback_key(items.at("Mute Desk"))), false);
    EXPECT_EQ(key_value(*sl->state, feedback_key(items.at("Scene A"))), false);
    EXPECT_EQ(key_value(*sl->state, feedback_key(items.at("Other A"))), true);

    auto vts = vts_new(state_handle_new());
    // Grin has no "active" member and has to read as off, not as its neighbour's true.
    vts_publish_expressions(*vts, Json{{"expressions", {{{"file", "Smile.exp3.json"}, {"name", "Smile"}, {"active", true}},
                                                        {{"file", "smile.exp3.json"}, {"name", "Grin"}}}}});
    f.set("vts.connected", true);
    f.lists.vtubestudio = vts_lists(*vts);
    items = items_by_label(f.group(&vtubestudio_group));
    EXPECT_EQ(key_value(*vts->state, feedback_key(items.at("Smile"))), true);
    EXPECT_EQ(key_value(*vts->state, feedback_key(items.at("Grin"))), false);

    auto mu = mixitup_new(state_handle_new());
    MixitupLists ml;
    // Three names on one slug, so a scheme that merely sets a second item apart from the first is
    // not enough. The counters carry no separate id here, just a name and an amount.
    ml.counters = {{"Deaths", 3}, {"deaths", 5}, {"Deaths!", 7}};
    mixitup_publish(*mu, ml);
    f.set("mixitup.connected", true);
    f.lists.mixitup = mixitup_lists(*mu);
    items = items_by_label(f.group(&mixitup_group));
    EXPECT_EQ(key_value(*mu->state, label_key(items.at("Show Deaths"))), 3.0);
    EXPECT_EQ(key_value(*mu->state, label_key(items.at("Show deaths"))), 5.0);
    EXPECT_EQ(key_value(*mu->state, label_key(items.at("Show Deaths!"))), 7.0);
}

TEST(PublisherKeys, SoundFilesSharingASlug) {
    auto state = state_handle_new();
    const std::vector<std::string> sounds = {"Boom.wav", "boom.wav", "Cheer.mp3"};
    // The segments worked out for this list are passed to both later calls, so names and playing
    // flags land under the same keys.
    const KeySegments ids = soundboard_names_publish(*state, sounds);
    // The third argument is what was playing before and the fourth what plays now. Nothing was
    // playing, so just boom.wav gets a flag and the other sounds get no key yet.
    soundboard_playing_publish(*state, ids, {}, {"boom.wav"});
    EXPECT_EQ(key_value(*state, "soundboard.cheer_mp3.name"), "Cheer");
    EXPECT_EQ(key_value(*state, "soundboard.boom_wav.name"), "absent");  // neither keeps the shared slug
    LibraryFixture f;
    f.lists.sounds = sounds;
    // The labels come without the file ending, so "Boom" and "boom" differ by case alone.
    const auto items = items_by_label(f.group(&soundboard_group));
    EXPECT_EQ(key_value(*state, feedback_key(items.at("boom"))), true);
    // "absent" is what key_value gives for a key that was not written: Boom.wav has not played so
    // far.
    EXPECT_EQ(key_value(*state, feedback_key(items.at("Boom"))), "absent");
    const std::string boom = feedback_key(items.at("Boom"));
    // A missing flag could also mean that the tile reads a wrong key. Swapping the key's last part
    // for "name" finds Boom.wav's own name, which proves the segment right.
    EXPECT_EQ(key_value(*state, boom.substr(0, boom.rfind('.')) + ".name"), "Boom");
    // The sound moves from one file to the other: the one that stopped is written as false and not
    // removed, and the new one as true.
    soundboard_playing_publish(*state, ids, {"boom.wav"}, {"Boom.wav"});
    EXPECT_EQ(key_value(*state, feedback_key(items.at("boom"))), false);
    EXPECT_EQ(key_value(*state, feedback_key(items.at("Boom"))), true);
}
