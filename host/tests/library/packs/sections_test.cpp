// The pack groups: rows by section, buttons that focus and press, the
// in-order and global packs, hold times, Photoshop's own row, badges, icons
// and program names, over the shipped catalogue and small packs of our own.
#include <gtest/gtest.h>

#include "library/packs/packs.hpp"
#include "library/packs/sections.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::packs;
using namespace morvik::test;

namespace {

// Builds pack groups with pack_section and compares the JSON with expected text and values. A test
// takes its pack from the catalogue by id or from a small hand-made one, then picks an item out of
// the group's rows by its full item id. A pack without a section and an id that matches no pack
// both come back as null, so a mistyped id looks like a pack left out. Groups are built anew for
// each lookup, so the tests share no state. The last test runs the whole catalogue through
// pack_sections_collect.
Json group_of(std::string_view id) {
    for (const Pack& p : packs_all())
        if (p.id == id) return pack_section(p).value_or(Json());
    return Json();
}

// Walks the rows in order and gives the first match, or null when by_id finds nothing in them. The
// group itself must have been found first, since a null one has no rows to index.
Json item_of(const Json& group, std::string_view id) {
    for (const Json& row : group["rows"]) {
        Json item = by_id(row["items"], id);
        if (!item.is_null()) return item;
    }
    return Json();
}

// Each action is there for one rule: two icon words in one id, no section, no Windows chord, a
// section that differs only in case and has its own hold time, and a return to an earlier section.
Pack small_pack() {
    Pack p;
    p.id = "tool";
    p.name = "Adobe Tool";
    p.group = "Design";
    // The doubled ending shows that stripping repeats: the focus setting has to come out as
    // "tool", not "tool.exe".
    p.win = WinApp{"tool.exe.exe"};
    p.source = "s";
    p.actions = {Action{"record_play", "Both", "ctrl+r", std::nullopt, "Main", std::nullopt},
                 Action{"playlist", "List", "f5", std::nullopt, std::nullopt, std::nullopt},
                 Action{"mac_only", "Mac", std::nullopt, "cmd+m", "Only mac", std::nullopt},
                 Action{"other", "Other", "x", std::nullopt, "main", 30},
                 Action{"back", "Back", "b", std::nullopt, "Main", std::nullopt}};
    return p;
}

}  // namespace

// Focus has to come before the keys in "down", or the sequence would go to whichever app is in
// front.
TEST(PackSections, HelldiversButtonsFocusThenPressTheSequence) {
    Json g = group_of("helldivers_2");
    EXPECT_EQ(g["icon"], "game");
    EXPECT_EQ(g["provider"], "system");
    EXPECT_EQ(g["note"],
              "Each button switches to Helldivers 2 and presses its keyboard shortcut for you, as if you typed it. If "
              "you changed a shortcut in Helldivers 2, change it on the button too.");
    // The whole item is compared, so an extra member or a changed timing fails here. The order in
    // which members are written does not matter.
    EXPECT_EQ(item_of(g, "pack_helldivers_2_reinforce"), J(R"({"id":"pack_helldivers_2_reinforce","label":"Reinforce",
      "size":[1,1],"tile":{"kind":"button","style":{"label":"Reinforce","icon":"keyboard","badge":"HELLDIVERS 2"},
      "triggers":{"down":[{"action":"system.focus","settings":{"app":"helldivers2"},"v":1},
        {"action":"system.keys","settings":{"app":"helldivers2","app_name":"Helldivers 2","gap_ms":50,"hold":"ctrl",
          "keys":"w s d a w","lead_ms":120,"press_ms":50},"v":1}]}}})"));
    EXPECT_EQ(ids_of(g["rows"]), (std::vector<std::string>{"pack_helldivers_2_mission", "pack_helldivers_2_orbital",
                                                           "pack_helldivers_2_eagle", "pack_helldivers_2_support_weapons",
                                                           "pack_helldivers_2_backpacks",
                                                           "pack_helldivers_2_sentries_and_mines",
                                                           "pack_helldivers_2_vehicles"}));
}

