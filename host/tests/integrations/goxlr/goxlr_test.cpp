// GoXLR Utility against a fake of its command API on 127.0.0.1: the status
// reader (a full GoXLR, a Mini, two devices), the check's texts and keys,
// the verbs' checks and command bodies, and refusals.
#include <gtest/gtest.h>

#include "integrations/goxlr/client.hpp"
#include "integrations/goxlr/keys.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/goxlr/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/run_async.hpp"
#include "support/state_probe.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// The tests register the fake's answers under this method and path. Status reads and device
// commands both post here, so one registered answer serves both, and a test tells the two apart
// only by the request's body.
const char* kCommand = "POST /api/command";

// Good and broken values are mixed on purpose: fader C has no mute state, D has no channel, Chat's
// level is past 255, hard_tune's flag is a text and bank C's flag is a number. Each must be read
// as a default, clamped or skipped without losing the rest of the device, so changing a value here
// moves the counts and indexes asserted in several tests.
Json full_mixer() {
    return Json::parse(R"({
      "fader_status": {"A": {"channel": "Mic", "mute_state": "MutedToX"}, "B": {"channel": "Music", "mute_state": "Unmuted"},
                       "C": {"channel": "Chat"}, "D": {"mute_state": "MutedToAll"}},
      "levels": {"volumes": {"Mic": 255, "Music": 0, "Game": 128, "Chat": 999}},
      "effects": {"active_preset": "Preset3", "is_enabled": true,
                  "preset_names": {"Preset1": "Clean", "Preset2": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
                  "current": {"robot": {"is_enabled": true}, "megaphone": {"is_enabled": false}, "hard_tune": {"is_enabled": "yes"}}},
      "sampler": {"banks": {"A": {"TopLeft": {"is_playing": true}, "BottomRight": {"is_playing": false}}, "C": {"TopRight": {"is_playing": 1}}}},
      "cough_button": {"state": "MutedToX"},
      "profile_name": "Streaming"
    })");
}

// Takes the mixers keyed by serial and adds the envelope the reader expects. The profile list lies
// beside the mixers, not inside a device, and its 5 must be skipped because it is not a text.
Json status_with(Json mixers) {
    return Json{{"Status", {{"mixers", std::move(mixers)}, {"files", {{"profiles", {"Streaming", "Podcast", 5}}}}}}};
}

// The effects member stays present but null, which the reader must take as a device without
// effects. The rest equals the full mixer, so a different result for a Mini can come only from
// that member.
Json mini() {
    Json m = full_mixer();
    m["effects"] = nullptr;
    return m;
}

Json goxlr_key(GoxlrHandle& h, std::string_view k) { return state_value(h.state, k); }

// One handle carries the settings, the status text and the published keys from step to step, so
// the order inside a test matters: check() reads the status that a later run() depends on. The
// fixture is built anew for each test, so a test starts with no settings.
class GoxlrTest : public testing::Test {
protected:
    GoxlrTest() : h(goxlr_new(state_handle_new())) {}
    // This changes only the settings. The tests call check() after it, because a verb is refused
    // as not connected until a status has been read.
    void point_at(uint16_t port) { h->settings.put_for_tests(goxlr::Settings{"127.0.0.1", port}); }
    // Blocks until the check has finished, so the next line can read the status text and the keys
    // without waiting.
    void check() { run_async(goxlr_check(h)); }
    VerbResult run(std::string id, Json settings) {
        return run_for_result(goxlr_run_verb(h, std::move(id), std::move(settings)));
    }
    FakeHttpApp app;
    std::shared_ptr<GoxlrHandle> h;
};

}  // namespace

