// The library document's frame: the 29 groups in the integration order with
// Mixer, Persona and Pages first, the group table's members, the final pass
// over every tile, and a build that never depends on anything but its inputs.
#include <gtest/gtest.h>

#include "library/document.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Checks how the library document is built from a state tree, pages, persona settings and the
// lists of connected apps. A build has two stages: library_groups_read takes what it needs from
// the live state, then either library_document_finish makes one JSON value or
// library_document_text writes the text directly. The read is moved into the second stage, so each
// build needs a fresh one. The final pass and the ordering step are also run alone on hand-written
// JSON, malformed entries included. The expected order comes from the library's own list, so the
// tests follow it when it changes.
const std::vector<std::string>& kOrder = library_group_order();

}  // namespace

TEST(LibraryDocument, EmptyInputsGiveEveryGroupAndPackInOrder) {
    LibraryFixture f;
    Json doc = f.build();
    // Exactly two members, the type and the groups; a reply id is added only when one is asked
    // for.
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc["t"], "library");
    EXPECT_EQ(ids_of(doc["groups"]), kOrder);
    for (const Json& g : doc["groups"]) {
        EXPECT_TRUE(g["note"].is_string()) << g["id"];
        EXPECT_TRUE(g["rows"].is_array()) << g["id"];
        // The six are those of the soundboard group below: id, name, provider, icon, note and
        // rows. The count catches a stray member that the separate checks would miss.
        EXPECT_EQ(g.size(), 6u) << g["id"];
    }
    // Compares the whole group, so even one with no content keeps its note and an empty row list.
    EXPECT_EQ(by_id(doc["groups"], "soundboard"),
              J(R"({"id":"soundboard","name":"Soundboard","provider":"soundboard","icon":"music",
                    "note":"Add your sound files with the gear beside Soundboard.","rows":[]})"));
    EXPECT_EQ(by_id(doc["groups"], "mixer")["provider"], "morvik.mixer");
    EXPECT_EQ(by_id(doc["groups"], "pages")["provider"], "deck");
    EXPECT_EQ(by_id(doc["groups"], "acc")["name"], "Assetto Corsa Competizione");
    // Packs for programs that exist only on the Mac must not be offered here. The lookup gives
    // null for an id that is not in the list.
    for (const char* mac_only : {"pack_logic_pro", "pack_garageband", "pack_final_cut_pro"})
        EXPECT_TRUE(by_id(doc["groups"], mac_only).is_null()) << mac_only;
    // A second build of the same inputs is the same text.
    EXPECT_EQ(json_dump(doc), json_dump(f.build()));
}

TEST(LibraryDocument, EveryTileLearnsItsGroupAndEveryItemItsTint) {
    LibraryFixture f;
    // A voice, a camera and a page fill groups that would otherwise lack such tiles, so the loops
    // below meet these kinds too.
    f.catalog(J(R"({"v":1,"categories":[{"id":"c"}],"voices":[{"id":"robot","category":"c"}]})"));
    f.set("webcam.cam.name", "Cam");
    f.set("webcam.cam.zoom", Json(1));
    f.pages = {{"main", "Main"}};
    Json doc = f.build();
    size_t tiles = 0;
    for (const Json& g : doc["groups"])
        for (const Json& row : g["rows"])
            for (const Json& item : row["items"]) {
                ++tiles;
                EXPECT_EQ(item["tile"]["from"], g["id"]) << item["id"];
                // The tint has to be present even when there is no colour: null is a valid value,
                // a missing key is not. The test stops here because the next line reads it.
                ASSERT_TRUE(item.contains("tint")) << item["id"];
                EXPECT_TRUE(item["tint"].is_null() || item["tint"].is_string()) << item["id"];
                const std::string kind = item["tile"]["kind"];
                const bool voice = item["tile"]["style"].contains("voice");
                // Both sides must agree: a plain button has an icon, while a fader, or a button
                // that carries a voice, must have none.
                EXPECT_EQ(item["tile"]["style"].contains("icon"), kind == "button" && !voice) << item["id"];
            }
    // Without this the loops would also pass on a document with no tiles in it.
    EXPECT_GT(tiles, 200u);
    const Json mixer = by_id(doc["groups"], "mixer");
    // A fader gets no icon; a solo tile gets one; the pages' read-outs too.
    EXPECT_FALSE(by_id(by_id(mixer["rows"], "in_0")["items"], "in_0_volume")["tile"]["style"].contains("icon"));
    EXPECT_TRUE(by_id(by_id(mixer["rows"], "in_0")["items"], "in_0_solo")["tile"]["style"]["icon"].is_string());
    const Json pages = by_id(doc["groups"], "pages")["rows"][0]["items"];
    EXPECT_EQ(by_id(pages, "deck_go_main")["tile"]["from"], "pages");
    EXPECT_EQ(by_id(pages, "deck_drawer")["tile"]["opens"], "*");
}