// These packs leave the front app alone, so the press is the one step in "down" and sits at index
// 0, not 1.
TEST(PackSections, GlobalPacksPressWithoutFocus) {
    Json g = group_of("nvidia_app");
    EXPECT_EQ(g["icon"], "game");
    EXPECT_EQ(g["note"],
              "Each button presses a NVIDIA app shortcut for you, as if you typed it, and the app in front stays in "
              "front. If you changed a shortcut in NVIDIA app, change it on the button too.");
    for (const Json& row : g["rows"])
        for (const Json& item : row["items"]) {
            // Stops the test on a wrong count, because the next lines index entry 0.
            ASSERT_EQ(item["tile"]["triggers"]["down"].size(), 1u) << item["id"];
            EXPECT_EQ(item["tile"]["triggers"]["down"][0]["action"], "system.hotkey");
            // With no hold time the member is left out, not written as zero or null.
            EXPECT_FALSE(item["tile"]["triggers"]["down"][0]["settings"].contains("hold_ms"));
        }
    // The icon follows words inside the action id: "save_replay" contains "play", at the end of
    // "replay".
    EXPECT_EQ(item_of(g, "pack_nvidia_app_save_replay")["tile"]["style"]["icon"], "play_pause");
    EXPECT_EQ(item_of(g, "pack_nvidia_app_record")["tile"]["style"]["icon"], "record");
}

TEST(PackSections, HoldTimesBadgesAndTheUserActionsRow) {
    Json sc = group_of("star_citizen");
    // Reads entry 1 because entry 0 is the focus step. A missing hold_ms turns into null, so the
    // comparison fails instead of throwing.
    auto hold = [&](const char* id) {
        return item_of(sc, id)["tile"]["triggers"]["down"][1]["settings"].value("hold_ms", Json());
    };
    // Three different times in one pack: the time is settled for each action, not once for the
    // pack.
    EXPECT_EQ(hold("pack_star_citizen_autoland"), 400);
    EXPECT_EQ(hold("pack_star_citizen_holster"), 700);
    EXPECT_EQ(hold("pack_star_citizen_landing_gear"), 80);
    EXPECT_EQ(item_of(sc, "pack_star_citizen_landing_gear")["tile"]["triggers"]["down"][0],
              J(R"({"action":"system.focus","v":1,"settings":{"app":"StarCitizen"}})"));

    Json ps = group_of("photoshop");
    EXPECT_EQ(ps["icon"], "keyboard");
    // A reference into ps, which must outlive it; taken straight from group_of's result it would
    // dangle.
    const Json& last = ps["rows"].back();
    EXPECT_EQ(last["name"], "Your Actions");
    EXPECT_EQ(last["id"], "pack_photoshop_your_actions");
    // This tile has a single photoshop.action step with an empty action name, and no focus step
    // before it.
    EXPECT_EQ(last["items"], J(R"([{"id":"pack_photoshop_play_action","label":"Play an Action","size":[1,1],"setup":true,
      "tile":{"kind":"button","style":{"label":"Play an Action","icon":"bolt","badge":"PHOTOSHOP"},
      "triggers":{"down":[{"action":"photoshop.action","v":1,"settings":{"action":"","set":"Default Actions"}}]}}}])"));
    EXPECT_FALSE(item_of(ps, "pack_photoshop_undo")["tile"]["triggers"]["down"][1]["settings"].contains("hold_ms"));
    EXPECT_EQ(item_of(group_of("teams"), "pack_teams_mute")["tile"]["style"]["badge"], "TEAMS");
    EXPECT_EQ(item_of(group_of("vs_code"), "pack_vs_code_settings")["tile"]["style"]["badge"], "VS CODE");
    EXPECT_EQ(group_of("zoom")["icon"], "mic");
    EXPECT_EQ(group_of("premiere_pro")["icon"], "monitor");
    EXPECT_EQ(group_of("cubase")["icon"], "music");
    EXPECT_EQ(group_of("notion")["icon"], "monitor");
    // One-sided actions are left out: Zoom's "share" has no Windows chord.
    EXPECT_TRUE(item_of(group_of("zoom"), "pack_zoom_share").is_null());
    // Shows that Zoom's rows are there and searched, so the null above comes from the left-out
    // action.
    EXPECT_FALSE(item_of(group_of("zoom"), "pack_zoom_leave").is_null());
    // An unknown id gives null too, so these must stay spelled as in the catalogue for the check
    // to mean anything.
    for (const char* mac_only : {"logic_pro", "garageband", "final_cut_pro"}) EXPECT_TRUE(group_of(mac_only).is_null());
}

