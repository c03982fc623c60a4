#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/mcu/keys.hpp"
#include "integrations/mcu/protocol.hpp"
#include "integrations/mcu/settings.hpp"
#include "integrations/mcu/verbs.hpp"
#include "support/eventually.hpp"
#include "support/state_probe.hpp"
#include "support/fake_midi_ports.hpp"
#include "support/held_data_folder.hpp"
#include "support/log_capture.hpp"
#include "support/race_points.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using test::state_value;

const Bytes kQuery = {0xF0, 0, 0, 0x66, 0x14, 0x01, 'X', 'Y', 'Z', 'M', 'K', 'K', '1'};

TEST(McuParse, SysexAnswersAndOnline) {
    McuSurface s;
    auto q = mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x14, 0x00, 0xF7});
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].size(), 18u);
    EXPECT_EQ(Bytes(q[0].begin(), q[0].begin() + 13), kQuery);
    EXPECT_EQ(q[0].back(), 0xF7);
    EXPECT_EQ(q[0], mcu_host_query());
    EXPECT_FALSE(s.online);  // a device query leaves it

    // A host connection reply: a short one is confirmed with our serial,
    // a long one with its first 7 bytes.
    auto short_reply = mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x10, 0x02, 'A', 'B', 0xF7});
    ASSERT_EQ(short_reply.size(), 1u);
    EXPECT_EQ(short_reply[0], (Bytes{0xF0, 0, 0, 0x66, 0x14, 0x03, 'X', 'Y', 'Z', 'M', 'K', 'K', '1', 0xF7}));
    EXPECT_TRUE(s.online);
    auto long_reply = mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x15, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xF7});
    ASSERT_EQ(long_reply.size(), 1u);
    EXPECT_EQ(long_reply[0], (Bytes{0xF0, 0, 0, 0x66, 0x14, 0x03, 1, 2, 3, 4, 5, 6, 7, 0xF7}));
    // Serial bytes with the top bit set keep seven bits: one of them sent
    // back whole (an F7 above all) would end or break the answer.
    auto high_reply =
        mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x14, 0x02, 0x80, 0xF7, 0xFF, 'A', 0x90, 0x7F, 0xC3, 0xF7});
    ASSERT_EQ(high_reply.size(), 1u);
    EXPECT_EQ(high_reply[0], (Bytes{0xF0, 0, 0, 0x66, 0x14, 0x03, 0x00, 0x77, 0x7F, 'A', 0x10, 0x7F, 0x43, 0xF7}));

    auto version = mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x14, 0x13, 0xF7});
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0], (Bytes{0xF0, 0, 0, 0x66, 0x14, 0x14, 'V', '3', '.', '0', '0', 0xF7}));

    mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x14, 0x0F, 0xF7});
    EXPECT_FALSE(s.online);
    // Another unit's SysEx is ignored, device query or not.
    EXPECT_TRUE(mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x12, 0x00, 0xF7}).empty());

    // Display text past cell 111 is dropped; an empty payload changes nothing.
    mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x14, 0x12, 110, 'a', 'b', 'c', 'd', 0xF7});
    EXPECT_EQ(s.display[110], 'a');
    EXPECT_EQ(s.display[111], 'b');
    EXPECT_TRUE(s.online);
    s.online = false;
    mcu_midi_in(s, Bytes{0xF0, 0, 0, 0x66, 0x14, 0x12, 0xF7});
    EXPECT_FALSE(s.online);
}

