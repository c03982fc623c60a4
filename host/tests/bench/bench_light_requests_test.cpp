// The lights page's requests through the dispatcher, on a hub holding every
// integration handle, against a fake Elgato light on 127.0.0.1, and Home
// Assistant's form through "app_get" and "app_set".
#include <gtest/gtest.h>

#include "bench/dispatch.hpp"
#include "core/vault.hpp"
#include "hub/hub.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
namespace fs = std::filesystem;

namespace {

// Each test gets a hub of its own on a fresh temporary folder and sends every request through
// request_dispatch, so routing and reply are checked together. `dir` is declared before `hub`, so
// the hub is destroyed first, while its folder still exists.
class BenchLights : public ::testing::Test {
protected:
    void SetUp() override {
        hub = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
        ASSERT_TRUE(hub->lights && hub->homeassistant);
        // Both settings files are attached by hand here. Neither exists yet, so the tests start
        // with no lights and with Home Assistant not set up.
        lights_load(*hub->lights, dir.path() / "lights.json");
        hub->homeassistant->settings.start_once(dir.path() / "homeassistant.json", homeassistant::settings_read);
    }
    Json ask(Json request) { return run_for_result(request_dispatch(hub, std::move(request))); }
    TempDir dir;
    HubHandle hub;
};

TEST_F(BenchLights, AddListRemove) {
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":40}]})");
    EXPECT_EQ(ask({{"t", "lights_get"}}), Json::parse(R"({"t":"lights","added":[],"found":[]})"));
    EXPECT_EQ(ask({{"t", "lights_add"}, {"kind", "elgato"}, {"host", "a b"}}),
              (Json{{"t", "error"}, {"error", "that light's address isn't one this PC can reach"}}));
    // The fake's own port goes into the request, because it isn't a fixed number.
    Json added = ask({{"t", "lights_add"}, {"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}});
    ASSERT_EQ(added["t"], "lights") << added;
    EXPECT_EQ(added["added"][0]["id"], "elgato_127_0_0_1");
    EXPECT_EQ(added["added"][0]["status"], "Connected");
    // An id that matches nothing is no error: the reply is still the list, with its one light in
    // place.
    EXPECT_EQ(ask({{"t", "lights_remove"}, {"id", "nothing"}})["added"].size(), 1u);
    EXPECT_EQ(ask({{"t", "lights_remove"}, {"id", "elgato_127_0_0_1"}})["added"], Json::array());
    // Removing the last light writes an empty list and keeps the file, unlike the Home Assistant
    // clear further down, which deletes its file.
    EXPECT_EQ(*vault_load_or_migrate(dir.path() / "lights.json"), "{\n  \"devices\": []\n}");
}

TEST_F(BenchLights, ClearsAndHomeAssistantForm) {
    // The light is put straight into the hub's list, so nothing has to answer at 10.0.0.2.
    hub->lights->devices.set({Device{"key", "elgato", "Key", "10.0.0.2", 9123, "", ""}});
    Json integrations = ask({{"t", "integrations_get"}});
    bool lights_set_up = false;
    for (const Json& row : integrations["list"])
        if (row["id"] == "lights") lights_set_up = row.value("added", false);
    EXPECT_TRUE(lights_set_up) << integrations;
    ask({{"t", "app_set"}, {"id", "lights"}, {"clear", true}});
    EXPECT_TRUE(hub->lights->devices.copy().empty());

    Json form = ask({{"t", "app_get"}, {"id", "homeassistant"}});
    EXPECT_EQ(form, Json::parse(R"({"t":"app","id":"homeassistant","set_up":false,"url":"http://homeassistant.local:8123",
        "has_password":false,"connected":false,"status":"Home Assistant is not set up."})"));
    Json saved = ask({{"t", "app_set"}, {"id", "homeassistant"}, {"url", "192.168.1.20"}, {"password", "tok"}});
    EXPECT_EQ(saved["url"], "http://192.168.1.20:8123");
    EXPECT_EQ(saved["has_password"], true);
    // The closing quote is part of the search, so this looks for a text value ending in "tok"
    // anywhere in the reply.
    EXPECT_EQ(saved.dump().find("tok\""), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.path() / "homeassistant.json"));
    EXPECT_EQ(ask({{"t", "app_set"}, {"id", "homeassistant"}, {"clear", true}})["set_up"], false);
    EXPECT_FALSE(fs::exists(dir.path() / "homeassistant.json"));
}

}  // namespace
