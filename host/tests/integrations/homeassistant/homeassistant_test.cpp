// Home Assistant against a fake of its WebSocket API on 127.0.0.1: the
// address and id rules, the Bench's save, the connection's frames in order,
// its status texts and back-off at their real values, the entity keys, and
// the verbs' checks, requests and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <thread>

#include "core/vault.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/ws_writer.hpp"
#include "deck/deck_names.hpp"
#include "integrations/homeassistant/client.hpp"
#include "integrations/homeassistant/keys.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/homeassistant/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Leaves out the entity id, which the event helper takes separately, and fixes the state at heat,
// so that the tests using it vary only the thermostat's attributes.
Json climate(Json attributes) { return Json{{"state", "heat"}, {"attributes", std::move(attributes)}}; }

TEST(HomeAssistantRules, IdsAndAddresses) {
    // An id is two non-empty parts around exactly one dot, made of lower-case letters, digits and
    // underscores. The last bad one breaks only the length rule, with 6 + 250 = 256 characters.
    for (const char* good : {"light.desk_lamp", "a.b", "sensor.t_1"}) EXPECT_TRUE(is_ha_id(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"Light.desk", "light", ".desk", "light.", "light.desk.lamp", "light.desk lamp",
                            "light." + std::string(250, 'a')})
        EXPECT_FALSE(is_ha_id(bad)) << bad;
    // Home Assistant allows entity ids of up to 255 characters.
    EXPECT_TRUE(is_ha_id("light." + std::string(249, 'a')));
    // The verb check must hold the same limit as is_ha_id: 6 + 249 = 255 characters pass and 256
    // do not.
    EXPECT_EQ(ha_verb_check("ha.call", {{"entity", "light." + std::string(249, 'a')}}), std::nullopt);
    EXPECT_NE(ha_verb_check("ha.call", {{"entity", "light." + std::string(250, 'a')}}), std::nullopt);

    // A bare host gets port 8123 and plain ws. With https the scheme becomes wss and no port is
    // added, so the standard TLS port applies. An address that is already the WebSocket one comes
    // back unchanged, without a second path added.
    EXPECT_EQ(ha_ws_url("H"), "ws://H:8123/api/websocket");
    EXPECT_EQ(ha_ws_url("http://H:8123/"), "ws://H:8123/api/websocket");
    EXPECT_EQ(ha_ws_url("https://H"), "wss://H/api/websocket");
    EXPECT_EQ(ha_ws_url("ws://H:8123/api/websocket"), "ws://H:8123/api/websocket");
    EXPECT_EQ(ha_ws_url("ftp://H").error(),
              "Home Assistant's address starts with http:// or https://, as in http://homeassistant.local:8123");
}

