// The Bench's set-up requests over the PC window's session of the real host:
// connection forms, saves and removals against settings files in its data
// folder, and lights and Home Assistant against fakes of them on loopback.
#include <fstream>
#include <regex>

#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SetupE2e : public testing::Test {
protected:
    void start() {
        engine.set_snapshot(Json::parse(R"({"channels":[],"outputs":[]})"));
        host = std::make_unique<RunningProcess>(
            std::vector<std::string>{surface_bin(), "run", "--engine", engine.url(), "--listen", "127.0.0.1:0",
                                     "--window", "127.0.0.1:0", "--data-dir", data().string(), "--window-dir",
                                     (tmp.path() / "window").string()},
            std::vector<std::string>{"XDG_STATE_HOME=" + (tmp.path() / "state").string()});
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        std::smatch m;
        std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        client = std::make_unique<SurfaceClient>(static_cast<std::uint16_t>(std::stoi(m[1])));
        ASSERT_TRUE(client->next());  // hello
    }
    fs::path data() const { return tmp.path() / "data"; }
    Json ask(Json request) {
        const uint64_t qid = ++qids;
        request["qid"] = qid;
        client->send(json_dump(request));
        for (;;) {
            auto f = client->next(10s);
            if (!f) return Json("(no reply)");
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.contains("re") && reply["re"] == qid) {
                reply.erase("re");
                return reply;
            }
        }
    }
    static bool listed_as_added(const Json& reply, std::string_view id) {
        for (const Json& row : reply.at("list"))
            if (row.at("id") == id) return row.at("added").get<bool>();
        return false;
    }

    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::unique_ptr<SurfaceClient> client;
    uint64_t qids = 0;
};

TEST_F(SetupE2e, FormsSavesAndRemovals) {
    fs::create_directories(data());
    // OBS set up, pointed at a port nobody answers on.
    std::ofstream(data() / "obs.json")
        << Json{{"url", "ws://127.0.0.1:" + std::to_string(closed_local_port())}, {"password", "pw"}}.dump();
    start();

    const Json no_app = {{"t", "error"}, {"error", "Morvik Deck doesn't connect to that app."}};
    EXPECT_EQ(ask({{"t", "app_get"}}), no_app);
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "pc"}}), no_app);

    Json saved = ask({{"t", "app_set"}, {"id", "mixitup"}, {"url", " http://192.168.1.5:8911/api/v2/ "}});
    EXPECT_EQ(saved["url"], "192.168.1.5:8911") << saved;
    EXPECT_EQ(ask({{"t", "app_get"}, {"id", "mixitup"}}), saved);
    EXPECT_TRUE(is_sealed(read_file(data() / "mixitup.json").value_or("")));

    Json obs = ask({{"t", "obs_get"}});
    EXPECT_EQ(obs["t"], "obs");
    EXPECT_EQ(obs["has_password"], true);
    EXPECT_FALSE(obs.dump().find("pw\"") != std::string::npos);

    ASSERT_EQ(ask({{"t", "integrations_set"}, {"id", "obs"}, {"added", true}})["t"], "integrations");
    Json removed = ask({{"t", "integrations_set"}, {"id", "obs"}, {"added", false}});
    ASSERT_EQ(removed["t"], "integrations") << removed;
    EXPECT_FALSE(listed_as_added(removed, "obs"));
    EXPECT_FALSE(fs::exists(data() / "obs.json"));
    EXPECT_TRUE(host->wait_for_err("[host] integration 'obs' removed", 5s)) << host->err();
    EXPECT_EQ(ask({{"t", "obs_get"}})["set_up"], false);
}

TEST_F(SetupE2e, ANewObsPasswordIsUsedAtOnce) {
    FakeObs obs("secret2");
    fs::create_directories(data());
    std::ofstream(data() / "obs.json") << Json{{"url", obs.url()}, {"password", "secret1"}}.dump();
    start();
    // The saved password is refused twice; the next try is 4 s away.
    ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.identifies().size() >= 2; }, 10s));
    EXPECT_EQ(obs.identified(), 0u);

    Json saved = ask({{"t", "obs_set"}, {"password", "secret2"}});
    EXPECT_EQ(saved["t"], "obs") << saved;
    EXPECT_EQ(saved["has_password"], true);
    EXPECT_EQ(saved.dump().find("secret"), std::string::npos) << "no password in a reply";
    // The save drops the old link and identifies again at once, without
    // waiting out the back-off.
    ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.identified() >= 1; }, 2500ms)) << host->err();
    EXPECT_EQ(host->err().find("secret"), std::string::npos) << "no password in the log";
}