TEST(McuParse, MetersFadersAndLights) {
    McuSurface s;
    const auto now = std::chrono::steady_clock::now();
    mcu_midi_in(s, Bytes{0xD0, 0x2C}, now);
    EXPECT_DOUBLE_EQ(s.meters[2].level, 1.0);
    mcu_midi_in(s, Bytes{0xD0, 0x16}, now);
    EXPECT_DOUBLE_EQ(s.meters[1].level, 0.5);
    mcu_midi_in(s, Bytes{0xD0, 0x2D}, now);
    EXPECT_DOUBLE_EQ(s.meters[2].level, 1.0);
    s.online = false;
    mcu_midi_in(s, Bytes{0xD0, 0x3E}, now);
    EXPECT_FALSE(s.meters[3].set_at);
    EXPECT_TRUE(s.online);

    mcu_midi_in(s, Bytes{0xE8, 0x7F, 0x7F});
    EXPECT_EQ(s.faders[8], 1.0);
    mcu_midi_in(s, Bytes{0xE0, 0x00, 0x40});
    EXPECT_NEAR(*s.faders[0], 8192.0 / 16383.0, 1e-12);
    mcu_midi_in(s, Bytes{0xE9, 0x7F, 0x7F});
    EXPECT_FALSE(s.faders[1]);

    mcu_midi_in(s, Bytes{0x90, 0x5E, 0x01});
    EXPECT_TRUE(s.lights[0x5E]);
    mcu_midi_in(s, Bytes{0x90, 0x5E, 0x00});
    EXPECT_FALSE(s.lights[0x5E]);
    mcu_midi_in(s, Bytes{0x91, 0x5E, 0x7F});  // another channel
    EXPECT_FALSE(s.lights[0x5E]);
}

TEST(McuButtons, NotesStripsAndFaders) {
    struct Case {
        const char* settings;
        std::optional<uint8_t> note;
    };
    const Case cases[] = {
        {R"({"button":"mute","ch":3})", 0x12},     {R"({"button":"mute","ch":"4"})", 0x13},
        {R"({"button":"mute","ch":"+4"})", 0x13},   {R"({"button":"mute","ch":"4.0"})", std::nullopt},
        {R"({"button":"mute","ch":9})", std::nullopt}, {R"({"button":"mute","ch":0})", std::nullopt},
        {R"({"button":"mute"})", std::nullopt},     {R"({"button":"rec","ch":8})", 0x07},
        {R"({"button":"select","ch":1})", 0x18},    {R"({"button":"play","ch":"x"})", 0x5E},
        {R"({"button":"undo"})", 0x51},             {R"({"button":"Play"})", std::nullopt},
        {R"({"button":"solo","ch":"99999999999999999999999"})", std::nullopt},
    };
    for (const Case& c : cases) {
        Json s = Json::parse(c.settings);
        EXPECT_EQ(mcu_button_note(json_str(s, "button"), mcu_strip_param(s)), c.note) << c.settings;
        EXPECT_EQ(mcu_verb_check("mcu.button", s).has_value(), !c.note) << c.settings;
    }
    EXPECT_EQ(mcu_verb_check("mcu.button", Json::object()),
              "choose the button (and its strip, 1 to 8, for mute, solo, arm and select)");
    EXPECT_EQ(mcu_verb_check("mcu.fader", Json{{"ch", "master"}}), std::nullopt);
    EXPECT_EQ(mcu_verb_check("mcu.fader", Json{{"ch", 9}}), "choose the strip, 1 to 8, or the master");
    EXPECT_EQ(mcu_verb_check("mcu.fader", Json{{"ch", -1}}), "choose the strip, 1 to 8, or the master");
    EXPECT_EQ(mcu_verb_check("mcu.jog", Json{}), "'mcu.jog' is not one of Mackie Control's actions here");

    EXPECT_EQ(mcu_fader_message(0, 0.5), (std::array<uint8_t, 3>{0xE0, 0x00, 0x40}));
    EXPECT_EQ(mcu_fader_message(8, 1.5), (std::array<uint8_t, 3>{0xE8, 0x7F, 0x7F}));
    EXPECT_EQ(mcu_fader_message(0, -3), (std::array<uint8_t, 3>{0xE0, 0x00, 0x00}));
}