TEST(HomeAssistantRules, VerbChecks) {
    struct Case {
        const char* id;
        Json s;
        std::optional<std::string> want;
    };
    // Spaces after "{}" are still valid JSON, so the case using this can be refused only for its
    // length.
    const std::string big(2001, ' ');
    // The data must be the text of a JSON object: an array or a bare number is refused, while
    // blanks count as no data. For "do", an empty text is a wrong word and is refused, but the
    // number 3 is not a text and is treated as missing. The words allowed depend on the entity's
    // domain, so a light toggles and a scene does not.
    const std::vector<Case> cases = {
        {"ha.dance", {}, "'ha.dance' is not one of Home Assistant's actions here"},
        {"ha.service", {{"service", "Light.turn_on"}}, "name the service as Home Assistant does, like light.turn_on"},
        {"ha.service", {{"service", "light.turn_on"}, {"entity", "Desk"}}, "'Desk' is not an entity id, like light.desk_lamp"},
        {"ha.service", {{"service", "light.turn_on"}, {"data", "[1]"}}, R"(write the data as JSON, like {"brightness_pct": 50})"},
        {"ha.service", {{"service", "light.turn_on"}, {"data", "{}" + big}}, R"(write the data as JSON, like {"brightness_pct": 50})"},
        {"ha.service", {{"service", "light.turn_on"}, {"data", 5}}, R"(write the data as JSON, like {"brightness_pct": 50})"},
        {"ha.service", {{"service", "light.turn_on"}, {"data", "  "}}, std::nullopt},
        {"ha.call", {{"entity", " "}}, "choose what in your home it controls"},
        {"ha.call", {{"entity", "person.me"}},
         "'person.me' is not something a button can control (a light, switch, lock, blind, thermostat, media player, scene ...)"},
        {"ha.call", {{"entity", "light.desk_lamp"}, {"do", "dim"}}, "'dim' is not something light.desk_lamp does"},
        {"ha.call", {{"entity", "light.desk_lamp"}, {"do", ""}}, "'' is not something light.desk_lamp does"},
        {"ha.call", {{"entity", "scene.movie"}, {"do", "toggle"}}, "'toggle' is not something scene.movie does"},
        {"ha.call", {{"entity", "light.desk_lamp"}, {"do", 3}}, std::nullopt},
        {"ha.call", {{"entity", "cover.garage"}, {"do", "stop"}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ha_verb_check(c.id, c.s), c.want) << c.id << " " << c.s;

    EXPECT_EQ(*ha_service_data(Json{{"data", R"({"brightness_pct":50})"}}), Json({{"brightness_pct", 50}}));
    const std::string word = "warmer";
    // A null word asks for the domain's default service, which is turn_on for a scene. The
    // function does not judge whether a button may control the domain: "person" still gets toggle,
    // and it is ha_verb_check that refuses it.
    EXPECT_EQ(ha_entity_service("climate.x", &word), (std::pair<std::string, std::string>{"climate", "set_temperature"}));
    EXPECT_EQ(ha_entity_service("scene.movie", nullptr), (std::pair<std::string, std::string>{"scene", "turn_on"}));
    EXPECT_EQ(ha_entity_service("person", nullptr), (std::pair<std::string, std::string>{"person", "toggle"}));

    // Without a step from Home Assistant the step depends on the temperature: 21 rises by 0.5 and
    // 70 by 1. A given step is used instead, and the result is held in the range: 21 + 2 = 23
    // becomes 22 at a maximum of 22. A temperature given as text, or a minimum above the maximum,
    // gives no value, so no request can be built from it.
    EXPECT_EQ(ha_climate_step(Json{{"temperature", 21}}, true), 21.5);
    EXPECT_EQ(ha_climate_step(Json{{"temperature", 70}}, true), 71.0);
    EXPECT_EQ(ha_climate_step(Json{{"temperature", 21}, {"target_temp_step", 2}, {"max_temp", 22}}, true), 22.0);
    EXPECT_EQ(ha_climate_step(Json{{"temperature", 16}, {"min_temp", 16}}, false), 16.0);
    EXPECT_EQ(ha_climate_step(Json{{"temperature", "21"}}, true), std::nullopt);
    EXPECT_EQ(ha_climate_step(Json{{"temperature", 21}, {"min_temp", 30}, {"max_temp", 10}}, true), std::nullopt);
}

TEST(HomeAssistantKeys, EntitiesAndTheirKeys) {
    auto h = ha_new(state_handle_new());
    // The helper answers the text "absent" for a key that does not exist, which these tests keep
    // apart from a key that exists and holds null.
    auto key = [&](std::string_view k) { return key_value(*h->state, k); };
    struct Case {
        const char* id;
        Json state;
        std::vector<std::pair<const char*, Json>> want;
    };
    // Each case lists only the fields it is about. A number shows with its unit in "state" and
    // alone in "num", and "num" is null when the state is not a finite number, which includes
    // "inf". Units and titles are cut to 64 characters, so "W" and 63 more remain of the million.
    // The texts holding a zero byte are built with an explicit length, since a plain literal would
    // end there.
    const std::vector<Case> cases = {
        {"sensor.outside", {{"state", "21.5"}, {"attributes", {{"unit_of_measurement", "°C"}}}},
         {{"state", "21.5 °C"}, {"num", 21.5}, {"on", false}, {"name", "absent"}}},
        // The unit beside a number, and every name, bounded and shown as a name is.
        {"sensor.power", {{"state", "7"}, {"attributes", {{"unit_of_measurement", "W" + std::string(1 << 20, 'w')}}}},
         {{"state", "7 W" + std::string(63, 'w')}, {"num", 7.0}}},
        {"sensor.nul", {{"state", std::string("da\0rk", 5)}, {"attributes", {{"friendly_name", std::string("Nul\0\x1fName", 9)}, {"unit_of_measurement", "x"}}}},
         {{"state", "Dark"}, {"name", "NulName"}}},
        {"sensor.gone", {{"state", "unavailable"}}, {{"state", "Unavailable"}, {"num", nullptr}}},
        {"sensor.inf", {{"state", "inf"}}, {{"state", "inf"}, {"num", nullptr}}},
        {"weather.home", {{"state", "partlycloudy"}, {"attributes", {{"temperature", 18}, {"friendly_name", "Home"}}}},
         {{"state", "Partly cloudy"}, {"current", 18.0}, {"name", "Home"}}},
        {"lock.front", {{"state", "locked"}}, {{"on", true}}},
        {"cover.garage", {{"state", "opening"}}, {{"on", true}}},
        {"climate.living", {{"state", "heat_cool"}, {"attributes", {{"current_temperature", 20}, {"temperature", "x"}}}},
         {{"on", true}, {"state", "Heat cool"}, {"current", 20.0}, {"target", nullptr}}},
        {"climate.off", {{"state", "off"}}, {{"on", false}}},
        {"media_player.tv", {{"state", "playing"}, {"attributes", {{"media_title", std::string(70, 't')}}}},
         {{"on", true}, {"title", std::string(64, 't')}, {"artist", nullptr}}},
        // A null new state is an entity removed: nothing kept, no key.
        {"light.none", nullptr, {{"on", "absent"}, {"state", "absent"}}},
    };
    for (const Case& c : cases) {
        ha_publish_entity(*h, c.id, c.state);
        for (const auto& [field, want] : c.want) {
            std::string k = "ha.entity." + std::string(c.id);
            // The prefix "ha.entity." is 10 characters long, so searching from index 10 finds the
            // dot inside the id: "ha.entity.sensor.gone" becomes "ha.entity.sensor_gone".
            k[k.find('.', 10)] = '_';
            // The dumps are compared because == on JSON numbers takes 18 and 18.0 as equal, while
            // their texts differ.
            EXPECT_EQ(json_dump(key(k + "." + field)), json_dump(want)) << c.id << " " << field;
        }
    }
    // A zone is not among the domains that get keys, so publishing one leaves no trace.
    ha_publish_entity(*h, "zone.home", Json{{"state", "on"}});
    EXPECT_EQ(key("ha.entity.zone_home.on"), "absent");

    // 450 entities: all published, 400 listed, the driven ones first.
    Json states = Json::array();
    // The sensors come first in the input, so a list simply cut at 400 would drop switches and
    // fail the count below.
    for (int i = 0; i < 100; ++i) states.push_back({{"entity_id", "sensor.s" + std::to_string(i)}, {"state", "1"}});
    for (int i = 0; i < 350; ++i) states.push_back({{"entity_id", "switch.w" + std::to_string(i)}, {"state", "on"}});
    states.push_back({{"entity_id", "sun.sun"}, {"state", "above_horizon"}});
    ha_read_states(*h, states);
    auto listed = ha_entities(*h);
    ASSERT_EQ(listed.size(), 400u);
    // All 350 switches are kept, which leaves 50 of the 400 places for the 100 sensors.
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& e) { return e.entity_id.starts_with("switch."); }), 350);
    // The limit of 400 applies to the list only, so this sensor has its key whether or not it is
    // listed.
    EXPECT_EQ(key("ha.entity.sensor_s99.num"), 1.0);
    EXPECT_EQ(listed.front().name, "sensor.s0");  // listed under its id, sorted by name

    // A friendly name that shows nothing lists the entity under its id too.
    ha_read_states(*h, Json::array({{{"entity_id", "switch.bell"}, {"state", "on"},
                                     {"attributes", {{"friendly_name", "\x07 \x1b"}}}}}));
    listed = ha_entities(*h);
    // A new state list replaces the one before it, so a single entity is left.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "switch.bell");
}

