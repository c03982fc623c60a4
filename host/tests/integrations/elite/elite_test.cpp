/*
 * Checks the Elite Dangerous integration in two directions: the game's Status.json parsed into
 * deck state keys, and a control's name turned into key presses through the game's own bindings
 * file. The first tests feed the parsers text directly, and later ones run the press verb and the
 * polling task against temporary folders. Presses go through a rig whose keyboard and windows are
 * fakes, so no real key is pressed and the window in front is chosen by the test. Both file
 * readers get a FIFO, an oversized file and one of exactly the limit, because a read that blocks
 * or takes in too much would hold up the host.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "integrations/elite/bindings.hpp"
#include "integrations/elite/client.hpp"
#include "integrations/elite/keys.hpp"
#include "integrations/elite/verbs.hpp"
#include "pc/system.hpp"
#include "platform/process_info.hpp"
#include "router/action_text.hpp"
#include "router/verb_table.hpp"
#include "support/deck_rig.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"
#include "support/fake_desktop.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/task_runner.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// A key listed twice would keep only its last value here, so callers check the number of pairs
// before they build the map.
std::map<std::string, Json> as_map(const SimPairs& pairs) {
    std::map<std::string, Json> m;
    for (const auto& [k, v] : pairs) m[k] = v;
    return m;
}

// Makes the parent folders first and replaces a file that is already there. Binary mode keeps
// bytes as given, which the CRLF preset and the files sized to the exact limit depend on.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Names without their "elite." prefix. Each case checks all 18, so a flag lit by mistake fails
// just as one left dark does.
const std::vector<std::string> kFlagKeys = {
    "docked",  "landed",      "gear",         "shields",  "supercruise", "flight_assist_off",
    "hardpoints", "lights",   "scoop",        "silent",   "mass_locked", "fsd_charging",
    "low_fuel", "overheating", "in_danger",   "interdicted", "analysis", "night_vision"};

TEST(EliteStatus, FlagsAndValues) {
    struct Case {
        std::string status;
        std::vector<std::string> lit;
        std::map<std::string, Json> values;
    };
    // Flags is a bit field: 16777229 is 2^24 + 8 + 4 + 1, so bits 0, 2 and 3 light docked, gear
    // and shields, and 402653184 is 2^27 + 2^28. A negative number lights nothing. FireGroup is
    // shown counted from 1, pips are halved (4 becomes 2.0), and fuel 15.96 comes out as 16.0. A
    // member that is missing or of the wrong type gives null, and the largest 64-bit fire group
    // stays as it is, since adding 1 would wrap to 0.
    const Case cases[] = {
        {R"({"Flags":16777229})", {"docked", "gear", "shields"}, {}},  // bit 24 has no key
        {R"({"Flags":-1})", {}, {}},
        {R"({})", {}, {{"elite.fuel", nullptr}, {"elite.legal", nullptr}, {"elite.pips_sys", nullptr}}},
        {R"({"Flags":402653184})", {"analysis", "night_vision"}, {}},
        {R"({"FireGroup":0,"Pips":[4,8,0],"Fuel":{"FuelMain":15.96},"Cargo":12,"LegalState":"Clean"})",
         {},
         {{"elite.fire_group", 1},
          {"elite.pips_sys", 2.0},
          {"elite.pips_eng", 4.0},
          {"elite.pips_wep", 0.0},
          {"elite.fuel", 16.0},
          {"elite.cargo", 12.0},
          {"elite.legal", "Clean"}}},
        {R"({"FireGroup":2.0,"Pips":[3],"LegalState":3,"Cargo":"x"})",
         {},
         {{"elite.fire_group", nullptr},
          {"elite.pips_sys", 1.5},
          {"elite.pips_eng", nullptr},
          {"elite.pips_wep", nullptr},
          {"elite.legal", nullptr},
          {"elite.cargo", nullptr}}},
        {R"({"FireGroup":18446744073709551615})", {}, {{"elite.fire_group", 18446744073709551615ull}}},
    };
    for (const Case& c : cases) {
        auto pairs = elite_status_parse(Json::parse(c.status));
        // 18 flags and 7 values, present even for an empty status. The count matters because
        // looking up a missing key in the map below makes a null, which would pass for an expected
        // null.
        ASSERT_EQ(pairs.size(), 25u);
        auto m = as_map(pairs);
        for (const std::string& f : kFlagKeys) {
            bool want = std::find(c.lit.begin(), c.lit.end(), f) != c.lit.end();
            EXPECT_EQ(m["elite." + f], want) << c.status << " " << f;
        }
        for (const auto& [k, v] : c.values) {
            EXPECT_EQ(m[k], v) << c.status << " " << k;
            // JSON numbers compare equal across types, 12 with 12.0, so the float type needs a
            // check of its own.
            if (v.is_number_float()) {
                EXPECT_TRUE(m[k].is_number_float()) << k;
            }
        }
        // A key the parser publishes must also be in the key table.
        for (const auto& [k, v] : pairs) EXPECT_TRUE(key_kind(k).known()) << k;
    }
}

TEST(EliteKeys, KeyNames) {
    struct Case {
        std::string name;
        std::optional<InputKey> key;
    };
    // A result holds either a Windows virtual key code or a character, with the other member zero.
    // F keys count up from 0x70, so F12 is 0x70 + 11 = 0x7B, and numpad digits from 0x60, so 3 is
    // 0x63. Single letters ignore case, but longer names do not: Key_space is refused. Numbers
    // must be written plainly and in range, so F0, F01, F13 and Numpad_10 give nothing.
    const Case cases[] = {
        {"Key_a", InputKey{0, U'a'}},        {"Key_A", InputKey{0, U'a'}},
        {"Key_7", InputKey{0, U'7'}},        {"Key_F12", InputKey{0x7B, 0}},
        {"Key_F1", InputKey{0x70, 0}},       {"Key_F", InputKey{0, U'f'}},
        {"Key_F0", std::nullopt},            {"Key_F13", std::nullopt},
        {"Key_F01", std::nullopt},           {"Key_Numpad_10", std::nullopt},
        {"Key_Numpad_3", InputKey{0x63, 0}}, {"Key_Numpad_Add", InputKey{0x6B, 0}},
        {"Key_Numpad_Decimal", InputKey{0x6E, 0}},
        {"Key_Enter", InputKey{0x0D, 0}},    {"Key_PageDown", InputKey{0x22, 0}},
        {"Key_LeftShift", InputKey{0xA0, 0}}, {"Key_LeftControl", InputKey{0xA2, 0}},
        {"Key_LeftAlt", InputKey{0x12, 0}},  {"Key_RightAlt", InputKey{0xA5, 0}},
        {"Key_Insert", InputKey{0x2D, 0}},   {"Key_UpArrow", InputKey{0x26, 0}},
        {"Key_SemiColon", InputKey{0, U';'}}, {"Key_BackSlash", InputKey{0, U'\\'}},
        {"Key_Grave", InputKey{0, U'`'}},    {"Key_", std::nullopt},
        {"Key_é", std::nullopt},             {"Mouse_1", std::nullopt},
        {"Key_space", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(elite_key_name(c.name), c.key) << c.name;
}

TEST(EliteBindings, Parse) {
    using K = EliteKeys;
    const InputKey l{0, U'l'}, g{0, U'g'}, shift{0xA0, 0}, ctrl{0xA2, 0};
    struct Case {
        std::string text;
        EliteBinding want;
    };
    // The keyboard's primary key wins, and the secondary is used when the primary sits on another
    // device. Modifiers come before the main key, in file order. A modifier on a controller is
    // dropped, but a keyboard modifier with an unknown name fails the whole binding, as pressing
    // the rest would be a different shortcut. A control that is not in the text is Unbound, while
    // one that is there without a usable keyboard key, even through text cut short, is
    // NotKeyboard.
    const Case cases[] = {
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="Key_L" /><Secondary Device="Keyboard" Key="Key_G" /></LandingGearToggle>)",
         K{l}},
        {R"(<LandingGearToggle><Primary Device="046DC29A" Key="Joy_1" /><Secondary Device="Keyboard" Key="Key_G" /></LandingGearToggle>)",
         K{g}},
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="Key_L"><Modifier Device="Keyboard" Key="Key_LeftShift" /><Modifier Device="Keyboard" Key="Key_LeftControl" /></Primary></LandingGearToggle>)",
         K{shift, ctrl, l}},
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="Key_L"><Modifier Device="046DC29A" Key="Joy_2" /></Primary></LandingGearToggle>)",
         K{l}},
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="Key_L"><Modifier Device="Keyboard" Key="Key_F13" /></Primary></LandingGearToggle>)",
         EliteBindingFailure::Unknown},
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="Key_Unheard" /></LandingGearToggle>)",
         EliteBindingFailure::Unknown},
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="" /><Secondary Device="Keyboard" Key="" /></LandingGearToggle>)",
         EliteBindingFailure::NotKeyboard},
        {R"(<ShipSpotLightToggle><Primary Device="Keyboard" Key="Key_L" /></ShipSpotLightToggle>)",
         EliteBindingFailure::Unbound},
        // The section ends at the control's end tag: the next control's keys are not its own.
        {R"(<LandingGearToggle></LandingGearToggle><Other><Primary Device="Keyboard" Key="Key_X" /></Other>)",
         EliteBindingFailure::NotKeyboard},
        {R"(<LandingGearToggle><Primary Device="Keyboard" Key="Key_L)", EliteBindingFailure::NotKeyboard},
    };
    for (const Case& c : cases) EXPECT_EQ(elite_binding_parse(c.text, "LandingGearToggle"), c.want) << c.text;

    // The attribute's name has to match whole, so XKey does not answer for Key, and a value whose
    // closing quote is missing counts as no value.
    EXPECT_EQ(elite_xml_attr(R"(Device="Keyboard" Key="Key_L")", "Device"), "Keyboard");
    EXPECT_EQ(elite_xml_attr(R"(<Primary Device="Keyboard" Key="Key_L")", "Key"), "Key_L");
    EXPECT_EQ(elite_xml_attr(R"(<Primary XKey="Key_L")", "Key"), std::nullopt);
    EXPECT_EQ(elite_xml_attr(R"(<Primary Key="Key_L)", "Key"), std::nullopt);
}

TEST(EliteBindings, WhichFileIsUsed) {
    TempDir dir;
    const fs::path f = dir.path();
    write(f / "Older.binds", "x");
    // Set two hours back, so that which file is newest does not hang on how finely the file system
    // keeps time.
    fs::last_write_time(f / "Older.binds", fs::file_time_type::clock::now() - std::chrono::hours(2));
    write(f / "Newest.binds", "x");
    // Only names that end in .binds count, though this one is written last.
    write(f / "Note.binds.bak", "x");
    EXPECT_EQ(elite_bindings_read(f), f / "Newest.binds") << "no preset: the newest .binds";

    // The preset is the first line alone, without its carriage return: "Custom". The second line
    // must not become part of the name.
    write(f / "StartPreset.4.start", "Custom\r\nGeneral\n");
    EXPECT_EQ(elite_bindings_read(f), f / "Newest.binds") << "the preset has no file yet";
    write(f / "Custom.binds", "x");
    // A file with a version in its name goes before the plain Custom.binds, and below 4.2 goes
    // before 4.0.
    write(f / "Custom.4.0.binds", "x");
    EXPECT_EQ(elite_bindings_read(f), f / "Custom.4.0.binds");
    write(f / "Custom.4.2.binds", "x");
    EXPECT_EQ(elite_bindings_read(f), f / "Custom.4.2.binds");

    // A preset name that points elsewhere is not followed.
    TempDir other;
    write(other.path() / "Evil.4.0.binds", "x");
    // Tries a relative path, an absolute path to a folder that does hold a matching file, and a
    // backslash path. Each is passed over, which leaves the newest .binds of the game's own
    // folder, Custom.4.2.binds.
    for (std::string preset : {std::string("../x"), (other.path() / "Evil").string(), std::string("..\\Evil")}) {
        write(f / "StartPreset.4.start", preset + "\n");
        EXPECT_EQ(elite_bindings_read(f), f / "Custom.4.2.binds") << preset;
    }
    // The newer start file still holds the last bad preset, so it goes first and the older one is
    // what remains to be read.
    fs::remove(f / "StartPreset.4.start");
    write(f / "StartPreset.start", "Custom");
    EXPECT_EQ(elite_bindings_read(f), f / "Custom.4.2.binds") << "the older start file, no line end";

    TempDir empty;
    EXPECT_EQ(elite_bindings_read(empty.path()), std::nullopt);
    EXPECT_EQ(elite_bindings_read(empty.path() / "missing"), std::nullopt);
}

TEST(ElitePaths, EnvironmentThenProtonThenNone) {
    // The first argument is the base of the journal folder and the second that of the bindings;
    // the home folder is not needed when both are given.
    auto env = elite_paths_from("/u", "/l", "/h");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->journal, fs::path("/u/Saved Games/Frontier Developments/Elite Dangerous"));
    EXPECT_EQ(env->bindings, fs::path("/l/Frontier Developments/Elite Dangerous/Options/Bindings"));

    TempDir home;
    EXPECT_EQ(elite_paths_from(nullptr, nullptr, home.path().c_str()), std::nullopt);
    // One of the two alone is not enough, and without a home folder there is nothing to fall back
    // on.
    EXPECT_EQ(elite_paths_from("/u", nullptr, nullptr), std::nullopt);
    // The same home gave nothing above: the Proton folder counts only once it exists.
    fs::path prefix = home.path() / ".local/share/Steam/steamapps/compatdata/359320/pfx";
    fs::create_directories(prefix);
    // With half of the environment given, both paths come from the Proton folder; "/l" is not
    // mixed in.
    auto proton = elite_paths_from(nullptr, "/l", home.path().c_str());
    ASSERT_TRUE(proton);
    EXPECT_EQ(proton->journal, prefix / "drive_c/users/steamuser/Saved Games/Frontier Developments/Elite Dangerous");
    EXPECT_EQ(proton->bindings, prefix / "drive_c/users/steamuser/AppData/Local/Frontier Developments/Elite "
                                         "Dangerous/Options/Bindings");
}

TEST(EliteRunning, WineProcessesAreNamedByTheirWindowsProgram) {
    using namespace std::string_literals;
    // The second argument is a command line with a NUL after each argument, so the literals need
    // the s suffix: a plain C string would end at the first NUL. A Windows path is believed
    // whatever the process is called, a Unix path only for a wine process, and a path that ends in
    // a backslash names no program.
    EXPECT_EQ(windows_program_name("wine64-preloader", "Z:\\Games\\EliteDangerous64.exe\0-x\0"s),
              "EliteDangerous64.exe");
    EXPECT_EQ(windows_program_name("sleep", "C:\\Games\\EliteDangerous64.exe\0"s), "EliteDangerous64.exe");
    EXPECT_EQ(windows_program_name("wine", "/opt/EliteDangerous64.exe\0"s), "EliteDangerous64.exe");
    EXPECT_EQ(windows_program_name("sleep", "/usr/bin/sleep\0"s), std::nullopt);
    EXPECT_EQ(windows_program_name("wine", "C:\\dir\\\0"s), std::nullopt);

    // A real process named as the game, under a name of this test's own:
    // another test may run its own "game" at the same time.
    const std::string own = "EliteDangerous64-" + std::to_string(::getpid()) + ".exe";
    auto names = running_processes();
    EXPECT_EQ(std::find(names.begin(), names.end(), own), names.end());
    // exec -a gives sleep a Windows path as its first argument, which is how a game run through
    // wine looks in the process list.
    test::RunningProcess game({"/bin/bash", "-c", "exec -a 'C:\\Games\\" + own + "' sleep 30"});
    ASSERT_TRUE(test::eventually([&] {
        names = running_processes();
        return std::find(names.begin(), names.end(), own) != names.end();
    }));
    EXPECT_TRUE(elite_is_running());

    // Case does not matter, and after the game's name a dash may follow but not another letter.
    // That is what lets the process above, with its number after a dash, count as the game.
    for (std::string name : {"EliteDangerous64.exe", "ELITEDANGEROUS64.EXE", "EliteDangerous64-test.exe"})
        EXPECT_TRUE(name_matches_prefix(app_name_of_path(name), kEliteProcess)) << name;
    EXPECT_FALSE(name_matches_prefix(app_name_of_path("EliteDangerous64x.exe"), kEliteProcess));
}

// ---- the press ----

struct PressRig {
    TempDir dir;
    // Built from dir, so it has to stay declared after it.
    ElitePaths paths{dir.path() / "journal", dir.path() / "bindings"};
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    HubHandle hub = hub_with_deck(std::nullopt);

    PressRig() {
        auto deps = std::make_shared<PcDeps>();
        deps->desktop.keyboard = keyboard;
        deps->desktop.windows = windows;
        hub->pc = std::make_shared<const PcRuntime>(PcRuntime{deps, blocking_pool_new(2), {}});
        // Window 1 is the game and is put in front, the state in which a press goes through. Tests
        // change front to 2, or clear it, to see the press refused.
        windows->windows = {FakeWindow{1, "/games/proton/EliteDangerous64.exe"}, FakeWindow{2, "/usr/bin/firefox"}};
        windows->front = 1;
        // One control for each outcome: gear has a key with two modifiers, lights only a
        // controller button, and the heat sink a key name that is not known. Boost is left out, so
        // it has no binding.
        write(paths.bindings / "Custom.4.0.binds",
              R"(<Root><LandingGearToggle><Primary Device="Keyboard" Key="Key_L"><Modifier Device="Keyboard" Key="Key_LeftShift" /><Modifier Device="Keyboard" Key="Key_LeftControl" /></Primary></LandingGearToggle>)"
              R"(<ShipSpotLightToggle><Primary Device="046DC29A" Key="Joy_1" /></ShipSpotLightToggle>)"
              R"(<DeployHeatSink><Primary Device="Keyboard" Key="Key_F13" /></DeployHeatSink></Root>)");
    }
    // Runs the verb to its end and returns its result. An empty where stands for a PC without the
    // game.
    VerbResult press(const Json& settings, std::optional<ElitePaths> where) {
        return run_held_for_result(elite_verb_run(hub, "elite.press", settings, std::move(where)));
    }
    VerbResult press(const Json& settings) { return press(settings, paths); }
};

std::string text_of(const VerbResult& r) { return r ? std::string("done") : r.error().display(); }

TEST(ElitePress, PressesTheBoundKeysInOrderAtTheirPace) {
    PressRig rig;
    auto r = rig.press({{"control", "gear"}});
    ASSERT_TRUE(r) << text_of(r);
    // Keys go up in the reverse order of going down, so the modifiers are still held when the main
    // key is let go. Virtual keys show as # and hex, characters as themselves.
    EXPECT_EQ(rig.keyboard->trace(), (std::vector<std::string>{"d:#a0", "d:#a2", "d:l", "u:l", "u:#a2", "u:#a0"}));
    auto events = rig.keyboard->events();
    ASSERT_EQ(events.size(), 6u);
    using std::chrono::milliseconds;
    // The cast drops the part below a millisecond, so a hold measured at 79.9 ms reads 79; the
    // floors below leave room for that. The ceiling is wide so that a busy machine still passes.
    auto gap = [&](size_t a, size_t b) {
        return std::chrono::duration_cast<milliseconds>(events[b].at - events[a].at).count();
    };
    EXPECT_GE(gap(0, 1), 24);
    EXPECT_GE(gap(1, 2), 24);
    EXPECT_GE(gap(2, 3), 79) << "held 80 ms after the last key";
    EXPECT_LE(gap(0, 3), 2000);
}

TEST(ElitePress, Texts) {
    PressRig rig;
    struct Case {
        Json settings;
        std::string text;
    };
    // An unknown control and no control at all get the same text. The other cases use what the
    // rig's bindings file holds, or lacks in the case of boost.
    const Case cases[] = {
        {{{"control", "warp"}}, "choose what it presses in Elite"},
        {Json::object(), "choose what it presses in Elite"},
        {{{"control", "lights"}},
         "Lights is bound to a controller in Elite, not a key. Give it a key in Elite's controls."},
        {{{"control", "heat_sink"}},
         "Heat sink is bound to a key Morvik Deck can't press. Choose another key in Elite's controls."},
        {{{"control", "boost"}}, "Boost has no key in Elite. Give it one in Elite's controls."},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(rig.press(c.settings)), c.text) << c.settings.dump();

    EXPECT_EQ(text_of(rig.press({{"control", "gear"}}, std::nullopt)), "Elite Dangerous isn't on this PC.");
    TempDir nothing;
    EXPECT_EQ(text_of(rig.press({{"control", "gear"}}, ElitePaths{nothing.path(), nothing.path()})),
              "Save your controls in Elite (Options, Controls), so Morvik Deck can read your keys.");
    // An unreadable file: a folder that looks like one.
    fs::create_directories(nothing.path() / "Broken.binds");
    std::string broken = text_of(rig.press({{"control", "gear"}}, ElitePaths{nothing.path(), nothing.path()}));
    EXPECT_TRUE(broken.starts_with("could not read " + (nothing.path() / "Broken.binds").string() + ": ")) << broken;
    EXPECT_TRUE(rig.keyboard->events().empty());

    // From here the bindings are good and only the window in front changes: first another program,
    // then none.
    rig.windows->front = 2;
    EXPECT_EQ(text_of(rig.press({{"control", "gear"}})), "Elite Dangerous isn't in front, so nothing was pressed.");
    rig.windows->front.reset();
    EXPECT_EQ(text_of(rig.press({{"control", "gear"}})), "Elite Dangerous isn't in front, so nothing was pressed.");
    // A missing binding is told even when the game is not in front.
    EXPECT_EQ(text_of(rig.press({{"control", "boost"}})), "Boost has no key in Elite. Give it one in Elite's controls.");
    EXPECT_TRUE(rig.keyboard->events().empty()) << "nothing pressed";

    rig.windows->front = 1;
    // The fake keyboard refuses only the main key, the third one pressed after two modifiers. Just
    // the start of the text is compared, as the reason after it is the keyboard's.
    rig.keyboard->refuse_press_ch = {U'l'};
    std::string refused = text_of(rig.press({{"control", "gear"}}));
    EXPECT_TRUE(refused.starts_with("could not press a key: ")) << refused;
}

// The binding file is read on the blocking pool and only as a regular file
// of at most 4 MiB: a FIFO with no writer or a huge file in its place fails
// the press with its reason, said once in the log however often it is pressed.
TEST(ElitePress, ABindingFileThatIsNotASmallRegularFileIsRefusedAndSaidOnce) {
    PressRig rig;
    LogCapture log;
    const fs::path binds = rig.paths.bindings / "Custom.4.0.binds";
    // mkfifo fails on a path that exists, so the rig's regular file has to go first.
    fs::remove(binds);
    ASSERT_EQ(::mkfifo(binds.c_str(), 0600), 0);
    // A press held in the FIFO's open is let go after a while, so a broken
    // read fails the test instead of hanging it.
    struct Unblock {
        fs::path fifo;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        // The thread starts as soon as this member is built and uses the ones above, so it must
        // stay declared last.
        std::thread writer{[this] {
            std::unique_lock lk(mu);
            if (cv.wait_for(lk, std::chrono::seconds(5), [this] { return done; })) return;
            while (!done) {
                // Opening a FIFO to write without blocking fails while nobody reads it, hence the
                // repeated tries. The flags neither create nor cut a file, so the regular files
                // put at this path later keep their content.
                int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                cv.wait_for(lk, std::chrono::milliseconds(50));
            }
        }};
        // Sets done under the lock, so the thread cannot miss it between its check and its wait,
        // then joins, since destroying a thread that can still be joined ends the program.
        ~Unblock() {
            {
                std::lock_guard lk(mu);
                done = true;
            }
            cv.notify_all();
            writer.join();
        }
    } unblock{binds};
    const std::string fifo_line = "[elite] skipping " + binds.string() + ": it is not a regular file";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(text_of(rig.press({{"control", "gear"}})),
                  "could not read " + binds.string() + ": it is not a regular file");
    EXPECT_EQ(log.matching(fifo_line).size(), 1u);

    // Larger than 4 MiB, though the binding is in its first bytes.
    fs::remove(binds);
    const std::string gear =
        R"(<Root><LandingGearToggle><Primary Device="Keyboard" Key="Key_L" /></LandingGearToggle>)";
    // The 7 is the length of "</Root>": the binding, the spaces and the end tag add up to the
    // limit exactly, and the one space added below goes over it.
    std::string big = gear + std::string(kEliteBindingsMost - gear.size() - 7, ' ') + "</Root>";
    ASSERT_EQ(big.size(), kEliteBindingsMost);
    write(binds, big + " ");
    const std::string big_line = "[elite] skipping " + binds.string() + ": it is larger than 4 MiB";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(text_of(rig.press({{"control", "gear"}})),
                  "could not read " + binds.string() + ": it is larger than 4 MiB");
    EXPECT_EQ(log.matching(big_line).size(), 1u);
    EXPECT_TRUE(rig.keyboard->events().empty());

    // Exactly 4 MiB is read and pressed.
    write(binds, big);
    auto r = rig.press({{"control", "gear"}});
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(rig.keyboard->trace(), (std::vector<std::string>{"d:l", "u:l"}));
}

TEST(ElitePress, CheckThroughTheRouter) {
    // The router can check an elite action only once the verb families are installed.
    verb_families_install();
    EXPECT_EQ(check_action_settings("elite.press", Json{{"control", "gear"}}), std::nullopt);
    EXPECT_EQ(check_action_settings("elite.press", Json{{"control", 3}}), "choose what it presses in Elite");
    EXPECT_EQ(elite_verb_check("elite.fly", Json::object()), "'elite.fly' is not one of Elite Dangerous's actions here");
    EXPECT_EQ(elite_controls().size(), 25u);
    // A control that names a state must name one the key table knows.
    for (const EliteControl& c : elite_controls())
        if (!c.state.empty()) {
            EXPECT_TRUE(key_kind("elite." + std::string(c.state)).known()) << c.id;
        }
}

// ---- the status task ----

TEST(EliteTask, ReadsStatusWhileTheGameRunsAndResetsWhenItStops) {
    TempDir dir;
    ElitePaths paths{dir.path(), dir.path()};
    auto running = std::make_shared<std::atomic<bool>>(true);
    // Every look for the game: when, and what it found.
    struct Looks {
        std::mutex mu;
        std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> at;
    };
    auto looks = std::make_shared<Looks>();
    EliteSources sources;
    // Called from the task's side while the test reads the list at the end, so the list has a
    // lock.
    sources.running = [running, looks] {
        const bool found = running->load();
        std::lock_guard lk(looks->mu);
        looks->at.emplace_back(std::chrono::steady_clock::now(), found);
        return found;
    };
    sources.paths = [paths] { return std::optional<ElitePaths>(paths); };
    // Flags 5 is bits 0 and 2, docked and gear; fire group 1 is published as 2. The later Flags 1
    // keeps docked and turns gear off.
    write(dir.path() / "Status.json", R"({"Flags":5,"FireGroup":1})");

    HubHandle hub = hub_with_deck(deck_of("elite.gear"));
    test::TaskRunner runner(elite_poll_task(hub, sources));
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "elite.gear") == Json(true); }));
    EXPECT_EQ(state_key(*hub, "elite.running"), Json(true));
    EXPECT_EQ(state_key(*hub, "elite.fire_group"), Json(2));

    // A changed file shows within a pass or two of 500 ms.
    write(dir.path() / "Status.json", R"({"Flags":1})");
    auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "elite.gear") == Json(false); }));
    EXPECT_LE(std::chrono::steady_clock::now() - written, std::chrono::seconds(3));
    EXPECT_EQ(state_key(*hub, "elite.docked"), Json(true));

    // The game stops: the next look for it, 5 s after the one before, resets.
    running->store(false);
    // The next look may be almost 5 s away, so the wait is longer than the usual one.
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "elite.running") == Json(false); },
                                 std::chrono::seconds(15)));
    // A reset turns flags to false but values to null.
    EXPECT_EQ(state_key(*hub, "elite.docked"), Json(false));
    EXPECT_EQ(state_key(*hub, "elite.fire_group"), Json());
    // The task is still running and may add a look at any moment.
    std::lock_guard lk(looks->mu);
    const auto& at = looks->at;
    ASSERT_GE(at.size(), 2u);
    // Looked for every 5 s, not each pass; however late the test itself was,
    // the reset came with the first look that found no game.
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i].first - at[i - 1].first, std::chrono::milliseconds(4900)) << "look " << i;
    EXPECT_FALSE(at.back().second);
    for (std::size_t i = 0; i + 1 < at.size(); ++i) EXPECT_TRUE(at[i].second) << "look " << i;
}

// Status.json is read off the task's thread and only as a small regular
// file: a FIFO with no writer holds nothing, a huge file is never taken in,
// and each skip is said once in the log with its reason.
TEST(EliteTask, AStatusThatIsNotASmallRegularFileIsSkippedAndSaidOnce) {
    LogCapture log;
    TempDir dir;
    ElitePaths paths{dir.path(), dir.path()};
    auto passes = std::make_shared<std::atomic<int>>(0);
    EliteSources sources;
    sources.running = [] { return true; };
    // Asked on each pass, so its count tells the test that passes go on.
    sources.paths = [paths, passes] {
        ++*passes;
        return std::optional<ElitePaths>(paths);
    };
    const fs::path status = dir.path() / "Status.json";
    ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
    HubHandle hub = hub_with_deck(deck_of("elite.gear"));
    // A pass every 20 ms instead of 500 keeps the waits below short.
    test::TaskRunner runner(elite_poll_task(hub, sources, std::chrono::milliseconds(20)));
    // Whatever happens, a writer comes before the runner stops, so a reader
    // held in the FIFO's open lets go.
    struct Release {
        // Declared after the runner and so destroyed before it, which is what puts the writer
        // ahead of the stop. Without a reader the open fails at once and does not block.
        fs::path fifo;
        ~Release() {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    } release{status};
    const std::string fifo_line = "[elite] skipping " + status.string() + ": it is not a regular file";
    ASSERT_TRUE(test::eventually([&] { return !log.matching(fifo_line).empty(); }));
    // The task's thread is free for other work meanwhile.
    std::atomic<bool> ran{false};
    boost::asio::post(runner.io(), [&ran] { ran = true; });
    EXPECT_TRUE(test::eventually([&] { return ran.load(); }, std::chrono::seconds(2)));
    // Five more passes over the same FIFO give a repeated log line the time to appear before the
    // count is checked.
    int seen = passes->load();
    ASSERT_TRUE(test::eventually([&] { return passes->load() >= seen + 5; }));
    EXPECT_EQ(log.matching(fifo_line).size(), 1u);

    // Larger than 1 MiB: skipped, the keys untouched.
    fs::remove(status);
    // The padding alone is 1 MiB, so the text around it brings the file 20 bytes over. Flags 4
    // would light gear if the file were read, which the null check below rules out.
    std::string big = R"({"Flags":4,"Pad":")" + std::string(kEliteStatusMost, 'x') + "\"}";
    write(status, big);
    const std::string big_line = "[elite] skipping " + status.string() + ": it is larger than 1 MiB";
    ASSERT_TRUE(test::eventually([&] { return !log.matching(big_line).empty(); }));
    seen = passes->load();
    ASSERT_TRUE(test::eventually([&] { return passes->load() >= seen + 5; }));
    EXPECT_EQ(log.matching(big_line).size(), 1u);
    EXPECT_EQ(state_key(*hub, "elite.gear"), Json()) << "nothing was published";

    // Exactly 1 MiB is read; a skip after a good read is said again.
    big = R"({"Flags":4,"Pad":")";
    // Leaves 2 bytes for the closing quote and brace, so the file is 1 MiB to the byte.
    big += std::string(kEliteStatusMost - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), kEliteStatusMost);
    write(status, big);
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "elite.gear") == Json(true); }));
    write(status, big + " ");
    // The good read in between ended the earlier skip, so the same reason for the same file is
    // logged a second time.
    ASSERT_TRUE(test::eventually([&] { return log.matching(big_line).size() == 2u; }));
}

}  // namespace
}  // namespace morvik
