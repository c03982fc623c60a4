/*
 * Lets the control table fill the first rows, then adds one row of four read-outs. The read-outs
 * hold templates and state keys, so no game value is read during the build. Only the note depends
 * on the inputs.
 */
#include "library/groups/elite.hpp"

#include "library/tiles.hpp"

namespace morvik {

namespace {

// A read-out, lit in red while `danger` holds (none when empty).
Json reading(std::string id, std::string label, std::string templ, std::string badge, std::string_view danger = {}) {
    Json item = lib_tile_label(std::move(id), std::move(label), std::move(templ), std::move(badge));
    // Without a condition, as for cargo and fire group, the tile gets no "feedback" here.
    if (!danger.empty()) item["tile"]["feedback"] = lib_feedback_when(danger, kLitRed);
    return item;
}

Json elite_readings_row() {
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
    // Appends to `body.rows` directly, so it has to run before the read-outs are added for the
    // controls to come first.
    elite_control_rows(body.rows);
    body.rows.push_back(elite_readings_row());
    if (in.reads.elite_stopped) body.note = kEliteLibraryNote;
    return body;
}

}  // namespace morvik
