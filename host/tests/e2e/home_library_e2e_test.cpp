// The Home Assistant and Lights library groups on the real host, asked over
// the PC window's session: nothing set up, then a fake Home Assistant reached
// from its settings file and a fake Elgato light added over the same session.

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "core/json.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "support/library_host.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/fake_http_app.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// Each test runs a real host, asks it for its library document and checks the Home Assistant and
// Lights groups row by row. The fakes' settings go to disk before start(), and the log line that
// tells the connection is awaited before the groups are read. Entities and lights reach the
// library some time after that, so those tests ask through library_when with a condition instead
// of reading once.
class HomeLibraryE2e : public LibraryHostTest {};

// Compared word for word, and also the text the next test waits to see replaced. If the host's
// wording changed and this didn't, that wait would accept a document from before the connection.
const std::string kHaClosed =
    "Home Assistant isn't connected. Check its setup with the gear beside Home Assistant. Your lights and scenes "
    "appear here once it is.";
const std::string kNoLights = "No lights added yet. Use the gear beside Lights to find the lights on your network.";

}  // namespace

TEST_F(HomeLibraryE2e, NothingSetUpSaysWhatToDo) {
    start();
    const Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json ha = group(doc, "homeassistant");
    EXPECT_EQ(ha["note"], kHaClosed);
    // The ha_any row is there even without a connection, so later waits ask for more than one row,
    // not for a non-empty list.
    EXPECT_EQ(ids_of(ha["rows"]), std::vector<std::string>{"ha_any"});
    const Json lights = group(doc, "lights");
    EXPECT_EQ(lights["rows"], Json::array());
    EXPECT_EQ(lights["note"], kNoLights);
}

TEST_F(HomeLibraryE2e, EntitiesAndAnAddedLightFillTheirGroups) {
    FakeHa ha("tok");
    // The token matches the one the fake was built with, and the file has to exist before the host
    // starts.
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();
    ASSERT_TRUE(host->wait_for_err("[homeassistant] Connected to Home Assistant.", 10s)) << host->err();
    // Connected but with no entities is a state of its own: the note changes while there is still
    // nothing to list.
    const Json empty = library_when([](const Json& d) { return group(d, "homeassistant")["note"] != kHaClosed; });
    EXPECT_EQ(group(empty, "homeassistant")["note"], "Home Assistant has nothing a button can control or show yet.");

    // The states list is read once connected: a fresh host reads these.
    ha.set_states(Json::array({{{"entity_id", "climate.hall"}, {"state", "heat"},
                                {"attributes", {{"friendly_name", "Hall"}, {"current_temperature", 20}}}},
                               {{"entity_id", "light.kitchen"}, {"state", "on"},
                                {"attributes", {{"friendly_name", "Kitchen"}}}}}));
    // The first host goes before its successor starts. The settings file written above still
    // stands, so the new host reaches the same fake.
    host.reset();
    start();
    ASSERT_TRUE(host->wait_for_err("[homeassistant] Connected to Home Assistant.", 10s)) << host->err();

    // Both answers are in place before lights_add names this port, so the host finds a working
    // light when it asks.
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":40,"temperature":200}]})");
    elgato.on("GET /elgato/accessory-info", 200, R"({"productName":"Elgato Key Light","displayName":""})");
    const Json added = ask({{"t", "lights_add"}, {"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}});
    ASSERT_EQ(added["t"], "lights") << added << host->err();

    // The two groups fill independently, so the document is taken only once both have their rows.
    const Json doc = library_when([](const Json& d) {
        return group(d, "homeassistant")["rows"].size() > 1 && !group(d, "lights")["rows"].empty();
    });
    ASSERT_TRUE(doc.is_object()) << host->err();

    const Json home = group(doc, "homeassistant");
    EXPECT_EQ(home["note"], "");
    const std::vector<std::string> rows = ids_of(home["rows"]);
    // One row for the light, one for the thermostat, and ha_any last.
    ASSERT_EQ(rows.size(), 3u) << home.dump();
    EXPECT_EQ(rows.back(), "ha_any");
    // The fake lists climate.hall first, so finding the kitchen light in row 0 shows that the rows
    // don't follow the order of the states.
    const Json kitchen = by_id(home["rows"].at(0)["items"], "ha_light_kitchen");
    ASSERT_TRUE(kitchen.is_object()) << home["rows"].at(0).dump();  // lights come before thermostats
    EXPECT_EQ(kitchen["tile"]["triggers"]["down"].at(0)["action"], "ha.call");
    // The entity id's dot becomes an underscore in the key: light.kitchen is read as
    // light_kitchen.
    EXPECT_EQ(kitchen["tile"]["feedback"].at(0)["when"], "ha.entity.light_kitchen.on");
    EXPECT_EQ(kitchen["tile"]["feedback"].at(0)["set"]["bg"], "#F59E0B");
    // One thermostat gives three tiles: its reading, then warmer and cooler.
    const Json climate = home["rows"].at(1)["items"];
    EXPECT_EQ(ids_of(climate),
              (std::vector<std::string>{"ha_climate_hall", "ha_climate_hall_warmer", "ha_climate_hall_cooler"}));
    EXPECT_EQ(climate.at(0)["tile"]["style"]["label"], "{ha.entity.climate_hall.current}°");
    EXPECT_TRUE(climate.at(0)["tile"].contains("feedback"));
    for (const Json& item : climate) EXPECT_EQ(item["tile"]["style"]["badge"], "HALL") << item["id"];

    const Json lights = group(doc, "lights");
    EXPECT_EQ(lights["note"], "");
    // The id is built from the kind and the address, with dots as underscores; the port has no
    // part in it.
    ASSERT_EQ(ids_of(lights["rows"]), std::vector<std::string>{"light_elgato_127_0_0_1"});
    const Json items = lights["rows"].at(0)["items"];
    // The order matters below, where items are picked by position: 0 is power, 1 level, 4 color.
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"light_elgato_127_0_0_1_power", "light_elgato_127_0_0_1_level",
                                                       "light_elgato_127_0_0_1_warm", "light_elgato_127_0_0_1_daylight",
                                                       "light_elgato_127_0_0_1_color"}));
    EXPECT_EQ(items.at(1)["size"], Json::array({5, 1}));
    EXPECT_EQ(items.at(0)["tile"]["feedback"].at(0)["when"], "light.elgato_127_0_0_1.on");
    // The name is read from the row, so the badge check holds whatever name the host gave the
    // light. The cast to unsigned char is needed because toupper is undefined for negative values.
    const std::string name = lights["rows"].at(0)["name"];
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(items.at(4)["tile"]["style"]["badge"], upper);
}