TEST(GoxlrParse, FullDeviceAndFirstSerial) {
    // The Mini is given first but under the later serial, so picking the wrong device would also
    // lose the effects asserted below.
    auto st = goxlr_parse_status(status_with({{"S2", mini()}, {"S1", full_mixer()}}));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->serial, "S1");  // sorts first
    // MutedToX and MutedToAll both count as muted, and a missing mute state counts as not muted. A
    // fader without a channel keeps its place with an empty name, so A to D stay at indexes 0 to
    // 3.
    EXPECT_EQ(st->faders[0], (GoxlrFader{"A", "Mic", true}));
    EXPECT_EQ(st->faders[1], (GoxlrFader{"B", "Music", false}));
    EXPECT_EQ(st->faders[2], (GoxlrFader{"C", "Chat", false}));
    EXPECT_EQ(st->faders[3], (GoxlrFader{"D", "", true}));
    // Levels run from 0 to 255 and are scaled to 0 to 1: 255 gives 1.0, and Chat's 999 is held at
    // 1.0 as well. The order Mic, Game, Chat, Music is the reader's own, as a parsed JSON object
    // would give Chat, Game, Mic, Music.
    ASSERT_EQ(st->volumes.size(), 4u);  // in channel order
    EXPECT_EQ(st->volumes[0], (GoxlrVolume{"Mic", 1.0}));
    EXPECT_EQ(st->volumes[1].channel, "Game");
    EXPECT_EQ(st->volumes[3], (GoxlrVolume{"Music", 0.0}));
    EXPECT_EQ(st->volumes[2], (GoxlrVolume{"Chat", 1.0}));  // clamped
    ASSERT_TRUE(st->effects);
    EXPECT_EQ(st->effects->active_preset, 3);
    // The fixture's name has 26 letters and 10 digits, 36 characters, and is cut to 32.
    EXPECT_EQ(st->effects->preset_names[1].size(), 32u);
    EXPECT_TRUE(st->effects->fx);
    EXPECT_TRUE(st->effects->robot);
    EXPECT_FALSE(st->effects->hardtune);  // not the JSON value true
    ASSERT_EQ(st->samples.size(), 2u);
    EXPECT_EQ(st->samples[0], (GoxlrSample{"A", "TopLeft", true}));
    EXPECT_TRUE(st->cough_muted);
    EXPECT_EQ(st->profiles, (std::vector<std::string>{"Streaming", "Podcast"}));
}

TEST(GoxlrParse, ActivePresetAndNone) {
    // The number after "Preset" is parsed strictly, and whatever does not parse gives 0: no
    // digits, a minus sign, or a value that is not a text. A plus sign is accepted. Preset9 is
    // kept although the verbs take only 1 to 6, so the reader does not hold the number to that
    // range, yet 256 gives 0.
    for (auto [text, want] : std::vector<std::pair<Json, int>>{
             {"Preset3", 3}, {"Preset9", 9}, {"Preset", 0}, {"Preset-2", 0}, {"Preset+6", 6}, {"Preset256", 0}, {4, 0}}) {
        Json m = full_mixer();
        m["effects"]["active_preset"] = text;
        EXPECT_EQ(goxlr_parse_status(status_with({{"S", m}}))->effects->active_preset, want) << text;
    }
    // No device, a bare text and an object without "Status" each give an empty result instead of
    // an exception, so a caller has to test the result before using it.
    EXPECT_FALSE(goxlr_parse_status(Json{{"Status", {{"mixers", Json::object()}}}}));
    EXPECT_FALSE(goxlr_parse_status(Json("text")));
    EXPECT_FALSE(goxlr_parse_status(Json::object()));
}