TEST(McuKeys, CellsMetersAndFaders) {
    McuSurface s;
    const char vox[] = "  Vox  ";
    std::copy(vox, vox + 7, s.display.begin() + 7);
    s.display[56] = 'a';
    s.display[57] = 0x07;
    s.display[58] = 'b';
    EXPECT_EQ(mcu_lcd_cell(s, 1, false), "Vox");
    EXPECT_EQ(mcu_lcd_cell(s, 0, false), "");
    EXPECT_EQ(mcu_lcd_cell(s, 0, true), "a b");

    const auto t0 = std::chrono::steady_clock::now();
    McuMeter m{1.0, t0};
    EXPECT_DOUBLE_EQ(mcu_meter_level(m, t0 + 90ms), 1.0);
    EXPECT_NEAR(mcu_meter_level(m, t0 + 800ms), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(mcu_meter_level(m, t0 + 1500ms), 0.0);
    EXPECT_DOUBLE_EQ(mcu_meter_level(McuMeter{}, t0), 0.0);

    auto state = state_handle_new();
    s.faders[0] = 0.12345;
    s.meters[0] = McuMeter{1.0, t0};
    s.lights[0x10 + 2] = true;
    s.lights[0x5D] = true;
    s.online = true;
    mcu_publish(*state, s, t0 + 805ms);
    EXPECT_EQ(state_value(state, "mcu.online"), true);
    EXPECT_EQ(state_value(state, "mcu.ch.1.fader"), 0.123);
    EXPECT_TRUE(state_value(state, "mcu.ch.2.fader").is_null());
    EXPECT_TRUE(state_value(state, "mcu.ch.1.name").is_null());
    EXPECT_EQ(state_value(state, "mcu.ch.2.name"), "Vox");
    EXPECT_EQ(state_value(state, "mcu.ch.1.value"), "a b");
    EXPECT_EQ(state_value(state, "mcu.ch.1.meter"), 0.5);
    EXPECT_EQ(state_value(state, "mcu.ch.3.mute"), true);
    EXPECT_EQ(state_value(state, "mcu.led.stop"), true);
    EXPECT_EQ(state_value(state, "mcu.led.play"), false);
    EXPECT_TRUE(state_value(state, "mcu.master.fader").is_null());
}

TEST(McuQueue, AnswersOfOneKindReplaceEachOtherAndTheCapDropsTheOldest) {
    McuQueue<Bytes> q;
    const auto same = [](const Bytes& a, const Bytes& b) { return a[0] == b[0]; };
    for (uint8_t i = 0; i < 100; ++i) q.push(Bytes{1, i}, same, 3);
    q.push(Bytes{2, 0}, same, 3);
    q.push(Bytes{1, 200}, same, 3);
    // One of kind 1 (the newest), after the one of kind 2.
    EXPECT_EQ(q.items, (std::deque<Bytes>{{2, 0}, {1, 200}}));
    q.push(Bytes{3, 0}, same, 3);
    q.push(Bytes{4, 0}, same, 3);
    EXPECT_EQ(q.items, (std::deque<Bytes>{{1, 200}, {3, 0}, {4, 0}}));
}

struct McuRig : ::testing::Test {
    TempDir dir;
    std::shared_ptr<test::FakeMidiPorts> ports = std::make_shared<test::FakeMidiPorts>();
    StateHandle state = state_handle_new();
    McuPtr h = mcu_new(state, ports);
    ~McuRig() override { (void)mcu_forget(*h); }

    std::filesystem::path file() { return dir.path() / "mackie.json"; }
    void start(std::string to, std::string from) {
        ports->set_outputs({"loopMIDI to", "other"});
        ports->set_inputs({"loopMIDI from"});
        mcu_load(*h, file());
        h->settings.set(mcu::Settings{std::move(to), std::move(from)});
        mcu_start(h);
    }
    std::string status() { return h->status.copy(); }
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        for (auto& s : ports->sent()) out.push_back(s.bytes);
        return out;
    }
    bool sent_count(size_t n) {
        return test::eventually([&] { return ports->sent().size() >= n; });
    }
};

