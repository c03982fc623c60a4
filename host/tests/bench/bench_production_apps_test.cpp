// The production and voice apps' forms (vMix, REAPER, GoXLR Utility,
// TeamSpeak) through the dispatcher: each app's address rule, the replies,
// a save whose vault write fails and a clear whose file cannot go.
#include <gtest/gtest.h>

#include <fstream>

#include "bench/dispatch.hpp"
#include "core/vault.hpp"
#include "hub/hub.hpp"
#include "integrations/common/host_port.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/teamspeak/settings.hpp"
#include "integrations/vmix/settings.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// The fixture points each app's settings at its own file in a temporary folder, and the tests send
// requests through the dispatcher. `dir` is declared before `hub` so that the folder outlives the
// hub that writes into it.
class BenchProductionApps : public ::testing::Test {
protected:
    void SetUp() override {
        vault_key_forget_for_tests();
        hub = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
        ASSERT_TRUE(hub->vmix && hub->reaper && hub->goxlr && hub->teamspeak);
        hub->vmix->settings.start_once_text(file("vmix.json"), host_port_parse);
        hub->reaper->settings.start_once_text(file("reaper.json"), host_port_parse);
        hub->goxlr->settings.start_once_text(file("goxlr.json"), host_port_parse);
        // TeamSpeak has a parser of its own because its file holds a key beside the address. The
        // other three store only a host and a port.
        hub->teamspeak->settings.start_once_text(file("teamspeak.json"), teamspeak_settings_parse);
    }
    fs::path file(std::string_view name) const { return dir.path() / name; }
    Json ask(Json request) { return run_for_result(request_dispatch(hub, std::move(request))); }

    TempDir dir;
    HubHandle hub;
};

}  // namespace

// With nothing stored, the form already shows each app's default address while "set_up" stays
// false, so the presence of a "url" doesn't mean the app was set up.
TEST_F(BenchProductionApps, RepliesBeforeSetUp) {
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "reaper"}}),
              Json::parse(R"({"t":"app","id":"reaper","set_up":false,"url":"127.0.0.1:8080",
                  "has_password":false,"connected":false,"status":"REAPER is not set up."})"));
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "teamspeak"}}),
              Json::parse(R"({"t":"app","id":"teamspeak","set_up":false,"url":"127.0.0.1:25639",
                  "has_password":false,"connected":false,"status":"TeamSpeak is not set up."})"));
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "vmix"}})["url"], "127.0.0.1:8088");
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "goxlr"}})["status"], "GoXLR is not set up.");
}

TEST_F(BenchProductionApps, AddressRulePerApp) {
    struct Case {
        const char* id;
        Json url;
        // One field serves both outcomes. An address accepted by mistake is compared with the
        // error text and fails, and a refusal is compared with the expected address and fails too.
        std::string url_or_error;  // the form's "url" after the save, or the error text
    };
    const std::string vmix_address = "vMix's address looks like 127.0.0.1:8088";
    const std::string reaper_port = "REAPER's port is a number, like 8090";
    const Case cases[] = {
        {"vmix", "http://127.0.0.1:8088/api/", "127.0.0.1:8088"},
        {"vmix", "http://", vmix_address},
        {"vmix", "8088", "8088:8088"},
        {"vmix", "a:b:9000", "a:b:9000"},
        {"vmix", "host:+12", "host:12"},
        {"vmix", "host:0", "host:0"},
        {"vmix", ":80", vmix_address},
        {"vmix", "host:65536", "vMix's port is a number, like 8088"},
        {"vmix", std::string(253, 'h'), std::string(253, 'h') + ":8088"},
        {"vmix", std::string(254, 'h'), vmix_address},
        {"goxlr", "http://192.168.1.5:14564/", "192.168.1.5:14564"},
        {"goxlr", "127.0.0.1:14564/api", "GoXLR Utility's port is a number, like 14564"},
        {"goxlr", "a b", "GoXLR Utility's address looks like 127.0.0.1:14564"},
        {"reaper", "http://", "127.0.0.1:8080"},  // nothing stored: the default
        {"reaper", "8090", "127.0.0.1:8090"},
        {"reaper", "http://", "127.0.0.1:8090"},  // keeps what is stored
        {"reaper", "99999", reaper_port},
        {"reaper", "localhost", "localhost:8080"},
        {"reaper", "host:", reaper_port},
        {"teamspeak", "http://10.0.0.1:25639", "TeamSpeak's address looks like 127.0.0.1:25639"},
        {"teamspeak", "  ", "127.0.0.1:25639"},
        {"teamspeak", "ts:1", "ts:1"},
    };
    for (const Case& c : cases) {
        Json reply = ask({{"t", "app_set"}, {"id", c.id}, {"url", c.url}});
        if (reply["t"] == "app") {
            EXPECT_EQ(reply["url"], c.url_or_error) << c.id << " " << c.url;
            EXPECT_EQ(reply["set_up"], true);
        } else {
            EXPECT_EQ(reply, (Json{{"t", "error"}, {"error", c.url_or_error}})) << c.id << " " << c.url;
        }
    }
    // "localhost" was saved with the default 8080, not the 8090 stored before it, and the refused
    // "host:" after it left the file alone.
    EXPECT_EQ(host_port_parse(*vault_load_or_migrate(file("reaper.json"))), (HostPort{"localhost", 8080}));
    // The same holds for vMix: the 253-letter host was its last accepted row, and the refused
    // 254-letter one wrote nothing.
    EXPECT_EQ(host_port_parse(*vault_load_or_migrate(file("vmix.json"))),
              (HostPort{std::string(253, 'h'), 8088}));
}