TEST_F(GoxlrTest, CheckTextsAndKeys) {
    // Started before the first check, because the count at the end covers the whole test.
    LogCapture log;
    check();
    EXPECT_EQ(h->status.get(), "GoXLR is not set up.");
    // Nothing listens on this port, so the connection itself fails. The 404 further down must give
    // the same text, although there something did answer.
    point_at(closed_port());
    check();
    EXPECT_EQ(h->status.get(), "GoXLR Utility isn't answering. Open it on this PC.");
    point_at(app.port());
    app.on(kCommand, 404, "");
    check();
    EXPECT_EQ(h->status.get(), "GoXLR Utility isn't answering. Open it on this PC.");
    // A 200 whose body is not JSON means another program holds the port, so the text names the
    // port to look for instead of asking the user to open the utility.
    app.on(kCommand, 200, "<html>not json</html>");
    check();
    EXPECT_EQ(h->status.get(), "Something else answers at that address, not GoXLR Utility. Its port is 14564.");
    // The utility answers properly but lists no device. That is a status text of its own, and
    // goxlr.connected still reads false.
    app.on(kCommand, 200, R"({"Status":{"mixers":{}}})");
    check();
    EXPECT_EQ(h->status.get(), "GoXLR Utility is open, but no GoXLR is plugged in.");
    EXPECT_EQ(goxlr_key(*h, "goxlr.connected"), false);

    app.on(kCommand, 200, status_with({{"S1", full_mixer()}}).dump());
    check();
    EXPECT_EQ(h->status.get(), "Connected to GoXLR Utility.");
    // The request is the bare JSON string, quotes included, not an object.
    EXPECT_EQ(app.requests(kCommand).back().body, "\"GetStatus\"");
    EXPECT_EQ(goxlr_key(*h, "goxlr.fader.a.muted"), true);
    EXPECT_EQ(goxlr_key(*h, "goxlr.fader.b.channel"), "Music");
    // Each preset has its own key, and only the active one, 3 in the fixture, reads true.
    EXPECT_EQ(goxlr_key(*h, "goxlr.preset.3.on"), true);
    EXPECT_EQ(goxlr_key(*h, "goxlr.preset.1.on"), false);
    EXPECT_EQ(goxlr_key(*h, "goxlr.robot.on"), true);
    EXPECT_EQ(goxlr_key(*h, "goxlr.volume.mic"), 1.0);
    // The fixture has no level for System, so its key is missing, not 0, which would look like a
    // channel turned all the way down.
    EXPECT_EQ(goxlr_key(*h, "goxlr.volume.system"), "(absent)");
    EXPECT_EQ(goxlr_key(*h, "goxlr.sample.a.top_left.playing"), true);
    EXPECT_EQ(goxlr_key(*h, "goxlr.cough.muted"), true);
    EXPECT_EQ(goxlr_key(*h, "goxlr.profile"), "Streaming");
    // The six checks pass through five texts, since the 404 repeats the closed port's text. That
    // makes four moves from one text to the next, and a repeated text adds no line.
    EXPECT_EQ(log.matching("[goxlr]").size(), 4u);  // one per change
}

TEST_F(GoxlrTest, MiniPublishesNoEffectKeys) {
    point_at(app.port());
    app.on(kCommand, 200, status_with({{"M", mini()}}).dump());
    check();
    EXPECT_EQ(goxlr_key(*h, "goxlr.connected"), true);
    EXPECT_EQ(goxlr_key(*h, "goxlr.fx.on"), "(absent)");
    EXPECT_EQ(goxlr_key(*h, "goxlr.preset.1.on"), "(absent)");
    // Both settings are ones a full GoXLR accepts. The refusal comes from the status the check
    // stored, so it needs that check to have run first.
    EXPECT_EQ(run("goxlr.effect", {{"effect", "robot"}}).error().display(), "A GoXLR Mini has no effects.");
    EXPECT_EQ(run("goxlr.preset", {{"preset", 2}}).error().display(), "A GoXLR Mini has no effect presets.");
}

