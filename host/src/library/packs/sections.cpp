/*
 * Builds the library group of each shortcut pack as a JSON tree. For a pack with a Windows
 * program, every action with a Windows chord becomes a button whose "down" list holds an optional
 * focus step and then the key step. Buttons are gathered into rows by section name, and the rows
 * are turned into JSON once all actions have been placed. A pack without a Windows program yields
 * no group and is skipped when the groups are collected.
 */
#include "library/packs/sections.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

std::string_view group_icon(std::string_view group) {
    if (group == "Work" || group == "Video") return "monitor";
    if (group == "Audio") return "music";
    if (group == "Calls") return "mic";
    if (group == "Games") return "game";
    return "keyboard";
}

// Matches anywhere in the id, so "stop_recording" gets the record icon. "record" is tested first
// and wins when an id holds both words.
std::string_view button_icon(std::string_view action_id) {
    if (action_id.find("record") != std::string_view::npos) return "record";
    if (action_id.find("play") != std::string_view::npos) return "play_pause";
    return "keyboard";
}

Json opt_number(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads `action.win` without a check, so the caller must have skipped actions that have none.
Json key_step(const packs::Pack& pack, const packs::Action& action, const std::string& program) {
    Json settings = Json::object();
    settings["keys"] = *action.win;
    // An in-order pack writes its timing keys even when they are unset, as null. The `hold_ms`
    // values of the action and the pack are not used on this path.
    if (pack.in_order) {
        const packs::InOrder& o = *pack.in_order;
        settings["hold"] = o.hold ? Json(*o.hold) : Json(nullptr);
        settings["lead_ms"] = opt_number(o.lead_ms);
        settings["press_ms"] = opt_number(o.press_ms);
        settings["gap_ms"] = opt_number(o.gap_ms);
        settings["app"] = program;
        settings["app_name"] = pack.name;
        return lib_action("system.keys", std::move(settings));
    }
    // The action's own value wins whenever it is present, even when it is 0: with 0 on the action
    // and 80 on the pack, the setting is 0. With neither, the key is left out.
    const std::optional<uint64_t> hold = action.hold_ms ? action.hold_ms : pack.hold_ms;
    if (hold) settings["hold_ms"] = *hold;
    return lib_action("system.hotkey", std::move(settings));
}

// A row under construction. It owns a copy of its name, which is also what later actions are
// matched against.
struct RowBuild {
    std::string name;
    Json items = Json::array();
};

}  // namespace

// Cuts repeatedly, so "tool.exe.exe" gives "tool". The match is case-sensitive, and "tool.EXE"
// stays whole.
std::string pack_program_name(std::string_view exe) {
    while (exe.ends_with(".exe")) exe.remove_suffix(4);
    return std::string(exe);
}

// At most one prefix is cut: "Adobe Photoshop" gives "PHOTOSHOP", and the counts 6 and 10 include
// the space.
std::string pack_badge(std::string_view name) {
    if (name.starts_with("Adobe ")) name.remove_prefix(6);
    else if (name.starts_with("Microsoft ")) name.remove_prefix(10);
    return unicode_upper(name);
}

Json pack_section_row(const packs::Pack& pack, std::string_view row_name, Json items) {
    return library_row(fmt::format("pack_{}_{}", pack.id, key_segment(row_name)), std::string(row_name), std::move(items));
}

// A pack with a Windows program but no Windows chords still gives a group, with an empty list of
// rows unless it is the Photoshop one.
std::optional<Json> pack_section(const packs::Pack& pack) {
    if (!pack.win) return std::nullopt;
    const std::string program = pack_program_name(pack.win->exe);
    const std::string badge = pack_badge(pack.name);
    std::vector<RowBuild> rows;
    for (const packs::Action& a : pack.actions) {
        if (!a.win) continue;
        const std::string_view row_name = a.section ? std::string_view(*a.section) : std::string_view("Shortcuts");
        Json down = Json::array();
        // The focus step has to come before the key step in the list, so that the app is in front
        // when its chord is pressed.
        if (!pack.global) {
            Json focus = Json::object();
            focus["app"] = program;
            down.push_back(lib_action("system.focus", std::move(focus)));
        }
        down.push_back(key_step(pack, a, program));
        Json style = Json::object();
        style["label"] = a.label;
        style["icon"] = button_icon(a.id);
        style["badge"] = badge;
        Json tile = Json::object();
        tile["kind"] = "button";
        tile["style"] = std::move(style);
        tile["triggers"]["down"] = std::move(down);
        Json item = library_item(fmt::format("pack_{}_{}", pack.id, a.id), a.label, {}, std::move(tile));
        // Rows keep the order in which their section first appears, and actions of one section
        // share a row even when they are apart in the catalogue. The pointer is used before the
        // next row is added, which could move the rows in memory.
        RowBuild* row = nullptr;
        for (RowBuild& r : rows)
            if (r.name == row_name) {
                row = &r;
                break;
            }
        if (!row) row = &rows.emplace_back(RowBuild{std::string(row_name)});
        row->items.push_back(std::move(item));
    }
    // This row comes from the pack's id rather than from its actions, and is added last so that it
    // follows the shortcut rows.
    if (pack.id == "photoshop") {
        Json style = Json::object();
        style["label"] = "Play an Action";
        style["icon"] = "bolt";
        style["badge"] = badge;
        Json settings = Json::object();
        settings["action"] = "";
        settings["set"] = "Default Actions";
        Json tile = Json::object();
        tile["kind"] = "button";
        tile["style"] = std::move(style);
        tile["triggers"] = lib_triggers_down("photoshop.action", std::move(settings));
        Json item = library_item(fmt::format("pack_{}_play_action", pack.id), "Play an Action", {}, std::move(tile));
        item["setup"] = true;
        rows.push_back(RowBuild{"Your Actions", Json::array({std::move(item)})});
    }

    Json group = Json::object();
    group["id"] = "pack_" + pack.id;
    group["name"] = pack.name;
    group["provider"] = "system";
    group["icon"] = group_icon(pack.group);
    // The wording follows the same flag as the focus step: only a pack that isn't global tells the
    // user that the button switches to the app.
    group["note"] = pack.global
                        ? fmt::format("Each button presses a {} shortcut for you, as if you typed it, and the app in "
                                      "front stays in front. If you changed a shortcut in {}, change it on the button "
                                      "too.",
                                      pack.name, pack.name)
                        : fmt::format("Each button switches to {} and presses its keyboard shortcut for you, as if you "
                                      "typed it. If you changed a shortcut in {}, change it on the button too.",
                                      pack.name, pack.name);
    Json out = Json::array();
    // Moves the items out, so `rows` is spent after this loop.
    for (RowBuild& r : rows) out.push_back(pack_section_row(pack, r.name, std::move(r.items)));
    group["rows"] = std::move(out);
    return group;
}

void pack_sections_collect(Json& groups, std::span<const packs::Pack> packs) {
    for (const packs::Pack& p : packs)
        if (auto g = pack_section(p)) groups.push_back(std::move(*g));
}

}  // namespace morvik
