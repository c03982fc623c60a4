#include "library/groups/elite.hpp"

#include "integrations/elite/verbs.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

struct ControlRow {
    std::string_view group;
    std::string_view row_id;
};

constexpr ControlRow kRows[] = {
    {"Ship", "elite_ship"},
    {"Defense", "elite_defense"},
    {"Travel", "elite_travel"},
    {"Power", "elite_power"},
};

// A read-out, lit in red while `danger` holds (none when empty).
Json reading(std::string id, std::string label, std::string templ, std::string badge, std::string_view danger = {}) {
    Json item = lib_tile_label(std::move(id), std::move(label), std::move(templ), std::move(badge));
    if (!danger.empty()) item["tile"]["feedback"] = lib_feedback_when(danger, kLitRed);
    return item;
}

Json readings_row() {
    Json items = lib_items_reserved(4);
    items.push_back(reading("elite_fuel", "Fuel", "{elite.fuel} t", "FUEL", "elite.low_fuel"));
    items.push_back(reading("elite_cargo", "Cargo", "{elite.cargo} t", "CARGO"));
    items.push_back(reading("elite_group", "Fire group", "{elite.fire_group}", "FIRE GROUP"));
    items.push_back(reading("elite_legal", "Legal state", "{elite.legal}", "LEGAL", "elite.in_danger"));
    return library_row("elite_readings", "Readings", std::move(items));
}

}  // namespace

GroupBody elite_group(const LibraryLateInputs& in) {
    GroupBody body;
    for (const ControlRow& r : kRows)
        body.rows.push_back(
            library_row(std::string(r.row_id), std::string(r.group), elite_group_items(elite_controls(), r.group)));
    body.rows.push_back(readings_row());
    if (in.reads.elite_stopped) body.note = kEliteLibraryNote;
    return body;
}

}  // namespace morvik