// What Home Assistant names is bounded: the entities kept are capped, a
// removed or no longer listed entity's keys leave, a state list nobody asked
// for is ignored, and only what the verbs read of a state is kept.
TEST(HomeAssistantKeys, EntitiesAreCappedAndGoneOnesLeave) {
    auto h = ha_new(state_handle_new());
    auto key = [&](std::string_view k) { return key_value(*h->state, k); };
    LogCapture log;
    // The loop includes its upper bound and so offers one entity more than the cap: l0 to l4999
    // are kept and l5000 is turned away.
    for (std::size_t i = 0; i <= kHaEntitiesMost; ++i)
        ha_publish_entity(*h, "light.l" + std::to_string(i), Json{{"state", "on"}});
    EXPECT_EQ(key("ha.entity.light_l4999.on"), true);
    EXPECT_EQ(key("ha.entity.light_l5000.on"), "absent");
    EXPECT_EQ(h->entity_states.with([](auto& m) { return m.size(); }), kHaEntitiesMost);
    ha_publish_entity(*h, "light.l5001", Json{{"state", "on"}});
    // Two entities have been turned away by now, l5000 and l5001, but the log tells it once.
    EXPECT_EQ(log.matching("[homeassistant] Home Assistant has more than the 5000 entities Morvik Deck keeps; the rest are left out").size(), 1u);

    // Removed: its keys go null for the tick, then leave; room for one more.
    ha_publish_entity(*h, "light.l0", nullptr);
    EXPECT_TRUE(key("ha.entity.light_l0.on").is_null());
    // Removing an entity only sets its keys to null, so that whoever watches them sees the change.
    // This call does what the end of a tick does and takes those keys out of the tree.
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    EXPECT_EQ(key("ha.entity.light_l0.on"), "absent");
    ha_publish_entity(*h, "light.l5000", Json{{"state", "on"}});
    EXPECT_EQ(key("ha.entity.light_l5000.on"), true);

    // A fresh list: whatever it no longer holds is forgotten.
    Json climate = {{"entity_id", "climate.x"}, {"state", "heat"},
                    {"attributes", {{"temperature", 20}, {"min_temp", 7}, {"max_temp", 35}, {"hvac_modes", Json::array({"heat", "off"})},
                                    {"friendly_name", "X"}}}};
    // The list names only climate.x, so the thousands of lights must go. Their keys are retired
    // first, which is why the drop has to run before the keys are counted.
    ha_read_states(*h, Json::array({climate}));
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    EXPECT_EQ(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "ha.entity.").size(); }), 6u);
    EXPECT_EQ(key("ha.entity.light_l1.on"), "absent");
    // Only the state text and the thermostat's numbers are kept.
    EXPECT_EQ(h->entity_states.with([](auto& m) { return m.at("climate.x"); }),
              (Json{{"state", "heat"}, {"attributes", {{"temperature", 20}, {"min_temp", 7}, {"max_temp", 35}}}}));

    // A state list the host did not ask for on this connection changes nothing.
    boost::asio::io_context io;
    // The context is never run and nothing reads the receiving end. The handler only needs
    // somewhere to put the frames it sends.
    auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
    Json list = {{"id", 1}, {"type", "result"}, {"success", true}, {"result", Json::array()}};
    EXPECT_FALSE(ha_handle_message(*h, list, "tok", tx));
    // The message has the right id and shape, but no request with that id is open yet, so its
    // empty list must not wipe the entities.
    EXPECT_EQ(key("ha.entity.climate_x.state"), "Heat");
    EXPECT_FALSE(ha_handle_message(*h, {{"type", "auth_ok"}}, "tok", tx));
    // After auth_ok the handler has asked for the states under id 1, so the very same message is
    // now an answer. Its empty list retires climate.x, and since nothing has dropped the retired
    // keys yet, the key reads null and not absent.
    EXPECT_FALSE(ha_handle_message(*h, list, "tok", tx));
    EXPECT_TRUE(key("ha.entity.climate_x.state").is_null());
}