TEST(LibraryDocument, FinalPassRules) {
    // Each entry bends one rule, and the checks below find them by position, so a new entry
    // belongs after the existing ones or the indexes must change.
    Json groups = J(R"([
      {"id":"g","icon":"gear","rows":[{"id":"r","items":[
        {"id":"keep","tile":{"kind":"button","style":{"icon":"own"},"from":"elsewhere"}},
        {"id":"null_icon","tile":{"kind":"button","style":{"icon":null}}},
        {"id":"num_icon","tile":{"kind":"button","style":{"icon":5}}},
        {"id":"no_style","tile":{"kind":"button"}},
        {"id":"bad_style","tile":{"kind":"button","style":"x"}},
        {"id":"fader","tile":{"kind":"fader","style":{}}},
        {"id":"calendar","tile":{"kind":"calendar"}},
        {"id":"voice","tile":{"kind":"button","style":{"voice":"v"}}},
        {"id":"not_a_tile","tile":5}]},
        {"id":"no_items","items":{}}]},
      {"id":7,"rows":[{"items":[{"id":"nameless","tile":{"kind":"button"}}]}]},
      {"id":"h","rows":{}},
      "not a group"])");
    // Works on the groups in place. It has to step over a row whose items are an object, a group
    // whose rows are an object and a plain string in the group list without throwing.
    library_final_pass(groups, 3);
    const Json& items = groups[0]["rows"][0]["items"];
    // The first eight have an object as their tile. The group's id replaces an origin that was
    // already there, so "elsewhere" on the first one becomes "g".
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(items[i]["tile"]["from"], "g") << items[i]["id"];
        EXPECT_TRUE(items[i].contains("tint")) << items[i]["id"];
    }
    // A text icon of the tile's own wins over the group's.
    EXPECT_EQ(items[0]["tile"]["style"]["icon"], "own");
    // A null icon, a number, a missing style and a style that is plain text all count as having no
    // icon. In the last two cases a style object has to be made first to hold the group's "gear".
    for (size_t i : {1, 2, 3, 4}) EXPECT_EQ(items[i]["tile"]["style"]["icon"], "gear") << items[i]["id"];
    EXPECT_EQ(items[5]["tile"]["style"], Json::object());
    // Tiles other than buttons are not given a style just to hold an icon.
    EXPECT_FALSE(items[6]["tile"].contains("style"));
    EXPECT_EQ(items[7]["tile"]["style"], J(R"({"voice":"v"})"));
    // A tile that is not an object leaves its item exactly as it was, without even a tint.
    EXPECT_EQ(items[8], J(R"({"id":"not_a_tile","tile":5})"));
    // A group without a text id lends "" and, without an icon, "bolt".
    EXPECT_EQ(groups[1]["rows"][0]["items"][0]["tile"]["from"], "");
    EXPECT_EQ(groups[1]["rows"][0]["items"][0]["tile"]["style"]["icon"], "bolt");
}

TEST(LibraryDocument, GroupOrderKeepsTheFirstThreeAndSendsUnknownIdsLast) {
    // The first three stay put whatever their ids are, the unknown "zzz" included. The repeated
    // "pc" tests that a later group with the same id is sorted, not merged or dropped.
    Json groups = J(R"([{"id":"osc"},{"id":"pc"},{"id":"zzz"},
      {"id":"unknown_a"},{"id":"midi"},{},{"id":5},{"id":"unknown_b"},{"id":"obs"},{"id":"pc"}])");
    // Behind the first three, pc, obs and midi take the library's order. unknown_a, the empty
    // group, the one with a number as id and unknown_b go last and keep the order they came in.
    library_groups_order(groups);
    EXPECT_EQ(groups, J(R"([{"id":"osc"},{"id":"pc"},{"id":"zzz"},
      {"id":"pc"},{"id":"obs"},{"id":"midi"},{"id":"unknown_a"},{},{"id":5},{"id":"unknown_b"}])"));
}