TEST_F(McuRig, BothPortsOpenTheLinkAndSendTheQueryAtOnce) {
    LogCapture logs;
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(sent_count(1));
    EXPECT_EQ(sent()[0], mcu_host_query());
    EXPECT_EQ(status(), "Ready on loopMIDI to. Add a Mackie Control surface on it in your DAW.");
    EXPECT_EQ(logs.matching("[mcu] Ready on loopMIDI to.").size(), 1u);

    // The DAW asks who we are: the answer leaves through the link.
    ASSERT_TRUE(ports->feed("loopMIDI from", {0xF0, 0, 0, 0x66, 0x14, 0x00, 0xF7}));
    ASSERT_TRUE(sent_count(2));
    EXPECT_EQ(sent()[1], mcu_host_query());

    // The DAW's display, fader and meter come out as keys within a tick.
    Bytes text = {0xF0, 0, 0, 0x66, 0x14, 0x12, 0};
    for (char c : std::string("Drums  Bass")) text.push_back(c);
    text.push_back(0xF7);
    ASSERT_TRUE(ports->feed("loopMIDI from", text));
    ASSERT_TRUE(ports->feed("loopMIDI from", {0xE1, 0x00, 0x40}));
    ASSERT_TRUE(ports->feed("loopMIDI from", {0xD0, 0x0C}));
    ASSERT_TRUE(test::eventually([&] { return state_value(state, "mcu.ch.2.name") == "Bass"; }));
    EXPECT_EQ(state_value(state, "mcu.ch.1.name"), "Drums");
    EXPECT_EQ(state_value(state, "mcu.online"), true);
    EXPECT_EQ(state_value(state, "mcu.ch.2.fader"), 0.5);
    // The meter decays to 0 within 1.5 s of the DAW's last message.
    ASSERT_TRUE(test::eventually([&] { return state_value(state, "mcu.ch.1.meter") == 0.0; }, 10s));
}

TEST_F(McuRig, AQueryBurstIsAnsweredOncePerHundredMilliseconds) {
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(sent_count(1));  // the host's own query
    const Bytes device_query = {0xF0, 0, 0, 0x66, 0x14, 0x00, 0xF7};
    const Bytes version_request = {0xF0, 0, 0, 0x66, 0x14, 0x13, 0xF7};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(ports->feed("loopMIDI from", device_query));
        ASSERT_TRUE(ports->feed("loopMIDI from", version_request));
    }
    const auto fed = std::chrono::steady_clock::now() - t0;
    std::this_thread::sleep_for(100ms);  // what is left waiting goes out
    const size_t answers = sent().size() - 1;
    // Each kind once at the start of every 100 ms, and once more at the end.
    EXPECT_LE(answers, 2 * (static_cast<size_t>(fed / 100ms) + 2));
    auto all = sent();
    EXPECT_GE(std::count(all.begin() + 1, all.end(), mcu_host_query()), 1);
    const Bytes version = {0xF0, 0, 0, 0x66, 0x14, 0x14, 'V', '3', '.', '0', '0', 0xF7};
    EXPECT_GE(std::count(all.begin() + 1, all.end(), version), 1);

    // A query after the burst is answered again.
    std::this_thread::sleep_for(100ms);
    const size_t before = sent().size();
    ASSERT_TRUE(ports->feed("loopMIDI from", device_query));
    ASSERT_TRUE(sent_count(before + 1));
    EXPECT_EQ(sent().back(), mcu_host_query());
}