// A device's entities are named by the device, so long ids share their head:
// each entity keeps keys of its own, from the states list and from events,
// and a short id that nothing shares keeps the key it always had.
TEST(HomeAssistantKeys, EntitiesSharingASlugKeepKeysOfTheirOwn) {
    auto h = ha_new(state_handle_new());
    // The two ids agree in their first 53 characters and differ only after that, so cutting them
    // to a shorter key would give both the same one.
    const std::string temp = "sensor.aqara_temperature_and_humidity_sensor_bedroom_temperature";
    const std::string hum = "sensor.aqara_temperature_and_humidity_sensor_bedroom_humidity";
    // Uncut, but the same slug: "_" runs count as one.
    const std::string ab1 = "sensor.a_b", ab2 = "sensor.a__b";
    auto reading = [](const std::string& id, const char* v) {
        return Json{{"entity_id", id}, {"state", v}};
    };
    ha_read_states(*h, Json::array({reading(temp, "22.0"), reading(hum, "56"), reading(ab1, "1"), reading(ab2, "2"),
                                    reading("sensor.outside", "9")}));
    const std::vector<HaEntity> listed = ha_entities(*h);
    ASSERT_EQ(listed.size(), 5u);
    std::set<std::string> keys;
    for (const HaEntity& e : listed) keys.insert(e.key);
    // Five different keys for five entities is the main rule here: with a shared key, one entity's
    // reading would overwrite the other's.
    EXPECT_EQ(keys.size(), 5u);
    // Asks the list again on each call, so it gives the key in force at that moment. The word
    // "none" for an unlisted entity makes the reading that follows fail instead of hitting another
    // entity's key.
    auto seg = [&](const std::string& id) {
        for (const HaEntity& e : ha_entities(*h))
            if (e.entity_id == id) return e.key;
        return std::string("none");
    };
    auto num = [&](const std::string& id) { return key_value(*h->state, "ha.entity." + seg(id) + ".num"); };
    EXPECT_EQ(seg("sensor.outside"), "sensor_outside");
    EXPECT_EQ(num(temp), 22.0);
    EXPECT_EQ(num(hum), 56.0);
    EXPECT_EQ(num(ab1), 1.0);
    EXPECT_EQ(num(ab2), 2.0);
    // The tagged form is worked out from the id alone, so it does not depend on which entity
    // arrived first and comes out the same on the next connection.
    for (const std::string& id : {temp, hum, ab1, ab2}) EXPECT_EQ(seg(id), key_segment(id, true)) << id;

    // An event changes its own entity's keys only.
    ha_publish_entity(*h, hum, Json{{"state", "57"}});
    EXPECT_EQ(num(temp), 22.0);
    EXPECT_EQ(num(hum), 57.0);

    // One that leaves takes its keys along; the other keeps its own, which
    // a deck binds, as the first comes back and as a newcomer of that slug
    // joins (a tag of its own).
    const std::string tagged = seg(ab1);
    // Taken before the entity leaves, because afterwards the list no longer has it. The same key
    // must carry its reading again once it returns.
    const std::string ab2_key = "ha.entity." + seg(ab2) + ".num";
    ha_publish_entity(*h, ab2, nullptr);
    // Only one entity of this slug is left, and still it is not moved back to the plain key, since
    // that would break whatever already uses the tagged one.
    EXPECT_EQ(num(ab1), 1.0);
    EXPECT_TRUE(key_value(*h->state, ab2_key).is_null());
    EXPECT_FALSE(key_value(*h->state, "ha.entity.sensor_a_b.num").is_number());  // nobody's
    ha_publish_entity(*h, ab2, Json{{"state", "3"}});
    const std::string ab3 = "sensor.a___b";
    ha_publish_entity(*h, ab3, Json{{"state", "4"}});
    EXPECT_EQ(seg(ab1), tagged);
    EXPECT_EQ(num(ab1), 1.0);
    EXPECT_EQ(key_value(*h->state, ab2_key), 3.0);
    EXPECT_EQ(key_value(*h->state, "ha.entity." + key_segment(ab3, true) + ".num"), 4.0);
    EXPECT_FALSE(key_value(*h->state, "ha.entity.sensor_a_b.num").is_number());  // nobody's
}

