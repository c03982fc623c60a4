// The integration page's requests, through the dispatcher on a hub holding
// every integration handle of this build, with settings files in a temporary
// data folder.
#include <gtest/gtest.h>

#include <fstream>

#include "bench/dispatch.hpp"
#include "core/vault.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "integrations/common/host_port.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/obs/settings.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "support/eventually.hpp"
#include "support/fake_midi_ports.hpp"
#include "integrations/mcu/client.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// One answer for two cases: an id that doesn't exist, and an integration that exists but has no
// settings form, such as "lights".
const Json kNoApp = {{"t", "error"}, {"error", "Morvik Deck doesn't connect to that app."}};

class BenchIntegrationSetup : public ::testing::Test {
protected:
    void SetUp() override {
        vault_key_forget_for_tests();
        hub = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
        // Stops the set-up when a handle is missing, before the lines below would use it.
        ASSERT_TRUE(hub->obs && hub->firebot && hub->mixitup);
        // The files the start-up phase would hand each handle.
        hub->obs->settings.start_once(file("obs.json"), obs_settings_parse);
        hub->firebot->settings.start_once_text(file("firebot.json"), host_port_parse);
        hub->mixitup->settings.start_once_text(file("mixitup.json"), host_port_parse);
        integrations_load(*hub, file("integrations.json"));
    }
    fs::path file(std::string_view name) const { return dir.path() / name; }
    Json ask(Json request) { return run_for_result(request_dispatch(hub, std::move(request))); }
    static Json error(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }
    // Looks up one row of the list reply by its id. A missing row is recorded with ADD_FAILURE,
    // because gtest's ASSERT and FAIL macros return without a value and don't compile in a
    // function that returns bool.
    bool added(const Json& list_reply, std::string_view id) {
        for (const Json& row : list_reply.at("list"))
            if (row.at("id") == id) return row.at("added").get<bool>();
        ADD_FAILURE() << "no row " << id;
        return false;
    }

    // Must stay above the hub: members are destroyed in reverse order, so the fixture's hub handle
    // goes before the folder with its settings files.
    TempDir dir;
    HubHandle hub;
};

TEST_F(BenchIntegrationSetup, AppGetServesTheFormsOfThisBuildAndRefusesTheRest) {
    // Ids have to match exactly, so capitals and a trailing space are refused just like a missing
    // id or a number.
    for (Json request : {Json{{"t", "app_get"}}, Json{{"t", "app_get"}, {"id", 5}}, Json{{"t", "app_get"}, {"id", "pc"}},
                         Json{{"t", "app_get"}, {"id", "OBS"}}, Json{{"t", "app_get"}, {"id", "obs "}}})
        EXPECT_EQ(ask(request), kNoApp) << request;
    for (std::string_view id : {"obs", "meld", "streamlabs", "streamerbot", "vtubestudio", "firebot", "mixitup"}) {
        Json reply = ask({{"t", "app_get"}, {"id", id}});
        EXPECT_EQ(reply["t"], "app") << id;
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["set_up"], false) << id;
    }
    EXPECT_TRUE(ask({{"t", "app_get"}, {"id", "vtubestudio"}}).contains("denied"));

    Json app = ask({{"t", "app_get"}, {"id", "obs"}});
    Json obs = ask({{"t", "obs_get"}});
    EXPECT_EQ(obs["t"], "obs");
    EXPECT_FALSE(obs.contains("id"));
    // obs_get gives the same form as app_get for "obs", apart from its "t" and the missing "id".
    // With those two evened out, whatever else the replies hold has to be equal.
    app.erase("id");
    app["t"] = "obs";
    EXPECT_EQ(app, obs);

    // A form that was not saved yet still shows the default address, so "url" alone doesn't tell
    // whether the app is set up; "set_up" does.
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "firebot"}}),
              Json::parse(R"({"t":"app","id":"firebot","set_up":false,"url":"127.0.0.1:7472",
                  "has_password":false,"connected":false,"status":"Firebot is not set up."})"));
}

