#pragma once
// Library rows written straight as compact JSON text, for the groups with many
// items: no tree of maps and strings is built and dropped per item.
//
// The text is what `json_dump` writes of the same rows built as `Json` (the
// members in ascending key order, each writer below lists them so). With a
// `LibFinish`, each item also carries what the document's last pass would add:
// the tile's "from" and default icon and the item's "tint".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/tiles.hpp"

namespace morvik {

// A member's value: text, a whole number or true/false.
class LibValue {
public:
    LibValue(std::string_view s) : kind_(Kind::text), text_(s) {}
    LibValue(const char* s) : kind_(Kind::text), text_(s) {}
    LibValue(const std::string& s) : kind_(Kind::text), text_(s) {}
    LibValue(bool b) : kind_(Kind::boolean), u_(b) {}
    LibValue(int n) : kind_(Kind::number_signed), i_(n) {}
    LibValue(long n) : kind_(Kind::number_signed), i_(n) {}
    LibValue(unsigned n) : kind_(Kind::number), u_(n) {}
    LibValue(unsigned long n) : kind_(Kind::number), u_(n) {}

    void write(std::string& out) const;

private:
    enum class Kind : uint8_t { text, number, number_signed, boolean };
    Kind kind_;
    std::string_view text_;
    uint64_t u_ = 0;
    int64_t i_ = 0;
};

// One member of a flat object (keys distinct), in any order: the writer puts
// them in ascending key order.
struct LibField {
    std::string_view key;
    LibValue value;
};

// A [w, h] "button" item: {"id", "label"[, "setup": true], "size", "tile":
// {["feedback": one rule], "kind": "button", "style", ["triggers": {"down":
// [one action]}]}}.
struct LibButton {
    std::string_view id;
    std::string_view label;
    LibSize size{};
    // Style {["badge"], ["bg"], ["icon"], "label"}: badge and bg when given,
    // the icon when not empty.
    std::optional<std::string_view> badge;
    std::string_view bg;
    std::string_view icon;
    std::string_view style_label;
    // One rule while `when` holds (none when empty): {"bg": colour[, "icon":
    // lit_icon], "on": true}.
    std::string_view when;
    std::string_view colour;
    std::string_view lit_icon;
    // The one "down" action (no triggers when empty) and its settings.
    std::string_view verb;
    std::span<const LibField> settings;
    bool setup = false;
};

// A [w, h] "fader" item: {"id", "label", "size", "tile": {"kind": "fader",
// ["label_from"], "style": {["dir"], ["hue"], "label"}, "value": {"read",
// "write": one action}}}.
struct LibFader {
    std::string_view id;
    std::string_view label;
    LibSize size{5, 1};
    std::string_view dir;
    std::string_view hue;
    std::string_view style_label;
    std::string_view label_from;
    std::string_view read;
    std::string_view verb;
    std::span<const LibField> settings;
};

// What the document's last pass gives every tile of a group. The default
// icon and the tint are worked out once per verb: they hang on the verb and
// the group alone for every tile written here (a mixer route's colour, which
// hangs on its settings, is never written here).
struct LibFinish {
    std::string_view from;  // the group's id
    std::string_view icon;  // the group's icon, for a button tile without one
    uint32_t hw_outputs = 3;
};

// Writes a group's rows, one after another, into `out` (the caller writes the
// list's brackets). Rows already written before this writer are counted with
// `rows_before` so the separators come out right.
class LibText {
public:
    LibText(std::string& out, const LibFinish* finish, bool rows_before = false)
        : out_(out), finish_(finish), first_row_(!rows_before) {}

    void row_open(std::string_view id);
    // {"hidden": false, "id", "items", "name"[, "section"]}.
    void row_close(std::string_view name, std::optional<std::string_view> section = std::nullopt);
    void button(const LibButton& b);
    void fader(const LibFader& f);

private:
    struct VerbLook {
        std::string verb;
        std::optional<std::string> icon;  // the default icon of a button with this verb
        std::string tint;                 // its "tint" member's value text
    };
    const VerbLook& look_of(std::string_view verb, bool fader);
    void item_open(std::string_view id, std::string_view label, LibSize size, bool setup);
    void action(std::string_view verb, std::span<const LibField> settings);
    // Closes the tile and the item, with the item's "tint" when finishing.
    void tile_end(const VerbLook* look);

    std::string& out_;
    const LibFinish* finish_;
    bool first_row_;
    bool first_item_ = true;
    std::vector<VerbLook> looks_;
};

// Rows written by `write` without the last pass's members, as a JSON array:
// the tree form for callers that need one.
template <class F>
Json lib_rows_json(F&& write) {
    std::string text = "[";
    LibText w(text, nullptr);
    write(w);
    text += ']';
    return json_try_parse(text).value_or(Json::array());
}

// One item written by `write` (into a row of its own), as a tree.
template <class F>
Json lib_item_json(F&& write) {
    Json rows = lib_rows_json([&write](LibText& w) {
        w.row_open("");
        write(w);
        w.row_close("");
    });
    if (!rows.is_array() || rows.empty() || !rows[0]["items"].is_array() || rows[0]["items"].empty()) return Json();
    return std::move(rows[0]["items"][0]);
}

// ---- integration tiles ----

// A "reaper.action" button {"command": decimal text}, with a style {icon,
// label}, lit by the pair when given.
void lib_text_reaper_action(LibText& w, std::string_view id, std::string_view label, std::string_view icon,
                            uint32_t command, const std::optional<LitPair>& lit = std::nullopt);
// "reaper_t" + n + "_" + what: "reaper.track" {"track": n, "do", "name"},
// badge the label upper-cased, lit by "reaper.track." + n + "." + state.
void lib_text_reaper_track(LibText& w, uint64_t number, std::string_view track_name, std::string_view what,
                           std::string_view label, std::string_view state, std::string_view colour);

}  // namespace morvik