// The client runs on the threads of `io` while the test body polls from its own, so what an event
// changes is waited for, not read at once. Members are destroyed in reverse order, so the
// directory with the settings file outlives the threads that may use it.
class HaTest : public testing::Test {
protected:
    HaTest() : h(ha_new(state_handle_new())) {}
    // The settings are written before the client starts, because ha_start gets only the file's
    // path and takes the address and token from there.
    void start(const std::string& url, const std::string& token) {
        vault_save(file(), homeassistant::settings_text({url, token}));
        ha_start(h, file(), io.io().get_executor());
    }
    fs::path file() const { return dir.path() / "homeassistant.json"; }
    // Runs the verb on the client's own threads and blocks until its result is there, so requests
    // made with this go out one after another.
    VerbResult call(std::string id, Json s) { return io.run(ha_run_verb(h, std::move(id), std::move(s))); }
    Json key(std::string_view k) { return key_value(*h->state, k); }

    TempDir dir;
    IoThreads io;
    std::shared_ptr<HaHandle> h;
};

TEST_F(HaTest, ConnectReadCall) {
    LogCapture log;
    FakeHa ha("tok");
    // Must be set before start(), as the client asks for the states as soon as it is let in.
    ha.set_states(Json::array({{{"entity_id", "light.desk_lamp"}, {"state", "on"}, {"attributes", {{"friendly_name", "Desk"}}}},
                               {{"entity_id", "climate.x"}, {"state", "heat"}, {"attributes", {{"temperature", 21}}}},
                               {{"entity_id", "lock.front"}, {"state", "locked"}}}));
    start(ha.url(), "tok");
    ASSERT_TRUE(wait_until([&] { return key("ha.connected") == true; }, 10s));
    // Being connected and having the list are separate steps, so they are waited for separately.
    // The calls below need the list, since they read the stored states.
    ASSERT_TRUE(wait_until([&] { return ha_entities(*h).size() == 3; }));
    // The order is fixed: the token first, then the states, then the events. The frames can be
    // compared as exact text because the members of a JSON object are written in sorted order.
    EXPECT_EQ(ha.raw(), (std::vector<std::string>{R"({"access_token":"tok","type":"auth"})", R"({"id":1,"type":"get_states"})",
                                                  R"({"event_type":"state_changed","id":2,"type":"subscribe_events"})"}));
    EXPECT_EQ(log.matching("[homeassistant] Connected to Home Assistant.").size(), 1u);
    // The closing quote makes this search for the token as it stands at the end of a JSON string,
    // the way the auth frame carries it.
    EXPECT_TRUE(log.matching("tok\"").empty());
    EXPECT_EQ(key("ha.entity.light_desk_lamp.name"), "Desk");
    EXPECT_EQ(ha_app_info(*h)["connected"], true);
    // The page learns only that a token is stored. The next line makes sure the token itself is
    // not part of the answer.
    EXPECT_EQ(ha_app_info(*h)["has_password"], true);
    EXPECT_EQ(ha_app_info(*h).dump().find("\"tok\""), std::string::npos);

    // Calls are numbered from 10, clear of the ids 1 and 2 used while connecting, and each takes
    // the next number: 10, 11, 12, 13. A light without "do" is toggled.
    ASSERT_TRUE(call("ha.call", Json{{"entity", "light.desk_lamp"}}));
    EXPECT_EQ(ha.raw().back(),
              R"({"domain":"light","id":10,"service":"toggle","target":{"entity_id":"light.desk_lamp"},"type":"call_service"})");
    // The target is worked out from the state stored when the list was read: 21 + 0.5 = 21.5.
    ASSERT_TRUE(call("ha.call", Json{{"entity", "climate.x"}, {"do", "warmer"}}));
    EXPECT_EQ(ha.raw().back(),
              R"({"domain":"climate","id":11,"service":"set_temperature","service_data":{"temperature":21.5},"target":{"entity_id":"climate.x"},"type":"call_service"})");
    // A lock has no toggle to send, so the service is chosen from its state: locked gives unlock.
    ASSERT_TRUE(call("ha.call", Json{{"entity", "lock.front"}}));
    EXPECT_NE(ha.raw().back().find(R"("service":"unlock")"), std::string::npos);
    // Empty data and a missing entity leave out "service_data" and "target" altogether, instead of
    // sending them empty.
    ASSERT_TRUE(call("ha.service", Json{{"service", "light.turn_on"}, {"data", "{}"}}));
    EXPECT_EQ(ha.raw().back(), R"({"domain":"light","id":13,"service":"turn_on","type":"call_service"})");

    // An event changes an entity's keys, and what the verbs read.
    ha.push(FakeHa::state_changed("climate.x", climate(Json{{"current_temperature", 19}})));
    // A full request and answer after the push gives the event time to arrive. The wait on the
    // next line then makes sure that it was applied.
    ASSERT_TRUE(call("ha.service", Json{{"service", "light.turn_on"}, {"entity", "light.desk_lamp"}}));
    ASSERT_TRUE(wait_until([&] { return key("ha.entity.climate_x.current") == 19.0; }));
    const size_t sent = ha.raw().size();
    // The event carried only a current temperature, and a new state replaces the stored one whole,
    // so the earlier 21 is gone and there is nothing to step from. The verb fails without sending.
    auto none = call("ha.call", Json{{"entity", "climate.x"}, {"do", "cooler"}});
    EXPECT_EQ(none.error().display(), "climate.x has no target temperature to change");
    ha.push(FakeHa::state_changed("climate.x", climate(Json{{"temperature", 21}, {"min_temp", 25}, {"max_temp", 20}})));
    ASSERT_TRUE(call("ha.service", Json{{"service", "light.turn_on"}}));
    ASSERT_TRUE(wait_until([&] { return key("ha.entity.climate_x.target") == 21.0; }));
    // Without "do" a thermostat also steps its temperature and so needs the range. With a minimum
    // of 25 above a maximum of 20 no value would fit.
    EXPECT_EQ(call("ha.call", Json{{"entity", "climate.x"}}).error().display(), "climate.x has no valid temperature range");
    EXPECT_EQ(ha.raw().size(), sent + 1);  // only the service call in between went out

    ha.set_call(FakeHa::Call::Refuse);
    EXPECT_EQ(call("ha.service", Json{{"service", "light.turn_on"}}).error().display(),
              "Home Assistant refused light.turn_on on : Service not found.");
    ha.set_call(FakeHa::Call::Never);
    // Taken before the call, so the two bounds enclose the whole wait. The verb must give an
    // answer at least 3 s and then give up by itself, or a button press would hang.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("ha.call", Json{{"entity", "light.desk_lamp"}, {"do", "off"}}).error().display(),
              "Home Assistant did not answer");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);

    // Clearing ends the connection and deletes the file.
    ASSERT_TRUE(ha_app_set(*h, std::nullopt, std::nullopt, true));
    EXPECT_FALSE(fs::exists(file()));
    // The client ends the connection on another thread after the save has returned, so the status
    // is waited for. The keys and the verb's answer are read only after that.
    ASSERT_TRUE(wait_until([&] { return h->status.get() == "Home Assistant is not set up."; }, 5s));
    EXPECT_EQ(key("ha.connected"), false);
    EXPECT_EQ(call("ha.call", Json{{"entity", "light.desk_lamp"}}).error().display(), "Home Assistant is not connected");
    Json info = ha_app_info(*h);
    EXPECT_EQ(info["set_up"], false);
    // With nothing saved, the address shown is the usual one, so the form has something to start
    // from.
    EXPECT_EQ(info["url"], "http://homeassistant.local:8123");
}

