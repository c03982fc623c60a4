// Rows written straight as text against the same rows built as JSON values
// by the tree builders and dumped: byte for byte, before and after the
// document's last pass, with names that need escaping and settings given in
// any order.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "library/document.hpp"
#include "library/item_text.hpp"
#include "library/tiles.hpp"
#include "support/json_text.hpp"

using namespace morvik;

namespace {

// An odd name: quotes, a backslash, a control character, letters past ASCII
// and a byte that is not UTF-8.
const std::string kOdd = "Cam \"1\" \\ \t Ü \xff end";

struct Case {
    const char* what;
    void (*write)(LibText& w);
    Json item;  // the same item as a tree
};

Json cases_row(const Json& items) {
    Json row = library_row("r", kOdd, items);
    row["section"] = "Scenes";
    return row;
}

const Case kCases[] = {
    {"styled button with badge, lit, settings out of order",
     [](LibText& w) {
         const LibField settings[] = {{"scene", kOdd}, {"do", "show"}, {"name", "N"}, {"n", 7u}, {"neg", -3}};
         w.button({.id = "meld_x_stage", .label = kOdd, .badge = "STAGE", .icon = "monitor", .style_label = "N",
                   .when = "meld.scene.x.staged", .colour = kLitGreen, .verb = "meld.scene", .settings = settings});
     },
     lib_tile_button_styled("meld_x_stage", kOdd, "N", "STAGE", "monitor", "meld.scene",
                            Json{{"do", "show"}, {"n", 7u}, {"name", "N"}, {"neg", -3}, {"scene", kOdd}},
                            LitPair{"meld.scene.x.staged", std::string(kLitGreen)})},
    {"muted look and an empty badge",
     [](LibText& w) {
         const LibField settings[] = {{"on", true}};
         w.button({.id = "m", .label = "Mute", .badge = "", .icon = "speaker", .style_label = "", .when = "k.muted",
                   .colour = kLitRed, .lit_icon = "speaker_off", .verb = "x.mute", .settings = settings});
     },
     [] {
         Json item = lib_tile_button_styled("m", "Mute", "", "", "speaker", "x.mute", J(R"({"on":true})"));
         item["tile"]["style"]["badge"] = "";
         item["tile"]["feedback"] = lib_feedback_muted("k.muted", "speaker_off");
         return item;
     }()},
    {"setup button with empty settings",
     [](LibText& w) {
         w.button({.id = "s", .label = "Set up", .icon = "bolt", .style_label = "Set up", .verb = "x.y", .setup = true});
     },
     lib_tile_setup("s", "Set up", "bolt", "x.y", Json::object())},
    {"read-out: no icon, no triggers",
     [](LibText& w) { w.button({.id = "r", .label = "R", .badge = "B", .bg = "#111111", .style_label = "{k}"}); },
     J(R"({"id":"r","label":"R","size":[1,1],"tile":{"kind":"button","style":{"badge":"B","bg":"#111111","label":"{k}"}}})")},
    {"fader",
     [](LibText& w) {
         const LibField settings[] = {{"track", "t"}, {"name", kOdd}};
         w.fader({.id = "f", .label = "Volume", .dir = "side", .hue = "#F59E0B", .style_label = kOdd,
                  .label_from = "x.t.name", .read = "x.t.level", .verb = "x.gain", .settings = settings});
     },
     [] {
         Json write = lib_action("x.gain", Json{{"track", "t"}, {"name", kOdd}});
         Json tile = {{"kind", "fader"},
                      {"label_from", "x.t.name"},
                      {"style", {{"dir", "side"}, {"hue", "#F59E0B"}, {"label", kOdd}}},
                      {"value", {{"read", "x.t.level"}, {"write", write}}}};
         return library_item("f", "Volume", {5, 1}, tile);
     }()},
};

}  // namespace

TEST(LibraryItemText, ItemsAreTheDumpOfTheirTrees) {
    for (const Case& c : kCases) {
        std::string text;
        LibText w(text, nullptr);
        w.row_open("r");
        c.write(w);
        w.row_close(kOdd, "Scenes");
        EXPECT_EQ(text, json_dump(cases_row(Json::array({c.item})))) << c.what;
    }
}

// With a finish, each tile carries what the document's last pass gives it:
// "from", an icon where it has none (not on a fader), and the item's tint.
TEST(LibraryItemText, FinishedItemsAreWhatTheLastPassMakesOfThem) {
    for (uint32_t hw : {2u, 3u}) {
        for (const Case& c : kCases) {
            Json group = {{"id", "meld"}, {"icon", "broadcast"}, {"rows", Json::array({cases_row(Json::array({c.item}))})}};
            Json groups = Json::array({group});
            library_final_pass(groups, hw);
            const LibFinish finish{"meld", "broadcast", hw};
            std::string text = "[";
            LibText w(text, &finish);
            w.row_open("r");
            c.write(w);
            w.row_close(kOdd, "Scenes");
            text += ']';
            EXPECT_EQ(text, json_dump(groups[0]["rows"])) << c.what;
        }
    }
}

// Rows after rows already written get their separator, items within a row
// theirs, and the tree form reads the rows back.
TEST(LibraryItemText, SeparatorsAndTheTreeForm) {
    auto two_rows = [](LibText& w) {
        for (const char* id : {"a", "b"}) {
            w.row_open(id);
            for (const char* item : {"x", "y"})
                w.button({.id = item, .label = item, .icon = "bolt", .style_label = item, .verb = "v.w"});
            w.row_close(id);
        }
    };
    std::string alone = "[";
    LibText first(alone, nullptr);
    two_rows(first);
    alone += ']';
    const Json rows = lib_rows_json(two_rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["items"][1]["id"], "y");
    EXPECT_EQ(json_dump(rows), alone);

    std::string after = "[{\"id\":\"before\"}";
    LibText w(after, nullptr, true);
    two_rows(w);
    after += ']';
    EXPECT_EQ(after, "[{\"id\":\"before\"}," + alone.substr(1));

    EXPECT_EQ(lib_item_json([](LibText& w) { w.button({.id = "one", .style_label = "L", .verb = "v.w"}); })["id"],
              "one");
}