TEST_F(BenchIntegrationSetup, AppSetSavesThroughEachAppsRuleAndAnswersTheForm) {
    struct Case {
        Json request;
        std::string url_or_error;  // the form's "url" after it, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {{{"id", "mixitup"}, {"url", " http://192.168.1.5:8911/api/v2/ "}}, "192.168.1.5:8911", true},
        {{{"id", "firebot"}}, "127.0.0.1:7472", true},
        {{{"id", "firebot"}, {"url", "mediapc"}}, "mediapc:7472", true},
        {{{"id", "firebot"}, {"url", "mediapc:"}}, "Firebot's port is a number, like 7472", false},
        {{{"id", "firebot"}, {"url", "a b:80"}}, "Firebot's address looks like 127.0.0.1:7472", false},
        {{{"id", "firebot"}, {"url", 80}}, "mediapc:7472", true},  // not a text: as if absent
        {{{"id", "obs"}, {"url", "ws://10.0.0.2"}, {"password", "secret"}}, "ws://10.0.0.2:4455", true},
        {{{"id", "nosuch"}, {"url", "x"}}, kNoApp["error"], false},
    };
    for (const Case& c : cases) {
        Json request = c.request;
        request["t"] = "app_set";
        Json reply = ask(request);
        if (c.ok) {
            EXPECT_EQ(reply["t"], "app") << request;
            EXPECT_EQ(reply["url"], c.url_or_error) << request;
            EXPECT_EQ(reply["set_up"], true) << request;
        } else {
            EXPECT_EQ(reply, error(c.url_or_error)) << request;
        }
    }
    // Reads the files back through the vault, so this checks what reached the disk and not just
    // the settings in memory.
    EXPECT_EQ(host_port_parse(*vault_load_or_migrate(file("mixitup.json"))), (HostPort{"192.168.1.5", 8911}));
    EXPECT_EQ(host_port_parse(*vault_load_or_migrate(file("firebot.json"))), (HostPort{"mediapc", 7472}));

    // A save without "password" keeps the saved one; "obs_set" answers the OBS form.
    Json kept = ask({{"t", "app_set"}, {"id", "obs"}, {"url", "ws://127.0.0.1:4455"}});
    EXPECT_EQ(kept["has_password"], true);
    EXPECT_EQ(hub->obs->settings.copy()->password, "secret");
    Json obs = ask({{"t", "obs_set"}, {"url", "ws://10.0.0.3:4455"}, {"password", "other"}});
    EXPECT_EQ(obs["t"], "obs");
    EXPECT_EQ(obs["url"], "ws://10.0.0.3:4455");
    EXPECT_EQ(hub->obs->settings.copy()->password, "other");
    // OBS doesn't take an http address, and the refusal leaves the address saved before it in
    // place.
    EXPECT_EQ(ask({{"t", "obs_set"}, {"url", "http://x"}})["t"], "error");
    EXPECT_EQ(hub->obs->settings.copy()->url, "ws://10.0.0.3:4455");

    // Forms without a page answer the refusal after their clear.
    for (std::string_view id : {"lights", "pc", "osc", "midi", "twitch"})
        EXPECT_EQ(ask({{"t", "app_set"}, {"id", id}, {"clear", true}}), kNoApp) << id;
    // "clear" only when it is true itself.
    EXPECT_EQ(ask({{"t", "app_set"}, {"id", "firebot"}, {"clear", "true"}})["set_up"], true);
    EXPECT_EQ(ask({{"t", "app_set"}, {"id", "firebot"}, {"clear", true}})["set_up"], false);
    EXPECT_FALSE(fs::exists(file("firebot.json")));
}

TEST_F(BenchIntegrationSetup, SaveWhoseWriteFailsChangesNothing) {
    ASSERT_EQ(ask({{"t", "obs_set"}, {"url", "ws://10.0.0.2"}, {"password", "one"}})["t"], "obs");
    // A second hub is needed because the fixture's OBS settings were already started on a path
    // that can be written.
    auto hub2 = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
    // "plain" is an ordinary file, so no "obs.json" can be created below it, and the save fails at
    // the disk, not at the address check.
    std::ofstream(file("plain")) << "x";
    hub2->obs->settings.start_once(file("plain") / "obs.json", obs_settings_parse);
    Json refused = run_for_result(request_dispatch(hub2, Json{{"t", "obs_set"}, {"url", "ws://10.0.0.9"}}));
    EXPECT_EQ(refused["t"], "error");
    // The failed write must not leave the new address in memory, where the hub would use it until
    // its next start and then lose it.
    EXPECT_FALSE(hub2->obs->settings.present());
}