TEST(GoxlrVerb, Checks) {
    struct Case {
        const char* id;
        Json settings;
        std::optional<std::string> want;
    };
    // The check sees the settings alone, without a device. Fader letters are trimmed but case
    // counts, so " B " passes and "a" does not. A "do" that is not a text is treated as missing,
    // which is why 7 passes, but a sample has no default and must say play or stop. A preset may
    // be the text "4" or a whole number, not 4.0.
    const Case cases[] = {
        {"goxlr.mute", {{"fader", "a"}}, "choose fader A, B, C or D"},
        {"goxlr.mute", {{"fader", " B "}}, std::nullopt},
        {"goxlr.mute", {{"fader", "B"}, {"do", "maybe"}}, "it turns on, off, or toggles"},
        {"goxlr.cough", {{"do", 7}}, std::nullopt},
        {"goxlr.effect", {{"effect", "echo"}}, "choose the effect"},
        {"goxlr.preset", {{"preset", "4"}}, std::nullopt},
        {"goxlr.preset", {{"preset", 4.0}}, "choose preset 1 to 6"},
        {"goxlr.preset", {{"preset", 7}}, "choose preset 1 to 6"},
        {"goxlr.sample", {{"bank", "A"}, {"button", "TopLeft"}}, "a sample plays or stops"},
        {"goxlr.sample", {{"bank", "D"}, {"button", "TopLeft"}, {"do", "play"}}, "choose the sampler bank and button"},
        {"goxlr.volume", {{"channel", "mic"}}, "choose the channel"},
        {"goxlr.volume", {{"channel", "LineOut"}}, std::nullopt},
        {"goxlr.profile", {{"profile", ""}}, "choose the profile"},
        {"goxlr.profile", {{"profile", std::string(129, 'p')}}, "choose the profile"},
        {"goxlr.fader", Json::object(), "'goxlr.fader' is not one of GoXLR's actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(goxlr_verb_check(c.id, c.settings), c.want) << c.id << c.settings.dump();
}

TEST(GoxlrVerb, CommandBodies) {
    // A verb without "do" toggles, so its body depends on this status: fader A, the cough button
    // and the robot are on and get switched off, while fader B and the megaphone are off and get
    // switched on.
    GoxlrStatus st = *goxlr_parse_status(status_with({{"S1", full_mixer()}}));
    struct Case {
        const char* id;
        Json settings;
        Json want;
    };
    // The words mute and on mean the same, as do unmute and off, so "unmute" on fx sends false. A
    // position is clamped to 0 to 1 and scaled to 255 with rounding: 0.5 gives 127.5 and so 128,
    // 1.7 gives 255, -3 gives 0, and a missing position also gives 0. Spaces around a fader letter
    // or the preset's plus sign do not reach the body.
    const Case cases[] = {
        {"goxlr.mute", {{"fader", "A"}}, {{"SetFaderMuteState", {"A", "Unmuted"}}}},
        {"goxlr.mute", {{"fader", " B "}}, {{"SetFaderMuteState", {"B", "MutedToX"}}}},
        {"goxlr.mute", {{"fader", "A"}, {"do", "mute"}}, {{"SetFaderMuteState", {"A", "MutedToX"}}}},
        {"goxlr.cough", {{"do", "off"}}, {{"SetCoughMuteState", "Unmuted"}}},
        {"goxlr.cough", Json::object(), {{"SetCoughMuteState", "Unmuted"}}},
        {"goxlr.effect", {{"effect", "robot"}}, {{"SetRobotEnabled", false}}},
        {"goxlr.effect", {{"effect", "hardtune"}, {"do", "on"}}, {{"SetHardTuneEnabled", true}}},
        {"goxlr.effect", {{"effect", "megaphone"}}, {{"SetMegaphoneEnabled", true}}},
        {"goxlr.effect", {{"effect", "fx"}, {"do", "unmute"}}, {{"SetFXEnabled", false}}},
        {"goxlr.preset", {{"preset", "+4"}}, {{"SetActiveEffectPreset", "Preset4"}}},
        {"goxlr.sample", {{"bank", "B"}, {"button", "TopRight"}, {"do", "stop"}}, {{"StopSamplePlayback", {"B", "TopRight"}}}},
        {"goxlr.sample", {{"bank", "B"}, {"button", "TopRight"}, {"do", "play"}}, {{"PlayNextSample", {"B", "TopRight"}}}},
        {"goxlr.volume", {{"channel", "Mic"}, {"pos", 0.5}}, {{"SetVolume", {"Mic", 128}}}},
        {"goxlr.volume", {{"channel", "Mic"}, {"pos", 1.7}}, {{"SetVolume", {"Mic", 255}}}},
        {"goxlr.volume", {{"channel", "Mic"}, {"pos", -3}}, {{"SetVolume", {"Mic", 0}}}},
        {"goxlr.volume", {{"channel", "Mic"}}, {{"SetVolume", {"Mic", 0}}}},
        {"goxlr.profile", {{"profile", "Podcast"}}, {{"LoadProfile", {"Podcast", true}}}},
    };
    for (const Case& c : cases) {
        auto got = goxlr_verb_command(c.id, c.settings, st);
        ASSERT_TRUE(got) << c.id << c.settings.dump();
        EXPECT_EQ(*got, c.want) << c.id << c.settings.dump();
    }
    // A profile is loaded by its whole name: " Podcast " is another file than "Podcast".
    EXPECT_FALSE(goxlr_verb_command("goxlr.profile", {{"profile", " Podcast "}}, st));
    // Sixty characters pass the settings check, so the refusal comes from the device's own profile
    // list. The message cuts the name to 48.
    auto missing = goxlr_verb_command("goxlr.profile", {{"profile", std::string(60, 'q')}}, st);
    EXPECT_EQ(missing.error().message(), "Your GoXLR has no profile named " + std::string(48, 'q') +
                                             " now. Pick another in Morvik Deck on your PC.");
}

TEST_F(GoxlrTest, VerbSendsRefusalsAndFollowsWithACheck) {
    // No settings and no status exist yet, so the verb is refused before the fake is even pointed
    // at.
    EXPECT_EQ(run("goxlr.cough", Json::object()).error().display(), "GoXLR Utility is not connected");
    point_at(app.port());
    app.on(kCommand, 200, status_with({{"S1", full_mixer()}}).dump());
    check();
    // Drops the check's own request, so that index 0 below is the command.
    app.clear_requests();
    EXPECT_TRUE(run("goxlr.volume", {{"channel", "Mic"}, {"pos", 0.5}}));
    auto seen = app.requests(kCommand);
    ASSERT_EQ(seen.size(), 2u);  // the command, then a status check
    // The command is wrapped with the serial taken from the last status, which tells the utility
    // which device is meant.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"Command", {"S1", {{"SetVolume", {"Mic", 128}}}}}}));
    EXPECT_EQ(seen[1].body, "\"GetStatus\"");

    LogCapture log;
    // The HTTP status is 200, yet a text under "Error" still counts as a refusal. The user sees
    // only a general sentence, and the utility's own words go to the log.
    app.on(kCommand, 200, R"({"Error":"bad fader\u0007"})");
    EXPECT_EQ(run("goxlr.cough", Json::object()).error().display(), "GoXLR Utility refused it");
    ASSERT_EQ(log.matching("[goxlr] goxlr.cough refused: bad fader").size(), 1u);
    app.on(kCommand, 404, "");
    EXPECT_EQ(run("goxlr.cough", Json::object()).error().display(), "GoXLR Utility answered 404");
    // An answer without a text "Error" succeeds, even when the check after it fails.
    app.on(kCommand, 200, R"("Ok")");
    EXPECT_TRUE(run("goxlr.cough", Json::object()));
}

// Profiles are loaded by name: the status keeps each whole, so of two long
// names sharing their first 64 characters each loads its own profile; the
// key shows the current one's first 64 characters.
TEST_F(GoxlrTest, LongProfileNamesAreShownCutAndLoadedWhole) {
    // The head has 8 + 70 = 78 characters, more than the 64 the key shows, so both names look
    // alike there. With their endings they have 84 and 85, short enough for the profile verb to
    // accept.
    const std::string head = "Profile " + std::string(70, 'p');
    const std::string first = head + " first";
    const std::string second = head + " second";
    point_at(app.port());
    Json mixer = full_mixer();
    mixer["profile_name"] = first;
    Json status = status_with({{"S1", mixer}});
    // The verb loads only a profile the status lists, so both long names have to be put in the
    // list.
    status["Status"]["files"]["profiles"] = {first, second};
    app.on(kCommand, 200, status.dump());
    check();
    EXPECT_EQ(goxlr_key(*h, "goxlr.profile"), head.substr(0, 64));
    app.clear_requests();
    EXPECT_TRUE(run("goxlr.profile", {{"profile", second}}));
    auto seen = app.requests(kCommand);
    ASSERT_FALSE(seen.empty());
    // The first profile is the current one and its key reads the same as the second's would, so
    // only the full name in this body shows that the right one is loaded.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"Command", {"S1", {{"LoadProfile", {second, true}}}}}}));
}