// What Home Assistant's Python writes for a name cut inside an emoji (a
// lone surrogate escape), in a member the client reads or one it drops, and
// a reply's id written as a fraction: each alone in an ordinary state list,
// none may cost the list.
TEST_F(HaTest, CutEmojiAndAnIdWrittenAsAFractionKeepTheStates) {
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // Edits the reply as raw text, because a lone surrogate cannot be held in a JSON value and 1.0
    // could not be told from 1 there. The inner function copies both strings, as it is used after
    // this one has returned. The search moves past each replacement, so a replacement that
    // contains the searched text cannot loop forever.
    auto replace = [](std::string from, std::string to) {
        return [from, to](std::string text) {
            for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
            return text;
        };
    };
    struct Case {
        const char* name;
        std::function<std::string(std::string)> rewrite;
        std::string shown;  // the desk lamp's name
    };
    // The raw strings keep the backslash, so the escape itself goes over the wire. When the
    // damaged text is the name, it shows one replacement character. When it is the note, or only
    // the id's spelling, the name must come out untouched.
    const Case cases[] = {
        {"a name cut inside an emoji", replace("PARTY", R"(\ud83c)"), "Desk " + R},
        {"a lone low half nobody reads", replace("NOTE", R"(\udf89)"), "Desk PARTY"},
        {"the list's id as 1.0", replace(R"({"id":1,)", R"({"id":1.0,)"), "Desk PARTY"},
        {"the list's id as 1e0", replace(R"({"id":1,)", R"({"id":1e0,)"), "Desk PARTY"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHa ha("tok");
        ha.set_states(Json::array(
            {{{"entity_id", "light.desk_lamp"}, {"state", "on"}, {"attributes", {{"friendly_name", "Desk PARTY"}, {"note", "NOTE"}}}},
             {{"entity_id", "lock.front"}, {"state", "locked"}}}));
        ha.rewrite(c.rewrite);
        // Each case has its own handle and its own settings file, so entities left from the case
        // before cannot satisfy the wait below.
        auto own = ha_new(state_handle_new());
        const fs::path path = dir.path() / ("ha" + std::to_string(n++) + ".json");
        vault_save(path, homeassistant::settings_text({ha.url(), "tok"}));
        ha_start(own, path, io.io().get_executor());
        // Two entities means the lock arrived as well: the damage sits in the lamp's entry and may
        // not cost its neighbour.
        ASSERT_TRUE(wait_until([&] { return ha_entities(*own).size() == 2; }, 10s)) << own->status.get();
        EXPECT_EQ(key_value(*own->state, "ha.entity.light_desk_lamp.name"), c.shown);
        // Clearing the settings ends this case's connection while its fake is still there.
        ASSERT_TRUE(ha_app_set(*own, std::nullopt, std::nullopt, true));
    }
}

// The state list is a reply the host asks for whole: one past the ordinary
// message limit is read, and one past the room such replies get ends the
// connection with a status that says so once, with the sizes; the next
// attempt waits the long back-off (the doubled one would try after 2 s).
TEST_F(HaTest, AStateListPastItsRoomIsToldOnce) {
    LogCapture log;
    FakeHa ha("tok");
    // A list whose reply is exactly `bytes` long.
    auto list_of = [](std::uint64_t bytes) {
        // The reply is measured with an empty note, and the note is then filled with the missing
        // bytes. This is exact because each x adds one byte and needs no escape. It holds only for
        // a reply whose id has one digit, and `bytes` must not be below the bare size, or the
        // unsigned difference would wrap around.
        Json entity = {{"entity_id", "light.desk_lamp"}, {"state", "on"}, {"attributes", {{"friendly_name", "Desk"}, {"note", ""}}}};
        const std::size_t bare =
            json_dump(Json{{"id", 1}, {"type", "result"}, {"success", true}, {"result", Json::array({entity})}}).size();
        entity["attributes"]["note"] = std::string(bytes - bare, 'x');
        return Json::array({entity});
    };
    // One byte past the ordinary limit is enough to show that this reply is held to the larger
    // one.
    ha.set_states(list_of(kIntegrationMessageLimit + 1));
    start(ha.url(), "tok");
    ASSERT_TRUE(wait_until([&] { return ha_entities(*h).size() == 1; }, 15s)) << h->status.get();
    EXPECT_EQ(key("ha.entity.light_desk_lamp.name"), "Desk");

    ha.set_states(list_of(kIntegrationWholeReplyLimit + 1));
    // Nothing in the settings changes, but saving them makes the client connect again, and only a
    // new connection asks for the state list again.
    ASSERT_TRUE(ha_app_set(*h, std::nullopt, std::nullopt, false));  // connects again, and asks again
    const std::string text = tool_too_big_text(
        "Home Assistant", WsOversize{kIntegrationWholeReplyLimit + 1, false, kIntegrationWholeReplyLimit});
    ASSERT_TRUE(wait_until([&] { return h->status.get() == text; }, 20s)) << h->status.get();
    // The expected text above comes from the same function the client uses, so the figures are
    // also checked literally: 32 x 1024 x 1024 = 33,554,432, and one more byte is 33,554,433.
    EXPECT_TRUE(text.starts_with("Home Assistant sent a message of 33,554,433 bytes (32.0 MiB), more than the "
                                 "33,554,432 bytes (32 MiB) Morvik Deck takes in one message"))
        << text;
    EXPECT_EQ(key("ha.connected"), false);
    // Counted after the status has appeared, so the attempt that failed is included. Four seconds
    // without another is longer than the 2 s the doubling back-off would wait.
    const std::size_t tries = ha.connections();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(ha.connections(), tries);
    EXPECT_EQ(log.matching("[homeassistant] Home Assistant sent a message of").size(), 1u);
}

TEST_F(HaTest, TokenTextsAndBackoff) {
    LogCapture log;
    FakeHa ha("tok");
    start(ha.url(), "");
    // A missing token does not stop the attempts. Three connections are awaited so that the single
    // log line below proves a repeated status is not logged again.
    ASSERT_TRUE(wait_until([&] { return ha.connections() >= 3; }, 15s));
    EXPECT_EQ(h->status.get(), kHaNeedsToken);
    EXPECT_EQ(log.matching(std::string(kHaNeedsToken)).size(), 1u);
    EXPECT_TRUE(ha.raw().empty());  // no token was ever sent

    ASSERT_TRUE(ha_app_set(*h, std::nullopt, std::string("wrong"), false));
    // The new token has to be tried soon after the save, and its refusal gives a text different
    // from the one for a missing token.
    ASSERT_TRUE(wait_until([&] { return h->status.get() == kHaRefused; }, 5s));
    EXPECT_TRUE(log.matching("wrong").empty());
}

TEST_F(HaTest, BackoffAtItsRealPace) {
    const uint16_t port = closed_local_port();
    // Taken before the client starts, so the measured time can only be longer than the real one
    // and the lower bound below stays fair.
    const auto t0 = std::chrono::steady_clock::now();
    LogCapture log;
    start("http://127.0.0.1:" + std::to_string(port), "tok");
    // Failed attempts at 0, 2, 6 s: three "not answering" log lines of the
    // connection error, the third no earlier than 6 s.
    ASSERT_TRUE(wait_until([&] { return log.matching("[homeassistant] ").size() >= 4; }, 15s));
    // The wait doubles from 2 s to 4 s, so the third attempt comes at 2 + 4 = 6 s. Reaching this
    // point sooner would mean the client retries too fast.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_EQ(h->status.get(), "Home Assistant is not answering at http://127.0.0.1:" + std::to_string(port) +
                                   ". Check the address, and that this PC is on the same network.");
}