TEST_F(McuRig, PortStatusTexts) {
    start("loopMIDI to", "missing");
    ASSERT_TRUE(test::eventually([&] { return status().starts_with("One of"); }));
    EXPECT_EQ(status(), "One of the ports isn't there. Check them in Morvik Deck's Mackie Control setup.");

    // Only an output: nothing to hear, but messages still go out.
    ASSERT_TRUE(mcu_ports_set(*h, mcu::Settings{"loopMIDI to", ""}));
    ASSERT_TRUE(test::eventually([&] { return status().starts_with("Choose"); }));
    EXPECT_EQ(status(), "Choose the two ports Morvik Deck talks to your DAW on.");
    ASSERT_TRUE(test::eventually([&] { return mcu_run_verb(*h, "mcu.button", Json{{"button", "play"}}).has_value(); }));
    ASSERT_TRUE(sent_count(2));
    EXPECT_EQ(sent()[0], (Bytes{0x90, 0x5E, 0x7F}));
    EXPECT_EQ(sent()[1], (Bytes{0x90, 0x5E, 0x00}));
    EXPECT_EQ(*read_file(file()), "{\n  \"to_daw\": \"loopMIDI to\",\n  \"from_daw\": \"\"\n}");

    // A name past 128 characters changes nothing.
    auto bad = mackie_set(*h, Json{{"to_daw", std::string(129, 'x')}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "that isn't a port name");
    EXPECT_EQ(*read_file(file()), "{\n  \"to_daw\": \"loopMIDI to\",\n  \"from_daw\": \"\"\n}");
}

TEST_F(McuRig, FaderMovesTouchOnceAndReleaseAfterThreeHundredMs) {
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(sent_count(1));  // the query
    ASSERT_TRUE(mcu_run_verb(*h, "mcu.fader", Json{{"ch", 1}, {"pos", 0.5}}));
    const auto moved = std::chrono::steady_clock::now();
    ASSERT_TRUE(mcu_run_verb(*h, "mcu.fader", Json{{"ch", 1}, {"pos", 0.25}}));
    ASSERT_TRUE(sent_count(5));
    const auto released = std::chrono::steady_clock::now();
    auto all = sent();
    EXPECT_EQ(all[1], (Bytes{0x90, 0x68, 0x7F}));
    EXPECT_EQ(all[2], (Bytes{0xE0, 0x00, 0x40}));
    EXPECT_EQ(all[3], (Bytes{0xE0, 0x00, 0x20}));  // no second touch
    EXPECT_EQ(all[4], (Bytes{0x90, 0x68, 0x00}));
    EXPECT_GE(released - moved, 300ms);
    EXPECT_EQ(state_value(state, "mcu.ch.1.fader"), 0.25);  // the mirror follows at once

    // Master above 1: the top, with the master's touch note.
    ASSERT_TRUE(mcu_run_verb(*h, "mcu.fader", Json{{"ch", "master"}, {"pos", 1.5}}));
    ASSERT_TRUE(sent_count(7));
    EXPECT_EQ(sent()[5], (Bytes{0x90, 0x70, 0x7F}));
    EXPECT_EQ(sent()[6], (Bytes{0xE8, 0x7F, 0x7F}));
}

TEST_F(McuRig, EchoesOfATouchedFaderDoNotMoveTheMirror) {
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(test::eventually([&] { return status().starts_with("Ready"); }));
    ASSERT_TRUE(mcu_run_verb(*h, "mcu.fader", Json{{"ch", 2}, {"pos", 0.0}}));
    ASSERT_TRUE(ports->feed("loopMIDI from", {0xE1, 0x7F, 0x7F}));
    ASSERT_TRUE(ports->feed("loopMIDI from", {0xE2, 0x7F, 0x7F}));
    auto s = h->surface.copy();
    EXPECT_EQ(s.faders[1], 0.0);
    EXPECT_EQ(s.faders[2], 1.0);
}

TEST_F(McuRig, VerbsFailWithoutALinkOrAnOutput) {
    auto not_started = mcu_run_verb(*h, "mcu.button", Json{{"button", "play"}});
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().display(), "Mackie Control is not started");
    EXPECT_TRUE(ports->sent().empty());

    start("gone", "loopMIDI from");
    ASSERT_TRUE(test::eventually([&] { return status().starts_with("One of"); }));
    auto no_output = mcu_run_verb(*h, "mcu.fader", Json{{"ch", 1}, {"pos", 0.5}});
    ASSERT_FALSE(no_output);
    // Not a message the surface shows: it shows the online or offline text.
    EXPECT_EQ(no_output.error().cause(), VerbError::Cause::System);
}