TEST_F(BenchProductionApps, TeamspeakKeyIsKeptAndNeverShown) {
    // The blanks around the key are trimmed before it is stored, which the checks for "ABC-123"
    // below rely on.
    Json reply = ask({{"t", "app_set"}, {"id", "teamspeak"}, {"url", "ts:1"}, {"password", " ABC-123 "}});
    EXPECT_EQ(reply["has_password"], true);
    EXPECT_EQ(reply.dump().find("ABC"), std::string::npos);
    // A blank inside the key is refused, unlike blanks around it, and the key stored earlier stays
    // both in memory and in the file.
    EXPECT_EQ(ask({{"t", "app_set"}, {"id", "teamspeak"}, {"password", "a b"}}),
              (Json{{"t", "error"}, {"error", "that doesn't look like ClientQuery's API key"}}));
    EXPECT_EQ(hub->teamspeak->settings.copy()->password, "ABC-123");
    EXPECT_EQ(teamspeak_settings_parse(*vault_load_or_migrate(file("teamspeak.json")))->password, "ABC-123");
    // "clear" wins over an address in the same request: x:2 is not saved and the file goes.
    reply = ask({{"t", "app_set"}, {"id", "teamspeak"}, {"url", "x:2"}, {"clear", true}});
    EXPECT_EQ(reply["set_up"], false);
    EXPECT_EQ(reply["has_password"], false);
    EXPECT_FALSE(fs::exists(file("teamspeak.json")));
}

TEST_F(BenchProductionApps, FailedWriteChangesNothingAndFailedClearSaysSo) {
    // The vault cannot write below a plain file.
    std::ofstream(file("plain")) << "x";
    // A second hub is needed because the fixture's own is already attached to files that can be
    // written. On this one each path runs through the plain file, so it can't be created.
    auto hub2 = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
    hub2->vmix->settings.start_once_text(file("plain") / "vmix.json", host_port_parse);
    hub2->reaper->settings.start_once_text(file("plain") / "reaper.json", host_port_parse);
    hub2->goxlr->settings.start_once_text(file("plain") / "goxlr.json", host_port_parse);
    hub2->teamspeak->settings.start_once_text(file("plain") / "teamspeak.json", teamspeak_settings_parse);
    for (std::string_view id : {"vmix", "reaper", "goxlr", "teamspeak"}) {
        Json refused = run_for_result(request_dispatch(hub2, Json{{"t", "app_set"}, {"id", id}, {"url", "h:1"}}));
        EXPECT_EQ(refused["t"], "error") << id;
        // The form is asked again after the refusal because a save must not take hold in memory
        // when its write failed. Otherwise the app would look set up until the next start.
        Json view = run_for_result(request_dispatch(hub2, Json{{"t", "app_get"}, {"id", id}}));
        EXPECT_EQ(view["set_up"], false) << id;
    }

    // A settings file that cannot be deleted: the clear answers the error.
    ASSERT_EQ(ask({{"t", "app_set"}, {"id", "goxlr"}, {"url", "h:1"}})["t"], "app");
    fs::remove(file("goxlr.json"));
    // A folder with something in it takes the file's place. The inner folder matters, since an
    // empty folder could still be removed like a file.
    fs::create_directories(file("goxlr.json") / "inside");
    Json cleared = ask({{"t", "app_set"}, {"id", "goxlr"}, {"clear", true}});
    EXPECT_EQ(cleared["t"], "error");
    // The error names the file that stayed behind, so the user can find it.
    EXPECT_NE(cleared["error"].get<std::string>().find("goxlr.json"), std::string::npos);
}
