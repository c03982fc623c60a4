// The vMix, REAPER, GoXLR, Mackie Control and TeamSpeak library groups on the
// real host, asked over the PC window's session: every app closed, then
// fakes of vMix, REAPER, GoXLR Utility and TeamSpeak on 127.0.0.1.
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/library_host.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_teamspeak.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// Adds a shortcut for pointing one app's settings at a fake. Call it before start(), as the
// connected test does, so that the host finds the file when it comes up.
class ProductionLibraryE2e : public LibraryHostTest {
protected:
    // An empty password leaves the field out of the file altogether instead of writing an empty
    // string.
    void app_at(const std::string& file, uint16_t p, const std::string& password = "") {
        Json s = {{"host", "127.0.0.1"}, {"port", p}};
        if (!password.empty()) s["password"] = password;
        write_settings(file, s);
    }
};

// Must match the host's combined poll exactly for the fake to answer it. The 40364 in it is also
// the command the library's click button sends.
const std::string kLibraryReaperPath = "GET /_/TRANSPORT;TRACK;GET/40364";

// A device with every section filled in, though sparsely: two preset names and a single sampler
// pad. The gaps are deliberate inputs, since the test expects the library to offer the unnamed
// presets and the unlisted pads as well.
Json goxlr_full_device() {
    return Json::parse(R"({
      "fader_status": {"A": {"channel": "Mic", "mute_state": "Unmuted"}, "B": {"channel": "Music", "mute_state": "Unmuted"},
                       "C": {"channel": "Game", "mute_state": "Unmuted"}, "D": {"channel": "Chat", "mute_state": "Unmuted"}},
      "levels": {"volumes": {"Mic": 200, "LineIn": 0, "Console": 0, "System": 100, "Game": 128, "Chat": 90,
                             "Sample": 0, "Music": 60, "Headphones": 180, "MicMonitor": 0, "LineOut": 255}},
      "effects": {"active_preset": "Preset1", "is_enabled": false,
                  "preset_names": {"Preset1": "Clean", "Preset2": "Radio"},
                  "current": {"robot": {"is_enabled": false}, "megaphone": {"is_enabled": false},
                              "hard_tune": {"is_enabled": false}}},
      "sampler": {"banks": {"A": {"TopLeft": {"is_playing": false}}}},
      "cough_button": {"state": "Unmuted"},
      "profile_name": "Streaming"
    })");
}

// Wraps a mixer in the reply shape of a status request, keyed by serial `S1`. Profiles sit beside
// the mixers under `files`, not inside the device, so changing the mixer leaves the profile row as
// it was.
Json goxlr_status(const Json& mixer) {
    return Json{{"Status", {{"mixers", {{"S1", mixer}}}, {"files", {{"profiles", {"Streaming", "Podcast"}}}}}}};
}

}  // namespace

// No settings file is written and no fake is started, so each group shows what it offers without
// its app.
TEST_F(ProductionLibraryE2e, ClosedAppsSaySo) {
    start();
    const Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json vmix = group(doc, "vmix");
    EXPECT_EQ(vmix["note"],
              "vMix isn't connected. Open it, or check its setup with the gear beside vMix. Its inputs appear here once "
              "it is.");
    // by_id gives null when no row has the id. Rows that depend on live data must be missing, not
    // present and empty.
    EXPECT_TRUE(by_id(vmix["rows"], "vmix_program").is_null());
    const Json reaper = group(doc, "reaper");
    EXPECT_EQ(reaper["note"],
              "REAPER isn't connected. Open it, or check its setup with the gear beside REAPER. Its transport and "
              "tracks appear here once it is.");
    EXPECT_TRUE(by_id(reaper["rows"], "reaper_transport").is_null());
    const Json goxlr = group(doc, "goxlr");
    // GoXLR has no rows at all while closed, unlike Mackie Control and TeamSpeak below, whose
    // buttons are listed without a connection.
    EXPECT_EQ(goxlr["rows"], Json::array());
    EXPECT_EQ(goxlr["note"],
              "GoXLR Utility isn't connected. Open it, or check its setup with the gear beside GoXLR. Your faders and "
              "effects appear here once it is.");
    const Json mackie = group(doc, "mackie");
    EXPECT_EQ(mackie["rows"].size(), 10u);
    EXPECT_EQ(mackie["note"],
              "Your DAW isn't talking to Morvik Deck yet. Add a Mackie Control surface in your DAW on Morvik Deck's "
              "port: the gear beside Mackie Control says how.");
    // Strips count from 1 throughout: the row id, the label, the `ch` setting and the feedback key
    // all say 3 for the third strip.
    const Json rec = by_id(by_id(mackie["rows"], "mcu_strip_3")["items"], "mcu_rec_3");
    EXPECT_EQ(rec["label"], "Strip 3 arm");
    EXPECT_EQ(rec["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"button":"rec","ch":3})"));
    EXPECT_EQ(rec["tile"]["feedback"].at(0)["when"], "mcu.ch.3.rec");
    // These three buttons are the same for any server, so they are offered while the note still
    // asks for the API key.
    const Json ts = group(doc, "teamspeak");
    EXPECT_EQ(ids_of(ts["rows"].at(0)["items"]), (std::vector<std::string>{"ts_mic", "ts_speakers", "ts_away"}));
    EXPECT_EQ(ts["note"],
              "TeamSpeak isn't connected. Check its setup with the gear beside TeamSpeak: it needs ClientQuery's API "
              "key.");
}