TEST_F(McuRig, ForgetResetsKeysAndDeletesTheFile) {
    ASSERT_TRUE(write_whole_file(file(), R"({"to_daw":"loopMIDI to","from_daw":"loopMIDI from"})"));
    ports->set_outputs({"loopMIDI to"});
    ports->set_inputs({"loopMIDI from"});
    mcu_load(*h, file());
    EXPECT_EQ(h->settings.copy().to_daw, "loopMIDI to");
    mcu_start(h);
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("loopMIDI from"); }));
    ASSERT_TRUE(ports->feed("loopMIDI from", {0x90, 0x10, 0x7F}));
    ASSERT_TRUE(test::eventually([&] { return state_value(state, "mcu.ch.1.mute") == true; }));
    ASSERT_TRUE(mcu_forget(*h));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(state_value(state, "mcu.ch.1.mute"), false);
    EXPECT_EQ(state_value(state, "mcu.online"), false);
    EXPECT_EQ(status(), "Mackie Control is not set up.");
    ASSERT_TRUE(test::eventually([&] { return !ports->input_open("loopMIDI from"); }));
    // Forgetting again, with no file, is fine.
    EXPECT_TRUE(mcu_forget(*h));
}

// The ports chosen, kept in a file the user moved into a sync folder and
// linked back: the forget ends them through the link, which stays, and the
// next read finds none chosen; a link that leads nowhere is left as it is.
TEST_F(McuRig, AForgetThroughALinkKeepsTheLinkAndForgetsThePorts) {
    const std::filesystem::path kept = dir.path() / "sync" / "mackie.json";
    std::filesystem::create_directories(kept.parent_path());
    ASSERT_TRUE(write_whole_file(kept, R"({"to_daw":"loopMIDI to","from_daw":"loopMIDI from"})"));
    std::filesystem::create_symlink(kept, file());
    mcu_load(*h, file());
    EXPECT_EQ(h->settings.copy().to_daw, "loopMIDI to");
    ASSERT_TRUE(mcu_forget(*h));
    EXPECT_EQ(std::filesystem::read_symlink(file()), kept);
    auto again = mcu_settings_read(file());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_daw, "");
    EXPECT_EQ(again->from_daw, "");

    std::filesystem::remove(kept);
    EXPECT_TRUE(mcu_forget(*h));
    EXPECT_EQ(std::filesystem::read_symlink(file()), kept);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// A data folder moved while the host runs: a forget says why it could not
// delete, and never deletes the file of the folder now at its path.
TEST_F(McuRig, AForgetNeverDeletesInAFolderThatTookTheDataFoldersPlace) {
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directories(data);
    test::HeldDataFolder held(data);
    mcu_load(*h, data / "mackie.json");
    std::filesystem::rename(data, dir.path() / "data.moved");
    std::filesystem::create_directories(data);
    std::ofstream(data / "mackie.json") << "theirs";
    auto forgot = mcu_forget(*h);
    ASSERT_FALSE(forgot);
    EXPECT_NE(forgot.error().message().find(data_folder_moved_error().message()), std::string::npos)
        << forgot.error().message();
    EXPECT_EQ(read_file(data / "mackie.json").value_or(""), "theirs");
}