// The groups built after the lock use only what was read under it: flags
// and OBS entries changed after the read do not show.
TEST(LibraryDocument, LateGroupsUseWhatWasReadUnderTheLock) {
    LibraryFixture f;
    // With these set, the groups must not say that their app isn't connected. The check after the
    // build relies on that.
    for (const char* flag : {"obs.connected", "meld.connected", "streamerbot.connected", "vts.connected",
                             "slobs.connected", "firebot.connected", "mixitup.connected"})
        f.set(flag, true);
    f.set("obs.scene.s1.name", "Live");
    LibraryGroupsRead read = library_groups_read(f.tree, f.pages, f.persona_settings, f.lists);
    // Replaces the whole tree, so the flags and the first scene are gone before the second stage
    // runs. A late look at the state would show up as a wrong note or as scene s2.
    f.tree = state_new();
    f.set("obs.scene.s2.name", "Added");
    // The second stage receives the read and the app lists but no tree, so the state does not have
    // to stay locked for it.
    Json doc = library_document_finish(std::move(read), f.lists);
    for (const char* id : {"obs", "meld", "streamerbot", "streamlabs", "firebot", "mixitup"})
        EXPECT_EQ(by_id(doc["groups"], id)["note"].get<std::string>().find("isn't connected"), std::string::npos) << id;
    const Json obs = by_id(doc["groups"], "obs");
    // Only the scene present at the time of the read is listed.
    EXPECT_EQ(ids_of(by_id(obs["rows"], "obs_scenes")["items"]), std::vector<std::string>{"obs_scene_s1"});
    EXPECT_EQ(by_id(obs["rows"], "obs_scenes")["items"][0]["tile"]["from"], "obs");
    EXPECT_TRUE(by_id(by_id(doc["groups"], "meld")["rows"], "meld_output").is_object());
    // The flag was read as connected while the hotkey and model lists are empty, which gives this
    // note and not the one about a missing connection.
    EXPECT_EQ(by_id(doc["groups"], "vtubestudio")["note"],
              "VTube Studio has no model loaded. Load one there, and its hotkeys appear here.");
}