TEST(PackSections, RowsNamesAndRulesOfASmallPack) {
    Pack p = small_pack();
    Json g = pack_section(p).value();
    EXPECT_EQ(g["icon"], "keyboard");
    // Actions are gathered by exact section name: "back" joins the first "Main" row although
    // others stand between. "main" gets its own row, yet both names give the id pack_tool_main. An
    // action without a section goes to "shortcuts", and "Only mac" makes no row.
    EXPECT_EQ(ids_of(g["rows"]), (std::vector<std::string>{"pack_tool_main", "pack_tool_shortcuts", "pack_tool_main"}));
    EXPECT_EQ(g["rows"][0]["name"], "Main");
    EXPECT_EQ(g["rows"][2]["name"], "main");
    EXPECT_EQ(ids_of(g["rows"][0]["items"]), (std::vector<std::string>{"pack_tool_record_play", "pack_tool_back"}));
    const Json& first = g["rows"][0]["items"][0];
    // "record_play" holds both icon words, and "record" wins over "play".
    EXPECT_EQ(first["tile"]["style"], J(R"({"label":"Both","icon":"record","badge":"TOOL"})"));
    EXPECT_EQ(first["tile"]["triggers"]["down"][0]["settings"], J(R"({"app":"tool"})"));
    EXPECT_EQ(first["tile"]["triggers"]["down"][1], J(R"({"action":"system.hotkey","v":1,"settings":{"keys":"ctrl+r"}})"));
    EXPECT_EQ(g["rows"][1]["items"][0]["tile"]["style"]["icon"], "play_pause");
    EXPECT_EQ(g["rows"][2]["items"][0]["tile"]["triggers"]["down"][1]["settings"]["hold_ms"], 30);

    p.hold_ms = 80;
    // Leaves just record_play, which has no hold time of its own, so the pack's 80 applies.
    p.actions.resize(1);
    EXPECT_EQ(pack_section(p).value()["rows"][0]["items"][0]["tile"]["triggers"]["down"][1]["settings"]["hold_ms"], 80);
    // Without a Windows program there is nothing to focus, and the pack gives no section at all.
    p.win.reset();
    EXPECT_FALSE(pack_section(p));

    struct Case {
        const char* in;
        const char* out;
    };
    // Endings are stripped repeatedly and only in lower case, and a bare ".exe" leaves an empty
    // name.
    for (const Case& c : {Case{"tool", "tool"}, Case{"tool.exe", "tool"}, Case{"tool.exe.exe", "tool"},
                          Case{"TOOL.EXE", "TOOL.EXE"}, Case{".exe", ""}})
        EXPECT_EQ(pack_program_name(c.in), c.out) << c.in;
    // The maker's prefix includes its space, so "Adobe" alone stays, and one prefix is taken at
    // most. Upper-casing turns the sharp s into SS. The literal is split because "e" would
    // otherwise be read as part of the hex escape.
    for (const Case& c : {Case{"Adobe Photoshop", "PHOTOSHOP"}, Case{"Microsoft Teams", "TEAMS"}, Case{"Adobe ", ""},
                          Case{"Adobe", "ADOBE"}, Case{"Adobe Microsoft X", "MICROSOFT X"}, Case{"Stra\xC3\x9F" "e", "STRASSE"}})
        EXPECT_EQ(pack_badge(c.in), c.out) << c.in;
}

TEST(PackSections, CollectAppendsTheWindowsPacksInCatalogueOrder) {
    // A group already in the list has to stay first, with the packs added behind it: 1 + 28 = 29.
    Json groups = Json::array({Json{{"id", "x"}}});
    pack_sections_collect(groups, packs_all());
    ASSERT_EQ(groups.size(), 29u);
    EXPECT_EQ(groups[1]["id"], "pack_ableton_live");
    EXPECT_EQ(groups[2]["id"], "pack_fl_studio");
    EXPECT_EQ(groups[3]["id"], "pack_pro_tools");
    EXPECT_EQ(groups.back()["id"], "pack_star_citizen");
    size_t items = 0;
    // Starts at 1 because the entry at 0 has no rows.
    for (size_t i = 1; i < groups.size(); ++i)
        for (const Json& row : groups[i]["rows"]) items += row["items"].size();
    EXPECT_EQ(items, 835u + 1u);  // every Windows chord, and Photoshop's Action
}