// A save's answer describes the settings it saved, not the link before them:
// a first save is not "not set up", a clear is not "isn't answering" at the
// old address, and no link is claimed for settings not yet tried. The app's
// own outcome follows as soon as there is one.
TEST_F(SetupE2e, ASaveIsAnsweredWithWhatItChanged) {
    FakeObs obs;
    start();
    EXPECT_EQ(ask({{"t", "obs_get"}})["status"], "OBS is not set up.");
    Json saved = ask({{"t", "obs_set"}, {"url", obs.url()}});
    EXPECT_EQ(saved["set_up"], true) << saved;
    EXPECT_EQ(saved["connected"], false) << saved;
    EXPECT_EQ(saved["status"], "Saved. Trying OBS Studio at " + obs.url() + ".") << saved;
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.", 5s)) << host->err();
    EXPECT_EQ(ask({{"t", "obs_get"}})["status"], "Connected to OBS.");

    Json cleared = ask({{"t", "app_set"}, {"id", "obs"}, {"clear", true}});
    EXPECT_EQ(cleared["set_up"], false) << cleared;
    EXPECT_EQ(cleared["connected"], false) << cleared;
    EXPECT_EQ(cleared["status"], "OBS is not set up.") << cleared;

    // A polled app: its first save is tried at the address saved.
    Json firebot = ask({{"t", "app_set"}, {"id", "firebot"}, {"url", "127.0.0.1:9"}});
    EXPECT_EQ(firebot["status"], "Saved. Trying Firebot at 127.0.0.1:9.") << firebot;
    EXPECT_EQ(ask({{"t", "app_set"}, {"id", "firebot"}, {"clear", true}})["status"], "Firebot is not set up.");
}

TEST_F(SetupE2e, SoundUploadAndWebTry) {
    start();
    const fs::path wav_path = tmp.path() / "tone.wav";
    run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16", wav_path.string(), "synth", "0.1",
                 "sine", "440"});
    const std::string wav = read_file(wav_path).value_or("");
    ASSERT_FALSE(wav.empty());
    namespace b64 = boost::beast::detail::base64;
    std::string encoded(b64::encoded_size(wav.size()), '\0');
    encoded.resize(b64::encode(encoded.data(), wav.data(), wav.size()));
    Json view = ask({{"t", "sound_add"}, {"name", "Horn.wav"}, {"data", encoded}});
    EXPECT_EQ(view["sounds"], Json::array({"Horn.wav"})) << view;
    EXPECT_EQ(read_file(data() / "sounds" / "Horn.wav").value_or(""), wav);

    // One byte over 20 MB, about 27 MB of base64: the session takes the
    // message, the soundboard refuses the file and keeps what it had.
    std::string big(20 * 1024 * 1024 + 1, 'x');
    std::string big_encoded(b64::encoded_size(big.size()), '\0');
    big_encoded.resize(b64::encode(big_encoded.data(), big.data(), big.size()));
    EXPECT_EQ(ask({{"t", "sound_add"}, {"name", "Big.wav"}, {"data", big_encoded}}),
              (Json{{"t", "error"}, {"error", "a sound file is at most 20 MB"}}));
    EXPECT_FALSE(fs::exists(data() / "sounds" / "Big.wav"));
    EXPECT_EQ(ask({{"t", "soundboard_get"}})["sounds"], Json::array({"Horn.wav"}));

    CalendarServer web([](const std::string& line) {
        if (line.starts_with("GET /temp ")) return http_answer(200, R"({"temp":{"c":21.5}})");
        return http_answer(404, "");
    });
    EXPECT_EQ(ask({{"t", "web_try"}, {"url", "http://" + web.base() + "/temp"}, {"path", "temp.c"}}),
              (Json{{"t", "web_try"}, {"value", "21.5"}, {"num", 21.5}}));
    EXPECT_EQ(ask({{"t", "web_try"}, {"url", "http://" + web.base() + "/x"}}),
              (Json{{"t", "web_try"}, {"error", "The address answered with an error (404)."}}));
    EXPECT_EQ(ask({{"t", "calendar_open"}, {"site", "Google"}}),
              (Json{{"t", "error"}, {"error", "Choose Google, Outlook or iCloud."}}));
}

// Lights and Home Assistant: a fake Elgato light added from the Bench and
// dimmed by a verb, and a fake Home Assistant reached from a plain settings
// file (which the host seals), its service called by a verb.
TEST_F(SetupE2e, LightsAndHomeAssistant) {
    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", "light.desk_lamp"}, {"state", "on"}}}));
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":40}]})");
    elgato.on("PUT /elgato/lights", 200, "{}");
    fs::create_directories(data());
    // A plain settings file, as a user may write one: the host seals it.
    std::ofstream(data() / "homeassistant.json") << homeassistant::settings_text({ha.url(), "tok"});
    start();
    ASSERT_TRUE(host->wait_for_err("[homeassistant] Connected to Home Assistant.", 10s)) << host->err();
    EXPECT_EQ(host->err().find("tok\""), std::string::npos);

    Json added = ask({{"t", "lights_add"}, {"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}});
    ASSERT_EQ(added["t"], "lights") << added;
    EXPECT_EQ(added["added"][0]["status"], "Connected");
    Json dimmed = ask({{"t", "act"}, {"verb", "light.level"}, {"params", {{"light", "elgato_127_0_0_1"}, {"level", 50}}}});
    EXPECT_EQ(dimmed.value("ok", false), true) << dimmed;
    ASSERT_FALSE(elgato.requests("PUT /elgato/lights").empty());
    EXPECT_EQ(elgato.requests("PUT /elgato/lights").back().body, R"({"lights":[{"brightness":50,"on":1}],"numberOfLights":1})");

    Json called = ask({{"t", "act"}, {"verb", "ha.call"}, {"params", {{"entity", "light.desk_lamp"}}}});
    EXPECT_EQ(called.value("ok", false), true) << called;
    EXPECT_EQ(ha.raw().back(),
              R"({"domain":"light","id":10,"service":"toggle","target":{"entity_id":"light.desk_lamp"},"type":"call_service"})");
    EXPECT_TRUE(is_sealed(read_file(data() / "homeassistant.json").value_or("")));
}

}  // namespace