TEST_F(BenchIntegrationSetup, RemovingForgetsByTheTableThenUpdatesTheList) {
    ASSERT_EQ(ask({{"t", "obs_set"}, {"password", "pw"}})["t"], "obs");
    ASSERT_EQ(ask({{"t", "app_set"}, {"id", "mixitup"}})["t"], "app");
    ASSERT_TRUE(fs::exists(file("obs.json")));
    // Saving settings and being on the list are separate things, so the integrations are added
    // here before the test removes them.
    for (std::string_view id : {"obs", "mixitup", "acc"}) {
        Json reply = ask({{"t", "integrations_set"}, {"id", id}, {"added", true}});
        ASSERT_EQ(reply["t"], "integrations") << reply;
        EXPECT_TRUE(added(reply, id));
    }

    // Starts after the adding, so the log lines counted below come from the removal.
    LogCapture log;
    Json reply = ask({{"t", "integrations_set"}, {"id", "obs"}, {"added", false}});
    EXPECT_EQ(reply["t"], "integrations");
    EXPECT_FALSE(added(reply, "obs"));
    // Removing one integration leaves the other's place in the list alone, and its file too, as
    // the checks below show.
    EXPECT_TRUE(added(reply, "mixitup"));
    EXPECT_FALSE(fs::exists(file("obs.json")));
    EXPECT_FALSE(hub->obs->settings.present());
    EXPECT_EQ(log.matching("[host] integration 'obs' removed").size(), 1u);

    // "acc" keeps nothing; "added" other than true removes.
    reply = ask({{"t", "integrations_set"}, {"id", "acc"}, {"added", 1}});
    EXPECT_FALSE(added(reply, "acc"));
    EXPECT_TRUE(fs::exists(file("mixitup.json")));

    // Ids outside the catalogue forget nothing and answer the list's error.
    EXPECT_EQ(ask({{"t", "integrations_set"}, {"id", "nosuch"}, {"added", true}}),
              error("Morvik Deck doesn't have that integration."));
    // An id outside the catalogue is refused even when "added" is missing, which for "acc" would
    // have counted as a removal. Mix It Up's file and settings must survive both refusals.
    EXPECT_EQ(ask({{"t", "integrations_set"}, {"id", "pack_x"}})["t"], "error");
    EXPECT_TRUE(fs::exists(file("mixitup.json")));
    EXPECT_TRUE(hub->mixitup->settings.present());

    reply = ask({{"t", "integrations_set"}, {"id", "mixitup"}, {"added", false}});
    EXPECT_FALSE(fs::exists(file("mixitup.json")));
    // The list request gives exactly the reply of the last change, so a page can use either one.
    EXPECT_EQ(ask({{"t", "integrations_get"}}), reply);
}

TEST_F(BenchIntegrationSetup, ARemovalThatCannotForgetKeepsTheList) {
    ASSERT_EQ(ask({{"t", "integrations_set"}, {"id", "obs"}, {"added", true}})["t"], "integrations");
    // A folder where the settings file should be cannot be deleted as a file.
    fs::create_directories(file("obs.json") / "inside");
    LogCapture log;
    Json reply = ask({{"t", "integrations_set"}, {"id", "obs"}, {"added", false}});
    ASSERT_EQ(reply["t"], "error");
    const std::string text = reply["error"];
    // Just the start of the text is compared, because the reason after the colon depends on the
    // system.
    EXPECT_TRUE(text.starts_with("Morvik Deck couldn't forget what it kept for this integration: ")) << text;
    EXPECT_EQ(log.matching("[host] removing 'obs' didn't forget what it kept: ").size(), 1u);
    EXPECT_TRUE(log.matching("[host] integration 'obs' removed").empty());
    // Forgetting comes before the change to the list. As it failed, "obs" is still listed as added
    // and the removal can be tried again.
    EXPECT_TRUE(added(ask({{"t", "integrations_get"}}), "obs"));
}

// Adding Mackie Control starts the link toward the DAW; removing it forgets
// the ports and deletes "mackie.json".
TEST_F(BenchIntegrationSetup, MackieAddStartsTheLinkAndRemoveForgetsIt) {
    auto ports = std::make_shared<morvik::test::FakeMidiPorts>();
    // Just the output "to" exists. The "from" port named in the file below is missing on purpose,
    // so the link starts but can't find both ports.
    ports->set_outputs({"to"});
    hub->mcu = mcu_new(hub->state, ports);
    // Written before mcu_load, which takes the port names from it.
    std::ofstream(file("mackie.json")) << R"({"to_daw":"to","from_daw":"from"})";
    mcu_load(*hub->mcu, file("mackie.json"));
    // Loading the ports doesn't start the link; adding the integration does.
    EXPECT_FALSE(hub->mcu->link.copy());
    Json on = ask({{"t", "integrations_set"}, {"id", "mackie"}, {"added", true}});
    EXPECT_TRUE(added(on, "mackie"));
    EXPECT_TRUE(hub->mcu->link.copy());
    // The status comes from the running link some time after the reply, so the test polls for it.
    ASSERT_TRUE(morvik::test::eventually([&] { return hub->mcu->status.copy().starts_with("One of the ports"); }));
    Json off = ask({{"t", "integrations_set"}, {"id", "mackie"}, {"added", false}});
    EXPECT_FALSE(added(off, "mackie"));
    // Checked without waiting: by the time the reply arrives, the link, the file and the old
    // status must be gone.
    EXPECT_FALSE(hub->mcu->link.copy());
    EXPECT_FALSE(fs::exists(file("mackie.json")));
    EXPECT_EQ(hub->mcu->status.copy(), "Mackie Control is not set up.");
}

}  // namespace