// Two sensors of one device, whose ids share their first 48 characters once
// turned into a key: each keeps keys of its own, and the library's tile for
// each reads its own sensor's keys.
TEST_F(HomeLibraryE2e, TwoSensorsOfOneDeviceKeepKeysOfTheirOwn) {
    // As keys both ids share 53 characters, up to and including "bedroom_". Cut at 48 they would
    // both end in "sensor_bed" and collide.
    const std::string temp = "sensor.aqara_temperature_and_humidity_sensor_bedroom_temperature";
    const std::string hum = "sensor.aqara_temperature_and_humidity_sensor_bedroom_humidity";
    FakeHa ha("tok");
    // sensor.outside has no friendly name, so its tile is looked up below by its entity id.
    ha.set_states(Json::array({{{"entity_id", temp}, {"state", "22.0"},
                                {"attributes", {{"friendly_name", "Bedroom temperature"}, {"unit_of_measurement", "°C"}}}},
                               {{"entity_id", hum}, {"state", "56"},
                                {"attributes", {{"friendly_name", "Bedroom humidity"}, {"unit_of_measurement", "%"}}}},
                               {{"entity_id", "sensor.outside"}, {"state", "9"}}}));
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();
    ASSERT_TRUE(host->wait_for_err("[homeassistant] Connected to Home Assistant.", 10s)) << host->err();
    const Json doc = library_when([](const Json& d) { return group(d, "homeassistant")["rows"].size() > 1; });
    const Json readings = by_id(group(doc, "homeassistant")["rows"], "ha_sensor");
    ASSERT_TRUE(readings.is_object()) << doc.dump();
    // The label each tile reads, by its sensor's name.
    std::map<std::string, std::string> label_of;
    for (const Json& item : readings["items"])
        label_of[item["label"].get<std::string>()] = item["tile"]["style"]["label"].get<std::string>();
    // Tiles with the same name would overwrite each other in the map, so three entries also prove
    // three distinct names.
    ASSERT_EQ(label_of.size(), 3u) << readings.dump();
    const std::string t_label = label_of["Bedroom temperature"], h_label = label_of["Bedroom humidity"];
    EXPECT_NE(t_label, h_label);
    EXPECT_EQ(label_of["sensor.outside"], "{ha.entity.sensor_outside.state}");  // a short id keeps its key

    // What the host holds under each tile's key.
    const ProcessResult state =
        run_process({surface_bin(), "state", "ha.entity.", "--host", "127.0.0.1:" + std::to_string(port)});
    // Strips the braces from a label and returns the rest of that key's line, or "(no key)" with
    // the key's name when it isn't held. The space after the key stops it matching a longer key
    // that begins the same way. The result still starts with "= ", so the checks search within it.
    auto value_of = [&](const std::string& label) {
        const std::string key = label.substr(1, label.size() - 2);  // "{…}"
        const size_t at = state.out.find(key + " ");
        if (at == std::string::npos) return std::string("(no ") + key + ")";
        const size_t end = state.out.find('\n', at);
        return state.out.substr(at + key.size() + 1, end - at - key.size() - 1);
    };
    // The two readings differ, so swapped or shared keys would fail here. The unit comes from the
    // entity's attributes and is joined to its state.
    EXPECT_NE(value_of(t_label).find("22.0 °C"), std::string::npos) << state.out;
    EXPECT_NE(value_of(h_label).find("56 %"), std::string::npos) << state.out;
    EXPECT_NE(value_of("{ha.entity.sensor_outside.state}").find("9"), std::string::npos) << state.out;
    std::cout << "keys of the two sensors: " << t_label << " " << h_label << "\n";
}