TEST_F(HaTest, SilentServerIsNotReady) {
    // This fake takes the connection but does not open the conversation, so an open socket is all
    // the client has.
    FakeHa quiet("tok", false);
    start(quiet.url(), "tok");
    ASSERT_TRUE(wait_until([&] { return quiet.connections() == 1; }));
    std::this_thread::sleep_for(300ms);
    // Compared with "not true" because the key may be false or not there at all. The short sleep
    // before it gives a wrong "connected" time to show up.
    EXPECT_NE(key("ha.connected"), true);
    EXPECT_EQ(call("ha.call", Json{{"entity", "light.desk_lamp"}}).error().display(), "Home Assistant is not connected");
}

TEST_F(HaTest, BenchSave) {
    ha_start(h, file(), io.io().get_executor());
    // The first save on an empty file, with neither an address nor a token given, fills in the
    // usual address.
    ASSERT_TRUE(ha_app_set(*h, std::nullopt, std::nullopt, false));
    EXPECT_EQ(h->settings.copy()->url, "http://homeassistant.local:8123");
    // The address is trimmed and completed with scheme and port before it is stored, so later code
    // can rely on the full form.
    ASSERT_TRUE(ha_app_set(*h, std::string(" 192.168.1.20 "), std::string("secret"), false));
    EXPECT_EQ(h->settings.copy()->url, "http://192.168.1.20:8123");
    // The scheme is matched in any letter case and stored in lower case, which gives the same
    // address as the save before.
    ASSERT_TRUE(ha_app_set(*h, std::string("HTTP://192.168.1.20"), std::string("   "), false));
    EXPECT_EQ(h->settings.copy()->url, "http://192.168.1.20:8123");
    EXPECT_EQ(h->settings.copy()->password, "secret");  // blanks keep the token
    // Remembered here so that the comparison below covers all three refused saves at once: a
    // refused value must leave the settings untouched.
    const uint64_t rev = h->settings.revision();
    EXPECT_EQ(ha_app_set(*h, std::string("http://a b"), std::nullopt, false).error().message(),
              "that address has a space or is too long");
    EXPECT_EQ(ha_app_set(*h, std::nullopt, std::string(1025, 't'), false).error().message(), "that token is too long");
    EXPECT_EQ(ha_app_set(*h, std::string("ftp://x"), std::nullopt, false).error().message(),
              "Home Assistant's address starts with http:// or https://, as in http://homeassistant.local:8123");
    EXPECT_EQ(h->settings.revision(), rev);
    // The file must hold the last accepted save, in this member order and with two-space
    // indentation, and nothing of the refused ones.
    EXPECT_EQ(*vault_load_or_migrate(file()), "{\n  \"url\": \"http://192.168.1.20:8123\",\n  \"password\": \"secret\"\n}");
}

}  // namespace