// All four fakes are listening and their ports are written before start(), so the host can connect
// on its first attempts. Later the GoXLR reply is swapped to see the library follow a change of
// device.
TEST_F(ProductionLibraryE2e, ConnectedAppsFillTheirGroups) {
    FakeHttpApp vx;
    // The key mixes capitals and a hyphen to test naming. The row id keeps it as it is,
    // `vmix_in_26CAE087-B7B6`, while button ids and state keys use the lowercase form
    // `26cae087_b7b6`.
    vx.on("GET /api/", 200,
          "<vmix><inputs><input key=\"26CAE087-B7B6\" number=\"1\" title=\"Camera 1\"/></inputs>"
          "<active>1</active><preview>1</preview></vmix>");
    app_at("vmix.json", vx.port());
    FakeHttpApp rp;
    // Track 12 follows track 0 directly, so ids must come from REAPER's track number and not from
    // the position in the list. The master, track 0, gets no row of its own.
    rp.on(kLibraryReaperPath, 200, "TRANSPORT\t0\t0\t0\t1.1\t1.1\nTRACK\t0\tMASTER\t0\nTRACK\t12\tDrums\t0\n");
    app_at("reaper.json", rp.port());
    FakeHttpApp gx;
    gx.on("POST /api/command", 200, goxlr_status(goxlr_full_device()).dump());
    app_at("goxlr.json", gx.port());
    FakeTeamspeak ts;
    app_at("teamspeak.json", ts.port(), "KEY");
    start();
    ASSERT_TRUE(host->wait_for_err("[teamspeak] Connected to TeamSpeak.")) << host->err();

    // The apps connect independently, and the log line above speaks for TeamSpeak alone. This asks
    // for the library again until vMix and REAPER show their live rows and the other two notes are
    // empty, so the checks below work on one complete document.
    const Json doc = library_when([](const Json& d) {
        return !by_id(group(d, "vmix")["rows"], "vmix_in_26CAE087-B7B6").is_null() &&
               !by_id(group(d, "reaper")["rows"], "reaper_track_12").is_null() && group(d, "goxlr")["note"] == "" &&
               group(d, "teamspeak")["note"] == "";
    });
    ASSERT_TRUE(doc.is_object()) << host->err();

    const Json vmix = group(doc, "vmix");
    EXPECT_EQ(vmix["note"], "");
    EXPECT_EQ(ids_of(vmix["rows"]), (std::vector<std::string>{"vmix_program", "vmix_in_26CAE087-B7B6"}));
    const Json camera = vmix["rows"].at(1)["items"];
    EXPECT_EQ(ids_of(camera), (std::vector<std::string>{"vmix_26cae087_b7b6_cut", "vmix_26cae087_b7b6_preview",
                                                        "vmix_26cae087_b7b6_audio"}));
    // Cut, preview and audio each light from their own key of the same input: live, preview and
    // muted.
    EXPECT_EQ(camera.at(0)["tile"]["feedback"].at(0)["when"], "vmix.input.26cae087_b7b6.live");
    EXPECT_EQ(camera.at(1)["tile"]["feedback"].at(0)["when"], "vmix.input.26cae087_b7b6.preview");
    EXPECT_EQ(camera.at(2)["tile"]["feedback"].at(0)["when"], "vmix.input.26cae087_b7b6.muted");

    const Json reaper = group(doc, "reaper");
    EXPECT_EQ(ids_of(reaper["rows"]), (std::vector<std::string>{"reaper_transport", "reaper_track_12"}));
    const Json mute = by_id(by_id(reaper["rows"], "reaper_track_12")["items"], "reaper_t12_mute");
    EXPECT_EQ(mute["label"], "Mute Drums");
    EXPECT_EQ(mute["tile"]["style"]["badge"], "MUTE");
    // Both sides are parsed JSON, so the order of the fields doesn't matter. The track's name is
    // stored beside its number.
    EXPECT_EQ(mute["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"do":"mute","name":"Drums","track":12})"));
    EXPECT_EQ(ids_of(by_id(reaper["rows"], "reaper_track_12")["items"]),
              (std::vector<std::string>{"reaper_t12_mute", "reaper_t12_solo", "reaper_t12_arm"}));
    const Json click = by_id(by_id(reaper["rows"], "reaper_transport")["items"], "reaper_click");
    // The command is a string here, while the deck in the app tests gives a number for the same
    // kind of action.
    EXPECT_EQ(click["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"command":"40364"})"));

    const Json goxlr = group(doc, "goxlr");
    EXPECT_EQ(ids_of(goxlr["rows"]), (std::vector<std::string>{"goxlr_mutes", "goxlr_effects", "goxlr_sampler",
                                                               "goxlr_volumes", "goxlr_profiles"}));
    // The four fader mutes follow the faders A to D, and the cough button closes the row.
    EXPECT_EQ(ids_of(goxlr["rows"].at(0)["items"]), (std::vector<std::string>{"goxlr_mute_a", "goxlr_mute_b",
                                                                          "goxlr_mute_c", "goxlr_mute_d",
                                                                          "goxlr_cough"}));
    // The label names the channel on the fader, with the device's `Mic` shown as `MIC`.
    EXPECT_EQ(goxlr["rows"].at(0)["items"].at(0)["label"], "Mute fader A (MIC)");
    const Json effects = goxlr["rows"].at(1)["items"];
    // Ten items, with the presets starting at index 4. Preset1 takes its name from the device,
    // "Clean"; index 6 is the third preset, which has no name in the reply and falls back to
    // "Preset 3".
    ASSERT_EQ(effects.size(), 10u);
    EXPECT_EQ(effects.at(4)["label"], "Clean");
    EXPECT_EQ(effects.at(6)["label"], "Preset 3");
    const Json pads = goxlr["rows"].at(2)["items"];
    // Twelve pads are offered although the reply lists just one, `TopLeft` in bank A, whose id
    // becomes `a_top_left`.
    ASSERT_EQ(pads.size(), 12u);
    EXPECT_EQ(pads.at(0)["id"], "goxlr_sample_a_top_left");
    // One item for each of the eleven channels under `volumes`, including those at 0.
    EXPECT_EQ(goxlr["rows"].at(3)["items"].size(), 11u);
    EXPECT_EQ(ids_of(goxlr["rows"].at(4)["items"]),
              (std::vector<std::string>{"goxlr_profile_streaming", "goxlr_profile_podcast"}));

    const Json voice = group(doc, "teamspeak");
    EXPECT_EQ(voice["note"], "");
    EXPECT_EQ(voice["rows"].at(0)["items"].at(0)["tile"]["style"]["badge"], "TEAMSPEAK");

    // A GoXLR Mini: no effects, so no effects row.
    Json mini = goxlr_full_device();
    // The copy keeps its sampler, levels and faders, so the effects row is the one that should go.
    mini["effects"] = nullptr;
    gx.on("POST /api/command", 200, goxlr_status(mini).dump());
    // The row count guards against a false match: by_id is also null for an empty list, as when
    // GoXLR isn't connected. More than one row shows that the group is filled and just the effects
    // are gone.
    const Json later = library_when([](const Json& d) {
        const Json rows = group(d, "goxlr")["rows"];
        return rows.size() > 1 && by_id(rows, "goxlr_effects").is_null();
    });
    EXPECT_EQ(ids_of(group(later, "goxlr")["rows"]),
              (std::vector<std::string>{"goxlr_mutes", "goxlr_sampler", "goxlr_volumes", "goxlr_profiles"}));
}