// The reply's text is written one group at a time, with rows finished as
// they come: it must be the text of the whole document built as one value,
// byte for byte, "re" in its place, for a busy PC with every kind of group
// filled (odd names included).
TEST(LibraryDocument, TextWrittenGroupByGroupIsTheWholeDocumentsText) {
    LibraryFixture f;
    for (const char* flag : {"obs.connected", "meld.connected", "streamerbot.connected", "vts.connected",
                             "slobs.connected", "firebot.connected", "mixitup.connected", "twitch.connected"})
        f.set(flag, true);
    f.set("obs.scene.s1.name", "Live \"quoted\"");
    // A byte that is not valid UTF-8. Both ways of writing the document have to turn it into the
    // same text.
    f.set("obs.scene.s2.name", "Bad \xff UTF-8");
    f.set("obs.input.mic.name", "Mic");
    f.set("obs.input.mic.muted", false);
    f.set("obs.input.clip.name", "Clip");
    f.set("obs.input.clip.playing", true);
    f.set("obs.filter.cc.name", "Color Correction");
    f.set("obs.filter.cc.source", "Camera");
    f.set("mixer.ch.2.name", "Game");
    f.catalog(J(R"({"v":1,"categories":[{"id":"c","label":"Fun"}],"voices":[{"id":"robot","name":"Robot","category":"c"}]})"));
    f.set("webcam.cam.name", "Cam");
    f.set("webcam.cam.zoom", Json(1));
    f.pages = {{"main", "Main"}, {"two", "Zwei Ü"}};
    LibraryLists& l = f.lists;
    // The ids tie these lists together: the layers name sc1 or sc2, and the effect names the layer
    // ly1.
    l.meld.scenes = {{"sc1", "Main Scene"}, {"sc2", "Other"}};
    l.meld.layers = {{"ly1", "Camera", "sc1"}, {"ly2", "Overlay", "sc1"}, {"ly3", "Lone", "sc2"}};
    l.meld.effects = {{"fx1", "Blur", "ly1"}};
    l.meld.tracks = {{"tr1", "Mic", std::nullopt}};
    l.streamerbot = {{"a1", "Hello", "", true}, {"a2", "Bye", "Group", true}, {"a3", "Off", "Group", false}};
    l.vtubestudio.hotkeys = {{"hk", "Wave"}};
    l.vtubestudio.loaded_model = "Aria";
    l.streamlabs.scenes = {{"sl1", "Scene"}};
    l.streamlabs.sources = {{"src1", "Source"}};
    l.firebot.presets = {{"p1", "Preset", {"user"}}};
    l.firebot.counters = {{"3f9", "Deaths"}};
    l.firebot.queues = {{"q", "Sounds"}};
    l.mixitup.commands = {{"c1", "Cheer", "Chat"}, {"c2", "Timer one", "Timer"}};
    l.mixitup.counters = {{"Wins"}};
    l.sounds = {"boom.wav"};
    // One entity of each kind of item, names with quotes and letters past ASCII.
    l.homeassistant = {{"light.desk", "Desk"},         {"scene.movie", "Movie \"night\""},
                       {"button.bell", "Bell"},        {"automation.wake", "Wake"},
                       {"sensor.temp", "Außen"},       {"media_player.tv", "TV"},
                       {"climate.hall", "Hall"},       {"switch.fan", ""},
                       {"weather.home", "Home"},       {"cover.door", "Door"}};
    LightEntry lamp;
    lamp.id = "hue_1";
    lamp.name = "Lamp \"Ü\"";
    // The second scene has an empty name, as do a switch above and a fader below, so the two texts
    // must agree for blank names too.
    lamp.scenes = {{"Relax Ä", "Relax"}, {"s2", ""}};
    l.lights = {lamp};
    GoxlrStatus g;
    g.faders = {{"A", "Mic", false}, {"B", "", true}};
    g.volumes = {{"Mic", 0.5}, {"LineIn", 0.2}};
    g.samples = {{"A", "TopLeft"}};
    g.profiles = {"Default", "Stream \"Ö\""};
    g.effects = GoxlrEffects{{"Deep", "", "Hall", "Robot", "Chipmunk", "Clean"}};
    l.goxlr = std::move(g);
    l.reaper = {{"MASTER", 0, false, false, false}, {"Drums", 1, false, false, false}, {"Bass \"Ü\"", 12, false, false, false}};
    l.vmix = {{"k1", "Intro", 1, false}, {"26CAE087-B7B6", "Camera \"1\"", 2, true}};
    for (const char* flag : {"ha.connected", "vmix.connected", "reaper.connected", "ts.connected", "mcu.online"})
        f.set(flag, true);
    f.hw_outputs(2);

    // The reference: the document built as one value from the same inputs, to be dumped in one go.
    Json doc = f.build();
    // Keeps the comparison from passing on a document that the inputs above hardly filled.
    ASSERT_GT(doc["groups"].size(), 29u);
    const Json qid = Json(7u);
    LibraryGroupsRead read = library_groups_read(f.tree, f.pages, f.persona_settings, f.lists);
    // The id is passed by pointer and may be left out, as the last check does; then no "re" is
    // written.
    const std::string text = library_document_text(std::move(read), f.lists, &qid);
    Json with_re = doc;
    // Added to a copy, since the plain document is needed again at the end. The dump sorts its
    // keys, so "re" lands between "groups" and "t", and the streamed text has to write it in that
    // place.
    with_re["re"] = qid;
    EXPECT_EQ(text, json_dump(with_re));
    // Fixes the outer form independently of the dump: the mixer group comes first and no space is
    // written between members.
    ASSERT_TRUE(text.starts_with(R"({"groups":[{"icon":"studio","id":"mixer")")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with(R"(}]}],"re":7,"t":"library"})")) << text.substr(text.size() - 80);
    // Without "re", the document alone.
    EXPECT_EQ(library_document_text(library_groups_read(f.tree, f.pages, f.persona_settings, f.lists), f.lists),
              json_dump(doc));
}