// A forget while the watcher's pass holds its copy of the surface: the
// pass's older keys must not come back over the forget's fresh ones.
TEST_F(McuRig, AForgetDuringAKeyPassKeepsTheFreshKeys) {
    MORVIK_NEED_RACE_POINTS();
    test::RacePointsReleased released;
    auto& points = test::RacePoints::get();
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("loopMIDI from"); }));
    ASSERT_TRUE(ports->feed("loopMIDI from", {0x90, 0x10, 0x7F}));
    ASSERT_TRUE(test::eventually([&] { return state_value(state, "mcu.ch.1.mute") == true; }));
    points.hold("mcu.tick.copied", 1);
    ASSERT_TRUE(points.wait_held("mcu.tick.copied"));
    ASSERT_TRUE(mcu_forget(*h));
    EXPECT_EQ(state_value(state, "mcu.ch.1.mute"), false);
    points.release("mcu.tick.copied");
    EXPECT_FALSE(test::eventually([&] { return state_value(state, "mcu.ch.1.mute") == true; }, 300ms));
}

// The DAW's input that arrives while the forgotten link is still closing
// belongs to the old link: it must not land in the mirror that a link
// started later publishes.
TEST_F(McuRig, InputWhileAForgottenLinkClosesChangesNothing) {
    MORVIK_NEED_RACE_POINTS();
    test::RacePointsReleased released;
    auto& points = test::RacePoints::get();
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("loopMIDI from"); }));
    points.hold("mcu.link.closing", 1);
    ASSERT_TRUE(mcu_forget(*h));
    EXPECT_TRUE(points.wait_held("mcu.link.closing"));
    EXPECT_TRUE(ports->feed("loopMIDI from", {0x90, 0x10, 0x7F}));
    EXPECT_TRUE(ports->feed("loopMIDI from", {0xE1, 0x00, 0x40}));
    points.release("mcu.link.closing");
    ASSERT_TRUE(test::eventually([&] { return !ports->input_open("loopMIDI from"); }));
    const McuSurface s = h->surface.copy();
    EXPECT_FALSE(s.lights[0x10]);
    EXPECT_FALSE(s.faders[1].has_value());
}

// At the link's real pace: a DAW whose ports are not there is looked for
// after 1 s, then 2 s more (a look each second would cost the MIDI server a
// client each time), and is joined at a later look once its ports come.
TEST_F(McuRig, AnAbsentDawIsLookedForLessAndLessOften) {
    mcu_load(*h, file());
    h->settings.set(mcu::Settings{"DAW in", "DAW out"});
    mcu_start(h);
    std::this_thread::sleep_for(3500ms);
    const auto looks = ports->output_listings();
    ASSERT_GE(looks.size(), 1u);
    EXPECT_LE(looks.size(), 3u);  // at 0, 1 and 3 s
    const std::vector<std::chrono::milliseconds> waits = {1000ms, 2000ms};
    for (size_t i = 1; i < looks.size() && i <= waits.size(); ++i)
        EXPECT_GE(looks[i] - looks[i - 1], waits[i - 1] - 20ms) << "look " << i;

    ports->set_outputs({"DAW in"});
    ports->set_inputs({"DAW out"});
    ASSERT_TRUE(test::eventually([&] { return ports->sent().size() >= 1; }, 20s));
    EXPECT_EQ(sent()[0], mcu_host_query());
}

// The host's end stops the link: both connections close, its threads are
// joined, and no start brings it back.
TEST_F(McuRig, AStoppedLinkClosesItsPortsAndStaysStopped) {
    start("loopMIDI to", "loopMIDI from");
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("loopMIDI from"); }));
    mcu_stop(*h);
    EXPECT_FALSE(ports->input_open("loopMIDI from"));
    EXPECT_TRUE(h->threads.empty());
    mcu_start(h);
    EXPECT_EQ(h->link.copy(), nullptr);
    EXPECT_FALSE(ports->feed("loopMIDI from", {0x90, 0x10, 0x7F}));
}

}  // namespace
}  // namespace morvik
